#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "automation/narration.h"
#include "core/paths.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "support/temp_home.h"
#include "test_paths.h"

using namespace kelvory;
namespace nr = kelvory::narration;
namespace fs = std::filesystem;

namespace {

std::string pcm_of(const std::vector<int>& samples) {
  std::string s;
  for (int v : samples) {
    auto u = uint16_t(int16_t(v));
    s += char(u & 0xFF);
    s += char(u >> 8);
  }
  return s;
}

std::vector<int> samples_of(const std::string& pcm) {
  std::vector<int> out;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2)
    out.push_back(int16_t(uint16_t(uint8_t(pcm[i])) | uint16_t(uint8_t(pcm[i + 1])) << 8));
  return out;
}

double rms(const std::vector<int>& s) {
  double sum = 0;
  for (int v : s) sum += double(v) * v;
  return std::sqrt(sum / double(s.size()));
}

std::string words(size_t n, const std::string& w = "слово") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + w;
  return s;
}

}  // namespace

TEST(Narration, CleaningLeavesOnlyWhatIsSpoken) {
  std::string answer =
      "# Итоги\n**Главное**: счёт [[c3]] оплачен.\n- Смотрите https://example.com/x?y=1 сегодня\n"
      "• Второй пункт\n```\ncode here\n```\n[[voice:finance]]\n> цитата   с    пробелами\n\n\n\nКонец_текста";
  std::string spoken = nr::clean(nr::strip_citations(answer));
  for (const char* gone : {"#", "*", "[[c3]]", "https://", "example.com", "```", "code here", "[[voice", "- ", "•", ">",
                           "_", "   "})
    EXPECT_EQ(spoken.find(gone), std::string::npos) << gone << " in " << spoken;
  EXPECT_NE(spoken.find("Главное: счёт оплачен."), std::string::npos) << spoken;
  EXPECT_NE(spoken.find("Смотрите сегодня"), std::string::npos) << spoken;
  EXPECT_EQ(spoken.find("\n\n\n"), std::string::npos);
  EXPECT_TRUE(spoken.find("Второй пункт") != std::string::npos);
  // Negative numbers at line starts are not list markers.
  EXPECT_EQ(nr::clean("-5 градусов"), "-5 градусов");
}

TEST(Narration, PodcastLinesAndMonologueFallback) {
  std::string answer =
      "Вступление без имени\nTavi: Привет, это дайджест.\nпродолжение строки\nTHEO ： Нам должны 500 евро.\n"
      "Adam: не спикер\nSana:\nAda: Идея.\n";
  auto lines = nr::podcast_lines(answer);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].speaker, "tavi");
  EXPECT_EQ(lines[0].text, "Привет, это дайджест. продолжение строки");
  EXPECT_EQ(lines[1].speaker, "theo");
  EXPECT_EQ(lines[1].text, "Нам должны 500 евро. Adam: не спикер Sana:");  // an empty named line is no line
  EXPECT_EQ(lines[2].speaker, "ada");

  auto sc = nr::build_script(answer, nr::MODE_PODCAST);
  ASSERT_EQ(sc.pieces.size(), 3u);
  EXPECT_EQ(sc.pieces[0].voice, "marin");
  EXPECT_EQ(sc.pieces[1].voice, "cedar");
  EXPECT_EQ(sc.pieces[2].voice, "coral");
  EXPECT_EQ(sc.cast, (std::vector<std::string>{"ada", "tavi", "theo"}));
  EXPECT_TRUE(text::starts_with(sc.text, "Tavi: Привет"));

  // A podcast answer without named lines is told as a monologue by the voices of its markers.
  auto mono = nr::build_script("Сегодня спокойно.\n[[voice:finance]]\nСчёт оплачен.\n[[VOICE:Narrator]]\nВсё.",
                               nr::MODE_PODCAST);
  ASSERT_EQ(mono.pieces.size(), 3u);  // each voice speaks its own pieces
  EXPECT_EQ(mono.pieces[1].voice, "sage");
  EXPECT_EQ(mono.pieces[2].voice, "marin");
  EXPECT_EQ(mono.text, "Сегодня спокойно.\n\nСчёт оплачен.\n\nВсё.");
  EXPECT_TRUE(mono.cast.empty());
  auto segs = nr::voice_segments("Сегодня спокойно.\n[[voice:finance]]\nСчёт оплачен.\n[[VOICE:Narrator]]\nВсё.");
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[1].first, "finance");
  EXPECT_EQ(segs[2].first, "narrator");
  EXPECT_EQ(nr::voice_of("finance"), "sage");
  EXPECT_EQ(nr::voice_of("someone"), "marin");
}

TEST(Narration, ScriptIsCutToTheWordBudgetAtASentenceEnd) {
  // 1200 words in sentences of 7 words: the cut lands after a full stop in the second half.
  std::string s;
  for (int i = 0; i < 1200 / 8; ++i) s += words(7) + " конец. ";
  auto sc = nr::build_script(s, nr::MODE_STORY);
  size_t total = 0;
  for (auto& p : sc.pieces) total += nr::count_words(p.text);
  EXPECT_LE(total, nr::MAX_WORDS);
  EXPECT_GT(total, nr::MAX_WORDS / 2);
  EXPECT_TRUE(text::ends_with(sc.pieces.back().text, "конец.")) << sc.pieces.back().text.substr(sc.pieces.back().text.size() - 40);

  // The word cut itself: within budget unchanged; an end in the first half keeps the whole head.
  EXPECT_EQ(nr::cut_words("раз два три", 5), "раз два три");
  EXPECT_EQ(nr::cut_words("Раз. два три четыре пять шесть", 4), "Раз. два три четыре");
  EXPECT_EQ(nr::cut_words("раз два три четыре! пять шесть", 5), "раз два три четыре!");
  EXPECT_EQ(nr::cut_words("раз два три четыре… пять шесть", 5), "раз два три четыре…");
}

TEST(Narration, SpeechPieces) {
  // A 5000-character paragraph of sentences: two pieces, none over the limit.
  std::string sent = "Это предложение для проверки длины куска речи номер один.";  // 57 characters
  std::string para;
  while (text::length(para) < 5000) para += (para.empty() ? "" : " ") + sent;
  auto pieces = nr::speech_pieces(para);
  ASSERT_EQ(pieces.size(), 2u);
  for (auto& p : pieces) EXPECT_LE(text::length(p), nr::CHUNK);

  // A 100-character paragraph is joined to the next one.
  std::string small(100, 'a'), next = words(50, "next");
  auto joined = nr::speech_pieces(small + "\n  \n" + next + "\n\n" + words(60, "third"));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0], small + "\n\n" + next);

  // A sentence longer than the limit without spaces is cut at the limit; text gathered before it
  // goes out on its own.
  std::string longword(8000, 'x');
  auto cut = nr::speech_pieces(std::string(300, 'b') + ". " + longword + " tail");
  ASSERT_GE(cut.size(), 3u);
  for (auto& p : cut) EXPECT_LE(text::length(p), nr::CHUNK);
  EXPECT_EQ(cut[0], std::string(300, 'b') + ".");
}

TEST(Narration, Levelling) {
  const double target = 32767.0 * std::pow(10.0, -1.0);
  struct Case {
    const char* name;
    std::vector<int> in;
    bool changed;
    double want_rms;  // 0: not checked
  };
  std::vector<int> quiet, loud, near_target, spiky;
  for (int i = 0; i < 2400; ++i) {
    quiet.push_back(i % 2 ? 1000 : -1000);           // gain 3.28
    loud.push_back(i % 2 ? 20000 : -20000);          // gain clamped to 0.35
    near_target.push_back(i % 2 ? 3300 : -3300);     // within 5 %: unchanged
    spiky.push_back(i == 0 ? 16000 : (i % 2 ? 300 : -300));  // gain limited by the peak: 32000 / 16000
  }
  std::vector<Case> cases = {{"quiet", quiet, true, target},
                             {"loud", loud, true, 7000},
                             {"near", near_target, false, 0},
                             {"peak", spiky, true, 0},
                             {"silent", std::vector<int>(100, 0), false, 0},
                             {"tiny", {5}, false, 0}};
  for (auto& c : cases) {
    std::string pcm = pcm_of(c.in);
    nr::level(pcm);
    auto out = samples_of(pcm);
    EXPECT_EQ(out != c.in, c.changed) << c.name;
    if (c.want_rms > 0) {
      EXPECT_NEAR(rms(out), c.want_rms, c.want_rms * 0.01) << c.name;
    }
  }
  std::string peak = pcm_of(spiky);
  nr::level(peak);
  auto p = samples_of(peak);
  EXPECT_EQ(p[0], 32000);
  EXPECT_EQ(p[1], 600);
  // An odd trailing byte is ignored and kept.
  std::string odd = pcm_of(quiet) + "\x7f";
  nr::level(odd);
  EXPECT_EQ(odd.size() % 2, 1u);
  EXPECT_EQ(odd.back(), '\x7f');
  EXPECT_NEAR(rms(samples_of(odd.substr(0, odd.size() - 1))), target, target * 0.01);
}

TEST(Narration, WavFilesAndReferences) {
  testkit::TempHome home;
  fs::path dir = nr::audio_root() / "20260101-101010-abcdef";
  fs::create_directories(dir);
  std::string pcm = pcm_of({1, -2, 3, -4});
  nr::write_wav(dir / "p1.wav", pcm);
  auto back = nr::read_wav(dir / "p1.wav");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pcm);
  EXPECT_EQ(fs::file_size(dir / "p1.wav"), 44u + pcm.size());

  // A jingle in another format is skipped.
  std::string bad = nr::wav_header(4) + "abcd";
  bad[24] = char(0x44);  // 44100 Hz
  bad[25] = char(0xAC);
  { std::ofstream(dir / "other.wav", std::ios::binary) << bad; }
  EXPECT_FALSE(nr::read_wav(dir / "other.wav"));

  EXPECT_TRUE(nr::resolve_ref("20260101-101010-abcdef/p1.wav"));
  fs::create_directories(home.path() / "outside");
  nr::write_wav(home.path() / "outside" / "p2.wav", pcm);
  fs::create_symlink(home.path() / "outside" / "p2.wav", dir / "p2.wav");
  for (const char* ref : {"20260101-101010-abcdef/../20260101-101010-abcdef/p1.wav", "20260101-101010-abcdef/p9.wav",
                          "20260101-101010-abcdef/script.txt", "20260101-101010-abcdef/other.wav",
                          "20260101-101010-ABCDEF/p1.wav", "../outside/p2.wav", "20260101-101010-abcdef/p2.wav", ""})
    EXPECT_FALSE(nr::resolve_ref(ref)) << ref;
}

TEST(Narration, PruneRemovesOldStoryFolders) {
  testkit::TempHome home;
  fs::path root = nr::audio_root();
  fs::create_directories(root / "20250101-000000-aaaaaa");
  fs::create_directories(root / "20250102-000000-bbbbbb");
  fs::create_directories(root / "keep-me");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 15);
  fs::last_write_time(root / "20250101-000000-aaaaaa", old);
  fs::last_write_time(root / "keep-me", old);
  EXPECT_EQ(nr::prune(timefmt::now()), 1);
  EXPECT_FALSE(fs::exists(root / "20250101-000000-aaaaaa"));
  EXPECT_TRUE(fs::exists(root / "20250102-000000-bbbbbb"));
  EXPECT_TRUE(fs::exists(root / "keep-me"));
}

TEST(Narration, NamesWarningAndModelTexts) {
  auto unknown = nr::unknown_names("Tavi: Acme заплатил 1500, Globex ждёт в 2026 году, счёт 42 и Zeta", "счёт от ACME на 1500");
  EXPECT_EQ(unknown, (std::vector<std::string>{"Globex", "Zeta"}));

  std::string ins = nr::instructions(nr::MODE_STORY, "", "en");
  EXPECT_TRUE(text::ends_with(ins, "# О пользователе\nЯзык рассказа: английский.")) << ins.substr(ins.size() - 80);
  EXPECT_NE(nr::instructions(nr::MODE_PODCAST, "Пользователь: Иван", "xx").find("Иван\nЯзык рассказа: русский."),
            std::string::npos);
  // 2026-01-05 is a Monday.
  testkit::TempHome home("UTC");
  std::string in = nr::model_input("  текст дайджеста \n", 1767607200 + 9 * 60);  // 2026-01-05 10:09 UTC
  EXPECT_EQ(in, "Сейчас: понедельник, 05.01.2026 10:09.\n\nДайджест:\nтекст дайджеста");
}

TEST(Narration, JinglesAreMonoPcmAt24kHz) {
  fs::path dir = fs::path(KELVORY_BINARY).parent_path() / "static" / "audio" / "jingle";
  for (const char* name : {"intro.wav", "outro.wav"}) {
    auto pcm = nr::read_wav(dir / name);
    ASSERT_TRUE(pcm) << name;
    double seconds = double(pcm->size()) / nr::BYTES_PER_SECOND;
    EXPECT_GE(seconds, 2.0) << name;
    EXPECT_LE(seconds, 4.0) << name;
    EXPECT_GT(rms(samples_of(*pcm)), 100) << name;
  }
}
