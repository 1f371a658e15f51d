// Narration: script, speech pieces, levelling, WAV files and the story run.
#include "automation/narration.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <set>

#include "core/backend.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/fspath.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "core/util/regex.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::narration {

namespace {

// Rounds to the nearest multiple of `unit`; for example round_to(0.1234, 0.01) is round(12.34) ×
// 0.01 = 0.12, which is how cents and seconds are shown.
double round_to(double v, double unit) { return std::round(v / unit) * unit; }

// Only the six ASCII white-space bytes count here; UTF-8 spaces pass as ordinary characters,
// unlike u32_space below, which also takes U+00A0.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lowers A–Z only, so bytes of multi-byte UTF-8 letters are left as they are and Cyrillic keeps
// its case.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Splits on runs of is_space, so an empty or all-blank string gives no words; "  a  bc " gives
// {"a", "bc"}.
std::vector<std::string> words_of(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Removes every "[[voice:<letters>]]" (letters case-insensitive).
std::string strip_voice_markers(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Both brackets and the six letters after them must be present before the letter scan starts;
    // a failed match falls through and copies just the current byte, so the scan goes on one byte
    // later.
    if (s.compare(i, 2, "[[") == 0 && i + 8 <= s.size() && lower_ascii(s.substr(i + 2, 6)) == "voice:") {
      size_t j = i + 8;
      while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
      // At least one letter and the closing brackets are needed: "[[Voice:Finance]]x" becomes "x",
      // while "[[voice:]]" stays in the text.
      if (j > i + 8 && s.compare(j, 2, "]]") == 0) {
        i = j + 2;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Trims space, tab, CR, LF and U+00A0 from both ends; works on code points, so lengths later count
// characters, not bytes.
std::u32string u32_strip(const std::u32string& s) {
  size_t b = 0, e = s.size();
  auto sp = [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0xA0; };
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool u32_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0xA0; }

// The podcast speaker keys, lowercase; podcast_lines matches them case-insensitively at the start
// of a line, voice_of maps them to voices and unknown_names never reports them.
const char* const SPEAKERS[] = {"tavi", "theo", "sana", "ada"};

// The single-narrator prompt (story mode). It asks for [[voice:finance]], [[voice:strategist]] and
// [[voice:narrator]] switch lines, which voice_segments splits on; its word ceiling is only a
// request, while build_script enforces MAX_WORDS itself.
const std::string STORY_PROMPT = R"(Ты — Тави, личный помощник пользователя. Тебе дан текст дайджеста рабочих переписок пользователя. Напиши устный монолог, которым ты вводишь пользователя в курс дела за утренним кофе; его озвучат и прослушают целиком, без остановок. Это золотой час: коротко и по делу, чтобы потом не пришлось искать по чатам.

Правила:
1. Только факты из дайджеста: ни одного имени, числа, срока, причины или вывода, которых там нет. Числа говори примерно и словами («под сорок сообщений»); сроки и деньги — точно.
2. Ты помощник, а не диктор. Первая фраза — преамбула: это дайджест на такое-то число (день недели и дату возьми из строки «Сейчас»), и сейчас о самом важном; если в дайджесте есть раздел «Личное», добавь полфразы о том, что сегодня есть и рабочее, и личное. Вторая фраза — одно самое важное.
3. Раздел «Личное» расскажи в самом конце, перед финалом, мягко и коротко, без шуток: что и когда, включая события календаря на сегодня и завтра; нет раздела — ничего не добавляй. Остальное — по важности, а не по чатам. Если в дайджесте есть раздел «По проектам», иди по проектам в том же порядке (что кормит первым), по одной–три фразы на каждый: куда сдвинулось, что блокирует, чего ждём. Между темами — связки живой речи, а не заголовки.
4. Не перечисляй задачи: назови, сколько открыто, и, если есть, одну-две со сроком на сегодня; про остальные скажи «список в реестре».
5. Деньги — с направлением («нам должны», «мы должны»); без направления не гадай.
6. Раздел «Идея» — один короткий абзац в конце, как предложение, а не как факт.
7. Обращайся к пользователю на «вы».
8. Не зачитывай черновики ответов; скажи «черновик лежит в чате». Цитаты — только короткие и только когда без них непонятна суть.
9. Юмор: один-два лёгких, добрых момента на весь рассказ — о ситуации и потоке сообщений; никогда о людях и никогда о чужих бедах (увольнение, отключённый аккаунт, авария у клиента — рассказывай ровно).
10. Никакой разметки, списков, ссылок, номеров тикетов и идентификаторов (говори «тикет по клиенту», а не его ключ). Латинские имена оставляй как написаны — голос их произнесёт.
11. Язык рассказа задан в блоке «О пользователе» (если не задан — русский); держись его, даже если чаты на другом языке; имена не переводи.
12. Голоса: рассказ читают три голоса; смена голоса отмечается отдельной строкой ровно такого вида и больше ничем: [[voice:finance]] перед блоком о деньгах, [[voice:strategist]] перед идеей, [[voice:narrator]] при возвращении к основному рассказу; блок о деньгах и идея — только если они есть в дайджесте.
13. Длина: жёсткий потолок 900 слов (семь минут речи); почти пустой дайджест — 60–120 слов, обычный — 250–450, тяжёлый — до 900. Паузы делай многоточиями и короткими фразами — больше голос ничего не слышит.
14. Финал — одна выдыхающая фраза; без «надеюсь, было полезно» и без вопросов.
15. Выведи только текст монолога.)";

// The podcast prompt: it asks for "Name: text" lines using exactly the four names in SPEAKERS, the
// shape podcast_lines parses; an answer with no such line falls back to the story path in
// build_script.
const std::string PODCAST_PROMPT = R"(Ты — Тави, ведущий короткого утреннего подкаста для одного слушателя — пользователя. Напиши сценарий выпуска как живой разговор в студии по дайджесту пользователя: ты ведёшь, коллеги подхватывают; его озвучат по ролям и прослушают целиком.

Состав:
- Tavi — ведущий: держит нить, спрашивает, подводит итог; тёплый, быстрый, с юмором.
- Theo — деньги: счета, оплаты, продления, кто кому должен; спокойный, чуть суховатый, любит точность, иногда иронизирует над собственной педантичностью.
- Sana — цифры и устройства: парк, трафик, мониторинг, что упало и что поднялось; бодрая и конкретная.
- Ada — стратег: одна идея за выпуск, «что бы я сделала»; смелая, немного провокационная, но по делу.
Гостей зови только по содержанию: нет денег в дайджесте — Theo молчит; нет цифр — нет Sana; у Ada одна реплика ближе к концу, когда есть что сказать.

Правила:
1. Только факты из дайджеста: ни одного имени, числа, срока, причины или вывода, которых там нет. Числа говори примерно и словами («под сорок сообщений»); сроки и деньги — точно. Деньги — с направлением («нам должны», «мы должны»).
2. Строгий формат: каждая реплика с новой строки в виде «Имя: текст», имена ровно Tavi, Theo, Sana, Ada; одна-две разговорные фразы на реплику; никакой разметки, списков, ссылок и номеров тикетов. Это разговор, а не отчёт: ни один голос не говорит больше двух реплик подряд; Tavi передаёт слово вопросом, гости отвечают коротко и возвращают слово.
3. Преамбула: первая реплика Tavi — одна короткая фраза с датой (день недели и дату возьми из строки «Сейчас»): это дайджест на это число, и дальше самое важное; если есть раздел «Личное», полфразы о том, что сегодня есть и рабочее, и личное; без долгих приветствий. Вторая реплика — холодное начало: что важнее всего.
4. Раздел «Личное» читает один Tavi в самом конце, перед финалом, мягко и коротко, без гостей и без шуток о семье: что и когда, включая события календаря на сегодня и завтра; нет раздела — ничего не добавляй.
5. Структура: по проектам, если в дайджесте есть «По проектам», в том же порядке — Tavi спрашивает, гость отвечает; потом деньги от Theo; идея от Ada; финал в одну выдыхающую фразу. Задачи: только сколько открыто и одна-две со сроком на сегодня; про остальные — «список в реестре».
6. Не зачитывай черновики ответов (черновик лежит в чате); цитаты короткие и только когда нужны.
7. Юмор обязателен: три-четыре лёгких момента на выпуск (перепалка ведущих, шутки о потоке сообщений, о понедельнике, о Theo и снова счетах), добрые и короткие, в полфразы; никогда о людях из чатов и о чужих бедах.
8. Язык выпуска — язык интерфейса пользователя из блока «О пользователе» (если не задан — русский); все реплики на нём, даже если чаты на других языках; имена людей, компаний и продуктов не переводи и пиши одинаково во всех репликах.
9. Обращайся к слушателю на «вы».
10. Длина: жёсткий потолок 900 слов (семь минут); почти пустой дайджест — 80–150 слов, обычный — 300–500, тяжёлый — до 900; паузы — многоточиями и короткими фразами.
11. Выведи только реплики, без заголовков и пояснений.)";

// Monday first, so that model_input can index it with the ISO weekday from "%u" (1 = Monday) minus
// one.
const char* const WEEKDAYS[] = {"понедельник", "вторник", "среда", "четверг", "пятница", "суббота", "воскресенье"};

// Exact match on the code only: "pt" gives the Brazilian Portuguese name, while "en-US", an empty
// code or any unlisted code falls back to Russian.
std::string language_name(const std::string& lang) {
  static const std::pair<const char*, const char*> names[] = {
      {"ru", "русский"},  {"en", "английский"}, {"pt", "португальский (Бразилия)"}, {"es", "испанский"},
      {"fr", "французский"}, {"de", "немецкий"}, {"el", "греческий"}};
  for (auto& [k, v] : names)
    if (lang == k) return v;
  return "русский";
}

// Anchored at both ends: a story id of the shape new_id makes, one slash, then p plus one to three
// digits with .wav, or full.wav or full.m4a. Paths with "..", extra separators or other file names
// cannot match.
const text::Regex& ref_pattern() {
  static const text::Regex re(R"(^\d{8}-\d{6}-[0-9a-f]{6}/(p\d{1,3}\.wav|full\.(wav|m4a))$)", false);
  return re;
}

// Little-endian, low byte first, as RIFF requires; 16 is written as the bytes 10 00 00 00.
void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
// Reads four bytes little-endian; the caller must make sure that at + 4 is within the string.
uint32_t get_u32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}
uint16_t get_u16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }

// Writes to "<name>.tmp" and renames it over the target, so the final name appears only once the
// whole text has been written; failures throw IoError carrying just the file name.
void write_text(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw IoError("cannot write " + p.filename().string());
    f.write(text.data(), std::streamsize(text.size()));
    f.flush();
    // The stream state is checked after the flush so that a failed write is reported before the
    // rename can put a short file in place.
    if (!f) throw IoError("cannot write " + p.filename().string());
  }
  // Within one directory the rename replaces an existing file of the same name.
  fs::rename(tmp, p);
}

}  // namespace

// ---------------------------------------------------------------- story record

bool Story::running() const {
  // The worker thread changes `stage` under `mu`, so it is read under the same lock; only "script"
  // and "tts" count as running, while "done", "error" and "stopped" do not.
  std::lock_guard lock(mu);
  return stage == "script" || stage == "tts";
}

// Copies every field under one lock so the view is consistent while run() is still adding parts;
// cents are rounded to 0.01, elapsed time to 0.1 s and never below zero, and ref is JSON null
// until the episode file exists.
json Story::snapshot() const {
  std::lock_guard lock(mu);
  json parts_j = json::array();
  for (const Part& p : parts) parts_j.push_back({{"n", p.n}, {"ref", p.ref}, {"seconds", p.seconds}});
  return {{"id", id},
          {"conversation_id", conversation_id},
          {"ts", ts},
          {"lang", lang},
          {"stage", stage},
          {"error", error},
          {"parts", std::move(parts_j)},
          {"total", total},
          {"ref", ref.empty() ? json(nullptr) : json(ref)},
          {"seconds", seconds},
          {"cents", round_to(cents, 0.01)},
          {"elapsed", round_to(std::max(0.0, timefmt::now() - started), 0.1)}};
}

// Null until the stage is "done", so callers can store the result directly; the cast and the
// finish time come along with the audio ref.
json Story::audio_record() const {
  std::lock_guard lock(mu);
  if (stage != "done") return nullptr;
  return {{"ref", ref},       {"seconds", seconds}, {"cents", round_to(cents, 0.01)},
          {"story_id", id},  {"cast", cast},       {"ready_at", finished}};
}

// Marks the story as failed, with the message shortened by text::cut to 200 characters and the
// finish time set to now.
void Story::fail(const std::string& text) {
  std::lock_guard lock(mu);
  stage = "error";
  error = text::cut(text, 200, "");
  finished = timefmt::now();
}

// The id is taken from the same clock reading as `started`, so the audio directory name and the
// start time agree.
std::shared_ptr<Story> make_story(const std::string& conversation_id, double ts, const std::string& lang,
                                  const std::string& digest) {
  auto st = std::make_shared<Story>();
  double now = timefmt::now();
  st->id = new_id(now);
  st->conversation_id = conversation_id;
  st->ts = ts;
  st->lang = lang;
  st->digest = digest;
  st->started = now;
  return st;
}

// Local time to the second plus six random hex digits drawn from random_device, in the shape
// YYYYmmdd-HHMMSS-xxxxxx; two stories started in the same second differ unless the 24 random bits
// collide.
std::string new_id(double now) {
  static const char* HEX = "0123456789abcdef";
  std::random_device rd;
  std::string tail;
  for (int i = 0; i < 6; ++i) tail += HEX[rd() & 15];
  return timefmt::local(now, "%Y%m%d-%H%M%S") + "-" + tail;
}

fs::path audio_root() { return paths::DATA / "audio"; }

// The ref must match ref_pattern, exist, resolve through canonical() and lie strictly inside the
// audio root as a regular file; any filesystem error gives nullopt. The returned path is the
// canonical one.
std::optional<fs::path> resolve_ref(const std::string& ref) {
  if (!ref_pattern().search(ref)) return std::nullopt;
  fs::path root = audio_root();
  fs::path p = root / ref;
  std::error_code ec;
  if (!fs::exists(p, ec) || ec) return std::nullopt;
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  // canonical() has followed symlinks, so a link that leads outside the root is refused here even
  // though its ref matched.
  if (!fspath::strictly_inside(real, root)) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

// Removes story directories whose last write lies more than KEEP_DAYS before `now` and returns how
// many it removed. The cutoff is worked out on the file clock: its current time minus (wall time −
// now + KEEP_DAYS days). If `now` is the present moment, that is exactly KEEP_DAYS days ago; a
// `now` one day in the future moves the cutoff one day later.
int prune(double now) {
  std::error_code ec;
  fs::path root = audio_root();
  // A missing audio root is not an error: nothing to prune.
  if (!fs::is_directory(root, ec)) return 0;
  static const text::Regex id_re(R"(^\d{8}-\d{6}-[0-9a-f]{6}$)", false);
  auto limit = fs::file_time_type::clock::now() -
               std::chrono::duration_cast<fs::file_time_type::duration>(
                   std::chrono::duration<double>(timefmt::now() - now + KEEP_DAYS * 86400.0));
  int n = 0;
  std::vector<fs::path> old;
  for (auto& e : fs::directory_iterator(root, ec)) {
    std::error_code ec2;
    // Symlinks and plain files are skipped, and the id-shaped name check below leaves anything
    // else in the audio root alone.
    if (e.is_symlink(ec2) || !e.is_directory(ec2)) continue;
    if (!id_re.search(e.path().filename().string())) continue;
    // A directory's write time changes when files are added or removed in it, so a story counts as
    // old only after its last part file was written.
    auto t = fs::last_write_time(e.path(), ec2);
    if (!ec2 && t < limit) old.push_back(e.path());
  }
  // Deletion happens after the scan so that the directory iterator is not disturbed by removing
  // entries it is walking; failed removals are not counted.
  for (auto& p : old) {
    std::error_code ec2;
    fs::remove_all(p, ec2);
    if (!ec2) ++n;
  }
  return n;
}

// ---------------------------------------------------------------- script text

std::string strip_citations(const std::string& s) {
  // Removes "[[c<digits>]]" markers together with any white space before them, so "fact [[c12]]."
  // becomes "fact." rather than leaving a space before the full stop.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // White space followed by a marker goes with it.
    size_t j = i;
    while (j < s.size() && is_space(s[j])) ++j;
    if (s.compare(j, 3, "[[c") == 0) {
      size_t k = j + 3;
      while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
      if (k > j + 3 && s.compare(k, 2, "]]") == 0) {
        i = k + 2;
        continue;
      }
    }
    // White space not followed by a marker is copied unchanged, and the scan goes on from the byte
    // after it.
    if (j > i) {
      out.append(s, i, j - i);
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string clean(const std::string& in) {
  // Fenced blocks.
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    // An unclosed fence is kept as ordinary text; only a fence with a closing "```" is dropped
    // along with everything between.
    if (in.compare(i, 3, "```") == 0) {
      size_t end = in.find("```", i + 3);
      if (end != std::string::npos) {
        i = end + 3;
        continue;
      }
    }
    s += in[i++];
  }
  // Voice markers are removed after the fences, so a marker inside a fenced block goes with the
  // block.
  s = strip_voice_markers(s);
  // Links up to the next white space, then markdown characters.
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A link runs to the next white space, so any punctuation stuck to it is dropped too.
    if (s.compare(i, 7, "http://") == 0 || s.compare(i, 8, "https://") == 0) {
      while (i < s.size() && !is_space(s[i])) ++i;
      continue;
    }
    char c = s[i++];
    // These characters are dropped everywhere, even inside words, so "snake_case" becomes
    // "snakecase".
    if (c == '*' || c == '_' || c == '`' || c == '#' || c == '>') continue;
    t += c;
  }
  // List markers at the start of lines, runs of spaces and tabs.
  std::string u;
  u.reserve(t.size());
  // At each line start, leading spaces and tabs plus one "-" or the three-byte list mark are
  // skipped only when a space or tab follows the mark: "  - item" becomes "item", while "-5
  // degrees" keeps its dash.
  bool line_start = true;
  for (size_t i = 0; i < t.size();) {
    if (line_start) {
      size_t j = i;
      while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
      size_t mark = 0;
      if (j < t.size() && t[j] == '-') mark = 1;
      else if (t.compare(j, 3, "\xE2\x80\xA2") == 0) mark = 3;
      if (mark && j + mark < t.size() && (t[j + mark] == ' ' || t[j + mark] == '\t')) {
        j += mark;
        while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
        // Without a list mark, `i` is left where it was and the leading blanks go through the
        // collapsing below, so indentation shrinks to one space.
        i = j;
      }
      line_start = false;
      continue;
    }
    char c = t[i++];
    // A run of spaces and tabs becomes one space; a space before a line feed is kept, since only
    // the line feed resets nothing here.
    if (c == ' ' || c == '\t') {
      if (!u.empty() && u.back() == ' ') continue;
      u += ' ';
    } else {
      u += c;
      if (c == '\n') line_start = true;
    }
  }
  // Three or more line feeds become two.
  std::string v;
  v.reserve(u.size());
  int feeds = 0;
  for (char c : u) {
    // Counts consecutive line feeds only; any other character, a space included, resets the count,
    // so "\n \n\n" keeps all three.
    if (c == '\n') {
      if (++feeds > 2) continue;
    } else {
      feeds = 0;
    }
    v += c;
  }
  // After the four passes only the outer white space is trimmed.
  return text::strip(v);
}

size_t count_words(const std::string& s) { return words_of(s).size(); }

// Keeps the first `budget` words joined by single spaces, so line breaks inside that span become
// spaces, then backs off to the last sentence end when it lies past the middle. With a 60-byte
// head whose last ". " starts at byte 40, the result is the first 41 bytes, ending on the full
// stop; a last ". " at byte 20 is ignored and the head stays cut mid-sentence.
std::string cut_words(const std::string& s, size_t budget) {
  auto w = words_of(s);
  if (w.size() <= budget) return s;
  w.resize(budget);
  std::string head = text::join(w, " ");
  size_t best = std::string::npos, best_len = 0;
  for (const char* end : {". ", "! ", "? ", "\xE2\x80\xA6 "}) {
    size_t p = head.rfind(end);
    if (p != std::string::npos && (best == std::string::npos || p > best)) {
      best = p;
      // The length of the punctuation alone: one byte for ". ", "! " and "? ", three for the
      // multi-byte mark.
      best_len = std::strlen(end) - 1;  // the mark without its space
    }
  }
  if (best != std::string::npos && best > head.size() / 2) head = head.substr(0, best + best_len);
  return text::strip(head);
}

std::vector<std::string> speech_pieces(const std::string& s, size_t limit, size_t min_part) {
  // Paragraphs: split at blank lines.
  std::vector<std::u32string> paras;
  {
    // Working in UTF-32 makes `limit` and `min_part` count characters, so a Cyrillic letter counts
    // once rather than as two bytes.
    std::u32string all = text::to_u32(s), cur;
    size_t i = 0;
    while (i < all.size()) {
      if (all[i] == U'\n') {
        size_t j = i + 1;
        bool blank = false;
        // A line feed followed by blanks that include another line feed is a paragraph break, so a
        // line holding only spaces also separates paragraphs.
        while (j < all.size() && u32_space(all[j])) {
          if (all[j] == U'\n') blank = true;
          ++j;
        }
        if (blank) {
          paras.push_back(u32_strip(cur));
          cur.clear();
          i = j;
          continue;
        }
      }
      cur += all[i++];
    }
    // The last paragraph is kept even when empty; empty paragraphs are skipped in the loop below.
    paras.push_back(u32_strip(cur));
  }
  std::vector<std::u32string> pieces;
  for (auto& para : paras) {
    if (para.empty()) continue;
    // A paragraph that fits within `limit` stays whole as one piece; only longer ones are split
    // into sentences.
    if (para.size() <= limit) {
      pieces.push_back(para);
      continue;
    }
    // Sentences: after . ! ? … followed by white space.
    std::vector<std::u32string> sentences;
    std::u32string cur;
    for (size_t i = 0; i < para.size(); ++i) {
      cur += para[i];
      char32_t c = para[i];
      // A mark only ends a sentence when white space follows, so "3.5" stays whole; a mark at the
      // very end is left to the remainder check after the loop.
      if ((c == U'.' || c == U'!' || c == U'?' || c == U'…') && i + 1 < para.size() && u32_space(para[i + 1])) {
        sentences.push_back(u32_strip(cur));
        cur.clear();
      }
    }
    if (!u32_strip(cur).empty()) sentences.push_back(u32_strip(cur));
    std::u32string gathered;
    for (auto sent : sentences) {
      if (sent.empty()) continue;
      // A sentence longer than `limit` first flushes what has been gathered, then is cut at the
      // last space at or before `limit`, or hard at `limit` if there is no space after its first
      // character.
      if (sent.size() > limit) {
        if (!gathered.empty()) pieces.push_back(gathered);
        gathered.clear();
        while (sent.size() > limit) {
          size_t cut = sent.rfind(U' ', limit);
          std::u32string head;
          if (cut != std::u32string::npos && cut > 0) {
            head = sent.substr(0, cut);
            sent = sent.substr(cut + 1);
          } else {
            head = sent.substr(0, limit);
            sent = sent.substr(limit);
          }
          head = u32_strip(head);
          if (!head.empty()) pieces.push_back(head);
          sent = u32_strip(sent);
        }
        // The short tail of a cut sentence starts the next gathering, so the sentences after it
        // can still join it.
        gathered = sent;
        continue;
      }
      // The +1 accounts for the space that joins two sentences.
      if (!gathered.empty() && gathered.size() + 1 + sent.size() > limit) {
        pieces.push_back(gathered);
        gathered = sent;
      } else {
        gathered = gathered.empty() ? sent : gathered + U" " + sent;
      }
    }
    if (!gathered.empty()) pieces.push_back(gathered);
  }
  std::vector<std::u32string> merged;
  for (auto& p : pieces) {
    // A piece shorter than min_part takes in the next one when the "\n\n" joint (the +2) still
    // keeps it within `limit`; with limit 100 and min_part 30, pieces of 20 and 70 become one of
    // 92.
    if (!merged.empty() && merged.back().size() < min_part && merged.back().size() + 2 + p.size() <= limit)
      merged.back() += U"\n\n" + p;
    else
      merged.push_back(p);
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (auto& p : merged) out.push_back(text::from_u32(p));
  return out;
}

// Each line that begins with a speaker name (any case), optional blanks and a colon, ASCII or the
// three-byte form, starts a new entry; other lines are appended with a space to the previous
// entry, and lines before the first named one are dropped. "Theodore: hi" does not match "theo"
// because a letter follows the name, so it becomes continuation text.
std::vector<NamedLine> podcast_lines(const std::string& answer) {
  std::vector<NamedLine> out;
  bool started = false;
  for (const std::string& raw : text::split(answer, '\n')) {
    std::string line = text::strip(raw);
    if (line.empty()) continue;
    bool named = false;
    for (const char* sp : SPEAKERS) {
      size_t n = std::strlen(sp);
      // The line must be longer than the name, so a bare name is never a new entry.
      if (line.size() <= n || lower_ascii(line.substr(0, n)) != sp) continue;
      size_t i = n;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t colon = 0;
      if (i < line.size() && line[i] == ':') colon = 1;
      else if (line.compare(i, 3, "\xEF\xBC\x9A") == 0) colon = 3;
      if (!colon) continue;
      std::string rest = text::strip(line.substr(i + colon));
      // A name and colon with nothing after them is not an entry of its own: the line falls
      // through as continuation text, or is dropped before the first named line.
      if (rest.empty()) continue;
      // The stored speaker is the lowercase key from SPEAKERS, whatever case the line used.
      out.push_back({sp, rest});
      named = started = true;
      break;
    }
    if (named || !started) continue;
    out.back().text += " " + line;
  }
  out.erase(std::remove_if(out.begin(), out.end(), [](const NamedLine& l) { return l.text.empty(); }), out.end());
  return out;
}

// Splits the answer at [[voice:narrator]], [[voice:finance]] and [[voice:strategist]] (any case);
// text before the first marker is the narrator's, and blank segments are dropped. "Intro
// [[voice:finance]]Money" gives {narrator, "Intro "} and {finance, "Money"}; markers with other
// roles stay in the text for clean() to remove.
std::vector<std::pair<std::string, std::string>> voice_segments(const std::string& answer) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string role = "narrator", cur;
  auto flush = [&] {
    if (!text::strip(cur).empty()) out.emplace_back(role, cur);
    cur.clear();
  };
  for (size_t i = 0; i < answer.size();) {
    if (answer.compare(i, 2, "[[") == 0 && i + 8 < answer.size() && lower_ascii(answer.substr(i + 2, 6)) == "voice:") {
      bool hit = false;
      for (const char* r : {"narrator", "finance", "strategist"}) {
        size_t n = std::strlen(r);
        if (i + 8 + n + 2 <= answer.size() && lower_ascii(answer.substr(i + 8, n)) == r &&
            answer.compare(i + 8 + n, 2, "]]") == 0) {
          flush();
          role = r;
          i += 8 + n + 2;
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    cur += answer[i++];
  }
  flush();
  return out;
}

// Role names and speaker keys share one table, matched case-insensitively; anything unknown gets
// "marin", the same voice as the narrator and Tavi.
std::string voice_of(const std::string& who) {
  static const std::pair<const char*, const char*> voices[] = {
      {"narrator", "marin"}, {"finance", "sage"}, {"strategist", "cedar"}, {"tavi", "marin"},
      {"theo", "cedar"},     {"sana", "sage"},    {"ada", "coral"}};
  std::string w = lower_ascii(who);
  for (auto& [k, v] : voices)
    if (w == k) return v;
  return "marin";
}

// In podcast mode with at least one parsed line, each line becomes exactly one piece with its
// speaker's voice and the text is "Name: line" rows; otherwise, in story mode or when no named
// line was found, voice segments are cleaned, split by speech_pieces and joined with blank lines,
// and the cast stays empty. Both paths share one budget of MAX_WORDS words.
Script build_script(const std::string& answer, const std::string& mode) {
  Script sc;
  size_t left = MAX_WORDS;
  if (mode == MODE_PODCAST) {
    auto lines = podcast_lines(answer);
    if (!lines.empty()) {
      std::set<std::string> cast;
      std::vector<std::string> script_lines;
      // The cast is collected from every parsed line before the budget is applied, so a speaker
      // whose lines were all cut still appears; the set keeps it sorted and free of duplicates.
      for (auto& l : lines) cast.insert(l.speaker);
      for (auto& l : lines) {
        std::string t = clean(l.text);
        if (t.empty() || left == 0) continue;
        // A line cut at the budget ends the script: what would follow is a few stray words.
        bool cut = count_words(t) > left;
        if (cut) t = cut_words(t, left);
        // Setting n to the whole remaining budget after a cut brings `left` to zero, so every
        // later line is skipped.
        size_t n = cut ? left : count_words(t);
        if (t.empty()) continue;
        std::string name = l.speaker;
        // Only the first letter is raised, turning the key "theo" into "Theo" for the script text.
        name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
        sc.pieces.push_back({t, voice_of(l.speaker)});
        script_lines.push_back(name + ": " + t);
        left -= std::min(left, n);
      }
      sc.cast.assign(cast.begin(), cast.end());
      sc.text = text::join(script_lines, "\n");
      return sc;
    }
  }
  std::vector<std::string> texts;
  for (auto& [role, seg] : voice_segments(answer)) {
    if (left == 0) break;
    std::string t = clean(seg);
    if (t.empty()) continue;
    for (std::string& p : speech_pieces(t)) {
      if (left == 0) break;
      size_t n = count_words(p);
      if (n > left) {
        p = cut_words(p, left);
        n = left;  // the budget is used: nothing follows a cut piece
      }
      if (p.empty()) continue;
      sc.pieces.push_back({p, voice_of(role)});
      texts.push_back(p);
      left -= std::min(left, n);
    }
  }
  sc.text = text::join(texts, "\n\n");
  return sc;
}

// Lists capitalised ASCII words and all-digit words of three or more characters from the script
// that do not occur, lowercased, anywhere in the lowercased digest; speaker names and the numbers
// 2020 to 2039 are left out. It is a substring test, so "Ann" counts as known when the digest
// contains "annual". The result is sorted and used only for a warning.
std::vector<std::string> unknown_names(const std::string& script, const std::string& digest) {
  std::string low = text::lower(digest);
  std::set<std::string> out;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < script.size();) {
    if (!alnum(script[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < script.size() && alnum(script[j])) ++j;
    // A word glued to other letters (Cyrillic, say) is not a name of its own.
    bool glued = (i > 0 && (script[i - 1] & 0x80)) || (j < script.size() && (script[j] & 0x80));
    std::string w = script.substr(i, j - i);
    i = j;
    if (glued || w.size() < 3) continue;
    bool digits = std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool name = w[0] >= 'A' && w[0] <= 'Z';
    if (!digits && !name) continue;
    std::string lw = lower_ascii(w);
    if (low.find(lw) != std::string::npos) continue;
    if (std::find(std::begin(SPEAKERS), std::end(SPEAKERS), lw) != std::end(SPEAKERS)) continue;
    if (digits && w.size() == 4 && w >= "2020" && w <= "2039") continue;
    out.insert(w);
  }
  return {out.begin(), out.end()};
}

// ---------------------------------------------------------------- the model call

const std::string& prompt(const std::string& mode) { return mode == MODE_STORY ? STORY_PROMPT : PODCAST_PROMPT; }

// The mode's prompt followed by a "# О пользователе" block holding the identity text and a line
// naming the language; with an empty identity the strip leaves just the language line.
std::string instructions(const std::string& mode, const std::string& identity, const std::string& lang) {
  std::string tail = text::strip(identity + "\n" + "Язык рассказа: " + language_name(lang) + ".");
  return prompt(mode) + "\n\n# О пользователе\n" + tail;
}

std::string model_input(const std::string& digest, double now) {
  long long wd = 1;
  // The ISO weekday picks the Russian day name; if "%u" cannot be parsed or falls outside 1–7,
  // Monday is used. A Wednesday gives "3" and thus WEEKDAYS[2].
  if (!text::parse_int(timefmt::local(now, "%u"), wd) || wd < 1 || wd > 7) wd = 1;
  return "Сейчас: " + std::string(WEEKDAYS[wd - 1]) + ", " + timefmt::local(now, "%d.%m.%Y %H:%M") + ".\n\nДайджест:\n" +
         text::strip(digest);
}

std::string model_role(const std::string& mode) { return mode == MODE_STORY ? "narrator" : "podcast"; }

// ---------------------------------------------------------------- audio

void level(std::string& pcm) {
  // Fewer than two samples are left as they are.
  if (pcm.size() < 4) return;
  // An odd trailing byte is not a sample and is left untouched.
  const size_t n = pcm.size() / 2;
  // Samples in place: the buffer comes from operator new (aligned) and the host is little-endian,
  // as the PCM is.
  static_assert(std::endian::native == std::endian::little);
  auto* x = reinterpret_cast<int16_t*>(pcm.data());
  // Squares summed block by block (the loops vectorise), then widened.
  int64_t sum = 0;
  int peak = 0;
  // A square is at most 32768² = 2^30, so a block of 1024 sums to at most 2^40, well within the
  // 64-bit block total.
  constexpr size_t BLOCK = 1024;  // each square is at most 2^30
  for (size_t at = 0; at < n; at += BLOCK) {
    const size_t end = std::min(n, at + BLOCK);
    uint64_t block = 0;
    int bpeak = 0;
    for (size_t i = at; i < end; ++i) {
      int v = x[i];
      block += uint32_t(v * v);
      int a = v < 0 ? -v : v;
      bpeak = a > bpeak ? a : bpeak;
    }
    sum += int64_t(block);
    peak = std::max(peak, bpeak);
  }
  double rms = std::sqrt(double(sum) / double(n));
  // Near-silent audio (RMS below one step) is left alone rather than boosted by the maximum gain.
  if (rms < 1) return;
  // The target amplitude for TARGET_RMS_DBFS: for −20 dBFS it would be 32767 × 0.1 ≈ 3277.
  const double target = 32767.0 * std::pow(10.0, TARGET_RMS_DBFS / 20.0);
  // The gain is kept between 0.35 and 4, then limited so the loudest sample reaches at most 32000.
  // With RMS 1000 and a target of 3277 the gain is 3.28, but a peak of 16000 caps it at 2.
  double gain = std::clamp(target / rms, 0.35, 4.0);
  if (peak > 0) gain = std::min(gain, 32000.0 / peak);
  // Gains within 5% of one are skipped, so already-level audio is not rewritten.
  if (std::abs(gain - 1.0) < 0.05) return;
  const float g = float(gain);
  for (size_t i = 0; i < n; ++i) {
    // |v × g| stays below 2^24, where float products are exact enough to truncate alike.
    float y = float(x[i]) * g;
    // Clamping keeps the product inside the 16-bit range before it is converted back.
    y = y > 32767.f ? 32767.f : (y < -32768.f ? -32768.f : y);
    x[i] = int16_t(int(y));  // toward zero
  }
}

// Zero samples for the given time: lround(seconds × SR) samples of two bytes each.
std::string silence(double seconds) { return std::string(size_t(std::lround(seconds * SR)) * 2, '\0'); }

// Bytes to seconds at BYTES_PER_SECOND, rounded to a tenth of a second for display.
double seconds_of(size_t pcm_bytes) { return round_to(double(pcm_bytes) / BYTES_PER_SECOND, 0.1); }

// The 44-byte RIFF header for 16-bit mono PCM at SR: the RIFF size is the 36 header bytes after it
// plus the data, the fmt chunk is 16 bytes long, and the data size is written last.
std::string wav_header(size_t pcm_bytes) {
  std::string h;
  h.reserve(44);
  h += "RIFF";
  put_u32(h, uint32_t(36 + pcm_bytes));
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);            // PCM
  put_u16(h, 1);            // mono
  put_u32(h, SR);
  put_u32(h, BYTES_PER_SECOND);
  put_u16(h, 2);            // block align
  put_u16(h, 16);           // bits
  h += "data";
  put_u32(h, uint32_t(pcm_bytes));
  return h;
}

// The same temporary-file-then-rename scheme as write_text, except that a failed temporary file is
// removed before IoError is thrown.
void write_wav(const fs::path& path, std::string_view pcm) {
  fs::path tmp = path;
  tmp += ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw IoError("cannot write " + path.filename().string());
  std::string h = wav_header(pcm.size());
  bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size() &&
            std::fwrite(pcm.data(), 1, pcm.size(), f) == pcm.size();
  // fclose is checked too, since buffered data can fail to reach the file only when it is closed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw IoError("cannot write " + path.filename().string());
  }
  fs::rename(tmp, path);
}

// Returns the raw samples of a WAV file only when its fmt chunk comes before the data and says
// PCM, mono, SR and 16 bits; anything else gives nullopt, so a jingle in another format is simply
// left out of the episode.
std::optional<std::string> read_wav(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return std::nullopt;
  bool fmt_ok = false, have_fmt = false;
  for (size_t at = 12; at + 8 <= s.size();) {
    std::string id = s.substr(at, 4);
    size_t len = get_u32(s, at + 4);
    size_t body = at + 8;
    if (id == "fmt ") {
      // The fmt body must hold the 16 bytes read below; a shorter one ends the read.
      if (len < 16 || body + 16 > s.size()) return std::nullopt;
      have_fmt = true;
      fmt_ok = get_u16(s, body) == 1 && get_u16(s, body + 2) == 1 && get_u32(s, body + 4) == uint32_t(SR) &&
               get_u16(s, body + 14) == 16;
    } else if (id == "data") {
      if (!have_fmt || !fmt_ok) return std::nullopt;
      // The data is clipped to what the file really holds and rounded down to an even byte count,
      // so a truncated file still yields whole samples.
      size_t n = std::min(len, s.size() - body) & ~size_t(1);
      return s.substr(body, n);
    }
    // RIFF chunks are padded to an even length, so an odd length skips one more byte.
    at = body + len + (len & 1);
  }
  return std::nullopt;
}

// Runs ffmpeg with a loudness filter and 64 kbit/s AAC under FFMPEG_TIMEOUT_S. Success needs a
// good exit and a non-empty output file; otherwise, exceptions included, the failure is logged,
// any partial output is removed and false is returned.
bool encode_m4a(const fs::path& ffmpeg, const fs::path& wav, const fs::path& m4a) {
  std::error_code ec;
  try {
    process::Options o;
    o.timeout = FFMPEG_TIMEOUT_S;
    auto r = process::run({ffmpeg.string(), "-y", "-loglevel", "error", "-i", wav.string(), "-af",
                           "loudnorm=I=-16:TP=-1.5:LRA=9", "-c:a", "aac", "-b:a", "64k", m4a.string()},
                          o);
    if (r.ok() && fs::is_regular_file(m4a, ec) && fs::file_size(m4a, ec) > 0 && !ec) return true;
    log::warn("narration: ffmpeg failed (exit {}{})", r.exit_code, r.timed_out ? ", time-out" : "");
  } catch (const std::exception& e) {
    log::failure("narration ffmpeg", e);
  }
  fs::remove(m4a, ec);
  return false;
}

// ---------------------------------------------------------------- speech

Speech speak(const SpeechSettings& s, const std::string& text_in, const std::string& voice,
             const std::function<bool()>& cancelled) {
  // Two routes. With a backend URL the request goes to the backend's /audio/speech with its
  // bearer, version headers and the language, and the cost comes from the x-cost-cents header.
  // With none it goes straight to the provider in OPENAI_BASE_URL, needs OPENAI_API_KEY, asks for
  // raw PCM and estimates the cost from the audio length.
  http::Request rq;
  rq.method = "POST";
  rq.timeout = TTS_TIMEOUT_S;
  // The cancel check goes with the request, so a stop or a pool shutdown can end a request that is
  // still waiting.
  rq.cancelled = cancelled;
  rq.headers = {{"Content-Type", "application/json"}};
  std::string base = backend::base_url(s.env);
  bool direct = base.empty();
  if (!direct) {
    rq.url = base + "/audio/speech";
    rq.bearer = s.bearer;
    for (auto& h : backend::version_headers()) rq.headers.push_back(h);
    rq.body = json_store::dump(json{{"input", text_in}, {"lang", s.lang}, {"voice", voice}, {"speed", s.speed}});
  } else {
    std::string key = config::get(s.env, "OPENAI_API_KEY");
    // Without a backend and without a key there is no way to speak; ValueError makes run() store
    // this as the story's error message.
    if (key.empty()) throw ValueError("no server for tts");
    std::string provider = config::get(s.env, "OPENAI_BASE_URL", "https://api.openai.com/v1");
    while (!provider.empty() && provider.back() == '/') provider.pop_back();
    rq.url = provider + "/audio/speech";
    rq.bearer = key;
    json body = {{"model", SPEECH_MODEL},
                 {"voice", voice.empty() ? std::string("marin") : voice},
                 {"input", text_in},
                 {"response_format", "pcm"},
                 {"speed", s.speed}};
    // The style text goes only on the direct route, as the provider's "instructions" field.
    if (!s.style.empty()) body["instructions"] = s.style;
    rq.body = json_store::dump(body);
  }
  http::Response r = http::send(rq);
  // Any status other than 200 throws HttpError, with up to 160 characters of the response body in
  // the message.
  if (r.status != 200)
    throw HttpError(r.status, "tts " + std::to_string(r.status) + ": " + text::cut(r.body, 160, ""), r.body);
  Speech sp;
  sp.pcm = std::move(r.body);
  if (direct) {
    // Cost from duration: a body of 60 × BYTES_PER_SECOND bytes is one minute, costing
    // DIRECT_CENTS_PER_MINUTE cents.
    sp.cents = double(sp.pcm.size()) / BYTES_PER_SECOND / 60.0 * DIRECT_CENTS_PER_MINUTE;
  } else {
    try {
      std::string c = text::strip(r.header("x-cost-cents"));
      // A missing header gives zero cost, and a negative value is raised to zero.
      sp.cents = c.empty() ? 0 : std::max(0.0, std::stod(c));
    } catch (const std::exception&) {
      // An unparseable header also counts as zero rather than failing the piece.
      sp.cents = 0;
    }
  }
  return sp;
}

// ---------------------------------------------------------------- running a story

namespace {

// The speech requests in flight: piece i and the next SPEECH_AHEAD - 1. Leaving the scope
// cancels what is still outstanding and waits for it.
class SpeechPool {
 public:
  // Holds references, so the deps, the pieces and the stop flag must outlive the pool, as they do
  // inside run(); one future slot per piece.
  SpeechPool(const Deps& d, const std::vector<Piece>& pieces, const std::atomic<bool>& stop)
      : d_(d), pieces_(pieces), stop_(stop), futs_(pieces.size()) {}
  // Raising abort_ makes every outstanding request see itself cancelled; the waits then make sure
  // no task still touching this pool runs after it is gone.
  ~SpeechPool() {
    abort_ = true;
    for (auto& f : futs_)
      if (f.valid()) f.wait();
  }
  // The audio of piece `i` (0-based), keeping the next ones requested.
  Speech take(size_t i) {
    for (size_t j = i; j < pieces_.size() && j < i + SPEECH_AHEAD; ++j)
      if (!futs_[j].valid()) {
        const Piece& p = pieces_[j];
        // The task refers to the piece by reference into pieces_, which stays unchanged for the
        // pool's lifetime.
        futs_[j] = std::async(std::launch::async, [this, &p] {
          return d_.speak(p.text, p.voice, [this] { return abort_.load() || stop_.load(); });
        });
      }
    return futs_[i].get();
  }

 private:
  const Deps& d_;
  const std::vector<Piece>& pieces_;
  const std::atomic<bool>& stop_;
  std::atomic<bool> abort_{false};
  std::vector<std::future<Speech>> futs_;
};

}  // namespace

json run(Story& st, const Deps& d) {
  // An injected clock, when given, drives both the model input's date and the finish times.
  auto now = [&] { return d.now ? d.now() : timefmt::now(); };
  auto finish = [&](const char* stage) {
    std::lock_guard lock(st.mu);
    st.stage = stage;
    st.finished = now();
  };
  try {
    // The story's directory is named by its id, the same first component every part ref carries.
    fs::path dir = audio_root() / st.id;
    fs::create_directories(dir);
    // Citation markers are removed from the model answer before the script is built, so they never
    // reach speech or the script file.
    std::string answer =
        strip_citations(d.ask(instructions(d.mode, d.identity, st.lang), model_input(st.digest, now()), model_role(d.mode)));
    Script sc = build_script(answer, d.mode);
    // An empty script fails the story through the ValueError handler at the end.
    if (text::strip(sc.text).empty() || sc.pieces.empty()) throw ValueError("empty script");
    // script.txt is written before any speech is requested, so it exists even when speech fails
    // later.
    write_text(dir / "script.txt", sc.text);
    auto unknown = unknown_names(sc.text, st.digest);
    if (!unknown.empty()) {
      // Only the first eight unknown names are logged.
      if (unknown.size() > 8) unknown.resize(8);
      log::warn("narration: в сценарии есть то, чего нет в дайджесте: {}", text::join(unknown, ", "));
    }
    std::optional<std::string> intro, outro;
    // Jingles are optional: a missing, unreadable or non-matching file simply means no intro or
    // outro.
    if (!d.jingles.empty()) {
      intro = read_wav(d.jingles / "intro.wav");
      outro = read_wav(d.jingles / "outro.wav");
    }
    const int n = int(sc.pieces.size());
    {
      std::lock_guard lock(st.mu);
      st.script = sc.text;
      st.cast = sc.cast;
      // Jingles count as parts, so `total` matches the number of part files the story will have.
      st.total = n + (intro ? 1 : 0) + (outro ? 1 : 0);
      st.stage = "tts";
    }
    std::string episode;
    // Writes the part as pN.wav and records its ref as "<id>/pN.wav", the shape resolve_ref
    // accepts; the intro is part 0, pieces 1 to n and the outro n + 1.
    auto add_part = [&](int k, const std::string& pcm) {
      std::string name = "p" + std::to_string(k) + ".wav";
      write_wav(dir / name, pcm);
      std::lock_guard lock(st.mu);
      st.parts.push_back({k, st.id + "/" + name, seconds_of(pcm.size())});
    };
    if (intro) {
      add_part(0, *intro);
      episode += *intro;
    }
    {
      SpeechPool pool(d, sc.pieces, st.stop);
      for (int i = 1; i <= n; ++i) {
        // The stop flag is checked before each piece; a stopped story keeps the part files already
        // written and gets no episode.
        if (st.stop) {
          finish("stopped");
          return nullptr;
        }
        Speech sp;
        try {
          sp = pool.take(size_t(i - 1));
        } catch (const Cancelled&) {
          // A cancellation not caused by this story's stop is passed on to the handlers below.
          if (!st.stop) throw;
          finish("stopped");
          return nullptr;
        }
        // Fewer than two bytes is not even one sample.
        if (sp.pcm.size() < 2) throw ValueError("empty audio");
        level(sp.pcm);
        if (sp.pcm.size() & 1) sp.pcm.pop_back();  // a stray byte would shift every later sample
        // Every piece but the first is preceded by PART_GAP of silence, and the part file includes
        // that gap, so the intro leads straight into the first piece.
        std::string pcm = i > 1 ? silence(PART_GAP) + sp.pcm : std::move(sp.pcm);
        add_part(i, pcm);
        episode += pcm;
        {
          std::lock_guard lock(st.mu);
          st.cents += sp.cents;
        }
        // on_cost is told only about positive costs, one call per piece.
        if (d.on_cost && sp.cents > 0) d.on_cost(sp.cents);
      }
    }
    // The outro gets OUTRO_GAP of silence in the episode but not in its own part file.
    if (outro && !st.stop) {
      add_part(n + 1, *outro);
      episode += silence(OUTRO_GAP);
      episode += *outro;
    }
    fs::path wav = dir / "full.wav", m4a = dir / "full.m4a";
    // full.wav is always written; when ffmpeg is given and encoding succeeds, the WAV is removed
    // and the ref points to the m4a instead.
    write_wav(wav, episode);
    std::string ref = st.id + "/full.wav";
    if (d.ffmpeg && encode_m4a(*d.ffmpeg, wav, m4a)) {
      std::error_code ec;
      fs::remove(wav, ec);
      ref = st.id + "/full.m4a";
    }
    {
      std::lock_guard lock(st.mu);
      st.ref = ref;
      st.seconds = seconds_of(episode.size());
      st.stage = "done";
      st.finished = now();
    }
    // The stage was just set to "done", so this returns the full audio record.
    return st.audio_record();
  } catch (const ValueError& e) {
    // ValueError is caught first so its message is stored as is; other exceptions go through
    // error_text.
    st.fail(e.what());  // our own refusals ("empty script", "empty audio", "no server for tts")
    return nullptr;
  } catch (const std::exception& e) {
    st.fail(error_text(e));
    return nullptr;
  }
}

}  // namespace kelvory::narration
