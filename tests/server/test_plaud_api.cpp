// The recordings through the server: sign-in actions with the fake service, the `plaud` block of
// /api/state, the sync action and the autosync sharing one flag, the page's listing, search and
// transcript, diagnostics, and the agent's recording tools.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/tools.h"
#include "connectors/plaud.h"
#include "connectors/plaud_store.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/timefmt.h"
#include "server/routes_plaud.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_plaud.h"
#include "support/temp_home.h"

using namespace kelvory;

namespace {

// Binds a loopback socket to port 0, whose value comes from the zeroed `sockaddr_in`, so the
// kernel picks an unused port. It reads that port back with getsockname and closes the socket. The
// port is only likely to be free afterwards, because nothing holds it until the sign-in callback
// binds it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each test gets its own temporary home, a fake recordings service reached through PLAUD_BASE_URL,
// and a server on a fresh port. `opened` collects every URL the sign-in would open in a browser,
// so a test can follow it itself.
struct PlaudApi : ::testing::Test {
  testkit::TempHome home;
  testkit::TempDir static_dir;
  testkit::FakePlaud fake;
  std::unique_ptr<server::State> state;
  int port = 0;
  std::vector<std::string> opened;

  void SetUp() override {
    log::set_quiet(true);
    ::setenv("PLAUD_BASE_URL", fake.origin().c_str(), 1);
    ::setenv("PLAUD_CALLBACK_PORT", std::to_string(free_port()).c_str(), 1);
    // Swapping the opener lets SignInSyncAndSignOut fetch the login URL itself. The logout after
    // it clears any stored sign-in, so each test starts disconnected.
    plaud::set_url_opener([this](const std::string& u) { opened.push_back(u); });
    plaud::logout();
    // Two recordings are dated today. r1 is at 09:00, lasts 1800 s, has one transcript line and a
    // note. r2 is at 11:00, lasts 600 s and has no note. Later checks rely on these: the default
    // listing window, the search word, and duration_min 10 (600 / 60).
    fake.add_file("r1", "Планёрка", timefmt::today() + "T09:00:00", 1800, {"Анна: обсудили бюджет на квартал"},
                  "Итоги: бюджет согласован");
    fake.add_file("r2", "Звонок", timefmt::today() + "T11:00:00", 600, {"Борис: договор до пятницы"});
    server::Options o;
    o.single_instance = false;
    o.static_dir = static_dir.path();
    o.start_background = false;
    // Returning an empty map means the server opens no message sources of its own.
    o.open_sources = [](const json&, const config::Env&) { return std::map<std::string, std::shared_ptr<Source>>{}; };
    state = std::make_unique<server::State>(o);
    port = state->start_background_server();
  }
  void TearDown() override {
    // Waiting for a running sync before destroying the state keeps its background work from
    // running against a State that is gone.
    wait_sync();
    state.reset();
    plaud::logout();
    plaud::set_url_opener(nullptr);
    ::unsetenv("PLAUD_BASE_URL");
    ::unsetenv("PLAUD_CALLBACK_PORT");
    log::set_quiet(false);
  }
  http::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testkit::api_call(port, method, path, body);
  }
  json action(const json& body) { return call("POST", "/api/connectors/plaud", body).json_body(); }
  // Polls up to 500 times at 10 ms, about five seconds. It stops early once the shared sync flag
  // clears or no state exists.
  void wait_sync() {
    for (int i = 0; i < 500 && state && server::plaud_syncing(*state); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  json plaud_block() { return call("GET", "/api/state").json_body()["plaud"]; }
};

// The first login starts a pending sign-in and opens exactly one URL. A second login while pending
// only reports `already`. Fetching that URL with redirects completes the fake's callback, which
// turns the status to done.
TEST_F(PlaudApi, SignInSyncAndSignOut) {
  EXPECT_EQ(plaud_block(), json({{"connected", false}}));
  EXPECT_EQ(action({{"login", true}}), json({{"ok", true}}));
  EXPECT_EQ(action({{"status", true}})["state"], "pending");
  EXPECT_EQ(action({{"login", true}}), json({{"ok", true}, {"already", true}}));
  ASSERT_EQ(opened.size(), 1u);
  http::Request rq;
  rq.url = opened[0];
  rq.follow_redirects = true;
  ASSERT_EQ(http::send(rq).status, 200);
  EXPECT_EQ(action({{"status", true}}), json({{"state", "done"}, {"detail", ""}}));
  json b = plaud_block();
  // After sign-in the block grows to four fields. With no sync yet, files is 0 and last_sync is
  // empty.
  EXPECT_EQ(b, json({{"connected", true}, {"files", 0}, {"last_sync", ""}, {"syncing", false}}));

  EXPECT_EQ(action({{"sync", true}}), json({{"ok", true}}));
  wait_sync();
  b = plaud_block();
  EXPECT_EQ(b["files"], 2);
  // last_sync is shown as local hours and minutes, so the test formats the current time the same
  // way. The two can differ if a minute boundary falls between the sync and this check.
  EXPECT_EQ(b["last_sync"], timefmt::local(timefmt::now(), "%H:%M"));

  // Logout drops the connected state and resets the sign-in status to idle, but leaves the local
  // mirror in place.
  EXPECT_EQ(action({{"logout", true}}), json({{"ok", true}}));
  EXPECT_EQ(plaud_block(), json({{"connected", false}}));
  EXPECT_EQ(action({{"status", true}}), json({{"state", "idle"}, {"detail", ""}}));
  // The mirror stays readable offline after signing out.
  EXPECT_EQ(call("GET", "/api/recordings?days=0").json_body()["total"], 2);
}

// Stores an access token directly instead of signing in. Every /mcp request then sleeps 800 ms and
// answers 500, so the first sync is still running when the second action and the autosync tick
// arrive.
TEST_F(PlaudApi, OneSyncAtATimeAndHourlyAutosync) {
  config::secret_set(plaud::SECRET_KEY, json({{"access_token", fake.access_token}}).dump());
  // A slow listing holds the first sync while the second request arrives.
  fake.http.on("POST", "/mcp", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    res.status = 500;  // the sync fails after the wait: it is logged and the flag clears
  });
  EXPECT_EQ(action({{"sync", true}}), json({{"ok", true}}));
  EXPECT_EQ(action({{"sync", true}}), json({{"ok", true}, {"already", true}}));
  EXPECT_EQ(plaud_block()["syncing"], true);
  // The /mcp count taken here shows that neither the skipped tick nor the duplicate action sent
  // any request of its own.
  size_t before = fake.http.count("POST", "/mcp");
  server::plaud_autosync_tick(*state);  // skipped while the action's sync runs
  wait_sync();
  EXPECT_EQ(plaud_block()["syncing"], false);
  EXPECT_EQ(plaud_block()["last_sync"], "") << "a failed listing stamps nothing";
  EXPECT_EQ(fake.http.count("POST", "/mcp"), before);

  // With the flag clear, this tick starts a sync even though the earlier action's sync failed. The
  // /mcp handler still answers 500 here, yet the tick after this one sends nothing.
  server::plaud_autosync_tick(*state);
  EXPECT_TRUE(server::plaud_syncing(*state));
  wait_sync();
  EXPECT_GT(fake.http.count("POST", "/mcp"), before);
  before = fake.http.count("POST", "/mcp");
  server::plaud_autosync_tick(*state);  // within the hour: nothing
  wait_sync();
  EXPECT_EQ(fake.http.count("POST", "/mcp"), before);
}

// Without a stored secret, the tick neither raises the syncing flag nor contacts the fake.
TEST_F(PlaudApi, AutosyncNeedsTheSignIn) {
  server::plaud_autosync_tick(*state);
  EXPECT_FALSE(server::plaud_syncing(*state));
  EXPECT_EQ(fake.http.count("POST", "/mcp"), 0u);
  // Signed in later: the first pass after that syncs (the skip stamped no time).
  config::secret_set(plaud::SECRET_KEY, json({{"access_token", fake.access_token}}).dump());
  server::plaud_autosync_tick(*state);
  wait_sync();
  EXPECT_EQ(plaud_block()["files"], 2);
}

// Syncs the two fake recordings, then writes an "old" recording straight into the mirror with a
// start far in the past. The default listing window, which leaves it out, can then be told apart
// from days=0, which shows all.
TEST_F(PlaudApi, RecordingsForThePageAndDiagnostics) {
  config::secret_set(plaud::SECRET_KEY, json({{"access_token", fake.access_token}}).dump());
  ASSERT_EQ(plaud_store::sync()["new"], 2);
  plaud_store::put({{"id", "old"}, {"name", "Старая"}, {"start_at", "2020-01-01T10:00:00"}}, "", "", 1);
  json list = call("GET", "/api/recordings").json_body();
  EXPECT_EQ(list["total"], 3);
  // The default listing holds the two recent recordings, newest first: r2 (11:00) before r1
  // (09:00). total still counts all three.
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["id"], "r2");
  EXPECT_EQ(call("GET", "/api/recordings?days=0").json_body()["items"].size(), 3u);
  EXPECT_EQ(call("GET", "/api/recordings?days=0&q=%D0%97%D0%B2%D0%BE").json_body()["items"][0]["id"], "r2");
  // A days value that is not a number is refused with 400.
  EXPECT_EQ(call("GET", "/api/recordings?days=x").status, 400);
  json hits = call("GET", "/api/recordings/search?q=%D0%B1%D1%8E%D0%B4%D0%B6%D0%B5%D1%82").json_body()["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "r1");
  // The search fragment wraps the matched word in guillemets.
  EXPECT_NE(hits[0]["fragment"].get<std::string>().find("«бюджет»"), std::string::npos);
  json rec = call("GET", "/api/recordings/r1").json_body();
  // Each transcript line is rendered with a bracketed minutes:seconds offset before the speaker.
  // The note is returned separately.
  EXPECT_EQ(rec["transcript"], "[00:05] Анна: обсудили бюджет на квартал");
  EXPECT_EQ(rec["note"], "Итоги: бюджет согласован");
  EXPECT_EQ(call("GET", "/api/recordings/nope").status, 404);

  // The report shows protocol steps such as initialize. It must not carry recording content, so
  // the transcript word is absent.
  std::string report = call("GET", "/api/diagnostics/plaud").json_body()["report"];
  EXPECT_NE(report.find("initialize: ok"), std::string::npos) << report;
  EXPECT_EQ(report.find("бюджет"), std::string::npos);
}

// Before any token is stored, each of the three recording tools returns plaud_not_connected and
// emits no progress line.
TEST_F(PlaudApi, RecordingTools) {
  config::Shared cfg{json::object()};
  std::vector<std::string> lines;
  Toolbox::Options o;
  o.progress = [&](const std::string& l) { lines.push_back(l); };
  Toolbox tb(tools::Sources{}, cfg, o);
  for (auto [name, args] : std::vector<std::pair<const char*, json>>{
           {"list_recordings", json::object()}, {"search_recordings", {{"query", "x"}}}, {"recording_transcript", {{"id", "r1"}}}})
    EXPECT_EQ(json::parse(tb.call(name, args))["error"], "plaud_not_connected") << name;
  EXPECT_TRUE(lines.empty());

  config::secret_set(plaud::SECRET_KEY, json({{"access_token", fake.access_token}}).dump());
  plaud_store::sync();
  json l = json::parse(tb.call("list_recordings", json::object()));
  EXPECT_EQ(l["total_local"], 2);
  EXPECT_EQ(l["recordings"].size(), 2u);
  // The query is trimmed of surrounding spaces before it is matched against names. days 0 removes
  // the date limit, so exactly one recording matches.
  EXPECT_EQ(json::parse(tb.call("list_recordings", {{"days", 0}, {"query", " Планёрка "}}))["recordings"].size(), 1u);
  json s = json::parse(tb.call("search_recordings", {{"query", "договор"}, {"k", 50}}));
  ASSERT_EQ(s["hits"].size(), 1u);
  EXPECT_EQ(s["hits"][0]["id"], "r2");
  // duration_min comes from r2's 600 seconds: 600 / 60 = 10.
  EXPECT_EQ(json::parse(tb.call("recording_transcript", {{"id", "r2"}}))["duration_min"], 10);
  EXPECT_EQ(json::parse(tb.call("recording_transcript", {{"id", "zz"}}))["error"],
            "recording zz not found in local mirror");
  // Five progress lines match the five tool calls made after the token was stored. The first is
  // the localised st_plaud text.
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], i18n::t("st_plaud"));
}

}  // namespace
