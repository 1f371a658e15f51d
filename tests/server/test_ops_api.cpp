/*
 * Checks metrics and the update endpoint through the local HTTP API: launch events with user
 * properties, ingestion of page events and its refusals, switching metrics off and on, events for
 * setting and connector changes, and that a chat question never reaches the saved or sent queue.
 * OpsFixture clears the metrics queue around each test and builds server::State only when a test
 * calls start, so a test can write config.yaml first. Tests read the queue through
 * metrics::queue_snapshot, whose entries carry event, props, user_props, platform and app_version.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/paths.h"
#include "core/util/http.h"
#include "core/version.h"
#include "ops/metrics.h"
#include "ops/update.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_http.h"
#include "support/fake_model.h"
#include "support/fake_toolbox.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::turn;

namespace {

struct OpsFixture : ::testing::Test {
  testkit::TempHome home;
  std::unique_ptr<server::State> state;
  int port = 0;

  // The metrics queue belongs to the process, not to a State, so it is cleared before and after
  // each test.
  void SetUp() override { metrics::reset(); }
  void start() {
    state = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    port = state->start_background_server();
  }
  void TearDown() override {
    // The server is destroyed before the queue is cleared.
    state.reset();
    metrics::reset();
  }
  http::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testkit::api_call(port, method, path, body);
  }
  // Sends the body string untouched, so malformed or non-object JSON can be tried.
  http::Response post_raw(const std::string& path, const std::string& raw) {
    http::Request rq;
    rq.method = "POST";
    rq.url = "http://127.0.0.1:" + std::to_string(port) + path;
    rq.headers = {{"X-Token", server::TOKEN()}, {"Content-Type", "application/json"}};
    rq.body = raw;
    return http::send(rq);
  }
  // Event names in queue order.
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const json& r : metrics::queue_snapshot()) out.push_back(r["event"]);
    return out;
  }
};

}  // namespace

TEST_F(OpsFixture, LaunchIsRecordedWithTheUserPropertiesAndTheVersionKept) {
  // An older last_version, a morning time, and telegram switched off.
  home.write("config.yaml", "last_version: \"0.0.1\"\nmorning_at: \"07:30\"\nconnectors:\n  telegram: false\n");
  start();
  json q = metrics::queue_snapshot();
  // A launch after a version change records app_open and then app_update.
  ASSERT_EQ(q.size(), 2u) << q.dump();
  EXPECT_EQ(q[0]["event"], "app_open");
  EXPECT_EQ(q[0]["props"]["how"], "launch");
  const json& up = q[0]["user_props"];
  EXPECT_EQ(up["lang"], "ru");
  EXPECT_EQ(up["morning_set"], true);
  EXPECT_EQ(up["phone_paired"], false);
  // telegram is missing because config.yaml switched it off.
  EXPECT_EQ(up["connectors"], json({"whatsapp", "teams", "mail", "calendar"}));
  EXPECT_EQ(q[1]["event"], "app_update");
  EXPECT_EQ(q[1]["props"]["from"], "0.0.1");
  EXPECT_EQ(q[1]["props"]["to"], std::string(APP_VERSION));
  // last_version now holds the running version, which is why the next launch records no update.
  EXPECT_EQ(state->cfg.get("last_version"), std::string(APP_VERSION));

  // The next launch of the same version records no update.
  state.reset();
  metrics::reset();
  start();
  EXPECT_EQ(names(), std::vector<std::string>{"app_open"});
}

TEST_F(OpsFixture, IngestionRefusalsAndPlatform) {
  start();
  // Clearing after start drops the launch events, so the queue holds only what is ingested below.
  metrics::reset();
  struct {
    const char* body;
    const char* detail;
  } refusals[] = {{"", "expected a JSON body"},
                  {"{broken", "expected a JSON body"},
                  {"[1, 2]", "expected an object"},
                  {"{\"events\": 3}", "events must be a list"},
                  {"{}", "events must be a list"}};
  for (auto& r : refusals) {
    auto res = post_raw("/api/metrics", r.body);
    EXPECT_EQ(res.status, 400) << r.body;
    EXPECT_EQ(res.json_body()["detail"], r.detail) << r.body;
  }
  // Two events in one body; platform and app_version from the envelope are copied into each event.
  auto ok = call("POST", "/api/metrics",
                 {{"events", {{{"event", "ui_view"}, {"props", {{"view", "tasks"}}}}, {{"event", "ui_send"}}}},
                  {"platform", "phone"},
                  {"app_version", "2.0.1"},
                  {"device_id", "phone-abc"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  json q = metrics::queue_snapshot();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["platform"], "phone");
  EXPECT_EQ(q[0]["app_version"], "2.0.1");
  EXPECT_EQ(q[0]["props"]["view"], "tasks");
  // Anything but "phone" is the Mac's own page.
  call("POST", "/api/metrics", {{"events", {{{"event", "ui_view"}}}}, {"platform", "watch"}});
  EXPECT_EQ(metrics::queue_snapshot().back()["platform"], "mac");
}

TEST_F(OpsFixture, SwitchingMetricsOffDeletesTheQueueAndStopsRecording) {
  start();
  // save writes the queue to data/metrics.json; the test needs that file and a non-empty queue
  // before switching off.
  metrics::save();
  ASSERT_TRUE(std::filesystem::exists(paths::DATA / "metrics.json"));
  ASSERT_GT(metrics::queue_size(), 0u);
  // Switching off empties the queue and deletes the file; afterwards neither page events nor
  // settings changes are queued.
  ASSERT_EQ(call("POST", "/api/settings", {{"metrics_enabled", false}}).status, 200);
  EXPECT_EQ(metrics::queue_size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(paths::DATA / "metrics.json"));
  call("POST", "/api/metrics", {{"events", {{{"event", "ui_view"}}}}});
  call("POST", "/api/settings", {{"digest_audio_auto", false}});
  EXPECT_EQ(metrics::queue_size(), 0u);

  // Switching back on in the same request as a language change queues only lang_change, with the
  // new language already in its user properties; the switch itself records no event.
  ASSERT_EQ(call("POST", "/api/settings", {{"metrics_enabled", true}, {"language", "en"}}).status, 200);
  json q = metrics::queue_snapshot();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["event"], "lang_change");
  EXPECT_EQ(q[0]["props"]["to"], "en");
  EXPECT_EQ(q[0]["user_props"]["lang"], "en");
}

TEST_F(OpsFixture, SettingsAndConnectorSwitchesAreRecorded) {
  start();
  metrics::reset();
  // Each changed setting gives one event.
  call("POST", "/api/settings", {{"story_format", "story"}, {"morning_at", "08:15"}, {"watch_enabled", false}});
  call("POST", "/api/connectors/calendar", {{"enabled", false}});
  json q = metrics::queue_snapshot();
  ASSERT_EQ(q.size(), 4u) << q.dump();
  EXPECT_EQ(q[0]["props"], json({{"key", "story_format"}, {"value", "story"}}));
  EXPECT_EQ(q[0]["user_props"]["story_format"], "story");
  // morning_at is reported only as "set", not as the time; watch_enabled false is reported as
  // "off".
  EXPECT_EQ(q[1]["props"], json({{"key", "morning_at"}, {"value", "set"}}));
  EXPECT_EQ(q[2]["props"], json({{"key", "watch_enabled"}, {"value", "off"}}));
  EXPECT_EQ(q[3]["event"], "connector_toggle");
  EXPECT_EQ(q[3]["props"], json({{"name", "calendar"}, {"on", false}}));
  // After calendar is turned off, the connectors property lists the four that remain on.
  EXPECT_EQ(q[3]["user_props"]["connectors"], json({"whatsapp", "telegram", "teams", "mail"}));
}

TEST_F(OpsFixture, ABuildTreeRunCannotUpdate) {
  start();
  // A run from the build tree reports can_install false with why "dev", and POST /api/update is
  // refused with 400 and the same reason.
  json info = call("GET", "/api/update").json_body();
  EXPECT_EQ(info["can_install"], false);
  EXPECT_EQ(info["why"], "dev");
  EXPECT_EQ(info["stage"], "idle");
  EXPECT_EQ(info["version"], std::string(APP_VERSION));
  auto r = call("POST", "/api/update");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["detail"], "dev");
}

TEST_F(OpsFixture, TheQuestionNeverLeavesInAMetric) {
  const std::string question = "Когда Марина пришлёт договор с Альфой?";
  testkit::FakeModel model;
  testkit::FakeHttpServer backend;
  // The backend answers POST /v1/metrics with ok, so the flush below has somewhere to send.
  backend.reply_json("POST", "/v1/metrics", {{"ok", true}});
  home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
  start();
  auto toolbox = std::make_shared<testkit::FakeToolbox>();
  state->toolbox_factory = [toolbox](server::State&) { return toolbox; };
  // A tool call and then a cited answer, which gives turn_done one tool use.
  model.script({turn().call("list_chats", "{}").done(), turn().text("Завтра [[c1]]").done()});
  // The page's own events go through ingestion too, with the text smuggled in every field.
  call("POST", "/api/metrics",
       {{"events", {{{"event", "ui_send"}, {"props", {{"q", question}, {"list", {question}}}}, {"user_props", {{"q", question}}}},
                    {{"event", question}}}},
        {"lang", question}});
  http::Request rq;
  rq.method = "POST";
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
  rq.headers = {{"X-Token", server::TOKEN()}, {"Content-Type", "application/json"}};
  // The question goes in both text and input.
  rq.body = json({{"text", question}, {"input", question}}).dump();
  rq.timeout = 60;
  ASSERT_EQ(http::send(rq).status, 200);
  // The model is released only after the turn has let go of the busy lock.
  for (int i = 0; i < 500 && state->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  model.release();

  auto has = [&](const std::string& event) {
    for (const json& r : metrics::queue_snapshot())
      if (r["event"] == event) return true;
    return false;
  };
  EXPECT_TRUE(has("message_sent"));
  EXPECT_TRUE(has("turn_done"));
  EXPECT_TRUE(has("ui_send"));
  // tools_n is a bucket label, "n1" for one tool call, not a raw number.
  for (const json& r : metrics::queue_snapshot())
    if (r["event"] == "turn_done") EXPECT_EQ(r["props"]["tools_n"], "n1") << r.dump();

  // Sent and saved: the question appears in neither, whole or in part.
  metrics::Setup s;
  s.owner = this;
  s.sender = false;
  s.on = [] { return true; };
  s.base_url = [&] { return backend.url("/v1"); };
  s.token = [] { return std::string("tok"); };
  metrics::save();
  // The saved file is read before start, then flush sends the queue to the backend and returns a
  // count above zero.
  const std::string saved = home.read("data/metrics.json");
  metrics::start(std::move(s));
  EXPECT_GT(metrics::flush(), 0u);
  std::string sent;
  for (auto& r : backend.requests("POST", "/v1/metrics")) sent += r.body;
  // Both the saved file and every sent body are searched for two words of the question.
  for (const std::string& where : {saved, sent}) {
    EXPECT_EQ(where.find("Марина"), std::string::npos) << where;
    EXPECT_EQ(where.find("договор"), std::string::npos) << where;
  }
  EXPECT_NE(sent.find("message_sent"), std::string::npos);
  // Hands back the metrics setup registered under this fixture.
  metrics::release(this);
}
