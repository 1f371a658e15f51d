/*
 * The tests drive update::prepare, update::exchange, update::rollback and update::can_install
 * against a fake install tree under a temporary root. A fake HTTP server offers the release
 * archive and its detached signature. UpdateFixture builds a tree that reports version 1.2.0 and
 * carries a fresh Ed25519 public key, and it points TMPDIR at a folder of its own. serve()
 * programs both download routes before each prepare() call. Each check compares a fingerprint of
 * the tree with a listing of leftovers in the temp folder and beside the tree, so a preparation
 * that fails or finishes must remove what it created.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "ops/update.h"
#include "support/fake_http.h"
#include "support/release_kit.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::ArchiveEntry;
namespace fs = std::filesystem;

namespace {

// TMPDIR pointed at a folder of the test, so leftovers of a download can be seen.
struct ScopedTmpdir {
  // Holds the previous TMPDIR, or nothing when it was unset, so the destructor can restore exactly
  // the earlier state.
  std::optional<std::string> old;
  explicit ScopedTmpdir(const fs::path& dir) {
    // The value is copied into a std::string because the pointer getenv returns need not stay
    // valid once setenv changes the environment.
    if (const char* t = std::getenv("TMPDIR")) old = t;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // An absent old value means TMPDIR did not exist before, so it is removed rather than set to an
  // empty string.
  ~ScopedTmpdir() {
    if (old) ::setenv("TMPDIR", old->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

// Members are built in declaration order: root and tmp exist before scoped points TMPDIR at tmp,
// and scoped is destroyed before tmp is deleted.
struct UpdateFixture : ::testing::Test {
  testkit::TempDir root;   // holds the install tree and its siblings
  testkit::TempDir tmp;    // the system temporary location of the update
  // Every temporary file the update makes through TMPDIR lands in tmp, where leftovers() can see
  // it.
  ScopedTmpdir scoped{tmp.path()};
  testkit::FakeHttpServer dl;
  // A new key for each test; write_tree stores its public half in the tree, so only signatures
  // made with this key are accepted.
  testkit::Ed25519Key key = testkit::new_ed25519();
  fs::path tree;

  // The tree is named "kelvory-app" inside root, and leftovers() skips exactly this name.
  void SetUp() override {
    tree = root.path() / "kelvory-app";
    testkit::write_tree(tree, "1.2.0", key.public_b64);
  }
  // A nullopt signature makes the .sig route answer 404, which is how the "no signature" case is
  // served.
  void serve(const std::string& archive, const std::optional<std::string>& sig) {
    dl.reply("GET", "/rel/app.tar.gz", {.body = archive, .content_type = "application/gzip"});
    if (sig) dl.reply("GET", "/rel/app.tar.gz.sig", {.body = *sig, .content_type = "text/plain"});
    else dl.reply("GET", "/rel/app.tar.gz.sig", {.status = 404, .body = "no"});
  }
  // running_version matches the 1.2.0 written by SetUp, and the tests expect the return value to
  // be the prepared version.
  std::string prepare(const std::string& version = "1.3.0") {
    update::Prepare p;
    p.url = dl.url("/rel/app.tar.gz");
    p.version = version;
    p.running_version = "1.2.0";
    return update::prepare(tree, p);
  }
  // Lists everything in tmp and every sibling of the tree. An empty list means no download file,
  // staging tree or escaped entry remains.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    for (auto& e : fs::directory_iterator(root.path()))
      if (e.path().filename() != "kelvory-app") out.push_back(e.path().filename().string());
    return out;
  }
};

}  // namespace

// Every rejected release must throw, leave the live tree byte for byte as it was, and leave
// nothing behind.
TEST_F(UpdateFixture, BadDownloadsLeaveTheTreeAsItWas) {
  const std::string good = testkit::make_tar_gz(testkit::release_entries("app", "1.3.0", key.public_b64));
  std::string flipped = good;
  // The signature is still made over the unchanged archive, so one flipped bit in the middle must
  // fail verification.
  flipped[flipped.size() / 2] ^= 0x01;
  testkit::Ed25519Key other = testkit::new_ed25519();
  // Builds a normal release rooted at "app" with the given hostile entries appended.
  auto with = [&](std::vector<ArchiveEntry> extra) {
    auto e = testkit::release_entries("app", "1.3.0", key.public_b64);
    e.insert(e.end(), extra.begin(), extra.end());
    return testkit::make_tar_gz(e);
  };
  struct Case {
    const char* name;
    std::string archive;
    std::optional<std::string> sig;  // nullopt: the .sig answers 404
    std::string advertised = "1.3.0";
  };
  // Cases with an empty archive are filled in below by index, so the indices 5 to 14 depend on the
  // order of this list.
  std::vector<Case> cases = {
      {"flipped byte", flipped, testkit::sign_b64(key, good)},
      {"signed by another key", good, testkit::sign_b64(other, good)},
      {"no signature", good, std::nullopt},
      {"signature not Base64", good, "%%% not a signature %%%"},
      {"signature too short", good, "AAAA"},
      {"dot-dot entry", "", {}},
      {"absolute path", "", {}},
      {"link leaving the tree", "", {}},
      {"absolute link", "", {}},
      {"hard link outside", "", {}},
      {"special file", "", {}},
      {"two top folders", "", {}},
      {"older version", "", {}},
      {"not the advertised version", "", {}, "1.4.0"},
      {"no program", "", {}},
  };
  // Adds an entry whose path climbs out of the release folder with "..".
  cases[5].archive = with({{ArchiveEntry::file, "app/../escaped", "x"}});
  cases[6].archive = with({{ArchiveEntry::file, "/tmp/kelvory-absolute-test", "x"}});
  cases[7].archive = with({{ArchiveEntry::symlink, "app/static/up", "../../../outside"}});
  cases[8].archive = with({{ArchiveEntry::symlink, "app/etc", "/etc"}});
  cases[9].archive = with({{ArchiveEntry::hardlink, "app/passwd", "/etc/passwd"}});
  cases[10].archive = with({{ArchiveEntry::fifo, "app/pipe", ""}});
  cases[11].archive = with({{ArchiveEntry::file, "other/x", "x"}});
  // A release of 1.1.9 is older than the running 1.2.0, so it must be refused even with a valid
  // signature.
  cases[12].archive = testkit::make_tar_gz(testkit::release_entries("app", "1.1.9", key.public_b64));
  // A valid 1.3.0 archive is offered while 1.4.0 is advertised, so the mismatch alone must cause
  // the refusal.
  cases[13].archive = good;
  {
    auto e = testkit::release_entries("app", "1.3.0", key.public_b64);
    // Removes the program entry, so the release has nothing to run.
    e.erase(e.begin() + 1);  // app/kelvory
    cases[14].archive = testkit::make_tar_gz(e);
  }
  // Every case that is still unsigned, except the deliberate 404, gets a valid signature over its
  // own archive. Its refusal must therefore come from the content checks and not from the
  // signature.
  for (auto& c : cases)
    if (!c.sig && std::string(c.name) != "no signature") c.sig = testkit::sign_b64(key, c.archive);

  // Taken once before all cases. A change left by any earlier case would also show in every later
  // comparison.
  const std::string before = testkit::tree_fingerprint(tree);
  for (const auto& c : cases) {
    serve(c.archive, c.sig);
    // The advertised version is passed as Prepare::version, which is what the "not the advertised
    // version" case varies.
    EXPECT_THROW(prepare(c.advertised), std::exception) << c.name;
    EXPECT_EQ(testkit::tree_fingerprint(tree), before) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
  // These are the paths that the absolute entry and the dot-dot entry name, checked even though
  // they lie outside the watched folders.
  EXPECT_FALSE(fs::exists("/tmp/kelvory-absolute-test"));
  EXPECT_FALSE(fs::exists(root.path() / "escaped"));
}

// A plain-http URL to a host that is not loopback is refused before any download, with an error
// that mentions https.
TEST_F(UpdateFixture, OnlyHttpsOrLoopbackIsFetched) {
  update::Prepare p;
  p.url = "http://example.invalid/app.tar.gz";
  p.running_version = "1.2.0";
  try {
    update::prepare(tree, p);
    FAIL() << "plain http to another host was fetched";
  } catch (const update::UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("https"), std::string::npos) << e.what();
  }
  // The refusal must not create even an empty download file.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpdateFixture, GoodReleaseIsExchangedAndThePreviousKept) {
  const std::string old_print = testkit::tree_fingerprint(tree);
  // The top folder is named "app-1.3.0" rather than "app", yet its content is staged as
  // kelvory-app.new.
  auto entries = testkit::release_entries("app-1.3.0", "1.3.0", key.public_b64);
  // A relative symlink inside the release and a hard link to another file of the same release are
  // accepted kinds of link and must survive the exchange.
  entries.push_back({ArchiveEntry::symlink, "app-1.3.0/static/latest", "index.html"});
  entries.push_back({ArchiveEntry::hardlink, "app-1.3.0/static/copy.html", "app-1.3.0/static/index.html"});
  const std::string good = testkit::make_tar_gz(entries);
  // The signature is served with a trailing newline, which must still verify.
  serve(good, testkit::sign_b64(key, good) + "\n");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  update::Prepare p;
  p.url = dl.url("/rel/app.tar.gz");
  p.version = "1.3.0";
  p.running_version = "1.2.0";
  // The callback receives (bytes done, total bytes); every report is recorded to check the last
  // one.
  p.progress = [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); };
  EXPECT_EQ(update::prepare(tree, p), "1.3.0");
  ASSERT_FALSE(seen.empty());
  // The fake server sends the body with a known length, so the final report has done equal to
  // total equal to the archive size.
  EXPECT_EQ(seen.back().first, good.size());
  EXPECT_EQ(seen.back().second, good.size());
  // prepare only stages the release as the sibling "kelvory-app.new"; the live tree must not
  // change until exchange.
  EXPECT_TRUE(fs::exists(root.path() / "kelvory-app.new" / "kelvory"));
  EXPECT_EQ(testkit::tree_fingerprint(tree), old_print);  // nothing changed before the exchange

  // An older kept version is replaced by the one now installed.
  fs::create_directories(root.path() / "kelvory-app.old" / "stale");
  // exchange moves the live tree to ".old", replacing the stale one created above, and moves the
  // staged tree into place.
  update::exchange(tree);
  EXPECT_EQ(testkit::tree_fingerprint(root.path() / "kelvory-app.old"), old_print);
  EXPECT_FALSE(fs::exists(root.path() / "kelvory-app.new"));
  EXPECT_EQ(update::read_install(tree)["version"], "1.3.0");
  EXPECT_EQ(fs::read_symlink(tree / "static" / "latest"), "index.html");
  // The program must keep its owner-execute bit after extraction.
  EXPECT_EQ(fs::status(tree / "kelvory").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // A count of 2 shows that copy.html and index.html share one inode, so the hard link was
  // recreated rather than copied.
  EXPECT_EQ(fs::hard_link_count(tree / "static" / "copy.html"), 2u);
  // After the exchange only the kept previous tree may remain beside the live one.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"kelvory-app.old"});

  // Back and forth again.
  const std::string new_print = testkit::tree_fingerprint(tree);
  // rollback swaps the live tree and ".old" again, so the 1.3.0 tree becomes the kept one.
  update::rollback(tree);
  EXPECT_EQ(testkit::tree_fingerprint(tree), old_print);
  EXPECT_EQ(testkit::tree_fingerprint(root.path() / "kelvory-app.old"), new_print);
}

// A chunked reply carries no Content-Length, so the total reported to progress stays 0.
TEST_F(UpdateFixture, NoContentLengthKeepsPercentAtZero) {
  const std::string good = testkit::make_tar_gz(testkit::release_entries("app", "1.3.0", key.public_b64));
  dl.on("GET", "/rel/app.tar.gz", [good](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/gzip", [good](size_t off, httplib::DataSink& sink) {
      if (off >= good.size()) {
        sink.done();
        return true;
      }
      // Sends pieces of at most 1000 bytes. For example, a 2500-byte archive goes out as 1000,
      // 1000 and 500 bytes, and the next call, with off equal to the size, ends the stream.
      std::size_t n = std::min<std::size_t>(1000, good.size() - off);
      return sink.write(good.data() + off, n);
    });
  });
  dl.reply("GET", "/rel/app.tar.gz.sig", {.body = testkit::sign_b64(key, good)});
  std::uint64_t max_total = 0, last_done = 0;
  update::Prepare p;
  p.url = dl.url("/rel/app.tar.gz");
  p.running_version = "1.2.0";
  p.progress = [&](std::uint64_t d, std::uint64_t t) {
    max_total = std::max(max_total, t);
    last_done = d;
  };
  EXPECT_EQ(update::prepare(tree, p), "1.3.0");
  EXPECT_EQ(max_total, 0u);  // unknown: the worker then keeps percent 0
  EXPECT_EQ(last_done, good.size());
}

// Each case builds a folder, and can_install must name why that folder cannot be updated, or
// return "" and ok.
TEST(UpdateInstallable, Reasons) {
  testkit::TempDir root;
  testkit::TempDir dpkg;
  const auto key = testkit::new_ed25519();
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    const char* reason;
  } cases[] = {
      {"installed", [&] { testkit::write_tree(root.path() / "a", "1.0", key.public_b64); return root.path() / "a"; }, ""},
      {"build tree", [&] { fs::create_directories(root.path() / "b"); return root.path() / "b"; }, "dev"},
      {"no key", [&] { testkit::write_tree(root.path() / "c", "1.0", ""); return root.path() / "c"; }, "no_key"},
      {"bad key", [&] { testkit::write_tree(root.path() / "d", "1.0", "AAAA"); return root.path() / "d"; }, "no_key"},
      {"under /usr", [] { return fs::path("/usr/lib/kelvory-assistant"); }, "package"},
      {"listed by dpkg",
       [&] {
         testkit::write_tree(root.path() / "e", "1.0", key.public_b64);
         // Writes a package file list into the dpkg folder that names this tree's program, so the
         // tree counts as owned by a package.
         std::ofstream(dpkg.path() / "kelvory-assistant.list") << "/.\n" << (root.path() / "e" / "kelvory").string() << "\n";
         return root.path() / "e";
       },
       "package"},
  };
  for (auto& c : cases) {
    // make() runs just before its own check, so each case creates only the folder it tests. The
    // dpkg folder is passed in place of the system one.
    auto r = update::can_install(c.make(), dpkg.path());
    EXPECT_EQ(r.reason, c.reason) << c.name;
    // ok must be true exactly when the reason is empty.
    EXPECT_EQ(r.ok, std::string(c.reason).empty()) << c.name;
  }
  // The test binary itself runs from the build tree.
  EXPECT_EQ(update::can_install().reason, "dev");
}

TEST(UpdateInstallable, ReadOnlyParent) {
  // Permission bits do not stop root, so a read-only parent cannot be simulated.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere: a read-only folder cannot be made";
  testkit::TempDir root;
  const auto key = testkit::new_ed25519();
  testkit::write_tree(root.path() / "ro" / "app", "1.0", key.public_b64);
  // Only read and execute are left on the parent, so nothing can be created or renamed beside the
  // tree.
  fs::permissions(root.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = update::can_install(root.path() / "ro" / "app", root.path());
  // Write permission is restored before the assertion, so TempDir can still delete the folder.
  fs::permissions(root.path() / "ro", fs::perms::owner_all);
  EXPECT_EQ(r.reason, "readonly");
}
