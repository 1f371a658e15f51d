// Connecting sources through the server: Telegram and Microsoft sign-in over HTTP, connector
// switches reaching the open conversation's toolbox, the WhatsApp folder and its report, the
// speech model download answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/tool_host.h"
#include "auth/msgraph.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "server/server.h"
#include "sources/telegram.h"
#include "sources/whatsapp.h"
#include "support/api_client.h"
#include "support/fake_graph.h"
#include "support/fake_http.h"
#include "support/fake_programs.h"
#include "support/fake_telegram.h"
#include "support/temp_home.h"
#include "support/wa_fixture.h"
#include "memory/embed.h"
#include "test_paths.h"

using namespace kelvory;
namespace fs = std::filesystem;

namespace {

const char* ANNA = "79990000001@s.whatsapp.net";

// Each test gets a temporary home and folder, a fake Graph service, a fake Telegram account and a
// WhatsApp store with one chat. The server exists only after start(), so a test changes the fakes,
// .env or config.yaml first and then calls start().
struct ConnectFixture : ::testing::Test {
  testkit::TempHome home;
  testkit::TempDir dir;
  testkit::FakeGraph graph;
  std::shared_ptr<testkit::FakeTgAccount> tg = std::make_shared<testkit::FakeTgAccount>();
  // Built in SetUp under dir/wa; its container is what the opener hands to every WhatsAppSource it
  // makes.
  std::unique_ptr<testkit::WaFixture> wa;
  std::vector<std::shared_ptr<WhatsAppSource>> wa_opened;  // every WhatsApp source the opener made
  std::unique_ptr<server::State> state;
  int port = 0;

  // Tests check whether this folder exists to tell whether a WhatsApp source read its data.
  fs::path snapshot() const { return dir.path() / "snap"; }

  std::set<long> older_checks;  // check threads of earlier tests (one may hang on purpose)

  // SetUp records the tids of "check" threads already running, so TearDown waits only for threads
  // started by this test. It writes the fake Graph settings into .env and seeds a WhatsApp chat
  // with one message "Привет" at 1700000000. It also adds Telegram group 1001 "Команда".
  void SetUp() override {
    for (const json& t : threads::list())
      if (text::starts_with(t.value("name", ""), "check")) older_checks.insert(t.value("tid", 0L));
    home.write(".env", graph.env_text());
    // A no-op sleeper makes msgraph waits return at once; TearDown puts back the default with an
    // empty function.
    msgraph::set_sleeper([](double) {});
    wa = std::make_unique<testkit::WaFixture>(dir.path() / "wa");
    auto c = wa->chat(ANNA, std::string("Анна Смирнова"), 1700000000.0);
    wa->text(c, 1700000000.0, "Привет");
    tg->add_chat({1001, "Команда", "group", 1700000000.0});
  }
  void TearDown() override {
    // Connector checks started by a switch run on detached threads that write into the state:
    // let them end first (seen idle twice, 50 ms apart: a thread just started registers itself).
    int idle = 0;
    // When no server was started the loop is skipped. Otherwise a busy round waits 10 ms and an
    // idle round 50 ms, and the loop ends after two idle rounds in a row. For example busy, idle,
    // idle ends after about 110 ms. If checks never end, the loop stops after 1000 rounds.
    for (int i = 0; state && i < 1000 && idle < 2; ++i) {
      bool busy = false;
      for (const json& t : threads::list())
        busy = busy || (text::starts_with(t.value("name", ""), "check") && !older_checks.count(t.value("tid", 0L)));
      idle = busy ? 0 : idle + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(busy ? 10 : 50));
    }
    // Stopped only after the checks end, because those threads write into the state.
    if (state) state->stop();
    state.reset();
    msgraph::set_sleeper({});
  }

  // single_instance is false so each test can run its own server. The opener makes a source only
  // for an enabled connector and is called again whenever the sources are reopened. Each WhatsApp
  // source is recorded, so tests can count reopenings and see that the earlier one was closed.
  void start() {
    server::Options o;
    o.single_instance = false;
    o.static_dir = dir.path();
    o.start_background = false;
    o.open_sources = [this](const json& cfg, const config::Env&) {
      std::map<std::string, std::shared_ptr<Source>> out;
      if (config::connector_enabled(cfg, "whatsapp")) {
        WhatsAppSource::Options w;
        w.container = wa->container();
        w.snapshot_dir = snapshot();
        auto src = std::make_shared<WhatsAppSource>(w);
        wa_opened.push_back(src);
        out["whatsapp"] = src;
      }
      if (config::connector_enabled(cfg, "telegram")) {
        TelegramSource::Options t;
        t.session_dir = dir.path() / "tg";
        t.factory = tg->factory();
        out["telegram"] = std::make_shared<TelegramSource>(std::move(t));
      }
      return out;
    };
    state = std::make_unique<server::State>(o);
    // Returns the port that every later call() uses.
    port = state->start_background_server();
  }

  http::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testkit::api_call(port, method, path, body);
  }

  // The login status once it is no longer pending (or after about three seconds).
  json wait_login(const std::string& path) {
    json st;
    // Up to 300 polls 10 ms apart; the last status is returned even if it is still pending.
    for (int i = 0; i < 300; ++i) {
      st = call("POST", path, {{"status", true}}).json_body();
      if (st["state"] != "pending") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return st;
  }

  // Looks up the named entry in the /api/state connectors list; returns null when there is none.
  json connector(const std::string& name) {
    json st = call("GET", "/api/state").json_body();
    for (const json& c : st["connectors"])
      if (c["name"] == name) return c;
    return nullptr;
  }

  int live_tg_clients() {
    // The counters are read under the account's lock because background checks open and close
    // clients.
    std::lock_guard lock(tg->mu);
    // Clients made, minus those closed or logged out. For example 3 made, 1 closed and 1 logged
    // out gives 1.
    return tg->clients - tg->closes - tg->logouts;
  }
  // The live client count once it settles on `want` (a check still running in the background
  // finishes with the client before it is closed), or the count after two seconds.
  int settled_tg_clients(int want) {
    // Up to 200 waits of 10 ms, and it stops as soon as the count equals want.
    for (int i = 0; i < 200 && live_tg_clients() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return live_tg_clients();
  }
};

// ---- Telegram ----

TEST_F(ConnectFixture, TelegramSignInPhoneCodePasswordAndSignOutOverHttp) {
  // With a password set, a right code leads to the password step, and the hint is sent back with
  // that answer.
  tg->password = "correct horse";
  tg->password_hint = "лошадь";
  start();
  const std::string path = "/api/connectors/telegram";

  auto r = call("POST", path, {{"phone", "+79990000001"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"step", "code"}}));

  // A wrong code: the client's error, never the code or the number.
  r = call("POST", path, {{"code", "99999"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("PHONE_CODE_INVALID"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("99999"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("79990000001"), std::string::npos) << r.body;

  // "12345" passes the code step, and because a password is set the answer asks for it with the
  // hint instead of finishing.
  r = call("POST", path, {{"code", "12345"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), (json{{"ok", false}, {"need_password", true}, {"hint", "лошадь"}}));
  EXPECT_EQ(call("POST", path, {{"action", "state"}}).json_body()["state"], "wait_password");

  // A wrong password gives the client's error name, but the body never contains the password that
  // was sent.
  r = call("POST", path, {{"password", "wrong"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("PASSWORD_HASH_INVALID"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("wrong"), std::string::npos) << r.body;

  r = call("POST", path, {{"password", "correct horse"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), (json{{"ok", true}}));
  // After the password, the connector detail becomes the localised signed-in text with the account
  // name.
  EXPECT_EQ(connector("telegram")["detail"], i18n::t("signed_in_as", {{"who", "@anna"}}));
  EXPECT_EQ(call("POST", path, {{"action", "state"}}).json_body()["who"], "@anna");

  // Logging out reaches the account exactly once, and the detail goes back to the no-session text.
  r = call("POST", path, {{"logout", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tg->logouts, 1);
  EXPECT_EQ(connector("telegram")["detail"], i18n::t("tg_no_session"));
}

TEST_F(ConnectFixture, TelegramActionsNeedTheSourceOn) {
  // Telegram is switched off before start, so the phone, code and state actions are each refused
  // with the same 400 message.
  home.write("config.yaml", "connectors:\n  telegram: false\n");
  start();
  for (const json& body : {json{{"phone", "+7999"}}, json{{"code", "1"}}, json{{"action", "state"}}}) {
    auto r = call("POST", "/api/connectors/telegram", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("telegram disabled or no TG_API_ID"), std::string::npos) << r.body;
  }
}

TEST_F(ConnectFixture, TelegramOffAndOnLeavesExactlyOneClient) {
  // Already signed in, so a check succeeds without the login steps and leaves one open client.
  tg->signed_in = true;
  start();
  ASSERT_EQ(state->source("telegram")->check().ok, true);
  EXPECT_EQ(settled_tg_clients(1), 1);
  // Two rounds of off and on: each off must bring the live clients to zero and each on must leave
  // exactly one. settled_tg_clients is used because a background check can hold its client for a
  // short time.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(call("POST", "/api/connectors/telegram", {{"enabled", false}}).status, 200);
    EXPECT_EQ(settled_tg_clients(0), 0);
    ASSERT_EQ(call("POST", "/api/connectors/telegram", {{"enabled", true}}).status, 200);
    ASSERT_EQ(state->source("telegram")->check().ok, true);
    EXPECT_EQ(settled_tg_clients(1), 1);
  }
  // Nothing left over once the background checks are done either.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(live_tg_clients(), 1);
}

// ---- switches and the open conversation ----

TEST_F(ConnectFixture, SwitchesReachTheOpenConversationsToolbox) {
  tg->signed_in = true;
  start();
  // One toolbox made the way an open conversation makes it, and reused across the switches, to
  // show that a switch reaches a toolbox that already exists.
  std::shared_ptr<ToolHost> toolbox = state->toolbox_factory(*state);
  auto list = [&] { return toolbox->dispatch("list_chats", {{"all", true}}); };
  std::string before = list();
  EXPECT_NE(before.find("Анна Смирнова"), std::string::npos) << before;
  // The first listing read WhatsApp through the snapshot folder, so the folder now exists.
  ASSERT_TRUE(fs::exists(snapshot()));

  // Off: the source is closed, the next call lists no WhatsApp chats and nothing reads the
  // snapshot (it is not even made again).
  ASSERT_EQ(call("POST", "/api/connectors/whatsapp", {{"enabled", false}}).status, 200);
  ASSERT_EQ(wa_opened.size(), 1u);
  EXPECT_TRUE(wa_opened[0]->closed());
  // The snapshot is removed so the check below can show that nothing made it again.
  fs::remove_all(snapshot());
  std::string off = list();
  EXPECT_EQ(off.find("Анна Смирнова"), std::string::npos) << off;
  // The switched-off source appears as its own line ("connector disabled") instead of its chats.
  EXPECT_NE(off.find("whatsapp: коннектор выключен"), std::string::npos) << off;
  EXPECT_NE(off.find("Команда"), std::string::npos) << off;  // the others are untouched
  // A fetch limited to whatsapp over 30 days must not return the seeded message.
  std::string fetched = toolbox->dispatch("fetch_messages", {{"days", 30}, {"sources", {"whatsapp"}}});
  EXPECT_EQ(fetched.find("Привет"), std::string::npos) << fetched;
  EXPECT_FALSE(fs::exists(snapshot()));

  // On again: usable in the next call of the same conversation.
  ASSERT_EQ(call("POST", "/api/connectors/whatsapp", {{"enabled", true}}).status, 200);
  std::string on = list();
  EXPECT_NE(on.find("Анна Смирнова"), std::string::npos) << on;
  // Switching on calls the opener again; the newest source is the open one.
  EXPECT_FALSE(wa_opened.back()->closed());
}

// ---- Microsoft ----

TEST_F(ConnectFixture, MicrosoftDeviceSignInOverHttpAndSignOut) {
  start();
  const std::string path = "/api/connectors/teams";
  // The state is idle before any login.
  EXPECT_EQ(call("POST", path, {{"status", true}}).json_body()["state"], "idle");
  auto r = call("POST", path, {{"login", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  json flow = r.json_body();
  EXPECT_FALSE(flow.value("user_code", "").empty());
  EXPECT_EQ(flow["verification_uri"], "https://microsoft.com/devicelogin");
  // A second login while one is pending returns the same user code, so no new flow is started.
  EXPECT_EQ(call("POST", path, {{"login", true}}).json_body()["user_code"], flow["user_code"]);  // the same flow
  EXPECT_EQ(call("POST", path, {{"status", true}}).json_body()["state"], "pending");

  // After approval the next device-code poll succeeds; wait_login polls until the state is no
  // longer pending.
  graph.approve();
  json st = wait_login(path);
  EXPECT_EQ(st["state"], "done");
  EXPECT_EQ(st["name"], "Анна Петрова");
  json setup = call("GET", "/api/setup").json_body();
  EXPECT_EQ(setup["signed_in"], true);
  EXPECT_EQ(setup["account"], "anna@contoso.example");

  // Logging out makes /api/setup report signed out with no account.
  ASSERT_EQ(call("POST", "/api/logout").status, 200);
  setup = call("GET", "/api/setup").json_body();
  EXPECT_EQ(setup["signed_in"], false);
  EXPECT_EQ(setup["account"], nullptr);
}

TEST_F(ConnectFixture, SignOutDuringAPendingDeviceFlowNeverSignsBackIn) {
  // A zero poll interval makes the poller ask as often as it can, so the 400 ms wait below gives
  // it many chances to sign back in.
  graph.set_poll_interval(0);
  start();
  const std::string path = "/api/connectors/teams";
  ASSERT_EQ(call("POST", path, {{"login", true}}).status, 200);
  EXPECT_EQ(call("POST", path, {{"status", true}}).json_body()["state"], "pending");
  ASSERT_EQ(call("POST", "/api/logout").status, 200);

  // The user completes the code in the browser after signing out.
  graph.approve();
  // The polls are counted after approval; allowing one more covers a poll that was already running
  // at sign-out.
  size_t polls = graph.token_calls("urn:ietf:params:oauth:grant-type:device_code");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(call("GET", "/api/setup").json_body()["signed_in"], false);
  EXPECT_EQ(call("POST", path, {{"status", true}}).json_body()["state"], "idle");
  // The poller stopped: no more device-code polls after the sign-out.
  EXPECT_LE(graph.token_calls("urn:ietf:params:oauth:grant-type:device_code"), polls + 1);
  EXPECT_FALSE(state->graph->signed_in());

  // A new sign-in after that works as usual.
  ASSERT_EQ(call("POST", path, {{"login", true}}).status, 200);
  graph.approve();
  json st = wait_login(path);
  EXPECT_EQ(st["state"], "done");
  EXPECT_TRUE(state->graph->signed_in());
}

// ---- WhatsApp folder, report, speech model ----

TEST_F(ConnectFixture, WhatsAppFolderIsValidatedStoredAndReopened) {
  start();
  const std::string path = "/api/connectors/whatsapp";
  fs::create_directories(dir.path() / "empty");
  // A folder of another user (made so when the tests run as root; "/" otherwise).
  std::string foreign = "/";
  // As root, the folder is given to uid 65534 and holds a database file, so only the ownership
  // rule fails. Otherwise "/" serves, because the user running the tests does not own it.
  if (::geteuid() == 0) {
    fs::create_directories(dir.path() / "foreign");
    std::ofstream(dir.path() / "foreign" / "ChatStorage.sqlite") << "x";
    ASSERT_EQ(::chown((dir.path() / "foreign").c_str(), 65534, 65534), 0);
    foreign = (dir.path() / "foreign").string();
  }
  struct Case {
    json value;
    int status;
    const char* detail;
  };
  // Each case is a value that must be refused, with its detail key. The reasons are: not absolute,
  // missing, no database file, not owned, a newline in the path, and a value that is not a string.
  const Case cases[] = {
      {"relative/folder", 400, "wa_folder_not_absolute"},
      {(dir.path() / "nowhere").string(), 400, "wa_folder_missing"},
      {(dir.path() / "empty").string(), 400, "wa_folder_no_db"},
      {foreign, 400, "wa_folder_not_owned"},
      {std::string("/tmp/a\nB=1"), 400, "wa_folder_invalid"},
      {42, 400, "wa_folder_invalid"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", path, {{"container", c.value}});
    EXPECT_EQ(r.status, c.status) << c.value;
    EXPECT_NE(r.body.find(c.detail), std::string::npos) << c.value << " " << r.body;
  }
  // None of the refused values was stored.
  EXPECT_EQ(config::get(config::env(), "WHATSAPP_CONTAINER"), "");

  // Through a link and a ".." segment: stored resolved, and the source is opened on it.
  fs::create_symlink(dir.path() / "wa", dir.path() / "link");
  // dir/link/../link resolves to dir/wa through the link, then .., then the link again; the
  // canonical dir/wa path is what gets stored.
  auto r = call("POST", path, {{"container", (dir.path() / "link" / ".." / "link").string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string stored = fs::canonical(dir.path() / "wa").string();
  EXPECT_EQ(r.json_body()["container"], stored);
  EXPECT_EQ(config::get(config::env(), "WHATSAPP_CONTAINER"), stored);
  EXPECT_NE(home.read(".env").find("AZURE_CLIENT_ID="), std::string::npos);  // other lines kept
  // Saving the folder reopens the source: a second WhatsApp source is made and the first is
  // closed.
  EXPECT_EQ(wa_opened.size(), 2u);
  EXPECT_TRUE(wa_opened[0]->closed());
}

TEST_F(ConnectFixture, WhatsAppReport) {
  start();
  json rep = call("GET", "/api/diagnostics/whatsapp").json_body();
  std::string report = rep.value("report", "");
  // The report starts with its heading and counts the one seeded chat.
  EXPECT_EQ(report.rfind("## WhatsApp diagnostics", 0), 0u) << report;
  EXPECT_NE(report.find("list_chats(): 1"), std::string::npos) << report;

  ASSERT_EQ(call("POST", "/api/connectors/whatsapp", {{"enabled", false}}).status, 200);
  // With WhatsApp off, the report is a single sentence saying the source is disabled.
  EXPECT_EQ(call("GET", "/api/diagnostics/whatsapp").json_body(), (json{{"report", "Источник WhatsApp выключен."}}));
}

TEST_F(ConnectFixture, SpeechModelDownloadAnswers) {
  testkit::FakeHttpServer models;  // knows no file: the download fails with its status
  home.write(".env", graph.env_text() + "MODELS_BASE_URL=" + models.url() + "\n");
  start();
  {
    // With neither whisper-cli nor ffmpeg, the download is refused with no_whisper and the status
    // shows no binaries.
    testkit::FakePrograms none(true);  // no whisper-cli, no ffmpeg
    auto r = call("POST", "/api/whisper/download");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("no_whisper"), std::string::npos) << r.body;
    EXPECT_EQ(call("GET", "/api/whisper").json_body()["binaries"], false);
  }
  // With fake programs present, the download starts, but the model fetch from the fake server
  // fails.
  testkit::FakePrograms progs(true);
  progs.whisper_echo("текст");
  progs.add("ffmpeg", "exit 0");
  auto r = call("POST", "/api/whisper/download");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), (json{{"ok", true}}));
  json st;
  // Polls up to 300 times, 10 ms apart, until the download is no longer active.
  for (int i = 0; i < 300; ++i) {
    st = call("GET", "/api/whisper").json_body();
    if (st["active"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["binaries"], true);
  EXPECT_EQ(st["model"], false);
  EXPECT_FALSE(st["error"].is_null()) << st;
}

TEST_F(ConnectFixture, EmbeddingModelAnswers) {
  testkit::FakeHttpServer models;  // knows no file: the download fails with its status
  home.write(".env", graph.env_text() + "MODELS_BASE_URL=" + models.url() + "\n");
  start();
  json st = call("GET", "/api/embed").json_body();
  // Every status key is present before any download.
  for (const char* k : {"ready", "available", "runtime", "active", "file", "done", "total", "error", "vectors", "pending"})
    EXPECT_TRUE(st.contains(k)) << k << " " << st;
  EXPECT_EQ(st["ready"], false);
  EXPECT_EQ(st["available"], false);
  EXPECT_EQ(st["runtime"], true);
  EXPECT_EQ(st["vectors"], 0);

  auto r = call("POST", "/api/embed/download");
  ASSERT_EQ(r.status, 200) << r.body;
  // Waits for the background download to end.
  ASSERT_TRUE(embed::testing::wait_download(30));
  st = call("GET", "/api/embed").json_body();
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["ready"], false);
  ASSERT_TRUE(st["error"].is_string()) << st;
  // The error carries the fake server's 404, and no partial model file is left.
  EXPECT_NE(st["error"].get<std::string>().find("404"), std::string::npos) << st;
  EXPECT_FALSE(fs::exists(embed::model_dir() / embed::MODEL_FILE));

  // Files put in place by hand are used as they are.
  fs::create_directories(embed::model_dir());
  // Copying the fixture model and tokenizer into place makes the status ready and available
  // without a download.
  fs::copy_file(fs::path(KELVORY_EMBED_FIXTURE) / "model.onnx", embed::model_dir() / embed::MODEL_FILE);
  fs::copy_file(fs::path(KELVORY_EMBED_FIXTURE) / "tokenizer.json", embed::model_dir() / embed::TOKENIZER_FILE);
  st = call("GET", "/api/embed").json_body();
  EXPECT_EQ(st["ready"], true);
  EXPECT_EQ(st["available"], true);
  // Resets the embedding state so later tests do not see this model.
  embed::testing::reset();
}

}  // namespace
