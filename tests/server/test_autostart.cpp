// Start at login (the desktop session's autostart entry) through the settings, and the second
// launch that shows the running application's window.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "core/util/json_store.h"
#include "server/autostart.h"
#include "server/instance.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/temp_home.h"

using namespace kelvory;
namespace fs = std::filesystem;

namespace {

// XDG_CONFIG_HOME pointed at a temporary folder while the object lives.
struct ConfigHome {
  testkit::TempDir dir;
  std::string old;
  bool had = false;
  // Remembers whether the variable was set, and its value, so the destructor restores it exactly
  // or unsets it; setenv changes it for the whole process.
  ConfigHome() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) had = true, old = v;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  }
  ~ConfigHome() {
    if (had) ::setenv("XDG_CONFIG_HOME", old.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
};

// A missing file reads as an empty string.
std::string read(const fs::path& p) { return json_store::read_text(p).value_or(""); }

}  // namespace

TEST(Autostart, ExecQuoting) {
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"/usr/lib/kelvory-assistant/kelvory", "/usr/lib/kelvory-assistant/kelvory"},
      {"/home/a b/kelvory", "\"/home/a b/kelvory\""},
      {"/opt/$x/`k`\"\\", "\"/opt/\\$x/\\`k\\`\\\"\\\\\""},
      {"/opt/100%/k", "/opt/100%%/k"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::autostart::exec_quote(c.arg), c.want) << c.arg;
}

TEST(Autostart, SettingsSwitchWritesAndRemovesTheEntry) {
  testkit::TempHome home;
  ConfigHome xdg;
  server::Options o;
  o.single_instance = false;
  o.start_background = false;
  server::State state(o);
  // The server runs with the temporary home and config folder set above.
  int port = state.start_background_server();
  fs::path entry = xdg.dir.path() / "autostart" / "kelvory-assistant.desktop";

  EXPECT_EQ(testkit::api_call(port, "GET", "/api/state").json_body()["start_at_login"], false);
  ASSERT_EQ(testkit::api_call(port, "POST", "/api/settings", {{"start_at_login", true}}).status, 200);
  std::string text = read(entry);
  // The entry runs this program, quoted the same way, followed by --minimized.
  EXPECT_NE(text.find("Exec=" + server::autostart::exec_quote(server::autostart::this_program().string()) + " --minimized\n"),
            std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testkit::api_call(port, "GET", "/api/state").json_body()["start_at_login"], true);

  // Switched off by the session's own settings: reported off.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  // Appending Hidden=true makes enabled() false even though the file is still there.
  EXPECT_FALSE(server::autostart::enabled());

  ASSERT_EQ(testkit::api_call(port, "POST", "/api/settings", {{"start_at_login", false}}).status, 200);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(testkit::api_call(port, "GET", "/api/state").json_body()["start_at_login"], false);

  // A folder that cannot be written is an error, not a silent success.
  fs::remove_all(xdg.dir.path() / "autostart");
  // A regular file where the autostart folder should be makes writing the entry fail, and the
  // settings call reports that as 500.
  std::ofstream(xdg.dir.path() / "autostart") << "a file where the folder should be";
  EXPECT_EQ(testkit::api_call(port, "POST", "/api/settings", {{"start_at_login", true}}).status, 500);
  state.stop();
}

TEST(Instance, SecondLaunchAsksTheRunningOneToShowItsWindow) {
  testkit::TempHome home;
  // Nothing listens yet, so asking to show fails.
  EXPECT_FALSE(server::instance::ask_show(0.5));  // nobody listens
  std::atomic<int> shown{0};
  {
    server::instance::Listener door([&] { ++shown; });
    ASSERT_TRUE(door.listening());
    struct stat st {};
    ASSERT_EQ(::stat(server::instance::socket_path().c_str(), &st), 0);
    // Only the owner may read and write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(server::instance::ask_show());
    EXPECT_TRUE(server::instance::ask_show());
  }
  // Both requests reached the callback before the Listener was destroyed, and destroying it
  // removed the socket file, so a later ask fails again.
  EXPECT_EQ(shown.load(), 2);
  EXPECT_FALSE(fs::exists(server::instance::socket_path()));
  EXPECT_FALSE(server::instance::ask_show(0.5));
}
