/*
 * Tests that a device backup is unpacked into a WhatsApp container under the app's data root and
 * read back through WhatsAppSource and the message index. The fixture builds a WhatsApp container
 * with one chat and packs it into a plain or password-protected backup folder, adding a file from
 * another domain. It pins the clock at NOW so timestamps are fixed. The tests check what gets
 * copied and with what modes, that bad backups are refused with a code while the last good
 * container survives, and that a newer backup replaces the tree. Standalone tests cover the
 * relative-path check and the key wrap.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/i18n.h"
#include "core/paths.h"
#include "memory/msg_index.h"
#include "core/util/sqlite.h"
#include "core/util/timefmt.h"
#include "sources/wa_backup.h"
#include "sources/whatsapp.h"
#include "support/temp_home.h"
#include "support/wa_backup_fixture.h"
#include "support/wa_fixture.h"

using namespace kelvory;
namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::TempHome;

namespace {

constexpr double NOW = 1741608000;  // 2025-03-10 12:00 UTC
const std::string ANNA = "79990000001@s.whatsapp.net";
const std::string DEVICE = "00008030-001A2B3C4D5E";
// Each backup() stores this under a non-WhatsApp domain, so finding these bytes under root() would
// mean a foreign file was copied.
const std::string SECRET = "SMS-OF-ANOTHER-APP";

// lstat reports a symlink's own mode, not its target's; if it fails, the zeroed st makes the
// result 0, which never matches an expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // The 0777 mask drops the file-type bits, leaving only permissions to compare against 0700 or
  // 0600.
  return st.st_mode & 0777;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every byte under `dir`, to look for things that must not be there.
std::string all_bytes(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  // A missing or unreadable dir ends the loop at once and yields an empty string, so searches in
  // it find nothing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out += slurp(it->path());
  return out;
}

class WaBackupTest : public ::testing::Test {
 protected:
  TempHome home;
  TempDir tmp;
  // A fixed clock makes res.at and the index watermark comparable to NOW; TearDown passes an empty
  // function to undo it.
  void SetUp() override { timefmt::set_clock([] { return NOW; }); }
  void TearDown() override { timefmt::set_clock({}); }

  // A WhatsApp container with one chat, `text` as its last message and one photo, put into a
  // backup folder named after the device under `name`.
  fs::path backup(const std::string& name, const std::string& text, testkit::BackupOptions opts = {}) {
    // The name is part of both the source and the backup path, so several backups in one test
    // never share files.
    fs::path wa = tmp.path() / (name + "-wa");
    {
      testkit::WaFixture f(wa);
      auto chat = f.chat(ANNA, "Анна", NOW - 3600);
      f.text(chat, NOW - 7200, "первое");
      f.text(chat, NOW - 3600, text);
      f.photo(chat, NOW - 3000, "Media/" + ANNA + "/a/1.jpg");
      f.contact("", "79990000001", "Анна Петрова");
    }
    // Added to every backup, so each test also checks that extraction skips other domains.
    opts.extra.push_back({"HomeDomain", "Library/SMS/sms.db", SECRET});
    fs::path dir = tmp.path() / name / DEVICE;
    testkit::make_backup(wa, dir, opts);
    return dir;
  }

  std::vector<Message> read_chat(const fs::path& container) {
    WhatsAppSource::Options o;
    o.container = container;
    // The counter gives each read its own snapshot folder (snap-1, snap-2, ...), so earlier reads
    // leave nothing behind for later ones.
    o.snapshot_dir = tmp.path() / ("snap-" + std::to_string(++snaps_));
    WhatsAppSource src(o);
    // The window from NOW - 86400 covers both texts (NOW - 7200, NOW - 3600) and the photo (NOW -
    // 3000), so a good container yields three messages in that order.
    return src.fetch({ChatSel{ANNA, "Анна", 1}}, NOW - 86400);
  }

  fs::path root() const { return paths::DATA / wa_backup::CONTAINER_DIR; }

  // Folders under the root other than the device's container (left-over temporary trees).
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(root(), ec); !ec && it != fs::directory_iterator(); ++it)
      if (it->path().filename() != DEVICE) out.push_back(it->path().filename().string());
    return out;
  }

 private:
  int snaps_ = 0;
};

std::vector<std::string> bodies(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.text);
  return out;
}

TEST_F(WaBackupTest, PlainAndEncryptedBackupsReadThroughTheSource) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    testkit::BackupOptions opts;
    if (encrypted) opts.password = "пароль от копии";
    fs::path b = backup(encrypted ? "enc" : "plain", "последнее", opts);

    wa_backup::Options opt;
    if (encrypted) opt.password = opts.password;
    auto res = wa_backup::extract(b, opt);
    EXPECT_EQ(res.container, root() / DEVICE);
    EXPECT_EQ(res.device, DEVICE);
    EXPECT_NEAR(res.at, NOW, 1);
    // Plain files are hard links into the backup; encrypted ones are decrypted copies.
    EXPECT_EQ(res.linked, encrypted ? 0 : res.files);

    auto msgs = read_chat(res.container);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].text, "первое");
    EXPECT_EQ(msgs[1].text, "последнее");
    EXPECT_EQ(msgs[2].kind, "photo");
    WhatsAppSource::Options o;
    o.container = res.container;
    // A missing media_ref becomes an empty reference, which the ASSERT below expects to resolve to
    // no file.
    auto file = WhatsAppSource(o).media_path(msgs[2].media_ref.value_or(""));
    ASSERT_TRUE(file);
    EXPECT_EQ(slurp(*file), "\x89PNG fixture");

    // Only the WhatsApp domain comes over; private modes; no password anywhere.
    std::string bytes = all_bytes(root());
    EXPECT_EQ(bytes.find(SECRET), std::string::npos);
    EXPECT_EQ(bytes.find("пароль от копии"), std::string::npos);
    EXPECT_EQ(mode_of(res.container), 0700u);
    EXPECT_EQ(mode_of(res.container / "Message" / "Media"), 0700u);
    if (encrypted) {
      EXPECT_EQ(mode_of(res.container / "ChatStorage.sqlite"), 0600u);
    }
    EXPECT_TRUE(strays().empty());

    auto meta = wa_backup::container_meta(res.container);
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["encrypted"], encrypted);
  }
}

TEST_F(WaBackupTest, BadBackupsAreRefusedAndTheLastGoodContainerStays) {
  // Extracted first. Each failing case below must leave this container readable, with its second
  // message unchanged.
  auto good = wa_backup::extract(backup("good", "хорошая копия"));
  ASSERT_EQ(bodies(read_chat(good.container))[1], "хорошая копия");
  const std::string wa = wa_backup::WA_DOMAIN;

  struct Case {
    const char* name;
    std::function<fs::path()> make;
    std::optional<std::string> password;
    std::string code;
  };
  testkit::BackupOptions enc;
  enc.password = "right";
  std::vector<Case> cases = {
      {"wrong password", [&] { return backup("wrong", "x", enc); }, "wrong", "wrong_password"},
      {"no password", [&] { return backup("nopass", "x", enc); }, std::nullopt, "password_needed"},
      {"climbing row",
       [&] {
         // Copies the encrypted options but drops the password, so this backup is plain and only
         // the climbing row is wrong.
         auto s = enc;
         s.password.reset();
         s.extra.push_back({wa, "Message/../../../escape.txt", "boom"});
         return backup("climb", "x", s);
       },
       std::nullopt, "unsafe_path"},
      {"absolute row",
       [&] {
         testkit::BackupOptions s;
         s.extra.push_back({wa, "/tmp/escape.txt", "boom"});
         return backup("abs", "x", s);
       },
       std::nullopt, "unsafe_path"},
      {"truncated file",
       [&] {
         fs::path b = backup("cut", "x");
         std::string id = testkit::backup_file_id(wa, "Message/Media/" + ANNA + "/a/1.jpg");
         // Cutting the photo to 3 bytes leaves its record in place but its content short.
         fs::resize_file(b / id.substr(0, 2) / id, 3);
         return b;
       },
       std::nullopt, "damaged"},
      {"missing file",
       [&] {
         fs::path b = backup("gone", "x", enc);
         std::string id = testkit::backup_file_id(wa, "ChatStorage.sqlite");
         // Removes the database from an encrypted backup, so the right password still meets a
         // missing file.
         fs::remove(b / id.substr(0, 2) / id);
         return b;
       },
       "right", "damaged"},
      {"tampered database",
       [&] {
         fs::path b = backup("tamper", "x");
         std::string id = testkit::backup_file_id(wa, "ChatStorage.sqlite");
         fs::path f = b / id.substr(0, 2) / id;
         std::string bytes = slurp(f);
         fs::remove(f);  // a new file: the good container's hard link keeps the old bytes
         // Flipping every 7th byte from offset 100 keeps the size the same, so only a content
         // check can see the change.
         for (size_t i = 100; i < bytes.size(); i += 7) bytes[i] = char(bytes[i] ^ 0x5a);
         std::ofstream(f, std::ios::binary) << bytes;
         return b;
       },
       std::nullopt, "damaged"},
      {"not a backup", [&] { return tmp.path(); }, std::nullopt, "not_a_backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path b = c.make();
    wa_backup::Options opt;
    opt.password = c.password;
    try {
      wa_backup::extract(b, opt);
      ADD_FAILURE() << "accepted";
    } catch (const wa_backup::BackupError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    // Checked whatever the outcome: a refused backup must not have written the escape file on the
    // way.
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/escape.txt"));
    EXPECT_TRUE(strays().empty());
    EXPECT_EQ(bodies(read_chat(good.container))[1], "хорошая копия");
  }
}

TEST_F(WaBackupTest, NewerBackupReplacesTheContainer) {
  testkit::BackupOptions first, second;
  // The second backup is newer and encrypted, so a plain container is replaced by one from a
  // password-protected source.
  first.at = NOW - 86400;
  second.at = NOW - 600;
  second.password = "p";
  auto a = wa_backup::extract(backup("a", "старая", first));
  // Written only into the old tree; if the new extraction merged rather than replaced, it would
  // survive.
  fs::path marker = a.container / "Message" / "stale-only-in-old.txt";
  std::ofstream(marker) << "old";
  wa_backup::Options opt;
  opt.password = "p";
  auto b = wa_backup::extract(backup("b", "новая", second), opt);
  EXPECT_EQ(a.container, b.container);
  EXPECT_EQ(bodies(read_chat(b.container))[1], "новая");
  EXPECT_FALSE(fs::exists(marker));  // the new tree replaced the old one whole
  EXPECT_NEAR((*wa_backup::container_meta(b.container))["at"].get<double>(), NOW - 600, 1);
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(wa_backup::newest_container(), b.container);
}

// The archive is complete only up to the backup's moment: a message written after one backup
// (but before the archive read it) comes in with the next backup.
TEST_F(WaBackupTest, ArchiveCoverageEndsAtTheBackupTime) {
  // The old message (NOW - 3 days) predates both backups; the later one (NOW - 1 day) falls after
  // the first backup (NOW - 2 days) and before the second (NOW - 60).
  auto make = [&](const std::string& name, double at, bool with_later) {
    fs::path wa = tmp.path() / (name + "-wa");
    {
      testkit::WaFixture f(wa);
      auto chat = f.chat(ANNA, "Анна", at - 600);
      f.text(chat, NOW - 3 * 86400, "давнее");
      if (with_later) f.text(chat, NOW - 86400, "после первой копии");
    }
    testkit::BackupOptions opts;
    opts.at = at;
    testkit::make_backup(wa, tmp.path() / name / DEVICE, opts);
    return wa_backup::extract(tmp.path() / name / DEVICE);
  };
  // Names the user's own number and Anna as a tier-1 WhatsApp chat so sync has one chat to index.
  json cfg = {{"me", {"79990000000"}}, {"whatsapp", {{{"jid", ANNA}, {"name", "Анна"}, {"tier", 1}}}}};
  auto sync = [&](const fs::path& container) {
    WhatsAppSource::Options o;
    o.container = container;
    o.snapshot_dir = tmp.path() / "snap";
    msg_index::Sources sources = {{"whatsapp", std::make_shared<WhatsAppSource>(o)}};
    auto st = msg_index::sync(sources, cfg);
    EXPECT_TRUE(st.errors.empty());
  };
  auto first = make("first", NOW - 2 * 86400, false);
  sync(first.container);
  auto db = msg_index::connect();
  // The watermark is the backup's time, not the clock's, so messages after NOW - 2 days still
  // count as unread.
  EXPECT_EQ(msg_index::meta_get(db, "wm:whatsapp"), timefmt::iso_utc(NOW - 2 * 86400));

  auto second = make("second", NOW - 60, true);
  sync(second.container);
  std::vector<std::string> texts;
  for (const auto& m : msg_index::load_chat("whatsapp", ANNA, 30)) texts.push_back(m.text);
  // The later message lies past the first watermark and is picked up; the old one appears once,
  // not once per sync.
  EXPECT_EQ(texts, (std::vector<std::string>{"давнее", "после первой копии"}));
  EXPECT_EQ(msg_index::meta_get(db, "wm:whatsapp"), timefmt::iso_utc(NOW - 60));

  // The check says how old the backup is.
  WhatsAppSource::Options o;
  o.container = second.container;
  o.snapshot_dir = tmp.path() / "snap";
  auto st = WhatsAppSource(o).check();
  EXPECT_TRUE(st.ok.value_or(false));
  // The check's detail text is localized and must name the backup date.
  EXPECT_NE(st.detail.find("резервная копия от"), std::string::npos) << st.detail;
}

// Rejected: empty, absolute, any "." or ".." component, empty components from "//" or a trailing
// slash, and backslash paths with ".."; "a..b" passes because the dots sit inside a name.
TEST(WaBackupPaths, RelativePathsMustStayInside) {
  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {
      {"ChatStorage.sqlite", true}, {"Message/Media/a/b.jpg", true}, {"a..b/c", true},
      {"", false}, {"/etc/passwd", false}, {"../x", false}, {"Message/../../x", false}, {"Message/..", false},
      {"./x", false}, {"a//b", false}, {"a/", false}, {"a\\..\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wa_backup::safe_relative(c.rel), c.ok) << c.rel;
  // Built with an explicit length of 3 so the embedded NUL stays in the string.
  EXPECT_FALSE(wa_backup::safe_relative(std::string("a\0b", 3)));
}

// The two keys differ only in their first byte, so the wrong-key check covers a near miss.
TEST(WaBackupCrypto, KeyWrapRoundTripsAndRejectsTheWrongKey) {
  wa_backup::crypto::Key kek{}, other{};
  kek[0] = 1;
  other[0] = 2;
  std::string key(32, 'k');
  std::string wrapped = wa_backup::crypto::wrap(kek, key);
  // Wrapping adds 8 bytes: a 32-byte key becomes 40.
  EXPECT_EQ(wrapped.size(), 40u);
  EXPECT_EQ(wa_backup::crypto::unwrap(kek, wrapped), key);
  EXPECT_FALSE(wa_backup::crypto::unwrap(other, wrapped));
  // Dropping one byte of the wrapped value must also fail rather than return a shorter key.
  EXPECT_FALSE(wa_backup::crypto::unwrap(kek, wrapped.substr(0, 39)));
}

}  // namespace
