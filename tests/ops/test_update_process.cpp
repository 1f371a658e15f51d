// The whole update through the running program: a server started from an install tree is told
// to update, refuses a tampered release, then installs a good one, exchanges the trees, ends,
// and its successor is started with the same arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "core/util/http.h"
#include "core/version.h"
#include "support/fake_http.h"
#include "support/release_kit.h"
#include "support/temp_home.h"
#include "test_paths.h"

// environ is copied and edited to build the environment of the spawned server.
extern char** environ;

using namespace kelvory;
using testkit::ArchiveEntry;
namespace fs = std::filesystem;

namespace {

// A file that does not exist yet reads as an empty string, so pollers can call this before the
// server writes anything.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Binding to port 0 on loopback lets the kernel pick a free port. The number is read back and the
// socket closed, so the server can bind that port later.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls every 100 ms until the deadline, then tries once more, so a condition met right at the end
// still counts.
bool wait_until(const std::function<bool()>& f, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

// The destructor kills and reaps a server that is still running, so a failed assertion leaves no
// process behind.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status, or nullopt when it is still running after `seconds`.
  std::optional<int> wait(double seconds) {
    std::optional<int> out;
    wait_until(
        [&] {
          int st = 0;
          if (::waitpid(pid, &st, WNOHANG) == pid) {
            // A death by signal is reported as 128 plus the signal number, so SIGKILL (9) gives
            // 137.
            out = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Cleared once reaped, so the destructor does not signal a pid that may already belong
            // to another process.
            pid = -1;
            return true;
          }
          return false;
        },
        seconds);
    return out;
  }
};

}  // namespace

TEST(UpdateProcess, RefusesATamperedReleaseThenSwapsAndRestarts) {
  // The tree lies beside the build's binary so that the program can be hard-linked into it.
  const fs::path bin = KELVORY_BINARY;
  testkit::TempDir scratch;
  // The test's pid is in the folder name, so runs in parallel from the same build do not share a
  // tree.
  const fs::path root = bin.parent_path() / ("update-test-" + std::to_string(::getpid()));
  // Removes the tree even when an assertion ends the test early; errors during removal are
  // ignored.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};
  // Clears anything left under the same name by an earlier run.
  fs::remove_all(root);
  const fs::path tree = root / "kelvory-app";
  const auto key = testkit::new_ed25519();
  testkit::write_tree(tree, std::string(APP_VERSION), key.public_b64);
  // The program written by write_tree is replaced by the real binary: a hard link when possible,
  // otherwise a copy.
  fs::remove(tree / "kelvory");
  std::error_code ec;
  fs::create_hard_link(bin, tree / "kelvory", ec);
  if (ec) fs::copy_file(bin, tree / "kelvory");
  // Taken after the real program is in place, so the comparisons after the refusal and after the
  // exchange use the same tree.
  const std::string old_print = testkit::tree_fingerprint(tree);

  // The successor records the arguments it was started with.
  const fs::path args_file = scratch.path() / "args.txt";
  const std::string next = "9.9.9";
  // The successor is a shell script. It copies the file named by KELVORY_HANDOFF to ARGS.token,
  // then writes each of its arguments on a line of its own to ARGS.
  const std::string program =
      "#!/bin/sh\ncat \"$KELVORY_HANDOFF\" > \"$UPDATE_TEST_ARGS.token\"\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$UPDATE_TEST_ARGS\"\n";
  const std::string good = testkit::make_tar_gz(testkit::release_entries("kelvory-" + next, next, key.public_b64, program));
  std::string tampered = good;
  // The served signature is always made over the good archive, so this one flipped bit must fail
  // verification.
  tampered[tampered.size() / 3] ^= 0x20;

  testkit::FakeHttpServer backend;
  // The version endpoint advertises 9.9.9 and a download URL on the same fake server.
  backend.reply_json("GET", "/v1/version", {{"latest_version", next}, {"download_url", backend.url("/rel/app.tar.gz")}});
  // Atomic because the download handler runs on a server thread while the test flips it.
  std::atomic<bool> serve_good{false};
  // Slow pieces with a known length, so the download is seen under way.
  backend.on("GET", "/rel/app.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    // The chosen body is kept in a shared_ptr, so the content provider can still read it after the
    // handler returns.
    auto body = std::make_shared<std::string>(serve_good ? good : tampered);
    res.set_content_provider(body->size(), "application/gzip", [body](size_t off, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      // About a twentieth of the body every 40 ms. A 2000-byte archive goes out in 101-byte
      // pieces, 20 of them over about 0.8 s, long enough to see the "download" stage.
      std::size_t n = std::min<std::size_t>(body->size() / 20 + 1, body->size() - off);
      return sink.write(body->data() + off, n);
    });
  });
  // The signature route is static; only the archive changes between the two attempts.
  backend.reply("GET", "/rel/app.tar.gz.sig", {.body = testkit::sign_b64(key, good), .content_type = "text/plain"});

  // The server, from the tree; a fake xdg-open; its address with the token on its output.
  const fs::path home = scratch.path() / "home", tmp = scratch.path() / "tmp", path_dir = scratch.path() / "bin";
  fs::create_directories(home);
  fs::create_directories(tmp);
  fs::create_directories(path_dir);
  std::ofstream(path_dir / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(path_dir / "xdg-open", fs::perms::owner_all);
  const int port = free_port();
  const fs::path out = scratch.path() / "server.out";
  std::vector<std::string> env_strings;
  // Copies the environment without the variables the test sets itself; a cleared string is
  // skipped, so no duplicates reach the server.
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    for (const char* drop : {"BREVANT_HOME=", "BREVANT_BASE_URL=", "TMPDIR=", "PATH=", "KELVORY_STATIC="})
      if (v.rfind(drop, 0) == 0) v.clear();
    if (!v.empty()) env_strings.push_back(v);
  }
  env_strings.push_back("BREVANT_HOME=" + home.string());
  env_strings.push_back("BREVANT_BASE_URL=" + backend.url("/v1"));
  env_strings.push_back("TMPDIR=" + tmp.string());
  // The folder with the fake xdg-open comes first on PATH.
  env_strings.push_back("PATH=" + path_dir.string() + ":/usr/bin:/bin");
  env_strings.push_back("UPDATE_TEST_ARGS=" + args_file.string());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {(tree / "kelvory").string(), "serve", "--port", std::to_string(port)};
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output goes to server.out, and standard error is duplicated onto it below, so the
  // token search reads one log.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  Child server;
  // posix_spawn does not search PATH, so argv[0] must be the full path of the program in the tree.
  ASSERT_EQ(posix_spawn(&server.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  std::string token;
  ASSERT_TRUE(wait_until(
      [&] {
        std::smatch m;
        std::string text = read_file(out);
        // The server prints an address carrying "?t=<token>"; the token is taken from the first
        // match.
        if (std::regex_search(text, m, std::regex("\\?t=([A-Za-z0-9_-]+)"))) token = m[1];
        return !token.empty();
      },
      60))
      << read_file(out);
  // Sends GET or POST to /api/update with the page token. A transport error is recorded and
  // returns an empty response, so the test can go on.
  auto call = [&](const std::string& method) {
    http::Request rq;
    rq.method = method;
    rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
    rq.headers = {{"X-Token", token}};
    rq.timeout = 60;
    try {
      return http::send(rq);
    } catch (const std::exception& e) {
      ADD_FAILURE() << method << " /api/update: " << e.what() << "\n" << read_file(out);
      return http::Response{};
    }
  };
  json info = call("GET").json_body();
  EXPECT_EQ(info["can_install"], true) << info.dump();
  EXPECT_EQ(info["why"], "");
  EXPECT_EQ(info["latest"], next);
  EXPECT_EQ(info["outdated"], true);

  // A tampered release: refused after the download, nothing changed.
  auto first = call("POST");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json_body()["stage"], "download");
  // A second POST while the first download runs must report the same stage and not start another
  // download.
  auto again = call("POST");  // while it downloads: the state, no second start
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json_body()["stage"], "download");
  json st;
  ASSERT_TRUE(wait_until(
      [&] {
        st = call("GET").json_body();
        return st["stage"] == "error";
      },
      60))
      << st.dump();
  // The refusal happens after the download, and its error message names the signature.
  EXPECT_NE(st["error"].get<std::string>().find("signature"), std::string::npos) << st.dump();
  EXPECT_EQ(testkit::tree_fingerprint(tree), old_print);
  EXPECT_FALSE(fs::exists(root / "kelvory-app.new"));

  // The good one: exchanged, the previous tree kept, this process ends and its successor starts.
  serve_good = true;
  ASSERT_EQ(call("POST").status, 200);
  // Exit status 0 shows that the old server ended by itself after the exchange.
  auto code = server.wait(120);
  ASSERT_TRUE(code.has_value()) << "the server did not end after the update\n" << read_file(out);
  EXPECT_EQ(*code, 0) << read_file(out);
  EXPECT_EQ(testkit::tree_fingerprint(root / "kelvory-app.old"), old_print);
  EXPECT_EQ(read_file(tree / "install.json").find(next) != std::string::npos, true);
  EXPECT_FALSE(fs::exists(root / "kelvory-app.new"));
  // The successor may start after the old process ends, so this waits for its script to write the
  // argument file.
  ASSERT_TRUE(wait_until([&] { return fs::exists(args_file) && !read_file(args_file).empty(); }, 90))
      << "the new version was not started";
  EXPECT_EQ(read_file(args_file), "serve\n--port\n" + std::to_string(port) + "\n");
  // The page's token is handed over, so an open page reconnects to the successor.
  EXPECT_EQ(read_file(args_file.string() + ".token"), token);
  // No download file with the "kelvory-dl-" prefix may remain in the server's TMPDIR.
  for (auto& e : fs::directory_iterator(tmp))
    EXPECT_NE(e.path().filename().string().rfind("kelvory-dl-", 0), 0u) << e.path();
}
