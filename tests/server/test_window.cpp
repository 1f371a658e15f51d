// The native window under a virtual X server: the application starts, writes its start line,
// and the window paints the page (a screenshot of the screen that is not one flat colour).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/util/process.h"
#include "server/window.h"
#include "support/temp_home.h"
#include "test_paths.h"

using namespace kelvory;
namespace fs = std::filesystem;

namespace {

bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Stops a process group: SIGTERM, then SIGKILL when it is still there after `grace` seconds.
void stop_group(int pid, double grace = 5) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
  while (alive(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (alive(pid)) ::kill(-pid, SIGKILL);
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A display number with no X server behind it (no socket, no lock file).
int free_display() {
  for (int n = 90 + int(::getpid() % 50); n < 400; ++n) {
    std::error_code ec;
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n), ec) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock", ec))
      return n;
  }
  return -1;
}

// DISPLAY for the programs started while the object lives (they inherit our environment).
struct DisplayEnv {
  std::optional<std::string> old;
  explicit DisplayEnv(const std::string& d) {
    if (const char* v = std::getenv("DISPLAY")) old = v;
    ::setenv("DISPLAY", d.c_str(), 1);
  }
  ~DisplayEnv() {
    if (old) ::setenv("DISPLAY", old->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
};

// Number of distinct colours in an image, or -1 when ImageMagick cannot read it.
long unique_colours(const fs::path& png) {
  auto r = process::run({"convert", png.string(), "-format", "%k", "info:"}, {.timeout = 30});
  if (!r.ok()) return -1;
  try {
    return std::stol(r.out);
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(Window, PaintsThePageUnderXvfb) {
  for (const char* prog : {"Xvfb", "import", "convert", "ldd"})
    if (!process::which(prog)) GTEST_SKIP() << prog << " is not installed: the window smoke test needs Xvfb and ImageMagick";
  // The window is a module beside the binary, loaded when a display exists.
  fs::path module = fs::path(KELVORY_BINARY).parent_path() / "kelvory_window.so";
  if (!fs::exists(module))
    GTEST_SKIP() << "kelvory was built without the native window (WebKitGTK not found at configure time)";
  auto l = process::run({"ldd", module.string()}, {.timeout = 30});
  ASSERT_NE(l.out.find("libwebkit2gtk"), std::string::npos) << l.out;
  // ... and only then: the binary itself does not pull in the toolkit.
  auto b = process::run({"ldd", KELVORY_BINARY}, {.timeout = 30});
  EXPECT_EQ(b.out.find("libwebkit2gtk"), std::string::npos);

  testkit::TempHome home;
  fs::path screens = fs::path(KELVORY_BINARY).parent_path() / "screens";
  fs::create_directories(screens);
  fs::path png = screens / "window.png";
  fs::remove(png);

  // The X server: a free display, retried when another process takes the number first.
  int xpid = -1, dn = -1;
  for (int attempt = 0; attempt < 5 && xpid < 0; ++attempt) {
    dn = free_display();
    ASSERT_GT(dn, 0) << "no free display number";
    int pid = process::spawn_detached({"Xvfb", ":" + std::to_string(dn), "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
    for (int i = 0; i < 100 && alive(pid); ++i) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(dn))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (alive(pid) && fs::exists("/tmp/.X11-unix/X" + std::to_string(dn))) xpid = pid;
    else stop_group(pid, 1);
  }
  ASSERT_GT(xpid, 0) << "Xvfb did not start";
  std::string display = ":" + std::to_string(dn);

  int app = -1;
  {
    DisplayEnv env(display);
    app = process::spawn_detached({KELVORY_BINARY});
  }

  // The start line in the log, then the page painted: take screenshots until one shows more
  // than a flat background (an empty X screen is a single colour).
  fs::path log = home.path() / "logs" / "app.log";
  bool started = false;
  for (int i = 0; i < 300 && alive(app) && !started; ++i) {
    started = read_all(log).find("--- start ") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  long colours = -1;
  if (started) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 15 && alive(app); ++i) {
      auto shot = process::run({"import", "-window", "root", "-display", display, png.string()}, {.timeout = 30});
      if (shot.ok()) colours = unique_colours(png);
      if (colours > 10) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  bool app_alive = alive(app);
  stop_group(app);
  stop_group(xpid);

  ASSERT_TRUE(started) << "no start line in " << log << ":\n" << read_all(log);
  EXPECT_TRUE(app_alive) << "the application exited early; log:\n" << read_all(log);
  EXPECT_EQ(read_all(log).find("window: "), std::string::npos) << read_all(log);
  ASSERT_TRUE(fs::exists(png)) << "no screenshot";
  EXPECT_GT(fs::file_size(png), 0u);
  EXPECT_GT(colours, 10) << "the screen is (nearly) one flat colour: the window did not paint";
  EXPECT_FALSE(alive(app)) << "the application did not stop on SIGTERM";
}

}  // namespace

// Where a link of the page goes from inside the window; a picture opens in a window of its own.
TEST(Window, LinkActions) {
  using server::LinkAction;
  const std::string o = "http://127.0.0.1:8123";
  struct Case {
    std::string uri;
    bool new_window;
    LinkAction want;
  } cases[] = {
      {o + "/#/c/abc", false, LinkAction::Inside},
      {o + "/api/media?ref=wa%3Ax&t=tok", true, LinkAction::Picture},
      {o + "/api/media?ref=wa%3Ax&t=tok", false, LinkAction::Inside},
      {o + "/api/eula", true, LinkAction::Ignore},
      {"https://example.org/a", true, LinkAction::Browser},
      {"https://example.org/a", false, LinkAction::Browser},
      {"http://127.0.0.1:81234/api/media?x", true, LinkAction::Browser},  // another port is another site
      {"about:blank", false, LinkAction::Inside},
  };
  for (const auto& c : cases) EXPECT_EQ(server::link_action(c.uri, o, c.new_window), c.want) << c.uri;
}
