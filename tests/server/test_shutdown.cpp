// Quitting: `serve` given SIGTERM in the middle of a long index sync ends within two seconds and
// leaves the single-instance lock free for the next start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "server/server.h"
#include "server/shell.h"
#include "support/child_test.h"
#include "support/fake_sources.h"
#include "support/temp_home.h"


namespace kelvory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Carries the marker path to the child; when it is unset, ServeUntilSignalled skips, so a plain
// test run starts no serve.
constexpr const char* MARK_ENV = "KELVORY_SERVE_MARK";

// A WhatsApp-like source whose fetch never ends on its own: it stops only when asked to.
class EndlessSource : public testkit::FakeSource {
 public:
  explicit EndlessSource(fs::path mark) : FakeSource("whatsapp"), mark_(std::move(mark)) {}
  // Writes the mark first so the parent knows the sync is underway, then polls opt.cancelled every
  // 10 ms; with no cancelled callback it never leaves, and it always ends by throwing Cancelled.
  std::vector<Message> fetch(const std::vector<ChatSel>&, double, const FetchOptions& opt) override {
    std::ofstream(mark_) << "syncing";
    while (!(opt.cancelled && opt.cancelled())) std::this_thread::sleep_for(10ms);
    throw Cancelled();
  }

 private:
  fs::path mark_;
};

// Child half: once run_serve returns, its code is written to "<mark>.returned", which the parent
// takes as proof that serve itself came back.
TEST(ServeShutdownChild, ServeUntilSignalled) {
  const char* mark = std::getenv(MARK_ENV);
  if (!mark) GTEST_SKIP() << "runs as the child of ServeShutdown.SigtermDuringASyncEndsAtOnce";
  server::Options opt;
  opt.scheduler_period_s = 0.05;
  fs::path m(mark);
  opt.open_sources = [m](const json&, const config::Env&) {
    return std::map<std::string, std::shared_ptr<Source>>{{"whatsapp", std::make_shared<EndlessSource>(m)}};
  };
  int rc = server::run_serve(0, false, std::move(opt));
  std::ofstream(m.string() + ".returned") << rc;
}

// Starts ServeUntilSignalled in a child process with MARK_ENV set to the mark path, and returns
// the child's pid.
pid_t spawn_child(const fs::path& mark) {
  return testkit::spawn_child_test("ServeShutdownChild.ServeUntilSignalled", MARK_ENV, mark.string());
}

TEST(ServeShutdown, SigtermDuringASyncEndsAtOnce) {
  testkit::TempHome home;
  home.write("config.yaml", "eula_accepted: \"2025-01-01\"\nwhatsapp:\n  - jid: \"wa1\"\n    name: \"Работа\"\n");
  for (int round = 0; round < 2; ++round) {  // the second start finds app.lock free
    SCOPED_TRACE(round);
    // A fresh mark per round, so round 1 cannot see round 0's file.
    fs::path mark = home.path() / ("serve" + std::to_string(round) + ".mark");
    pid_t pid = spawn_child(mark);
    ASSERT_GT(pid, 0);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!fs::exists(mark)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "the sync never started";
    }

    auto t0 = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    // Polls with WNOHANG every 5 ms, and done stays 0 while the child runs. The 10 s cap lets a
    // slow but working exit still reach the checks below.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - t0 < 10s)
      std::this_thread::sleep_for(5ms);
    auto took = std::chrono::steady_clock::now() - t0;
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "still running 10 s after SIGTERM";
    }
    EXPECT_LT(took, 2s) << std::chrono::duration<double>(took).count() << " s";
    ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of ending";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(mark.string() + ".returned"));  // serve returned and the state ended

    // Opened without O_CREAT, so serve must have made the file; a non-blocking exclusive flock
    // returning 0 shows nothing still holds it.
    int fd = ::open((home.path() / "app.lock").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
}

// A connector check stuck in a library call does not hold the state's end, and its late result
// finds the state gone instead of touching it.
class StuckCheck : public testkit::FakeSource {
 public:
  StuckCheck() : FakeSource("whatsapp") {}
  // Sets started, blocks 1.5 s, then sets finished; the test thread polls both flags.
  SourceStatus check() override {
    started = true;
    std::this_thread::sleep_for(1500ms);
    finished = true;
    return FakeSource::check();
  }
  std::atomic<bool> started{false}, finished{false};
};

TEST(ServeShutdown, StuckConnectorCheckDoesNotHoldTheEnd) {
  testkit::TempHome home;
  auto src = std::make_shared<StuckCheck>();
  // start_background makes the State run the connector check itself, which is what sets started;
  // the one-hour period keeps scheduled work out of the test.
  auto state = std::make_unique<server::State>(server::Options{
      .single_instance = false, .start_background = true, .scheduler_period_s = 3600,
      .open_sources = [src](const json&, const config::Env&) {
        return std::map<std::string, std::shared_ptr<Source>>{{"whatsapp", src}};
      }});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!src->started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(src->started);
  auto t0 = std::chrono::steady_clock::now();
  // Destruction must end within 1 s while the check still has about a second to sleep; finished
  // still being false shows the State did not wait.
  state.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(src->finished);
  while (!src->finished) std::this_thread::sleep_for(10ms);  // its result lands nowhere
  // Lets the late result be delivered after finished is set, so any touch of the freed State
  // happens inside the test.
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace kelvory
