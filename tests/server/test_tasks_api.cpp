// The task panel endpoints and a digest turn through the real toolbox and the fake model.
#include <gtest/gtest.h>

#include <thread>

#include "core/paths.h"
#include "core/util/http.h"
#include "core/util/timefmt.h"
#include "memory/digests.h"
#include "memory/tasks.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_model.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::turn;

namespace {

// Each test gets its own home and a server whose OpenAI settings point at the model server.
struct TasksApi : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel model;
  std::unique_ptr<server::State> state;
  int port = 0;

  void SetUp() override {
    home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
    state = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    port = state->start_background_server();
  }
  void TearDown() override {
    model.release();
    // A running turn is stopped and awaited, so no turn is still using the state when the fixture
    // is destroyed.
    state->stop_turn();
    wait_idle();
  }
  void wait_idle() {
    // Waits up to 500 × 10 ms = 5 s for busy to be released.
    for (int i = 0; i < 500 && state->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  json get(const std::string& path) {
    auto r = testkit::api_call(port, "GET", path);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  http::Response post(const std::string& path, const json& body = json::object()) {
    return testkit::api_call(port, "POST", path, body);
  }
  // Posts a chat and reads its stream to the end.
  std::string chat(const std::string& text) {
    http::Request rq;
    rq.method = "POST";
    rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
    rq.headers = {{"X-Token", server::TOKEN()}, {"Content-Type", "application/json"}};
    rq.body = json{{"text", text}}.dump();
    rq.timeout = 30;
    auto r = http::send(rq);
    // Waits after the stream ends so the next step sees the turn fully finished.
    wait_idle();
    return r.body;
  }
};

TEST_F(TasksApi, BadgesMarkCycleAndActions) {
  // The first task's due date is in the past, so it is listed as overdue; the second task has only
  // text.
  json in = json::array({{{"text", "Send the offer"}, {"due", "2000-01-01"}, {"source", {{"chat", "Sales"}}}},
                         {{"text", "Book the flight"}}});
  tasks::add_tasks(in);
  json a = get("/api/tasks");
  ASSERT_EQ(a["tasks"].size(), 2u);
  EXPECT_EQ(a["tasks"][0]["badge"], "new");
  EXPECT_EQ(a["tasks"][0]["overdue"], true);
  // Source fields the input left out come back as null.
  EXPECT_EQ(a["tasks"][0]["source"], (json{{"chat", "Sales"}, {"who", nullptr}, {"when", nullptr}}));
  EXPECT_EQ(a["tasks"][0]["links"], 0);
  EXPECT_TRUE(state->cfg.get("tasks_seen").is_null());  // without mark=1 nothing is stored
  EXPECT_EQ(get("/api/tasks")["tasks"][1]["badge"], "new");

  get("/api/tasks?mark=1");
  json seen = get("/api/tasks");
  EXPECT_TRUE(seen["tasks"][0]["badge"].is_null());
  EXPECT_TRUE(seen["tasks"][1]["badge"].is_null());
  EXPECT_NE(home.read("config.yaml").find("tasks_seen"), std::string::npos);

  // A comment marks the task updated; closing lists it as recently closed until marked.
  auto c = post("/api/tasks/t2/comment", {{"text", "  window seat  "}});
  ASSERT_EQ(c.status, 200);
  // Comment text is trimmed before it is stored.
  EXPECT_EQ(json::parse(c.body)["notes"][0]["text"], "window seat");
  EXPECT_EQ(get("/api/tasks")["tasks"][1]["badge"], "updated");
  ASSERT_EQ(post("/api/tasks/t1/close").status, 200);
  // closed_recent lists t1 on this read, and this mark clears it from later reads.
  json after = get("/api/tasks?mark=1");
  ASSERT_EQ(after["closed_recent"].size(), 1u);
  EXPECT_EQ(after["closed_recent"][0]["id"], "t1");
  EXPECT_EQ(after["closed_recent"][0]["reason"], "закрыта пользователем в панели задач");
  EXPECT_TRUE(get("/api/tasks")["closed_recent"].empty());
  // The capability detail counts one open task (t2) and zero overdue, since t1 is closed.
  EXPECT_EQ(state->capabilities()["tasks"]["detail"], "1 открытых · 0 просрочено");

  // Undo through reopen.
  ASSERT_EQ(post("/api/tasks/t1/reopen").status, 200);
  EXPECT_EQ(get("/api/tasks")["tasks"].size(), 2u);

  struct Case {
    const char* path;
    json body;
    int status;
    const char* detail;
  } cases[] = {{"/api/tasks/t9/close", json::object(), 404, "no such task"},
               {"/api/tasks/t9/reopen", json::object(), 404, "no such task"},
               {"/api/tasks/t9/comment", {{"text", "x"}}, 404, "no such task"},
               {"/api/tasks/t1/comment", {{"text", "   "}}, 400, "empty comment"},
               {"/api/tasks/t1/comment", json::object(), 400, "empty comment"}};
  for (const auto& k : cases) {
    auto r = post(k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(json::parse(r.body)["detail"], k.detail) << k.path;
  }
}

TEST_F(TasksApi, SavedDigestReachesConversationAndStatus) {
  // The scripted turn reads the last digest, saves one item, then answers in text.
  model.script({turn().call("last_digest", "{}").done(),
                turn().call("save_digest", R"({"items": [{"chat": "Ops", "gist": "Invoice paid"}]})").done(),
                turn().text("Дайджест готов").done()});
  std::string raw = chat("дайджест");
  ASSERT_NE(raw.find("\"done\""), std::string::npos) << raw;
  json last = state->last_digest();
  ASSERT_FALSE(last.is_null());
  auto conv = state->conversation(last["conversation_id"]);
  ASSERT_TRUE(conv);
  json msg = conv->at("messages").back();
  // The stored digest record counts items and has scope "work", and its "at" matches
  // last_digest().
  EXPECT_EQ(msg["digest"]["items"], 1);
  EXPECT_EQ(msg["digest"]["scope"], "work");
  EXPECT_EQ(last["at"], msg["digest"]["at"]);
  EXPECT_EQ(digests::files().size(), 1u);

  // An ordinary question that looked at the last digest leaves no pending record behind.
  model.script({turn().call("last_digest", "{}").done(), turn().text("ok").done()});
  // Reading the last digest without saving one must not leave a second digest file.
  chat("что нового у Анны?");
  EXPECT_EQ(digests::files().size(), 1u);

  // A failed digest turn with two last_digest calls gives its window back.
  model.script({turn().call("last_digest", "{}").done(), turn().call("last_digest", "{}").done(),
                turn().status(400, "bad request")});
  std::string failed = chat("дайджест");
  EXPECT_NE(failed.find("\"error\""), std::string::npos) << failed;
  EXPECT_EQ(digests::files().size(), 1u);
  EXPECT_FALSE(digests::last()["pending"].get<bool>());
}

}  // namespace
