/*
 * Tests for the WhatsApp source, run against a fixture database that `wa` builds in a temporary
 * container and read back through `source()`. The source's health check, chat listing and message
 * bodies are covered, along with photo OCR and voice transcription through fake programs on PATH,
 * media path confinement, the snapshot copy and its fallback when the live file hangs, and the
 * diagnostics report. `WaTest` freezes the clock at NOW for each test and restores it afterwards,
 * so ages such as "an hour ago" or "25 hours old" are exact. The snapshot and the OCR and voice
 * caches live under `paths::DATA` of the temporary home. The tests that change PATH or
 * WHATSAPP_CONTAINER put them back before they end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/sqlite.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "sources/whatsapp.h"
#include "support/temp_home.h"
#include "support/wa_fixture.h"

using namespace kelvory;
namespace fs = std::filesystem;

namespace {

// 2025-03-10 12:00:00 UTC.
constexpr double NOW = 1741608000;
// Both in seconds; every fixture timestamp is NOW minus a multiple of these.
constexpr double HOUR = 3600, DAY = 86400;

// A bare number with no JID suffix, given to the source as `o.me`. A group member with this number
// and a mention of it show as "‼️Я", while only rows flagged as sent by me show as "Я" with
// `is_me` set.
const std::string ME = "79990000000";
// A direct chat JID; GROUP below has the group suffix and is read as kind "group".
const std::string ANNA = "79990000001@s.whatsapp.net";
const std::string GROUP = "79990000002-1600000000@g.us";

// Creates missing parent folders and truncates, so the same helper writes scripts, media files and
// a corrupted database over a good one.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// Fake media programs: tesseract prints the picture file itself (a file beginning with FAIL
// makes it fail); ffmpeg copies its input; whisper-cli prints the converted file.
class FakeMedia {
 public:
  // PATH gets the fake folder first, so the source finds these scripts before any installed
  // program; the old value is saved before it is replaced and restored in the destructor.
  FakeMedia() {
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    // The first four bytes decide: a file whose content starts with FAIL exits 1, any other file
    // is printed, so the OCR text equals what `media_file` wrote.
    script("tesseract", "case \"$(head -c 4 \"$1\")\" in FAIL) exit 1;; esac\ncat \"$1\"\n");
    // The loop leaves the last argument in `last`, and the fifth argument is copied there; the
    // script depends on the source passing its input in that position and the output last.
    script("ffmpeg", "for a; do last=\"$a\"; done\ncp \"$5\" \"$last\"\n");
    // Prints its fourth argument, so the transcript is the content of the voice file that ffmpeg
    // copied.
    script("whisper-cli", "cat \"$4\"\n");
    // The model file only has to exist; none of the fakes read it.
    write(tmp_.path() / "model.bin", "model");
    const char* old = ::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeMedia() { ::setenv("PATH", old_path_.c_str(), 1); }
  // Settings for `Options::whisper`, pointing at the fake programs and model; tests pass them
  // through `source(timeout, whisper)`.
  json whisper() const {
    return json{{"bin", (bin_ / "whisper-cli").string()},
                {"ffmpeg", (bin_ / "ffmpeg").string()},
                {"model", (tmp_.path() / "model.bin").string()}};
  }

 private:
  void script(const std::string& name, const std::string& body) {
    fs::path p = bin_ / name;
    write(p, "#!/bin/sh\n" + body);
    // Without the execute bit the shell scripts could not be run from PATH.
    fs::permissions(p, fs::perms::owner_all);
  }
  // Declared first, so the temporary folder exists before the constructor body builds `bin_`
  // inside it.
  testkit::TempDir tmp_;
  fs::path bin_;
  std::string old_path_;
};

// A data home, a container with a WhatsApp database and a source reading it.
struct WaTest : ::testing::Test {
  // The home's time zone decides every expected local time, e.g. NOW − HOUR is 11:00 UTC and shows
  // as 14:00 in Europe/Moscow.
  testkit::TempHome home{"Europe/Moscow"};
  fs::path container = home.path() / "container";
  // Held by pointer so a test can drop the fixture and build a fresh database in the same
  // container while a source keeps its path.
  std::unique_ptr<testkit::WaFixture> wa = std::make_unique<testkit::WaFixture>(container);

  // A frozen clock makes staleness thresholds and "last message" texts exact; TearDown clears it
  // back to the default clock.
  void SetUp() override { timefmt::set_clock([] { return NOW; }); }
  void TearDown() override { timefmt::set_clock({}); }

  // `timeout` is the connect timeout in seconds; the hang tests pass 0.3 to reach the
  // not-responding path quickly.
  WhatsAppSource source(double timeout = 20, std::optional<json> whisper = std::nullopt) {
    WhatsAppSource::Options o;
    o.me = {ME};
    o.whisper = std::move(whisper);
    o.container = container;
    o.connect_timeout = timeout;
    return WhatsAppSource(o);
  }
  // The snapshot's database file; tests compare its inode to tell a replaced copy from an
  // untouched one.
  fs::path snapshot() const { return paths::DATA / "wa_snapshot" / "ChatStorage.sqlite"; }
};

// Tier defaults to 1; tier 3 keeps `media_ref` but leaves the ref out of the body.
std::vector<ChatSel> sel(const std::string& jid, const std::string& name, int tier = 1) {
  return {ChatSel{jid, name, tier}};
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

double mtime(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Seconds with the nanosecond part, the same instant the source formats for its "wa_stale" text.
  return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

// The text of a key up to its placeholder `name`.
std::string prefix_of(const char* key, const char* name) {
  std::string raw = i18n::t(key);
  // For a translation "Cannot open: {e}" and name "e" this returns "Cannot open: ", so error texts
  // can be matched whatever the error.
  return raw.substr(0, raw.find(std::string("{") + name + "}"));
}

unsigned mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Only the permission bits, to compare with 0700 and 0600.
  return st.st_mode & 0777;
}

// Lets a connection thread blocked on opening the FIFO go on, then removes the FIFO.
void release_fifo(const fs::path& fifo) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    // A non-blocking write open of a FIFO succeeds only while a reader has it open, and that
    // success unblocks the waiting reader.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    // Keeps trying for a whole second so readers that start opening later are released too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once removed, later opens no longer meet a FIFO.
  fs::remove(fifo);
}

}  // namespace

TEST_F(WaTest, StateOfMissingEmptyAndHealthyDatabase) {
  // Missing: the live file is not there.
  testkit::TempDir nowhere;
  WhatsAppSource::Options o;
  o.container = nowhere.path();
  // A container with no database file at all.
  auto missing = WhatsAppSource(o).check();
#ifdef __APPLE__
  EXPECT_EQ(missing.to_json(), (json{{"ok", false}, {"detail", i18n::t("wa_not_found")}}));
#else
  // Off the Mac the text names the file, the folder looked in and the setting that moves it.
  EXPECT_EQ(missing.ok, false);
  EXPECT_NE(missing.detail.find("ChatStorage.sqlite"), std::string::npos) << missing.detail;
  EXPECT_NE(missing.detail.find("WHATSAPP_CONTAINER"), std::string::npos) << missing.detail;
  EXPECT_NE(missing.detail.find(nowhere.path().string()), std::string::npos) << missing.detail;
#endif
  // `check` turns the missing file into a state, while `list_chats` and `fetch` throw.
  EXPECT_THROW(WhatsAppSource(o).list_chats(), sqlite::DbError);
  EXPECT_THROW(WhatsAppSource(o).fetch(sel(ANNA, "Анна"), NOW - DAY), sqlite::DbError);

  // A closed source (switched off) refuses before it touches any file: no snapshot is made.
  testkit::TempDir snaps;
  WhatsAppSource::Options oc = o;
  oc.snapshot_dir = snaps.path() / "snap";
  // Closed before any call; the test below shows that no snapshot folder is created.
  WhatsAppSource closed(oc);
  closed.close();
  EXPECT_EQ(closed.check().ok, false);
  EXPECT_THROW(closed.list_chats(), Error);
  EXPECT_THROW(closed.fetch(sel(ANNA, "Анна"), NOW - DAY), Error);
  EXPECT_THROW(closed.diagnostics(), Error);
  EXPECT_FALSE(std::filesystem::exists(snaps.path() / "snap"));

  // Empty: tables but no messages.
  auto src = source();
  auto chat = wa->chat(ANNA, "Анна");
  auto empty = src.check();
  EXPECT_EQ(empty.ok, false);
  EXPECT_EQ(empty.detail, i18n::t("wa_empty"));

  // Healthy: the newest message an hour ago (rows only in the -wal file of the live database).
  wa->text(chat, NOW - HOUR, "привет");
  // Rows still sit only in the -wal file, so the check must read through the WAL to find the
  // message.
  ASSERT_GT(fs::file_size(wa->db_path().string() + "-wal"), 0u);
  auto ok = src.check();
  EXPECT_EQ(ok.to_json(),
            (json{{"ok", true}, {"detail", i18n::t("wa_last", {{"ts", timefmt::local(NOW - HOUR, "%Y-%m-%d %H:%M")}})}}));
  // The same value worked out by hand: an hour before NOW, in Moscow time.
  EXPECT_EQ(ok.detail, i18n::t("wa_last", {{"ts", "2025-03-10 14:00"}}));
}

TEST_F(WaTest, StateEdgeCases) {
  auto src = source();
  // Only the status pseudo-chat: connected, still syncing.
  auto status = wa->chat("status@broadcast", std::nullopt);
  wa->text(status, NOW - HOUR, "status");
  auto syncing = src.check();
  EXPECT_EQ(syncing.to_json(), (json{{"ok", true}, {"detail", i18n::t("wa_syncing")}, {"stale", true}}));

  // The newest message 25 hours old: old database.
  wa.reset();
  wa = std::make_unique<testkit::WaFixture>(container);
  auto chat = wa->chat(ANNA, "Анна");
  wa->text(chat, NOW - 25 * HOUR, "вчера");
  auto old = src.check();
  std::string last = i18n::t("wa_last", {{"ts", timefmt::local(NOW - 25 * HOUR, "%Y-%m-%d %H:%M")}});
  // 25 hours is over a day, so the last-message text is wrapped in the day-old notice.
  EXPECT_EQ(old.to_json(), (json{{"ok", true}, {"detail", i18n::t("wa_stale_day", {{"detail", last}})}, {"stale", true}}));

  // A greatest date in the year 11001: the status comes from the greatest date below the cap.
  testkit::WaFixture::Msg broken;
  broken.chat = chat;
  broken.text = "из будущего";
  // A raw stored date set directly; the check skips dates above its cap and reports the greatest
  // date below it.
  broken.raw_date = 284012524800.0;
  wa->message(broken);
  wa->text(chat, NOW - 2 * HOUR, "недавно");
  EXPECT_EQ(src.check().to_json(),
            (json{{"ok", true}, {"detail", i18n::t("wa_last", {{"ts", timefmt::local(NOW - 2 * HOUR, "%Y-%m-%d %H:%M")}})}}));
  auto msgs = src.fetch(sel(ANNA, "Анна"), NOW - 30 * DAY);
  ASSERT_EQ(msgs.size(), 2u);  // the broken row is skipped, not fatal
  EXPECT_EQ(msgs[0].text, "вчера");
  EXPECT_EQ(msgs[1].text, "недавно");

  // Schema changed: the table and its missing columns, sorted.
  wa->exec("ALTER TABLE ZWAMEDIAITEM DROP COLUMN ZTITLE");
  wa->exec("ALTER TABLE ZWAMEDIAITEM DROP COLUMN ZMEDIALOCALPATH");
  auto schema = src.check();
  EXPECT_EQ(schema.ok, false);
  EXPECT_EQ(schema.detail, i18n::t("wa_schema", {{"table", "ZWAMEDIAITEM"}, {"cols", "['ZMEDIALOCALPATH', 'ZTITLE']"}}));
  // A changed schema is a state for `check`, but `fetch` throws.
  EXPECT_THROW(src.fetch(sel(ANNA, "Анна"), NOW - DAY), sqlite::DbError);
}

TEST_F(WaTest, CorruptOrTruncatedDatabaseIsAStateNotACrash) {
  auto chat = wa->chat(ANNA, "Анна");
  // 400 rows of over 200 bytes each make the main file big enough that halving it cuts into data.
  for (int i = 0; i < 400; ++i) wa->text(chat, NOW - DAY + i, std::string(200, 'x') + std::to_string(i));
  // The checkpoint moves the rows from the WAL into the main file, and close stops the fixture
  // from writing over the damage.
  wa->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  wa->close();
  const auto size = fs::file_size(wa->db_path());
  ASSERT_GT(size, 40000u);

  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"truncated", [&] { fs::resize_file(wa->db_path(), size / 2); }},
      {"garbage", [&] { write(wa->db_path(), std::string(8192, 'g')); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths::DATA / "wa_snapshot");  // no earlier good copy to fall back to
    c.damage();
    auto st = source().check();
    EXPECT_EQ(st.ok, false);
    // Only the text before the error placeholder is fixed; the error itself depends on the kind of
    // damage.
    EXPECT_TRUE(text::starts_with(st.detail, prefix_of("wa_cant_open", "e"))) << st.detail;
    EXPECT_THROW(source().fetch(sel(ANNA, "Анна"), NOW - 2 * DAY), sqlite::DbError);
  }
}

TEST_F(WaTest, ListChatsNamesKindsAndOrder) {
  // The third argument is the chat's last activity; the expected order below is newest first.
  wa->chat(ANNA, "Анна", NOW - 3 * HOUR);
  // No stored name: the part before "-" gets a "+" and becomes the name "+79991112233".
  wa->chat("79991112233-1500000000@s.whatsapp.net", std::nullopt, NOW - HOUR);
  wa->chat(GROUP, "", NOW - 2 * HOUR);
  // Newest of all, yet absent from the list, which holds four chats.
  wa->chat("status@broadcast", std::nullopt, NOW);
  // No activity time: listed last, with `last` empty.
  wa->chat("120363000000000001@g.us", "Проект", std::nullopt);
  auto chats = source().list_chats();
  ASSERT_EQ(chats.size(), 4u);
  EXPECT_EQ(chats[0].name, "+79991112233");
  EXPECT_EQ(chats[0].kind, "dm");
  EXPECT_EQ(chats[0].last, NOW - HOUR);
  EXPECT_EQ(chats[1].name, i18n::t("wa_unnamed_group"));
  EXPECT_EQ(chats[1].kind, "group");
  EXPECT_EQ(chats[2].name, "Анна");
  EXPECT_EQ(chats[2].source, "whatsapp");
  EXPECT_EQ(chats[3].name, "Проект");
  EXPECT_EQ(chats[3].last, std::nullopt);
}

TEST_F(WaTest, FetchBuildsBodiesNamesReactionsAndMentions) {
  // A prefix of longer numbers: "@79990001" stays as typed and only a whole "@7999000" becomes
  // "@Коротыш".
  const std::string SHORT = "7999000";         // a number that begins longer ones
  const std::string BORIS = "79990000003";     // push name and address book
  const std::string VERA = "79990000004";      // push name only
  auto group = wa->chat(GROUP, "Команда");
  auto boris = wa->member(group, BORIS + "@s.whatsapp.net");
  auto vera = wa->member(group, VERA + "@s.whatsapp.net");
  auto stranger = wa->member(group, "79990000005@s.whatsapp.net");
  auto me_member = wa->member(group, ME + "@s.whatsapp.net");
  wa->push_name(BORIS + "@s.whatsapp.net", "Боря push");
  wa->push_name(VERA + "@s.whatsapp.net", "Вера");
  wa->push_name(SHORT + "@s.whatsapp.net", "Коротыш");
  // The address-book name wins over Boris's push name, so he shows as "Борис Иванов".
  wa->contact("123456@lid", BORIS + "@s.whatsapp.net", "Борис Иванов");

  double t = NOW - 10 * HOUR;
  // Forty days old, outside the thirty-day window, so absent from the result.
  wa->text(group, NOW - 40 * DAY, "слишком старое", false, boris);
  // Leading, trailing and inner whitespace collapse to single spaces: "привет всем".
  auto hello = wa->text(group, t + 1, "  привет\n\nвсем\t ", false, boris);
  wa->text(group, t + 2, "@" + ME + " глянь, и @" + VERA + ", и @" + BORIS + ", и @" + SHORT + "1 и @" + SHORT, false, vera);
  // No push name and no contact: the bare number is the sender.
  wa->text(group, t + 3, "кто я", false, stranger);
  // Flagged as mine: sender "Я" and `is_me` true.
  wa->text(group, t + 4, "моё", true);
  // A member with my number but not flagged as mine: sender "‼️Я" and `is_me` false.
  wa->text(group, t + 5, "с другого устройства", false, me_member);
  // The reaction keeps its skin tone but loses the trailing selector in the body.
  wa->reaction(hello, "👍🏽❤️");
  testkit::WaFixture::Msg m;
  m.chat = group;
  m.member = vera;
  // One minute apart: type 14 reads as deleted, 99 as an unknown type number, 5 as a location with
  // its text, 0 with no text as empty.
  for (auto [type, text] : std::vector<std::pair<int, std::optional<std::string>>>{
           {14, std::nullopt}, {99, std::nullopt}, {5, std::string("Москва")}, {0, std::nullopt}}) {
    m.ts = (t += 60);
    m.type = type;
    m.text = text;
    wa->message(m);
  }
  // A video with a caption becomes "[видео] ролик" with no `media_ref`.
  m.ts = (t += 60);
  m.type = 2;
  m.text = std::nullopt;
  m.media = "Media/v/clip.mp4";
  m.caption = "ролик";
  wa->message(m);
  // Document and voice rows have no member, so the sender is "?".
  wa->doc(group, t += 60, "Media/d/contract.pdf", "Договор.pdf");
  wa->voice(group, t += 60, "Media/a/voice-1.opus");
  // A direct chat: incoming messages have no member and carry "?".
  auto anna = wa->chat(ANNA, "Анна");
  wa->text(anna, t += 60, "как дела?");

  auto src = source();
  // The chat name in results comes from the selection, not the database, and tier 2 keeps refs in
  // bodies.
  const std::vector<ChatSel> chosen = {ChatSel{GROUP, "Команда (выбор)", 2}, ChatSel{ANNA, "Анна", 1}};
  auto msgs = src.fetch(chosen, NOW - 30 * DAY);
  using R = std::tuple<std::string, std::string, std::string, bool>;
  auto rows = [](const std::vector<Message>& ms) {
    std::vector<R> out;
    for (const auto& x : ms) out.emplace_back(x.sender, x.text, x.kind, x.is_me);
    return out;
  };
  auto got = rows(msgs);
  std::vector<R> want = {
      R{"Борис Иванов", "привет всем [реакции: 👍🏽❤]", "text", false},
      R{"Вера", "@‼️Я глянь, и @Вера, и @Борис Иванов, и @79990001 и @Коротыш", "text", false},
      R{"79990000005", "кто я", "text", false},
      R{"Я", "моё", "text", true},
      R{"‼️Я", "с другого устройства", "text", false},
      R{"Вера", "[удалено]", "text", false},
      R{"Вера", "[тип 99]", "text", false},
      R{"Вера", "[геолокация] Москва", "text", false},
      R{"Вера", "[пусто]", "text", false},
      R{"Вера", "[видео] ролик", "text", false},
      R{"?", "[документ] Договор.pdf (ref=wa:Media/d/contract.pdf)", "doc", false},
      R{"?", "[голосовое, не транскрибировано; ref=wa:Media/a/voice-1.opus]", "voice", false},
      R{"?", "как дела?", "text", false},
  };
  EXPECT_EQ(got, want);
  ASSERT_EQ(msgs.size(), want.size());
  EXPECT_EQ(msgs[0].chat_name, "Команда (выбор)");
  // A message ref is "whatsapp:" + chat JID + ":" + the row id that `text` returned.
  EXPECT_EQ(msgs[0].ref(), "whatsapp:" + GROUP + ":" + std::to_string(hello));
  EXPECT_EQ(msgs[0].ts, NOW - 10 * HOUR + 1);
  EXPECT_EQ(msgs[9].media_ref, std::nullopt);  // video: label only
  EXPECT_EQ(msgs[10].media_ref, "wa:Media/d/contract.pdf");
  EXPECT_EQ(msgs[11].media_ref, "wa:Media/a/voice-1.opus");
  EXPECT_EQ(msgs.back().chat_id, ANNA);
  for (size_t i = 1; i + 1 < msgs.size(); ++i) EXPECT_LE(msgs[i - 1].ts, msgs[i].ts);

  // Here the selected chats hold every message and are read in one pass over the table; when they
  // are a small share of a bigger database they are read through the chat index: same result.
  auto noise = wa->chat("79990000009@s.whatsapp.net", "Шум");
  for (int i = 0; i < 300; ++i) wa->text(noise, NOW - DAY + i, "шум");
  EXPECT_EQ(rows(src.fetch(chosen, NOW - 30 * DAY)), want);

  // Malformed bytes at both ends and the letters are dropped; the emoji keep their order, without
  // the selector after the heart.
  EXPECT_EQ(whatsapp::reactions_in(std::string("\xff\x80") + "a👍\xe2\x9d\xa4\xef\xb8\x8f\xe2\x9c\x85\xe2\xad\x90x\xf0\x9f"),
            "👍❤✅⭐");
}

TEST_F(WaTest, PhotosOcrBudgetCutAndTier) {
  FakeMedia fake;
  auto chat = wa->chat(ANNA, "Анна");
  double t = NOW - 5 * HOUR;
  // 26 new pictures: the first 25 are read, the 26th is not.
  for (int i = 0; i < 26; ++i) {
    wa->photo(chat, t += 10, "Media/p/new-" + std::to_string(i) + ".jpg", std::nullopt, false);
    // Through the fake tesseract this text becomes the photo's OCR text.
    wa->media_file("Media/p/new-" + std::to_string(i) + ".jpg", "надпись " + std::to_string(i));
  }
  // A picture already read earlier is always shown, budget or not.
  write(paths::OCR_CACHE / "cached.txt", "из кэша");
  wa->photo(chat, t += 10, "Media/p/cached.jpg", std::string("подпись"));
  auto msgs = source().fetch(sel(ANNA, "Анна"), NOW - DAY);
  ASSERT_EQ(msgs.size(), 27u);
  // Body order: label, caption, ref, then the OCR text.
  EXPECT_EQ(msgs[0].text, "[фото] (ref=wa:Media/p/new-0.jpg) [текст с фото: надпись 0]");
  EXPECT_EQ(msgs[0].kind, "photo");
  EXPECT_EQ(msgs[24].text, "[фото] (ref=wa:Media/p/new-24.jpg) [текст с фото: надпись 24]");
  // The 26th new picture gets no OCR, only label and ref.
  EXPECT_EQ(msgs[25].text, "[фото] (ref=wa:Media/p/new-25.jpg)");
  EXPECT_EQ(msgs[26].text, "[фото] подпись (ref=wa:Media/p/cached.jpg) [текст с фото: из кэша]");

  // A long text is cut to 700 characters; a picture that fails costs only its own text; a
  // missing file leaves the label; tier 3 keeps media_ref but no ref in the body.
  auto other = wa->chat(GROUP, "Группа");
  std::string long_text;
  // 100 × 9 characters = 900, over the 700 limit.
  for (int i = 0; i < 100; ++i) long_text += "слово_ёж ";  // 900 characters
  wa->photo(other, NOW - HOUR, "Media/q/long.jpg", std::nullopt, false);
  wa->media_file("Media/q/long.jpg", long_text);
  wa->photo(other, NOW - HOUR + 1, "Media/q/bad.jpg", std::nullopt, false);
  wa->media_file("Media/q/bad.jpg", "FAIL");
  wa->photo(other, NOW - HOUR + 2, "Media/q/gone.jpg", std::nullopt, false);
  wa->photo(other, NOW - HOUR + 3, "Media/q/ok.jpg", std::nullopt, false);
  wa->media_file("Media/q/ok.jpg", "читается");
  // Tier 3: bodies below carry no "(ref=…)", yet `media_ref` is kept.
  auto more = source().fetch(sel(GROUP, "Группа", 3), NOW - DAY);
  ASSERT_EQ(more.size(), 4u);
  std::string cut = std::string("[фото] [текст с фото: ") + text::cut(text::strip(long_text), 700) + "]";
  EXPECT_EQ(more[0].text, cut);
  EXPECT_TRUE(text::ends_with(more[0].text, "…]"));
  // FAIL made OCR exit 1, and the next photo has no file; both leave the bare label, and the
  // following photo is still read.
  EXPECT_EQ(more[1].text, "[фото]");
  EXPECT_EQ(more[2].text, "[фото]");
  EXPECT_EQ(more[3].text, "[фото] [текст с фото: читается]");
  EXPECT_EQ(more[3].media_ref, "wa:Media/q/ok.jpg");
}

TEST_F(WaTest, VoiceNotesTranscribedWhenAsked) {
  FakeMedia fake;
  auto chat = wa->chat(ANNA, "Анна");
  wa->voice(chat, NOW - HOUR, "Media/a/note-7.opus", false);
  wa->media_file("Media/a/note-7.opus", "перезвони   мне");
  auto src = source(20, fake.whisper());
  // Whisper is configured, but without `transcribe_voice` the note stays untranscribed.
  EXPECT_EQ(src.fetch(sel(ANNA, "Анна"), NOW - DAY)[0].text,
            "[голосовое, не транскрибировано; ref=wa:Media/a/note-7.opus]");
  auto msgs = src.fetch(sel(ANNA, "Анна"), NOW - DAY, {.transcribe_voice = true});
  ASSERT_EQ(msgs.size(), 1u);
  // The triple space of the fake transcript collapses to one.
  EXPECT_EQ(msgs[0].text, "[голосовое: перезвони мне]");
  EXPECT_EQ(msgs[0].kind, "voice");
  // Cached under the file name without its extension.
  EXPECT_TRUE(fs::exists(paths::VOICE_CACHE / "note-7.txt"));
}

TEST_F(WaTest, StopEndsTheFetch) {
  auto chat = wa->chat(ANNA, "Анна");
  wa->text(chat, NOW - HOUR, "x");
  int calls = 0;
  FetchOptions opt;
  // The callback returns true on its first call, so the fetch stops at the first check.
  opt.cancelled = [&] { return ++calls > 0; };
  try {
    source().fetch(sel(ANNA, "Анна"), NOW - DAY, opt);
    FAIL() << "no stop";
  } catch (const Cancelled& e) {
    EXPECT_STREQ(e.what(), "cancelled_by_user");
  }
}

TEST_F(WaTest, MediaPathStaysInsideTheMediaRoot) {
  const fs::path root = wa->media_root();
  wa->media_file("Media/x/a.jpg");
  write(container / "Message2" / "secret.txt", "s");
  write(container / "outside.txt", "o");
  fs::create_symlink(container / "outside.txt", root / "Media" / "link.jpg");
  // Expected paths are canonical, so a symlinked temporary folder still compares equal.
  const fs::path real_root = fs::canonical(root);
  struct Case {
    std::string ref;
    std::optional<fs::path> want;
  } cases[] = {
      {"wa:Media/x/a.jpg", real_root / "Media/x/a.jpg"},
      {"wa:Media/x/../x/a.jpg", real_root / "Media/x/a.jpg"},
      {"wa:Media/x/not-yet.jpg", real_root / "Media/x/not-yet.jpg"},
      {"wa:../ChatStorage.sqlite", std::nullopt},
      {"wa:Media/../../outside.txt", std::nullopt},
      {"wa:../Message2/secret.txt", std::nullopt},  // sibling whose name begins with the root's
      {"wa:Media/link.jpg", std::nullopt},           // a link pointing out
      {"wa:/etc/passwd", std::nullopt},
      {"wa:", std::nullopt},
      {"wa:.", std::nullopt},
      {"tg:1:2", std::nullopt},
      {std::string("wa:Media/x/a.jpg\0/../../outside.txt", 35), std::nullopt},
  };
  WhatsAppSource::Options o;
  o.container = container;
  WhatsAppSource src(o);
  for (const auto& c : cases) EXPECT_EQ(src.media_path(c.ref), c.want) << c.ref;
  // Without a source: the container setting.
  const char* before = ::getenv("WHATSAPP_CONTAINER");
  // Saved so the variable can be put back, or removed if it was unset.
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("WHATSAPP_CONTAINER", container.c_str(), 1);
  EXPECT_EQ(whatsapp::container(), container);
  EXPECT_EQ(whatsapp::media_path("wa:Media/x/a.jpg"), real_root / "Media/x/a.jpg");
  if (saved) ::setenv("WHATSAPP_CONTAINER", saved->c_str(), 1);
  else ::unsetenv("WHATSAPP_CONTAINER");
  // The default location under HOME is only checked when the variable was unset before the test.
  if (!saved && ::getenv("HOME")) {
    EXPECT_EQ(whatsapp::container(),
              fs::path(::getenv("HOME")) / "Library/Group Containers/group.net.whatsapp.WhatsApp.shared");
  }
  // A photo whose path climbs out gets no OCR run and its label only.
  auto chat = wa->chat(ANNA, "Анна");
  // The path climbs out of the media root, so no OCR runs and tier 3 shows only the label.
  wa->photo(chat, NOW - HOUR, "../outside.txt", std::nullopt, false);
  EXPECT_EQ(source().fetch(sel(ANNA, "Анна", 3), NOW - DAY)[0].text, "[фото]");
}

TEST_F(WaTest, SnapshotCopiesOnlyChangesAndKeepsTheLastGoodCopy) {
  auto chat = wa->chat(ANNA, "Анна");
  wa->text(chat, NOW - HOUR, "первое");
  auto src = source();
  ASSERT_EQ(src.fetch(sel(ANNA, "Анна"), NOW - DAY).size(), 1u);
  const fs::path dir = paths::DATA / "wa_snapshot";
  // The snapshot folder is private to the owner and every file in it is 0600.
  EXPECT_EQ(mode(dir), 0700u);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(mode(e.path()), 0600u) << e.path();

  // Unchanged live files: nothing is copied again.
  auto before = inode(snapshot());
  src.list_chats();
  src.check();
  // An unchanged inode means the snapshot file was not replaced.
  EXPECT_EQ(inode(snapshot()), before);
  // The shared-memory index changes whenever WhatsApp merely reads: no copy for it alone.
  {
    std::ofstream shm(wa->db_path().string() + "-shm", std::ios::binary | std::ios::app);
    // 32 KiB appended to -shm changes that file only, which must not trigger a new copy.
    shm << std::string(32768, '\0');
  }
  src.check();
  src.fetch(sel(ANNA, "Анна"), NOW - DAY);
  EXPECT_EQ(inode(snapshot()), before);

  // A new row: a new snapshot, swapped in whole.
  wa->text(chat, NOW - HOUR + 1, "второе");
  ASSERT_EQ(src.fetch(sel(ANNA, "Анна"), NOW - DAY).size(), 2u);
  // A new inode: the new snapshot replaced the file instead of being written into it.
  EXPECT_NE(inode(snapshot()), before);
  EXPECT_EQ(whatsapp::stale_since(), std::nullopt);
  // Only the database and its signature remain; no temporary copy is left behind.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_TRUE(e.path().filename() == "ChatStorage.sqlite" || e.path().filename() == "signature.json") << e.path();

  // The live database breaks: the last good snapshot is used and reported as the busy state.
  wa->close();
  // The live file is closed, then overwritten with junk.
  write(wa->db_path(), std::string(4096, 'z'));
  auto st = src.check();
  const double at = mtime(snapshot());
  // The check still reports OK, naming the snapshot file's modification time as the time of the
  // data.
  EXPECT_EQ(st.to_json(), (json{{"ok", true}, {"detail", i18n::t("wa_stale", {{"at", timefmt::local(at, "%H:%M")}})}}));
  EXPECT_EQ(src.fetch(sel(ANNA, "Анна"), NOW - DAY).size(), 2u);
  ASSERT_TRUE(whatsapp::stale_since());
}

TEST_F(WaTest, HeldLiveFileFallsBackOrReportsNotResponding) {
  auto chat = wa->chat(ANNA, "Анна");
  wa->text(chat, NOW - HOUR, "до зависания");
  // All rows go into the main file so the WAL can be removed and replaced by a FIFO of the same
  // name.
  wa->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  wa->close();
  const fs::path wal = wa->db_path().string() + "-wal";
  fs::remove(wal);

  // No snapshot yet and the copy hangs (a reader blocks on the FIFO): the operation fails.
  ASSERT_EQ(::mkfifo(wal.c_str(), 0600), 0);
  try {
    // With no snapshot to fall back on, the 0.3 s timeout ends in a DbError.
    source(0.3).fetch(sel(ANNA, "Анна"), NOW - DAY);
    ADD_FAILURE() << "no error";
  } catch (const sqlite::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("WhatsApp database not responding"), std::string::npos) << e.what();
  }
  // The abandoned copy now completes and leaves a good snapshot, which the next checks read.
  release_fifo(wal);
  // The abandoned copy finished and a good snapshot exists.
  const std::string healthy = i18n::t("wa_last", {{"ts", timefmt::local(NOW - HOUR, "%Y-%m-%d %H:%M")}});
  EXPECT_EQ(source().check().detail, healthy);
  EXPECT_EQ(source().fetch(sel(ANNA, "Анна"), NOW - DAY).size(), 1u);

  // With a snapshot the hung copy is abandoned and the old snapshot is read.
  ASSERT_EQ(::mkfifo(wal.c_str(), 0600), 0);
  // With a snapshot the hang is not an error: the check reports stale data.
  auto st = source(0.3).check();
  EXPECT_EQ(st.ok, true);
  const double at = mtime(snapshot());
  EXPECT_EQ(st.detail, i18n::t("wa_stale", {{"at", timefmt::local(at, "%H:%M")}}));
  auto msgs = source(0.3).fetch(sel(ANNA, "Анна"), NOW - DAY);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "до зависания");
  // One copy in flight: further reads do not wait for it, do not start another, and say that
  // what they read is short.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    FetchGaps gaps;
    FetchOptions opt;
    opt.gaps = &gaps;
    // A 5 s timeout, yet the five fetches together must finish within 2 s, reading the snapshot
    // and flagging `incomplete`.
    EXPECT_EQ(source(5).fetch(sel(ANNA, "Анна"), NOW - DAY, opt).size(), 1u);
    EXPECT_TRUE(gaps.incomplete);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  int refreshing = 0;
  // Linux thread names: exactly one "wa-refresh" thread shows that no second copy started.
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    refreshing += name == "wa-refresh";
  }
  EXPECT_EQ(refreshing, 1);
  release_fifo(wal);
  // After the release the copy finishes, so the state is healthy and `stale_since` clears.
  EXPECT_EQ(source().check().detail, healthy);
  EXPECT_EQ(whatsapp::stale_since(), std::nullopt);
}

TEST_F(WaTest, DiagnosticsReport) {
  auto chat = wa->chat(ANNA, "Анна");
  wa->chat("status@broadcast", std::nullopt);
  wa->text(chat, NOW - HOUR, "x");
  testkit::WaFixture::Msg broken;
  broken.chat = chat;
  broken.raw_date = 284012524800.0;
  wa->message(broken);
  std::string report = source().diagnostics();
  auto lines = text::split(report, '\n');
  ASSERT_GE(lines.size(), 12u) << report;
  EXPECT_EQ(lines[0], "## WhatsApp diagnostics");
  EXPECT_NE(lines[1].find(" · arch: "), std::string::npos);
  EXPECT_EQ(lines[2], "WhatsApp.app: НЕ найден в /Applications и ~/Applications");
  EXPECT_EQ(lines[3], "container: есть (" + container.string() + ")");
  EXPECT_TRUE(text::starts_with(lines[4], "ChatStorage.sqlite: ")) << lines[4];
  EXPECT_NE(lines[4].find(" КБ, изменён "), std::string::npos);
  EXPECT_EQ(lines[6], "ContactsV2.sqlite: нет файла");
  EXPECT_EQ(lines[7], "таблицы ZWA*: 6 (ZWACHATSESSION, ZWAGROUPMEMBER, ZWAMEDIAITEM, ZWAMESSAGE, ZWAMESSAGEINFO, ZWAPROFILEPUSHNAME…)");
  // Two sessions (Anna and status); one once service chats are left out.
  EXPECT_EQ(lines[8], "чат-сессий: 2");
  EXPECT_EQ(lines[9], "чатов без служебных: 1");
  EXPECT_EQ(lines[10], "с именем: 1");
  // Two messages: the text and the row with the broken date, whose raw value is printed.
  EXPECT_EQ(lines[11], "сообщений: 2");
  EXPECT_EQ(lines[12], "последнее сообщение: битая дата в базе (raw 284012524800)");
  EXPECT_EQ(lines[13], "list_chats(): 1 чатов");

  testkit::TempDir nowhere;
  WhatsAppSource::Options o;
  o.container = nowhere.path() / "none";
  auto none = text::split(WhatsAppSource(o).diagnostics(), '\n');
  // With no container the report has seven lines.
  ASSERT_EQ(none.size(), 7u);
  EXPECT_EQ(none[3], "container: НЕТ (" + o.container->string() + ")");
  EXPECT_EQ(none[4], "ChatStorage.sqlite: нет файла");
}
