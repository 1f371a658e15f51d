/*
 * Exercises the server's status and settings endpoints on a State built over two StubSources:
 * whatsapp, whose check answers at once, and telegram, whose check blocks until released.
 * StatusFixture puts a small eula.md and the web folder's whatsnew.json into a static folder.
 * start() builds the State and server apart from SetUp, so a test can write config.yaml first, and
 * TearDown releases the blocked check. Covered are version comparison, check timeouts and late
 * results, chat selection, connector switches, settings checks, first-run setup, what's-new and
 * the pending-open hand-off.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/http.h"
#include "server/routes.h"
#include "server/server.h"
#include "sources/message.h"
#include "support/api_client.h"
#include "support/fake_http.h"
#include "support/temp_home.h"
#include "test_paths.h"

using namespace kelvory;

namespace {

// A source whose check answers at once or hangs until released.
class StubSource : public Source {
 public:
  // check waits on the condition variable until the source does not hang or has been released;
  // release sets the flag under the same mutex, so a release that comes before the wait is not
  // lost.
  StubSource(std::string name, bool hang) : name_(std::move(name)), hang_(hang) {}
  std::string name() const override { return name_; }
  SourceStatus check() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hang_ || released_; });
    return {true, "ok " + name_};
  }
  std::vector<Chat> list_chats(const ListOptions&) override {
    return {{name_, "111@s.whatsapp.net", "Команда", "group", 1700000000.0}, {name_, "222@s.whatsapp.net", "Семья", "group", {}}};
  }
  std::vector<Message> fetch(const std::vector<ChatSel>&, double, const FetchOptions&) override { return {}; }
  void close() override { closed = true; }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> closed{false};

 private:
  std::string name_;
  bool hang_;
  bool released_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
};

struct StatusFixture : ::testing::Test {
  testkit::TempHome home;
  testkit::TempDir static_dir;
  std::shared_ptr<StubSource> wa = std::make_shared<StubSource>("whatsapp", false);
  std::shared_ptr<StubSource> tg = std::make_shared<StubSource>("telegram", true);
  std::unique_ptr<server::State> state;
  int port = 0;

  void SetUp() override {
    std::ofstream(static_dir.path() / "eula.md") << "Terms <b>bold</b>";
    // The copy of the project's whatsnew.json gives /api/whatsnew a real release list to read.
    std::filesystem::copy_file(KELVORY_TEST_DIR "/../web/public/whatsnew.json", static_dir.path() / "whatsnew.json");
  }
  // Kept out of SetUp so a test can write config.yaml before the State reads it.
  void start() {
    server::Options o;
    o.single_instance = false;
    o.static_dir = static_dir.path();
    o.start_background = false;
    o.open_sources = [this](const json&, const config::Env&) {
      return std::map<std::string, std::shared_ptr<Source>>{{"whatsapp", wa}, {"telegram", tg}};
    };
    state = std::make_unique<server::State>(o);
    port = state->start_background_server();
  }
  // Frees any check still blocked in telegram before the fixture's members, State included, are
  // destroyed.
  void TearDown() override { tg->release(); }
  http::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testkit::api_call(port, method, path, body);
  }
};

}  // namespace

// Versions compare as numeric tuples: 100 beats 98 though it sorts lower as text, equal is not
// newer, "0.4.x" and the empty string give false, and the first part decides 1 against 0.9.9.
TEST(Version, TupleComparison) {
  EXPECT_TRUE(server::version_newer("0.4.100", "0.4.98"));
  EXPECT_FALSE(server::version_newer("0.4.98", "0.4.98"));
  EXPECT_FALSE(server::version_newer("0.4.x", "0.4.98"));
  EXPECT_FALSE(server::version_newer("", "0.0.1"));
  EXPECT_TRUE(server::version_newer("1", "0.9.9"));
}

TEST_F(StatusFixture, HangingCheckTimesOutAndTheLateResultReplacesIt) {
  start();
  state->check_timeout_s = 0.3;
  auto first = call("GET", "/api/state").json_body();
  ASSERT_TRUE(first["capabilities"].is_array());
  EXPECT_EQ(first["capabilities"][0]["detail"], i18n::t("checking"));
  EXPECT_EQ(first["connectors"][1]["detail"], i18n::t("checking"));

  state->check_all();  // returns after the limit
  json st = state->status();
  EXPECT_EQ(st["whatsapp"]["ok"], true);
  EXPECT_EQ(st["telegram"]["ok"], false);
  // The timed-out source is marked failed with the timeout text, while whatsapp's result stands.
  EXPECT_EQ(st["telegram"]["detail"], i18n::t("check_timeout"));
  EXPECT_FALSE(state->capabilities().empty());  // computed in spite of the hang

  // Once telegram is released, its late result replaces the timeout; the loop allows up to 100 ×
  // 10 ms = 1 s for it.
  tg->release();
  for (int i = 0; i < 100 && state->status()["telegram"]["ok"] != true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state->status()["telegram"]["detail"], "ok telegram");
}

TEST_F(StatusFixture, ChatSelectionRoundTripKeepsFieldsAndSetsTiers) {
  // The config selects 111, with a note, and 333, which the source never lists.
  home.write("config.yaml",
             "whatsapp:\n  - jid: 111@s.whatsapp.net\n    name: Команда\n    tier: 1\n    note: keep me\n"
             "  - jid: 333@s.whatsapp.net\n    name: Соседи\n    tier: 3\n");
  start();
  // The list shows the source's two chats: 111 enabled from the config, 222 not.
  auto list = call("GET", "/api/chats?source=whatsapp").json_body();
  EXPECT_EQ(list["all"], false);
  ASSERT_EQ(list["chats"].size(), 2u);
  EXPECT_EQ(list["chats"][0]["enabled"], true);
  EXPECT_EQ(list["chats"][1]["enabled"], false);
  EXPECT_EQ(call("GET", "/api/chats?source=teams").status, 404);

  auto save = [&](json personal) {
    return call("POST", "/api/chats",
                {{"source", "whatsapp"},
                 {"ids", {"111@s.whatsapp.net", "222@s.whatsapp.net", "333@s.whatsapp.net"}},
                 {"names", {{"222@s.whatsapp.net", "Семья"}}},
                 {"personal", personal}});
  };
  // Saving keeps 111's note, adds 222 with the given name, and gives it tier 2 because it is in
  // personal; 333 keeps tier 3.
  EXPECT_EQ(save({"222@s.whatsapp.net"}).json_body()["count"], 3);
  json wa_sel = config::load()["whatsapp"];
  EXPECT_EQ(wa_sel[0]["note"], "keep me");
  EXPECT_EQ(wa_sel[1], json({{"jid", "222@s.whatsapp.net"}, {"name", "Семья"}, {"tier", 2}}));
  EXPECT_EQ(wa_sel[2]["tier"], 3);
  // Saved again with nobody personal, 222 falls to tier 1 and 333 still keeps tier 3.
  save(json::array());
  wa_sel = config::load()["whatsapp"];
  EXPECT_EQ(wa_sel[1]["tier"], 1);
  EXPECT_EQ(wa_sel[2]["tier"], 3);
}

TEST_F(StatusFixture, ConnectorSwitchSettingsAndSetup) {
  start();
  std::vector<std::string> purged;
  state->purge_index_hook = [&](const std::string& s) { purged.push_back(s); };
  // Turning whatsapp off closes the source, drops it from the State, purges its index through the
  // hook and stores false under connectors.
  EXPECT_EQ(call("POST", "/api/connectors/whatsapp", {{"enabled", false}}).json_body()["ok"], true);
  EXPECT_TRUE(wa->closed);
  EXPECT_EQ(state->source("whatsapp"), nullptr);
  EXPECT_EQ(purged, std::vector<std::string>{"whatsapp"});
  EXPECT_EQ(config::load()["connectors"]["whatsapp"], false);
  EXPECT_EQ(call("POST", "/api/connectors/nope", {{"enabled", true}}).status, 404);
  // The telegram phone step is refused with 400 here; its detail names both conditions that block
  // it.
  auto tg_off = call("POST", "/api/connectors/telegram", {{"phone", "+70000000000"}});
  EXPECT_EQ(tg_off.status, 400);
  EXPECT_EQ(tg_off.json_body()["detail"], "telegram disabled or no TG_API_ID");
  EXPECT_EQ(call("POST", "/api/connectors/whatsapp", {{"action", "dance"}}).status, 400);
  http::Request raw;
  raw.method = "POST";
  raw.url = "http://127.0.0.1:" + std::to_string(port) + "/api/connectors/whatsapp";
  raw.headers = {{"X-Token", server::TOKEN()}};
  raw.body = "not json";
  EXPECT_EQ(http::send(raw).json_body()["detail"], "expected a JSON body");

  // Settings: a bad time is refused and nothing is written.
  std::string before = home.read("config.yaml");
  // Hour 29, a one-digit hour and a one-digit minute are each refused, and user_context in the
  // same request is not written either.
  for (auto bad : {"29:00", "7:30", "07:3"}) {
    auto r = call("POST", "/api/settings", {{"morning_at", bad}, {"user_context", "x"}});
    EXPECT_EQ(r.status, 400) << bad;
  }
  EXPECT_EQ(home.read("config.yaml"), before);
  // Values are not stored as given: speed 9 becomes 1.4, format "opera" becomes "podcast", 5
  // minutes becomes 15, and tours_seen keeps only conn, dropping the unknown key and the false
  // one.
  EXPECT_EQ(call("POST", "/api/settings",
                 {{"morning_at", "07:30"}, {"story_speed", 9}, {"story_format", "opera"}, {"watch_every_min", 5},
                  {"tours_seen", {{"conn", true}, {"evil", true}, {"chat", false}}}, {"language", "de"}})
                .status,
            200);
  json cfg = config::load();
  EXPECT_EQ(cfg["morning_at"], "07:30");
  EXPECT_EQ(cfg["story_speed"], 1.4);
  EXPECT_EQ(cfg["story_format"], "podcast");
  EXPECT_EQ(cfg["watch_every_min"], 15);
  EXPECT_EQ(cfg["tours_seen"], json({{"conn", true}}));
  EXPECT_EQ(i18n::LANG(), "de");
  // The language is global, so it is set back for the tests that follow.
  i18n::set_lang("ru");

  // First-run setup: the token is checked against the back-end's /me and kept in any case.
  testkit::FakeHttpServer backend;
  backend.on("GET", "/v1/me", [](const httplib::Request& req, httplib::Response& res) {
    bool good = req.get_header_value("Authorization") == "Bearer good";
    res.status = good ? 200 : 401;
    res.set_content(good ? R"({"name":"Анна"})" : "{}", "application/json");
  });
  home.write(".env", "BREVANT_BASE_URL=" + backend.url("/v1") + "\n");
  state->rebuild_env();
  // The token is trimmed and saved even though the back-end rejected it.
  EXPECT_EQ(call("POST", "/api/setup", {{"token", " bad "}}).json_body(),
            json({{"ok", false}, {"detail", i18n::t("token_rejected")}}));
  EXPECT_EQ(config::server_token(), "bad");
  EXPECT_EQ(call("POST", "/api/setup", {{"token", "good"}, {"eula", true}}).json_body(),
            json({{"ok", true}, {"name", "Анна"}}));
  EXPECT_TRUE(config::eula_accepted(config::load()));
  // The back-end's versions reach the page: a newer release, and the minimum this client needs.
  backend.reply_json("GET", "/v1/version",
                     {{"latest_version", "99.0.0"}, {"download_url", "https://example.invalid/d"},
                      {"min_client_version", "99.0.0"}});
  auto setup = call("GET", "/api/setup").json_body();
  EXPECT_EQ(setup["eula"], true);
  EXPECT_EQ(setup["token"], true);
  EXPECT_EQ(setup["update"], json({{"version", "99.0.0"}, {"url", "https://example.invalid/d"}}));
  EXPECT_EQ(setup["required"], "99.0.0");
  // An older latest_version and no min_client_version leave update null and required absent.
  backend.reply_json("GET", "/v1/version", {{"latest_version", "0.0.1"}});
  setup = call("GET", "/api/setup").json_body();
  EXPECT_TRUE(setup["update"].is_null());
  EXPECT_FALSE(setup.contains("required"));

  // The agreement needs no token and is served as escaped text.
  http::Request eula;
  eula.url = "http://127.0.0.1:" + std::to_string(port) + "/api/eula";
  auto er = http::send(eula);
  EXPECT_EQ(er.status, 200);
  EXPECT_NE(er.body.find("Terms &lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
}

TEST_F(StatusFixture, WhatsNewFirstRunMarksTheVersionSeen) {
  start();
  // With no whatsnew_seen stored yet, the current version counts as seen and is written to the
  // config.
  auto w = call("GET", "/api/whatsnew").json_body();
  EXPECT_EQ(w["version"], "0.4.98");
  EXPECT_EQ(w["seen"], "0.4.98");
  EXPECT_EQ(w["unseen"], false);
  EXPECT_FALSE(w["releases"][0]["items"].empty());
  EXPECT_EQ(config::load()["whatsnew_seen"], "0.4.98");
}

TEST_F(StatusFixture, PendingOpenIsHandedOutOnceAndNotToThePhone) {
  start();
  state->set_pending_open({{"conversation_id", "abcabcabcabc"}, {"play", true}});
  http::Request phone;
  phone.url = "http://127.0.0.1:" + std::to_string(port) + "/api/state";
  // X-Via: phone asks as the phone; pending_open is withheld and not used up, so the next plain
  // call still gets it and the one after gets null.
  phone.headers = {{"X-Token", server::TOKEN()}, {"X-Via", "phone"}};
  EXPECT_TRUE(http::send(phone).json_body()["pending_open"].is_null());
  EXPECT_EQ(call("GET", "/api/state").json_body()["pending_open"]["play"], true);
  EXPECT_TRUE(call("GET", "/api/state").json_body()["pending_open"].is_null());
}
