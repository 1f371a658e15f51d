/*
 * Pulls durable facts out of stored messages with a language model and keeps them in the `facts`
 * table of the message index file, with optional vectors in `fact_vec`. extract_pending runs the
 * pipeline: apply_floor corrects the watermarks, load_pending picks the unprocessed messages, and
 * make_chunks groups them into labelled chunks with a CiteBook. The model's answer goes through
 * parse_answer, the facts are inserted, and each chunk's per-chat mark is advanced in the same
 * transaction. extract_dialog does the same for assistant conversations. Searching combines
 * substring matching over lower-cased columns with cosine matches from the cached matrix built by
 * embed_pending's vectors. Reads share one connection held under Reading's mutex.
 */
#include "memory/facts.h"

#include <sys/stat.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/context.h"
#include "memory/msg_index.h"

namespace kelvory::facts {

// The kinds the model is asked to produce.
const std::vector<std::string> KINDS = {"agreement", "price",        "deadline",      "decision",
                                        "promise_mine", "promise_theirs", "contact"};
// The Russian display names that render prints. valid_kind checks against this map, not against
// KINDS.
const std::map<std::string, std::string, std::less<>> KIND_RU = {
    {"agreement", "договорённость"}, {"price", "цена"},           {"deadline", "срок"},
    {"decision", "решение"},         {"promise_mine", "я обещал"}, {"promise_theirs", "мне обещали"},
    {"contact", "контакт"}};

bool valid_kind(std::string_view kind) { return KIND_RU.find(kind) != KIND_RU.end(); }

namespace {

constexpr double DAY = 86400;
constexpr const char* WM_KEY = "facts_wm";         // time of the last full run
constexpr const char* ROWID_KEY = "facts_rowid";   // every message up to this rowid is processed
constexpr const char* FLOOR_KEY = "facts_floor";   // the newest messages were deleted down to this rowid
// Per-chat marks are stored as "fwm:<source>:<chat_id>" and hold the last processed message rowid
// of that chat. Range scans use key >= "fwm:" and key < "fwm;", because ';' is the byte right
// after ':', and that selects exactly the keys with this prefix.
constexpr const char* MARK_PREFIX = "fwm:";

// UNIQUE(ref, kind, text_lower) lets INSERT OR IGNORE drop the same fact extracted again from the
// same message. The trigger fires only when the deleted message had a rowid above the new maximum,
// that is, when the newest messages were removed. It records the lowest such maximum in
// meta.facts_floor, keeping the minimum when several deletions happen before apply_floor reads it.
// The trigger relies on the `messages` and `meta` tables of the message index.
constexpr const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS facts(
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT, text TEXT, text_lower TEXT, who TEXT, org TEXT,
  amount TEXT, due TEXT, ref TEXT, quote TEXT, chat TEXT, ts REAL, created REAL,
  scope TEXT DEFAULT 'team', status TEXT DEFAULT 'open', names_lower TEXT DEFAULT '',
  UNIQUE(ref, kind, text_lower));
CREATE INDEX IF NOT EXISTS idx_facts_ts ON facts(ts);
CREATE TABLE IF NOT EXISTS fact_vec(id INTEGER PRIMARY KEY, v BLOB);
CREATE TRIGGER IF NOT EXISTS facts_rowid_floor AFTER DELETE ON messages
WHEN old.rowid > coalesce((SELECT max(rowid) FROM messages), 0)
BEGIN
  INSERT OR REPLACE INTO meta(key, value) VALUES ('facts_floor',
    min(coalesce((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'facts_floor'), 9223372036854775807),
        coalesce((SELECT max(rowid) FROM messages), 0)));
END;
)SQL";

// Columns an older table may lack, with their declarations.
constexpr std::pair<const char*, const char*> COLUMNS[] = {
    {"kind", "TEXT"},         {"text", "TEXT"},       {"text_lower", "TEXT"}, {"who", "TEXT"},
    {"org", "TEXT"},          {"amount", "TEXT"},     {"due", "TEXT"},        {"ref", "TEXT"},
    {"quote", "TEXT"},        {"chat", "TEXT"},       {"ts", "REAL"},         {"created", "REAL"},
    {"scope", "TEXT DEFAULT 'team'"}, {"status", "TEXT DEFAULT 'open'"}, {"names_lower", "TEXT DEFAULT ''"},
    {"who_key", "TEXT DEFAULT ''"},   {"money_dir", "TEXT DEFAULT ''"},  {"project", "TEXT DEFAULT ''"}};

// The coalesce calls turn NULLs in older rows into the defaults. Column 17, names_lower, is not
// copied into the JSON; person_exact reads it by that index.
constexpr const char* FACT_COLS =
    "id, kind, coalesce(text,''), coalesce(who,''), coalesce(org,''), coalesce(amount,''), coalesce(due,''), "
    "coalesce(ref,''), coalesce(quote,''), coalesce(chat,''), coalesce(ts,0), coalesce(created,0), "
    "coalesce(scope,'team'), coalesce(status,'open'), coalesce(who_key,''), coalesce(money_dir,''), "
    "coalesce(project,''), coalesce(names_lower,'')";

// The indexes follow FACT_COLS from 0 to 16.
json row_fact(const sqlite::Stmt& st) {
  json f = json::object();
  f["id"] = st.col_int(0);
  f["kind"] = st.col_text(1);
  f["text"] = st.col_text(2);
  f["who"] = st.col_text(3);
  f["org"] = st.col_text(4);
  f["amount"] = st.col_text(5);
  f["due"] = st.col_text(6);
  f["ref"] = st.col_text(7);
  f["quote"] = st.col_text(8);
  f["chat"] = st.col_text(9);
  f["ts"] = st.col_double(10);
  f["created"] = st.col_double(11);
  f["scope"] = st.col_text(12);
  f["status"] = st.col_text(13);
  f["who_key"] = st.col_text(14);
  f["money_dir"] = st.col_text(15);
  f["project"] = st.col_text(16);
  return f;
}

using msg_index::meta_get;
using msg_index::meta_number;
using msg_index::meta_set;

// A missing or non-integer value reads as 0, so a first run starts from rowid 0.
std::int64_t meta_int(sqlite::Db& db, std::string_view key) {
  auto v = meta_get(db, key);
  long long n = 0;
  if (!v || !text::parse_int(*v, n)) return 0;
  return n;
}

std::string mark_key(std::string_view source, std::string_view chat_id) {
  return std::string(MARK_PREFIX) + std::string(source) + ":" + std::string(chat_id);
}

// Numbers are serialised and every other non-string value gives "". Unlike events::_str, booleans
// and objects come back empty.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

std::string cut(std::string_view s, size_t n) { return text::cut(s, n, ""); }

// Names are trimmed and lower-cased, and empty ones are dropped; the rest are joined with " | ",
// the separator person_exact splits on. Example: {" Who ", "", "Org"} gives "who | org".
std::string names_lower(const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  for (const auto& n : names) {
    std::string l = text::lower(text::strip(n));
    if (!l.empty()) parts.push_back(std::move(l));
  }
  return text::join(parts, " | ");
}

// Anything other than "in" or "out", after trimming and lower-casing, is stored as "".
std::string money_of(const json& item) {
  std::string m = text::lower(text::strip(str(item, "money")));
  return m == "in" || m == "out" ? m : std::string();
}

// A label as the model wrote it ("⟨c12⟩", " c12 ") reduced to "c12".
std::string bare_label(std::string s) {
  // The brackets are removed wherever they occur, not only at the ends, and the result is then
  // trimmed.
  s = text::replace_all(s, "\u27E8", "");
  s = text::replace_all(s, "\u27E9", "");
  return text::strip(s);
}

// scope stays "team" unless the personal chat test marks the source as personal.
struct Row {
  std::string kind, text, who, org, amount, due, ref, quote, chat, scope = "team", names, who_key, money, project;
  double ts = 0, created = 0;
};

// Status is always 'open' on insert. The 17 placeholders follow the bind_all order in insert.
constexpr const char* INSERT_SQL =
    "INSERT OR IGNORE INTO facts(kind, text, text_lower, who, org, amount, due, ref, quote, chat, ts, created, scope, "
    "status, names_lower, who_key, money_dir, project) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,'open',?,?,?,?)";

// The statement is prepared once by the caller and reused, so reset comes before each bind. The
// lower-case copy is cut again after lowering. The result is true only when a row was really
// added; a duplicate (ref, kind, text_lower) leaves changes() at 0.
bool insert(sqlite::Db& db, sqlite::Stmt& st, const Row& r) {
  std::string t = cut(r.text, TEXT_CHARS);
  st.reset();
  st.bind_all(r.kind, t, cut(text::lower(t), TEXT_CHARS), r.who, r.org, r.amount, r.due, r.ref, r.quote, r.chat, r.ts,
              r.created, r.scope, r.names, r.who_key, r.money, r.project);
  st.run();
  return db.changes() > 0;
}

// The in-memory matrix of fact vectors, rebuilt when their number changes or a pass stored new ones.
struct Matrix {
  // Parallel arrays: ids[i] owns the floats from v[i*DIM] to v[i*DIM + DIM - 1].
  std::vector<std::int64_t> ids;
  std::vector<float> v;
  // Starts at -1 so that the first cache check never matches.
  std::int64_t count = -1;
  std::uint64_t gen = 0;
};
// Bumped by embed_pending after it stores vectors. This catches INSERT OR REPLACE writes that
// leave the row count unchanged.
std::atomic<std::uint64_t> g_vec_gen{1};
// Readers keep their own shared_ptr, so replacing it under the mutex never frees a matrix another
// thread is still scanning.
std::shared_ptr<const Matrix> g_matrix;  // replaced as a whole
std::mutex g_matrix_mu;

// The cache is reused only while both the fact_vec row count and the generation match. The rebuild
// runs outside the lock, so two threads may build at once; the last one stored wins. Blobs that
// are not exactly DIM floats are skipped, yet count still records n, so a matrix with skipped rows
// stays cached.
std::shared_ptr<const Matrix> matrix(sqlite::Db& db) {
  std::int64_t n = db.scalar_int("SELECT count(*) FROM fact_vec").value_or(0);
  std::uint64_t gen = g_vec_gen.load();
  {
    std::lock_guard lock(g_matrix_mu);
    if (g_matrix && g_matrix->count == n && g_matrix->gen == gen) return g_matrix;
  }
  auto m = std::make_shared<Matrix>();
  m->count = n;
  m->gen = gen;
  m->ids.reserve(size_t(n));
  m->v.reserve(size_t(n) * msg_index::DIM);
  auto st = db.prepare("SELECT id, v FROM fact_vec");
  while (st.step()) {
    auto blob = st.col_blob(1);
    if (blob.size() != msg_index::DIM * sizeof(float)) continue;
    m->ids.push_back(st.col_int(0));
    size_t at = m->v.size();
    m->v.resize(at + msg_index::DIM);
    std::memcpy(m->v.data() + at, blob.data(), blob.size());
  }
  std::lock_guard lock(g_matrix_mu);
  g_matrix = m;
  return m;
}

// Up to k (id, similarity) pairs at or above SENSE_MIN, best first.
std::vector<std::pair<std::int64_t, float>> by_meaning(sqlite::Db& db, const std::string& query, size_t k) {
  std::vector<std::pair<std::int64_t, float>> out;
  auto e = msg_index::embedder();
  if (!e || !e->embed || (e->available && !e->available())) return out;
  // scalar_int gives nullopt when the table has no rows, and that ends the search here.
  if (!db.scalar_int("SELECT 1 FROM fact_vec LIMIT 1")) return out;
  auto m = matrix(db);
  if (m->ids.empty()) return out;
  std::vector<float> q = e->embed({query}, "query");
  if (q.size() < size_t(msg_index::DIM)) return out;
  for (size_t i = 0; i < m->ids.size(); ++i) {
    const float* row = m->v.data() + i * msg_index::DIM;
    float s = 0;
    for (int d = 0; d < msg_index::DIM; ++d) s += row[d] * q[size_t(d)];
    if (s >= SENSE_MIN) out.emplace_back(m->ids[i], s);
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
  if (out.size() > k) out.resize(k);
  return out;
}

// One transliteration table: (from, to) pairs as code points, multi-letter pairs first.
using Table = std::vector<std::pair<std::u32string, std::u32string>>;

// Covers lower-case letters only; ь and ъ map to nothing. Every source is a single letter, so the
// order of the pairs does not matter here.
const Table& cyr_lat() {
  static const Table t = [] {
    const char* pairs[][2] = {{"щ", "sch"}, {"ш", "sh"}, {"ч", "ch"}, {"ж", "zh"}, {"х", "kh"}, {"ю", "yu"},
                              {"я", "ya"},  {"ё", "yo"}, {"ц", "ts"}, {"а", "a"},  {"б", "b"},  {"в", "v"},
                              {"г", "g"},   {"д", "d"},  {"е", "e"},  {"з", "z"},  {"и", "i"},  {"й", "y"},
                              {"к", "k"},   {"л", "l"},  {"м", "m"},  {"н", "n"},  {"о", "o"},  {"п", "p"},
                              {"р", "r"},   {"с", "s"},  {"т", "t"},  {"у", "u"},  {"ф", "f"},  {"ы", "y"},
                              {"э", "e"},   {"ь", ""},   {"ъ", ""}};
    Table out;
    for (auto& p : pairs) out.emplace_back(text::to_u32(p[0]), text::to_u32(p[1]));
    return out;
  }();
  return t;
}

// Multi-letter sources come first because translit takes the first pair that matches. "sasha"
// traces as s→с, a→а, sh→ш, a→а, giving "саша", where a single-letter s would have won if it came
// first.
const Table& lat_cyr() {
  static const Table t = [] {
    const char* pairs[][2] = {{"sch", "щ"}, {"sh", "ш"}, {"ch", "ч"}, {"zh", "ж"}, {"kh", "х"}, {"yu", "ю"},
                              {"ya", "я"},  {"yo", "ё"}, {"ts", "ц"}, {"a", "а"},  {"b", "б"},  {"c", "к"},
                              {"d", "д"},   {"e", "е"},  {"f", "ф"},  {"g", "г"},  {"h", "х"},  {"i", "и"},
                              {"j", "дж"},  {"k", "к"},  {"l", "л"},  {"m", "м"},  {"n", "н"},  {"o", "о"},
                              {"p", "п"},   {"q", "к"},  {"r", "р"},  {"s", "с"},  {"t", "т"},  {"u", "у"},
                              {"v", "в"},   {"w", "в"},  {"x", "кс"}, {"y", "и"},  {"z", "з"}};
    Table out;
    for (auto& p : pairs) out.emplace_back(text::to_u32(p[0]), text::to_u32(p[1]));
    return out;
  }();
  return t;
}

// At each position the first table entry that matches, in table order, is consumed. Code points
// with no entry, such as digits, spaces or capitals, are copied unchanged.
std::string translit(std::string_view s, const Table& table) {
  std::u32string in = text::to_u32(s), out;
  size_t i = 0;
  while (i < in.size()) {
    bool hit = false;
    for (const auto& [from, to] : table) {
      if (in.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += in[i++];
  }
  return text::from_u32(out);
}

// Only lower-case basic letters; variants lower-cases the query before calling these tests.
bool cyrillic_letter(char32_t c) { return (c >= U'а' && c <= U'я') || c == U'ё'; }
bool latin_letter(char32_t c) { return c >= U'a' && c <= U'z'; }

// The filters of a search as SQL with its values, in bind order.
struct Filter {
  std::string sql;
  // Bound in the order the conditions were appended to sql, after `since`.
  std::vector<std::string> texts;   // bound after `since`
  double since = 0;
};

// Only open facts newer than `days` days are matched. The person filter here is a substring test
// on names_lower; person_exact later tightens it to a whole name part. Kinds are de-duplicated and
// invalid ones dropped. If none is left, there is no kind condition at all, so a list of only
// invalid kinds matches every kind.
Filter filter_of(const Query& q, double now) {
  Filter f;
  f.since = now - q.days * DAY;
  f.sql = "status = 'open' AND ts >= ?";
  if (q.scope) {
    f.sql += " AND scope = ?";
    f.texts.push_back(*q.scope);
  }
  std::string who = text::lower(text::strip(q.who));
  if (!who.empty()) {
    f.sql += " AND instr(names_lower, ?) > 0";
    f.texts.push_back(who);
  }
  if (!q.who_key.empty()) {
    f.sql += " AND who_key = ?";
    f.texts.push_back(q.who_key);
  }
  std::vector<std::string> kinds;
  for (const auto& k : q.kinds)
    if (valid_kind(k) && std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
  if (!kinds.empty()) {
    f.sql += " AND kind IN (";
    for (size_t i = 0; i < kinds.size(); ++i) f.sql += i ? ",?" : "?";
    f.sql += ")";
    for (auto& k : kinds) f.texts.push_back(k);
  }
  return f;
}

// i is passed by reference and left after the last filter value, so callers can bind further
// parameters after it.
void bind_filter(sqlite::Stmt& st, const Filter& f, int& i) {
  st.bind(i++, f.since);
  for (const auto& t : f.texts) st.bind(i++, t);
}

// The exact-person rule: one of the " | "-separated name parts equals the person.
bool person_exact(const std::string& names, const std::string& who) {
  if (who.empty()) return true;
  size_t at = 0;
  while (true) {
    size_t bar = names.find(" | ", at);
    std::string_view part(names.data() + at, (bar == std::string::npos ? names.size() : bar) - at);
    if (part == who) return true;
    if (bar == std::string::npos) return false;
    at = bar + 3;
  }
}

void progress(const Progress& p, const std::string& line) {
  if (p) p(line);
}

}  // namespace

// left is the number of chunks the run did not reach.
json Stats::to_json() const { return {{"chunks", chunks}, {"facts", facts}, {"events", events}, {"left", left}}; }

// ---- schema

void ensure_schema(sqlite::Db& db) {
  // SCHEMA's CREATE TABLE lacks who_key, money_dir and project, so a new table always gets them
  // through ALTER TABLE here. The who_key index is created only afterwards, once that column is
  // sure to exist.
  db.exec(SCHEMA);
  std::set<std::string> have;
  auto st = db.prepare("PRAGMA table_info(facts)");
  while (st.step()) have.insert(st.col_text(1));
  for (const auto& [name, decl] : COLUMNS)
    if (!have.count(name)) db.exec(fmt::format("ALTER TABLE facts ADD COLUMN {} {}", name, decl));
  db.exec("CREATE INDEX IF NOT EXISTS idx_facts_who_key ON facts(who_key)");
}

// The connection is opened before the lock is taken. The schema check runs again when the database
// path changes, or when the facts table is gone, as after the file was replaced.
sqlite::Db open() {
  sqlite::Db db = msg_index::connect();
  static std::mutex mu;
  // The schema is checked once per process and file; a data home switched by tests is checked again.
  static std::string done_for;
  std::lock_guard lock(mu);
  std::string path = msg_index::db_path().string();
  if (done_for != path || !db.scalar_int("SELECT 1 FROM sqlite_master WHERE name = 'facts'")) {
    ensure_schema(db);
    done_for = path;
  }
  return db;
}

// ---- helpers

PersonalChat personal_chat_test(const json& cfg) {
  auto tiers = std::make_shared<msg_index::TierMap>(msg_index::chat_tiers(cfg));
  return [tiers](const Message& m) {
    auto it = tiers->find(std::make_pair(m.source, m.chat_id));
    return it != tiers->end() && it->second == 2;
  };
}

// Gives "" when the name normalises to nothing, so facts without a usable person get no key.
std::string who_key_of(std::string_view source, std::string_view chat_id, std::string_view name) {
  std::string n = context::norm(name);
  if (n.empty()) return {};
  return std::string(source) + "|" + std::string(chat_id) + "|" + n;
}

std::string to_latin(std::string_view s) { return translit(s, cyr_lat()); }
std::string to_cyrillic(std::string_view s) { return translit(s, lat_cyr()); }

// Queries shorter than 3 characters are used only as they are. A transliterated form is added only
// when every letter belongs to one script, either basic lower-case Cyrillic or a–z. "sasha" gives
// {"sasha", "саша"}, while a mixed-script query, or one with letters such as é, gives only itself.
std::vector<std::string> variants(std::string_view query) {
  std::string q = text::lower(text::strip(query));
  if (q.empty()) return {};
  if (text::length(q) < 3) return {q};
  bool letters = false, cyr = true, lat = true;
  for (char32_t c : text::to_u32(q)) {
    if (!u_isalpha(UChar32(c))) continue;
    letters = true;
    cyr = cyr && cyrillic_letter(c);
    lat = lat && latin_letter(c);
  }
  std::vector<std::string> out = {q};
  if (!letters) return out;
  std::string other = cyr ? to_latin(q) : lat ? to_cyrillic(q) : std::string();
  if (!other.empty() && other != q) out.push_back(other);
  return out;
}

// Strips an optional ``` or ```json fence first. When a full parse fails, the text between the
// first '{' and the last '}' is tried. The result always has `facts` and `events` arrays holding
// only object entries, and it is empty for anything that is not a JSON object.
json parse_answer(std::string_view answer) {
  std::string s = text::strip(answer);
  if (text::starts_with(s, "```")) {
    s = s.substr(3);
    if (text::starts_with(s, "json")) s = s.substr(4);
    s = text::strip(s);
  }
  if (text::ends_with(s, "```")) s = text::strip(s.substr(0, s.size() - 3));
  json j;
  try {
    j = json::parse(s);
  } catch (const std::exception&) {
    size_t a = s.find('{'), b = s.rfind('}');
    if (a != std::string::npos && b != std::string::npos && b > a) {
      try {
        j = json::parse(s.substr(a, b - a + 1));
      } catch (const std::exception&) {
        j = nullptr;
      }
    }
  }
  json out = {{"facts", json::array()}, {"events", json::array()}};
  if (!j.is_object()) return out;
  for (const char* key : {"facts", "events"}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) continue;
    for (const auto& e : *it)
      if (e.is_object()) out[key].push_back(e);
  }
  return out;
}

// An empty lang means "ru". An unknown code makes NAMES.at throw, and the Russian name is kept.
// The prompt asks for the JSON fields (kind, text, who, org, amount, money, due, cite; and for
// events title, date, time, who, personal, cite) that parse_answer and the insert loops read.
std::string instructions(std::string_view lang) {
  std::string name = "Русский";
  try {
    name = std::string(i18n::NAMES.at(lang.empty() ? "ru" : lang));
  } catch (const std::exception&) {
  }
  std::string s =
      "Ты секретарь, который ведёт реестр фактов из рабочих чатов. Из среза сообщений извлеки ТОЛЬКО устойчивые "
      "факты: договорённости (agreement), цены и суммы (price), сроки и даты (deadline), принятые решения "
      "(decision), обещания пользователя другим (promise_mine), обещания других пользователю (promise_theirs), "
      "контакты и роли людей (contact).\n"
      "Сообщения от «Я» — это пользователь.\n"
      "Каждая строка среза заканчивается меткой ⟨cN⟩; у каждого факта есть cite — метка ОДНОГО сообщения, из "
      "которого он взят (самого точного). Не выдумывай: нет метки — нет факта.\n"
      "Мнения, вопросы без ответа, пересказ новостей и шутки — не факты.\n"
      "Ответ — строгий JSON такого вида: {\"facts\": [{\"kind\": \"...\", \"text\": \"факт одной фразой на языке "
      "интерфейса пользователя (указан ниже), с числами и датами как в источнике\", \"who\": \"человек (как назван в "
      "чате)\", \"org\": \"компания/проект/клиент или пусто\", \"amount\": \"сумма с валютой или пусто\", \"money\": "
      "\"in | out | пусто\", \"due\": \"YYYY-MM-DD или пусто\", \"cite\": \"c12\"}]}\n"
      "Поле money — направление денег, ОБЯЗАТЕЛЬНО для price и для обещаний оплаты: in — деньги приходят "
      "пользователю или его компании (клиент платит нам, нам должны), out — платит пользователь (мы должны "
      "поставщику, наш счёт к оплате). Проверь, кто выставил счёт и кто платит: «Компания X должна оплатить счёт» ≠ "
      "«мы должны оплатить счёт компании X». Не про деньги — пусто.\n"
      "Ничего не нашлось: {\"facts\": []}.\n"
      "Отдельно — календарные СОБЫТИЯ: всё, что назначено на конкретный день (визит к врачу, поездка, созвон вне "
      "рабочего календаря, доставка, день рождения, отвезти ребёнка куда-то в понедельник). Добавь в тот же JSON: "
      "\"events\": [{\"title\": \"что произойдёт, коротко, на языке интерфейса\", \"date\": \"YYYY-MM-DD\", \"time\": "
      "\"HH:MM или пусто\", \"who\": \"кто просил/участвует или пусто\", \"personal\": true|false, \"cite\": \"c12\"}].\n"
      "Дата — АБСОЛЮТНАЯ, считай её от даты сообщения (каждая строка начинается с «дд.мм.гг чч:мм»): «в следующий "
      "понедельник», «послезавтра», «в пятницу» отсчитывай от неё; если день вычислить нельзя — это не событие.\n"
      "personal — true для семьи, детей, дома, здоровья, друзей и личных покупок; работа — false.\n"
      "Событие — не срок задачи (срок остаётся фактом): событие — это куда-то пойти, с кем-то встретиться, что-то "
      "происходит в этот день. Нет событий: \"events\": [].";
  s += "\nПоле text пиши на языке интерфейса пользователя — " + name + "; who, org и amount — как в источнике.";
  return s;
}

// ---- chunking

std::vector<Pending> load_pending(sqlite::Db& db, double now) {
  std::int64_t global = meta_int(db, ROWID_KEY);
  std::map<std::string, std::int64_t, std::less<>> marks;
  {
    auto st = db.prepare("SELECT key, value FROM meta WHERE key >= ? AND key < ?");
    st.bind_all(std::string(MARK_PREFIX), std::string("fwm;"));
    while (st.step()) {
      long long n = 0;
      if (text::parse_int(st.col_view(1), n)) marks.emplace(st.col_text(0), n);
    }
  }
  double edge = now - FIRST_PASS_DAYS * DAY;
  std::vector<Pending> out;
  auto st = db.prepare(
      "SELECT rowid, source, chat_id, msg_id, chat_name, ts, sender, is_me, text, kind FROM messages "
      "WHERE rowid > ? AND ts > ? AND kind NOT IN ('attachment', 'event') AND length(text) >= ? ORDER BY rowid");
  st.bind_all(global, edge, static_cast<std::int64_t>(MIN_TEXT));
  std::string key;
  while (st.step()) {
    key.assign(MARK_PREFIX);
    key.append(st.col_view(1)).append(":").append(st.col_view(2));
    // A chat whose earlier chunks were already stored carries its own mark, so a run that stopped
    // at the limit or on cancellation resumes without sending those messages again.
    if (auto it = marks.find(key); it != marks.end() && st.col_int(0) <= it->second) continue;
    Pending p;
    p.rowid = st.col_int(0);
    p.m.source = st.col_text(1);
    p.m.chat_id = st.col_text(2);
    p.m.id = st.col_text(3);
    p.m.chat_name = st.col_text(4);
    p.m.ts = st.col_double(5);
    p.m.sender = st.col_text(6);
    p.m.is_me = st.col_int(7) != 0;
    p.m.text = st.col_text(8);
    p.m.kind = st.col_text(9);
    out.push_back(std::move(p));
  }
  return out;
}

// The book must be the same CiteBook later used to resolve labels, because book.line assigns each
// message its label. The chunks are returned sorted by their highest rowid, so older material is
// processed first and per-chat marks only move forward.
std::vector<Chunk> make_chunks(const std::vector<Pending>& pending, CiteBook& book) {
  // Chats in order of first appearance; messages of a chat in insertion order.
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, std::vector<const Pending*>> by_chat;
  std::vector<std::vector<const Pending*>*> order;
  for (const auto& p : pending) {
    auto [it, fresh] = by_chat.try_emplace({p.m.source, p.m.chat_id, p.m.chat_name});
    if (fresh) order.push_back(&it->second);
    it->second.push_back(&p);
  }
  std::vector<Chunk> chunks;
  for (auto* list : order) {
    const Message& first = list->front()->m;
    std::string key = mark_key(first.source, first.chat_id);
    std::vector<std::pair<const Pending*, std::string>> cur;  // message and its citation line
    size_t chars = 0;
    auto close = [&] {
      if (cur.empty()) return;
      // Lines in time order inside the chunk (ties keep insertion order).
      std::stable_sort(cur.begin(), cur.end(), [](const auto& a, const auto& b) { return a.first->m.ts < b.first->m.ts; });
      Chunk c;
      c.mark_key = key;
      c.text = "## " + first.chat_name;
      for (const auto& [p, line] : cur) {
        c.text += "\n";
        c.text += line;
        c.last_ts = std::max(c.last_ts, p->m.ts);
        c.last_rowid = std::max(c.last_rowid, p->rowid);
      }
      chunks.push_back(std::move(c));
      cur.clear();
      chars = 0;
    };
    for (const Pending* p : *list) {
      std::string line = book.line(p->m);
      size_t n = text::length(line);
      // A line that would push the chunk past CHUNK_CHARS closes the chunk first. A single line
      // longer than the limit still goes into a chunk of its own, because an empty chunk is never
      // closed.
      if (!cur.empty() && chars + n > CHUNK_CHARS) close();
      cur.emplace_back(p, std::move(line));
      chars += n;
    }
    close();
  }
  std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.last_rowid < b.last_rowid; });
  return chunks;
}

// ---- extraction

namespace {

// Labels ("c12") of the lines of a chunk.
std::set<std::string> chunk_labels(const std::string& chunk_text) {
  // Finds "⟨c" followed by digits and a closing "⟩". The closing bracket is 3 bytes in UTF-8,
  // hence compare(e, 3, ...).
  std::set<std::string> out;
  size_t at = 0;
  const std::string open = "\u27E8c";
  while ((at = chunk_text.find(open, at)) != std::string::npos) {
    size_t b = at + open.size(), e = b;
    while (e < chunk_text.size() && std::isdigit(static_cast<unsigned char>(chunk_text[e]))) ++e;
    if (e > b && chunk_text.compare(e, 3, "\u27E9") == 0) out.insert("c" + chunk_text.substr(b, e - b));
    at = e;
  }
  return out;
}

// The stored marks capped below a deletion of the newest messages (their rowids come back).
void apply_floor(sqlite::Db& db) {
  // The global mark and every per-chat mark above the floor are lowered to it, and the floor key
  // is deleted, all in one transaction. Without this, new messages given the freed rowids would be
  // skipped as already processed. An unparsable floor is only deleted.
  auto floor = meta_get(db, FLOOR_KEY);
  if (!floor) return;
  long long f = 0;
  sqlite::Transaction tx(db);
  if (text::parse_int(*floor, f)) {
    auto up = db.prepare("UPDATE meta SET value = ? WHERE (key = ? OR (key >= ? AND key < ?)) AND CAST(value AS INTEGER) > ?");
    up.bind_all(std::to_string(f), std::string(ROWID_KEY), std::string(MARK_PREFIX), std::string("fwm;"),
                static_cast<std::int64_t>(f));
    up.run();
  }
  auto del = db.prepare("DELETE FROM meta WHERE key = ?");
  del.bind_all(std::string(FLOOR_KEY));
  del.run();
  tx.commit();
}

}  // namespace

// apply_floor must run before load_pending, which reads the corrected marks. `top` is read before
// loading, and it becomes the global mark only after a full run.
Stats extract_pending(const ExtractOptions& o) {
  Stats stats;
  sqlite::Db db = open();
  double now = timefmt::now();
  apply_floor(db);
  std::int64_t top = db.scalar_int("SELECT max(rowid) FROM messages").value_or(0);
  std::vector<Pending> pending = load_pending(db, now);
  CiteBook book;
  std::vector<Chunk> chunks = make_chunks(pending, book);
  std::map<std::string, Message> by_ref;
  // Messages are moved out of `pending`; this is safe because the chunks hold only text and
  // numbers.
  for (auto& p : pending) by_ref.emplace(p.m.ref(), std::move(p.m));
  pending.clear();

  // Sets the time of the last full run and the global rowid mark. It is called only when nothing
  // is left, or when there were no chunks at all.
  auto finish_full = [&] {
    meta_set(db, WM_KEY, fmt::format("{:.3f}", now));
    meta_set(db, ROWID_KEY, std::to_string(top));
  };
  if (chunks.empty()) {
    finish_full();
    return stats;
  }
  // A limit of 0 or less plans no chunk, so left equals the chunk count and the run does not count
  // as full.
  int limit = std::max(0, o.limit);
  size_t planned = std::min(chunks.size(), size_t(limit));
  stats.left = static_cast<int>(chunks.size() - planned);
  const std::string instr = instructions(o.lang);
  auto ins = db.prepare(INSERT_SQL);
  size_t done = 0;
  for (size_t i = 0; i < planned; ++i) {
    // Cancellation is checked before each chunk. Chunks already stored keep their facts and marks,
    // but the run is not finished in full.
    if (o.cancelled && o.cancelled()) break;
    const Chunk& c = chunks[i];
    progress(o.progress, fmt::format("facts: {}/{}", i + 1, planned));
    std::string answer = o.model(instr, c.text);  // a failure ends the run; marks stay
    json parsed = parse_answer(answer);
    std::set<std::string> labels = chunk_labels(c.text);
    json cites = json::object();
    // Only labels that occur in this chunk get a reference, so a cite outside the chunk is
    // rejected below.
    for (const auto& l : labels)
      if (auto r = book.resolve(l)) cites[l] = *r;
    {
      // The chunk's facts and its per-chat mark are committed together, so they are stored
      // together or not at all.
      sqlite::Transaction tx(db);
      for (const auto& item : parsed["facts"]) {
        std::string kind = str(item, "kind");
        std::string label = bare_label(str(item, "cite"));
        std::string fact_text = text::strip(str(item, "text"));
        if (!valid_kind(kind) || !labels.count(label) || fact_text.empty()) continue;
        std::string ref = cites[label].get<std::string>();
        auto src = by_ref.find(ref);
        Row r;
        r.kind = kind;
        r.text = fact_text;
        r.who = cut(text::strip(str(item, "who")), NAME_CHARS);
        r.org = cut(text::strip(str(item, "org")), NAME_CHARS);
        r.amount = cut(text::strip(str(item, "amount")), AMOUNT_CHARS);
        r.due = cut(text::strip(str(item, "due")), DUE_CHARS);
        r.ref = ref;
        r.money = money_of(item);
        r.created = now;
        // When the cited message is known, the fact takes its chat, quote and time, plus the
        // who_key, project and scope. Otherwise it gets the chunk's last time and a who_key parsed
        // from the reference.
        if (src != by_ref.end()) {
          const Message& m = src->second;
          r.chat = m.chat_name;
          r.quote = cut(m.text, QUOTE_CHARS);
          r.ts = m.ts;
          r.who_key = who_key_of(m.source, m.chat_id, r.who);
          // A throwing project hook is ignored, and the project stays empty.
          if (o.hooks.project_of) {
            try {
              if (auto p = o.hooks.project_of(m.source, m.chat_id, m.chat_name, r.who)) r.project = cut(*p, NAME_CHARS);
            } catch (const std::exception&) {
            }
          }
          if (o.personal_chat && o.personal_chat(m)) r.scope = "personal";
        } else {
          r.ts = c.last_ts;
          if (auto p = message::parse_ref(ref)) r.who_key = who_key_of(p->source, p->chat_id, r.who);
        }
        // Who, org and chat all go into names_lower, so a person filter also matches by
        // organisation or chat name.
        r.names = names_lower({r.who, r.org, r.chat});
        if (insert(db, ins, r)) ++stats.facts;
      }
      meta_set(db, c.mark_key, std::to_string(c.last_rowid));
      tx.commit();
    }
    ++stats.chunks;
    ++done;
    // Events are sent after the facts transaction has committed, and their errors are swallowed,
    // so a failing events sink never loses stored facts.
    if (o.hooks.events && !parsed["events"].empty()) {
      try {
        stats.events += o.hooks.events(parsed["events"], by_ref, cites, o.personal_chat, "chat");
      } catch (const std::exception&) {
        // The events store keeps its own failures; facts already stored stay.
      }
    }
  }
  // Partial runs leave the last-run time and the global mark as they were; only the per-chat marks
  // record their progress.
  if (done == planned && stats.left == 0) finish_full();
  return stats;
}

// Returns the events added plus the facts inserted. A failing model call gives 0, and nothing is
// stored.
int extract_dialog(const ModelCall& model, const std::string& conv_id, const std::string& title,
                   const std::vector<Turn>& turns, const std::string& lang, int start, const std::string& label,
                   const EventsSink& events) {
  double now = timefmt::now();
  std::string chat = cut(label + " · " + title, DIALOG_CHAT_CHARS);
  std::vector<Message> msgs;
  for (size_t i = 0; i < turns.size(); ++i) {
    std::string t = text::strip(turns[i].text);
    // Citation marks of the answer go with the space before them.
    std::string clean;
    for (size_t k = 0; k < t.size();) {
      // Example: "Done [[c2]]." becomes "Done.", because the spaces before a well-formed [[cN]]
      // mark are dropped with it.
      if (t.compare(k, 3, "[[c") == 0) {
        size_t j = k + 3;
        while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j;
        if (j > k + 3 && t.compare(j, 2, "]]") == 0) {
          while (!clean.empty() && (clean.back() == ' ' || clean.back() == '\t')) clean.pop_back();
          k = j + 2;
          continue;
        }
      }
      clean += t[k++];
    }
    clean = cut(text::strip(clean), TURN_CHARS);
    if (clean.empty()) continue;
    Message m;
    m.source = "tavi";
    m.chat_id = conv_id;
    m.chat_name = chat;
    // Ids follow the turn positions from `start`, including skipped empty turns, so the same turn
    // keeps the same id across calls.
    m.id = std::to_string(start + static_cast<int>(i));
    m.ts = turns[i].ts > 0 ? turns[i].ts : now;
    m.is_me = turns[i].role == "user";
    m.sender = m.is_me ? "Я" : "Tavi";
    m.text = clean;
    msgs.push_back(std::move(m));
  }
  if (msgs.empty()) return 0;
  CiteBook book;
  std::string input;
  for (const auto& m : msgs) {
    if (!input.empty()) input += "\n";
    input += book.line(m);
  }
  // The extra instructions limit events to the user's own lines and facts to what the user decided
  // or promised.
  std::string instr = instructions(lang) +
                      "\nЭто диалог пользователя с ассистентом Tavi. Календарные события — ТОЛЬКО из реплик "
                      "пользователя («Я»), где он просит записать или напомнить что-то или называет план на дату; "
                      "никогда не события, которые Tavi пересказывает из дайджеста или календаря (они уже записаны). "
                      "Факты — только то, что пользователь решил или пообещал: решения, договорённости, обещания "
                      "пользователя (promise_mine); вопросы, просьбы к Tavi, пересказы и предположения — не факты. "
                      "Реплики Tavi — не факты, если пользователь их не подтвердил. Нет решений — {\"facts\": []}. "
                      "who — «Я».";
  std::string answer;
  try {
    answer = model(instr, input);
  } catch (const std::exception&) {
    return 0;
  }
  json parsed = parse_answer(answer);
  std::map<std::string, Message> by_ref;
  for (const auto& m : msgs) by_ref.emplace(m.ref(), m);
  json cites = book.refs();
  int added = 0;
  // Only events whose cite resolves to a user line are passed on. They carry source "dialog" and
  // no personal test.
  if (events) {
    json mine = json::array();
    for (const auto& e : parsed["events"]) {
      auto r = book.resolve(bare_label(str(e, "cite")));
      if (!r) continue;
      auto it = by_ref.find(*r);
      if (it != by_ref.end() && it->second.is_me) mine.push_back(e);
    }
    if (!mine.empty()) {
      try {
        added += events(mine, by_ref, cites, PersonalChat{}, "dialog");
      } catch (const std::exception&) {
      }
    }
  }
  // The database is opened only after the model has answered.
  sqlite::Db db = open();
  auto ins = db.prepare(INSERT_SQL);
  sqlite::Transaction tx(db);
  for (const auto& item : parsed["facts"]) {
    std::string kind = str(item, "kind");
    std::string fact_text = text::strip(str(item, "text"));
    auto r = book.resolve(bare_label(str(item, "cite")));
    if (!valid_kind(kind) || fact_text.empty() || !r) continue;
    auto it = by_ref.find(*r);
    if (it == by_ref.end()) continue;
    const Message& m = it->second;
    Row row;
    row.kind = kind;
    row.text = fact_text;
    // who is always the user, so names_lower and who_key are fixed to the user in this
    // conversation.
    row.who = "Я";
    row.org = cut(text::strip(str(item, "org")), NAME_CHARS);
    row.amount = cut(text::strip(str(item, "amount")), AMOUNT_CHARS);
    row.due = cut(text::strip(str(item, "due")), DUE_CHARS);
    row.ref = *r;
    row.quote = cut(m.text, QUOTE_CHARS);
    row.chat = m.chat_name;
    row.ts = m.ts;
    row.created = now;
    row.names = names_lower({"я", row.org, row.chat});
    row.who_key = who_key_of("tavi", conv_id, "Я");
    row.money = money_of(item);
    if (insert(db, ins, row)) ++added;
  }
  tx.commit();
  return added;
}

// Gives a who_key to facts that have a person but no key, using the chat from their reference. All
// keys are collected before the reading statement closes and are then written in one transaction.
// Returns the number of rows updated.
int backfill_who_keys() {
  sqlite::Db db = open();
  std::vector<std::pair<std::int64_t, std::string>> updates;
  {
    auto st = db.prepare(
        "SELECT id, who, ref FROM facts WHERE coalesce(who_key, '') = '' AND coalesce(who, '') != ''");
    while (st.step()) {
      auto r = message::parse_ref(st.col_view(2));
      if (!r) continue;
      std::string key = who_key_of(r->source, r->chat_id, st.col_view(1));
      if (!key.empty()) updates.emplace_back(st.col_int(0), std::move(key));
    }
  }
  if (updates.empty()) return 0;
  sqlite::Transaction tx(db);
  auto up = db.prepare("UPDATE facts SET who_key = ? WHERE id = ?");
  for (auto& [id, key] : updates) {
    up.reset();
    up.bind_all(key, id);
    up.run();
  }
  tx.commit();
  return static_cast<int>(updates.size());
}

// Embeds up to `limit` open facts that have no vector, newest first, as "who · org · chat: text"
// with empty parts left out. For example, who "X", no org, chat "C" and text "T" give "X · C: T".
// A short embedder result stops the remaining batches, and the batches already committed stay.
// Returns the number of vectors stored.
int embed_pending(int limit) {
  auto e = msg_index::embedder();
  if (!e || !e->embed || (e->available && !e->available()) || limit <= 0) return 0;
  sqlite::Db db = open();
  std::vector<std::pair<std::int64_t, std::string>> todo;
  {
    auto st = db.prepare(
        "SELECT f.id, coalesce(f.who,''), coalesce(f.org,''), coalesce(f.chat,''), coalesce(f.text,'') FROM facts f "
        "LEFT JOIN fact_vec v ON v.id = f.id WHERE v.id IS NULL AND f.status = 'open' ORDER BY f.ts DESC LIMIT ?");
    st.bind_all(static_cast<std::int64_t>(limit));
    while (st.step()) {
      std::vector<std::string> head;
      for (int c = 1; c <= 3; ++c)
        if (!st.col_view(c).empty()) head.push_back(st.col_text(c));
      todo.emplace_back(st.col_int(0), text::join(head, " · ") + ": " + st.col_text(4));
    }
  }
  int done = 0;
  for (size_t at = 0; at < todo.size(); at += EMBED_BATCH) {
    size_t end = std::min(todo.size(), at + EMBED_BATCH);
    std::vector<std::string> texts;
    for (size_t i = at; i < end; ++i) texts.push_back(todo[i].second);
    std::vector<float> v = e->embed(texts, "passage");
    if (v.size() < texts.size() * msg_index::DIM) break;
    sqlite::Transaction tx(db);
    auto st = db.prepare("INSERT OR REPLACE INTO fact_vec(id, v) VALUES (?, ?)");
    for (size_t i = at; i < end; ++i) {
      st.reset();
      st.bind(1, todo[i].first);
      st.bind_blob(2, v.data() + (i - at) * msg_index::DIM, msg_index::DIM * sizeof(float));
      st.run();
      ++done;
    }
    tx.commit();
  }
  // Bumping the generation forces matrix() to rebuild even when replaced rows left the count
  // unchanged.
  if (done) g_vec_gen.fetch_add(1);
  return done;
}

// ---- reading

Reading::Reading() : lock_(state().mu) {
  State& s = state();
  std::string path = msg_index::db_path().string();
  struct stat st {};
  ino_t ino = ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  if (!s.db.is_open() || s.path != path || s.ino != ino || ino == 0) {
    s.db = open();
    s.path = path;
    s.ino = ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
}

// Valid only while a Reading object holds the lock.
sqlite::Db& Reading::db() { return state().db; }

Reading::State& Reading::state() {
  static State s;
  return s;
}

// Returns at most max(1, limit) facts. With no words, the newest filtered rows are returned; three
// times the limit is fetched when a person is given, because person_exact may drop rows, and fewer
// than limit may come back. With words, matches of any variant in text_lower or names_lower come
// first, marked "text", newest first. Any room left is filled with "sense" matches from by_meaning
// that are not already listed.
json search(const Query& q) {
  Reading reading;
  sqlite::Db& db = reading.db();
  double now = timefmt::now();
  Filter f = filter_of(q, now);
  std::string who = text::lower(text::strip(q.who));
  std::vector<std::string> vars = variants(q.query);
  int limit = std::max(1, q.limit);
  json out = json::array();
  std::set<std::int64_t> seen;
  auto one = db.prepare(std::string("SELECT ") + FACT_COLS + " FROM facts WHERE id = ?");
  if (vars.empty()) {
    auto st = db.prepare(std::string("SELECT ") + FACT_COLS + " FROM facts WHERE " + f.sql +
                         " ORDER BY ts DESC, id DESC LIMIT ?");
    int i = 1;
    bind_filter(st, f, i);
    st.bind(i++, static_cast<std::int64_t>(who.empty() ? limit : limit * 3));
    while (static_cast<int>(out.size()) < limit && st.step()) {
      if (!person_exact(st.col_text(17), who)) continue;
      json fct = row_fact(st);
      fct["match"] = "";
      seen.insert(st.col_int(0));
      out.push_back(std::move(fct));
    }
    return out;
  }
  // With words: the filters narrow in SQL, the words are matched here over the stored lower-case
  // columns, newest first, and reading stops at `limit` hits; only the hits are read whole.
  {
    auto st = db.prepare("SELECT id, coalesce(text_lower,''), coalesce(names_lower,'') FROM facts WHERE " + f.sql +
                         " ORDER BY ts DESC, id DESC");
    int i = 1;
    bind_filter(st, f, i);
    std::vector<std::int64_t> hits;
    while (hits.size() < size_t(limit) && st.step()) {
      std::string_view tl = st.col_view(1), nl = st.col_view(2);
      bool hit = false;
      for (const auto& v : vars) hit = hit || tl.find(v) != std::string_view::npos || nl.find(v) != std::string_view::npos;
      if (hit && person_exact(std::string(nl), who)) hits.push_back(st.col_int(0));
    }
    for (auto id : hits) {
      one.reset();
      one.bind(1, id);
      if (!one.step()) continue;
      json fct = row_fact(one);
      fct["match"] = "text";
      seen.insert(id);
      out.push_back(std::move(fct));
    }
  }
  if (vars.empty() || static_cast<int>(out.size()) >= limit) return out;
  // The embedding uses the trimmed query as typed, not its lower-cased variants, and asks for
  // twice the limit so that filtered-out candidates leave enough.
  auto meaning = by_meaning(db, text::strip(q.query), size_t(limit) * 2);
  if (meaning.empty()) return out;
  // The id takes the first placeholder and the filter values follow it, so a meaning match must
  // still pass the status, time, scope, person and kind filters.
  auto filtered = db.prepare(std::string("SELECT ") + FACT_COLS + " FROM facts WHERE id = ? AND " + f.sql);
  for (const auto& [id, score] : meaning) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (seen.count(id)) continue;
    filtered.reset();
    int k = 1;
    filtered.bind(k++, id);
    bind_filter(filtered, f, k);
    if (!filtered.step() || !person_exact(filtered.col_text(17), who)) continue;
    json fct = row_fact(filtered);
    fct["match"] = "sense";
    fct["score"] = std::round(double(score) * 1000) / 1000;
    seen.insert(id);
    out.push_back(std::move(fct));
  }
  return out;
}

// Unlike search, this includes every status, retracted facts too, and applies no time window.
json recent(int limit) {
  Reading reading;
  sqlite::Db& db = reading.db();
  auto st = db.prepare(std::string("SELECT ") + FACT_COLS + " FROM facts ORDER BY ts DESC, id DESC LIMIT ?");
  st.bind_all(static_cast<std::int64_t>(std::max(1, limit)));
  json out = json::array();
  while (st.step()) {
    json f = row_fact(st);
    f["match"] = "";
    out.push_back(std::move(f));
  }
  return out;
}

// Retracting only changes the status; the vector stays in fact_vec, and search's status = 'open'
// filter drops the fact. Returns false when the fact is missing or already retracted.
bool retract(std::int64_t id) {
  sqlite::Db db = open();
  auto st = db.prepare("UPDATE facts SET status = 'retracted' WHERE id = ? AND status != 'retracted'");
  st.bind_all(id);
  st.run();
  return db.changes() > 0;
}

std::int64_t count() {
  Reading reading;
  sqlite::Db& db = reading.db();
  return db.scalar_int("SELECT count(*) FROM facts WHERE status = 'open'").value_or(0);
}

// Runs from the last full extraction, or from FIRST_PASS_DAYS days ago when there was none, up to
// now.
std::pair<double, double> pending_window() {
  sqlite::Db db = open();
  double now = timefmt::now();
  auto wm = meta_number(db, WM_KEY);
  return {wm ? *wm : now - FIRST_PASS_DAYS * DAY, now};
}

// Each fact becomes "- dd.mm.yy · kind: text (who · org · amount · money direction · due)", and
// the bracket part is left out when it is empty. An unknown kind is printed as it is. The citation
// mark is added only when a book is given and the fact has a reference.
std::string render(const json& facts, CiteBook* book) {
  if (!facts.is_array() || facts.empty()) return "Фактов не найдено.";
  std::vector<std::string> lines;
  for (const auto& f : facts) {
    std::string kind = str(f, "kind");
    auto ru = KIND_RU.find(kind);
    double ts = f.value("ts", 0.0);
    std::string line = "- " + timefmt::local(ts, "%d.%m.%y") + " · " + (ru != KIND_RU.end() ? ru->second : kind) +
                       ": " + str(f, "text");
    std::vector<std::string> extra;
    for (const char* k : {"who", "org", "amount"})
      if (!str(f, k).empty()) extra.push_back(str(f, k));
    std::string money = str(f, "money_dir");
    if (money == "in") extra.push_back("→ нам платят");
    if (money == "out") extra.push_back("← мы платим");
    if (!str(f, "due").empty()) extra.push_back(str(f, "due"));
    if (!extra.empty()) line += " (" + text::join(extra, " · ") + ")";
    if (book && !str(f, "ref").empty()) line += " " + book->mark_ref(str(f, "ref"));
    lines.push_back(std::move(line));
  }
  return text::join(lines, "\n");
}

}  // namespace kelvory::facts
