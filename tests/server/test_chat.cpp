#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/http.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_model.h"
#include "support/fake_toolbox.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::turn;

namespace {

struct ChatFixture : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel model;
  std::shared_ptr<testkit::FakeToolbox> toolbox = std::make_shared<testkit::FakeToolbox>();
  std::unique_ptr<server::State> state;
  int port = 0;

  void SetUp() override {
    home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
    state = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    state->toolbox_factory = [this](server::State&) { return toolbox; };
    state->cites_of = [](ToolHost&) { return json{{"c1", "whatsapp:1@s.whatsapp.net:AAA"}}; };
    port = state->start_background_server();
  }
  void TearDown() override {
    model.release();
    state->stop_turn();
    for (int i = 0; i < 300 && state->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  struct Stream {
    int status = 0;
    std::string raw;
    std::vector<json> events;
    json body;  // for refusals
  };
  // Posts a chat and reads the stream to its end (or until `stop_after` bytes, as a client that leaves).
  Stream chat(json body, size_t stop_after = 0) {
    Stream out;
    http::Request rq;
    rq.method = "POST";
    rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
    rq.headers = {{"X-Token", server::TOKEN()}, {"Content-Type", "application/json"}};
    rq.body = body.dump();
    rq.timeout = 30;
    rq.on_data = [&](std::string_view d) {
      out.raw += d;
      return stop_after == 0 || out.raw.size() < stop_after;
    };
    auto r = http::send(rq);
    out.status = r.status;
    if (r.status != 200) {
      out.body = json::parse(out.raw, nullptr, false);
      return out;
    }
    size_t pos = 0;
    while ((pos = out.raw.find("data: ", pos)) != std::string::npos) {
      size_t end = out.raw.find("\n\n", pos);
      out.events.push_back(json::parse(out.raw.substr(pos + 6, end - pos - 6)));
      pos = end;
    }
    return out;
  }
  http::Response post(const std::string& path, const json& body) { return testkit::api_call(port, "POST", path, body); }
  // The lock is released right after the stream's end marker.
  void wait_idle() {
    for (int i = 0; i < 300 && state->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(state->busy.held());
  }
  static std::vector<std::string> types(const Stream& s) {
    std::vector<std::string> t;
    for (auto& e : s.events) t.push_back(e["type"]);
    return t;
  }
};

}  // namespace

TEST_F(ChatFixture, TurnStreamsAndSavesWithCitations) {
  model.script({turn().call("list_chats", "{}").done(testkit::usage(100, 10)),
                turn().text({"Привет, ", "мир [[c1]]"}).done(testkit::usage(200, 20))});
  auto s = chat({{"text", "  Что нового?  "}});
  ASSERT_EQ(s.status, 200);
  auto t = types(s);
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t.front(), "start");
  EXPECT_EQ(t.back(), "done");
  EXPECT_NE(std::find(t.begin(), t.end(), "status"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "delta"), t.end());
  // The wire form: spaced separators, raw non-ASCII.
  EXPECT_NE(s.raw.find("data: {\"type\": \"delta\", \"data\": \"Привет, \"}\n\n"), std::string::npos) << s.raw;

  std::string id = s.events.front()["data"]["conversation_id"];
  auto saved = json_store::read_json(paths::HISTORY / (id + ".json"));
  ASSERT_EQ(saved["messages"].size(), 2u);
  EXPECT_EQ(saved["title"], "Что нового?");
  EXPECT_EQ(saved["messages"][1]["text"], "Привет, мир [[c1]]");
  EXPECT_EQ(saved["messages"][1]["cites"]["c1"], "whatsapp:1@s.whatsapp.net:AAA");
  wait_idle();

  // The same conversation continues with the same agent; a digest word sets budget and effort.
  model.script({turn().text("Готово").done()});
  auto s2 = chat({{"text", "Résumé please"}, {"conversation_id", id}});
  wait_idle();
  EXPECT_EQ(types(s2).back(), "done");
  json last = model.bodies().back();
  EXPECT_EQ(last["reasoning"]["effort"], "medium");
  EXPECT_EQ(state->conversation(id)->at("messages").size(), 4u);

  // Dropping the agent keeps its spend in the run's total; a new agent adds to it.
  double before = state->spent_cents();
  EXPECT_GT(before, 0);
  state->drop_agent();
  EXPECT_DOUBLE_EQ(state->spent_cents(), before);
  model.script({turn().text("ещё").done(testkit::usage(1000, 100))});
  chat({{"text", "и ещё"}, {"conversation_id", id}});
  wait_idle();
  EXPECT_GT(state->spent_cents(), before);

  auto empty = chat({{"text", "   "}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["detail"], "empty");
}

TEST_F(ChatFixture, BusyStopConfirmAndDisconnect) {
  // A turn that waits on a confirmation holds the lock: a second chat gets 409 with the holder.
  std::atomic<int> answered{-1};
  toolbox->handlers["list_chats"] = [this, &answered](const json&) {
    auto a = state->ask_confirm("Отправить «привет» в чат Команда?");
    answered = a ? int(*a) : 2;
    return std::string("sent");
  };
  model.script({turn().call("list_chats", "{}").done(), turn().text("Отправлено").done()});
  Stream first;
  std::thread t([&] { first = chat({{"text", "Ответь Команде"}}); });
  for (int i = 0; i < 200 && state->confirm_pending().is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(state->confirm_pending().is_null());
  auto second = chat({{"text", "ещё вопрос"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["detail"]["reason"], "busy");
  EXPECT_EQ(second.body["detail"]["busy"]["title"], "Ответь Команде");
  std::string cid = state->confirm_pending()["id"];
  EXPECT_EQ(post("/api/confirm", {{"id", cid}, {"ok", true}}).json_body(), json({{"ok", true}}));
  EXPECT_EQ(post("/api/confirm", {{"id", cid}, {"ok", true}}).json_body(), json({{"ok", false}, {"expired", true}}));
  t.join();
  wait_idle();
  EXPECT_EQ(answered, 1);
  auto ft = types(first);
  EXPECT_NE(std::find(ft.begin(), ft.end(), "confirm"), ft.end());

  // Stop during a silent model: the partial answer stays and the interrupted text is saved.
  model.script({turn().text("Частичный ответ").stall(30)});
  Stream stopped;
  std::thread t2([&] { stopped = chat({{"text", "долгий вопрос"}}); });
  for (int i = 0; i < 300 && stopped.raw.empty() && model.count() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  post("/api/stop", json::object());
  t2.join();
  wait_idle();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  EXPECT_EQ(types(stopped).back(), "done");
  std::string sid = stopped.events.front()["data"]["conversation_id"];
  std::string saved_text = state->conversation(sid)->at("messages").back()["text"];
  EXPECT_TRUE(saved_text == "Частичный ответ" || saved_text == i18n::t("interrupted")) << saved_text;

  // A client that leaves mid-stream: the turn still finishes and is saved.
  model.script({turn().wait(0.3).text("Ответ для ушедшего").done()});
  auto gone = chat({{"text", "уйду"}}, 10);
  for (int i = 0; i < 300 && state->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool found = false;
  for (auto& f : std::filesystem::directory_iterator(paths::HISTORY)) {
    json c = json_store::read_json(f.path());
    if (c.value("title", "") == "уйду") found = c["messages"].back()["text"] == "Ответ для ушедшего";
  }
  EXPECT_TRUE(found);
}

TEST_F(ChatFixture, HeartbeatAndNoCredentials) {
  state->heartbeat = std::chrono::milliseconds(100);
  model.script({turn().wait(0.35).text("ok").done()});
  auto s = chat({{"text", "тишина"}});
  wait_idle();
  EXPECT_NE(s.raw.find(": ping\n\n"), std::string::npos);

  home.write(".env", "OPENAI_BASE_URL=" + model.base_url() + "\n");
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("BREVANT_API_KEY");
  state->rebuild_env();
  state->drop_agent();
  const size_t convs = state->conversations_snapshot().size();
  auto refused = chat({{"text", "вопрос"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], i18n::t("sign_in_required"));
  EXPECT_FALSE(state->busy.held());
  EXPECT_EQ(state->conversations_snapshot().size(), convs);  // no empty conversation left behind
}

// How a turn ends for each ending of the model's stream: what the page gets and what is saved.
TEST_F(ChatFixture, CutAnswersAreSavedAndFailuresReportedOnce) {
  struct Case {
    testkit::Turn t;
    std::string last_event;    // "done" or "error"
    std::string incomplete;    // saved with the answer; "" = no answer saved / a whole one
    std::string saved_text;    // "" = nothing saved for this turn
  };
  const Case cases[] = {
      {turn().noise().text({"Длинный ", "ответ"}).incomplete("max_output_tokens", testkit::usage(100, 50)), "done",
       "max_output_tokens", "Длинный ответ"},
      {turn().text("Начало").incomplete("content_filter"), "done", "content_filter", "Начало"},
      {turn().text("Обрыв на").cut(), "error", "stream", "Обрыв на"},
      {turn().text("Сбой").error_failed("server_error", "Model crashed"), "error", "stream", "Сбой"},
      {turn().error_failed("server_error", "Model crashed"), "error", "", ""},
  };
  for (const auto& c : cases) {
    model.script({c.t});
    auto s = chat({{"text", "Расскажи подробно"}});
    wait_idle();
    auto t = types(s);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), c.last_event) << s.raw;
    EXPECT_EQ(std::count(t.begin(), t.end(), "error"), c.last_event == "error" ? 1 : 0) << s.raw;
    const json& last = s.events.back()["data"];
    if (c.last_event == "done") {
      EXPECT_EQ(last["incomplete"], c.incomplete);
    } else {
      EXPECT_TRUE(last.get<std::string>().rfind("APIError: ", 0) == 0) << last;
    }
    std::string id = s.events.front()["data"]["conversation_id"];
    auto saved = json_store::read_json(paths::HISTORY / (id + ".json"));
    if (c.saved_text.empty()) {
      EXPECT_FALSE(saved.is_object() && saved.contains("messages")) << saved;
      continue;
    }
    ASSERT_EQ(saved["messages"].size(), 2u);
    EXPECT_EQ(saved["messages"][1]["text"], c.saved_text);
    EXPECT_EQ(saved["messages"][1]["incomplete"], c.incomplete);

    // The next question in the same conversation goes on from what was kept.
    model.script({turn().text("Продолжение.").done()});
    auto next = chat({{"text", "продолжи"}, {"conversation_id", id}});
    wait_idle();
    EXPECT_EQ(types(next).back(), "done") << next.raw;
    EXPECT_FALSE(next.events.back()["data"].contains("incomplete"));
    json input = model.bodies().back()["input"];
    EXPECT_NE(input.dump().find(c.saved_text), std::string::npos) << input;
    saved = json_store::read_json(paths::HISTORY / (id + ".json"));
    ASSERT_EQ(saved["messages"].size(), 4u);
    EXPECT_FALSE(saved["messages"][3].contains("incomplete"));
  }
}

// The agent of a chat gets the tool set and the back-end role list of the active roles, and a
// prompt that names only its tools.
TEST_F(ChatFixture, ToolsAndRolesFollowTheActiveRoles) {
  for (const char* name : {"known_problems", "support_tickets", "list_tasks"}) {
    json s = {{"type", "function"}, {"name", name}, {"description", "t"}, {"parameters", {{"type", "object"}}}};
    toolbox->schemas.push_back(s);
  }
  // Through the back-end: the role list travels as X-Roles.
  home.write(".env", "BREVANT_API_KEY=bk-test\nBREVANT_BASE_URL=" + model.base_url() + "\n");
  state->rebuild_env();
  state->drop_agent();
  model.script({turn().text("ok").done()});
  auto s = chat({{"text", "Что нового?"}});
  wait_idle();
  ASSERT_EQ(types(s).back(), "done") << s.raw;
  auto rq = model.requests().back();
  EXPECT_EQ(rq.header("x-roles"), "expert");  // hired by default, needs nothing; the assistant is always there
  std::set<std::string> offered;
  const auto bodies = model.bodies();
  for (const auto& t : bodies.back()["tools"]) offered.insert(t["name"].get<std::string>());
  EXPECT_TRUE(offered.count("known_problems"));
  EXPECT_FALSE(offered.count("support_tickets"));  // support is not hired

  // Directly to the provider: the prompt has no rule for a tool the agent lacks.
  home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
  state->rebuild_env();
  state->drop_agent();
  model.script({turn().text("ok").done()});
  chat({{"text", "И ещё"}});
  wait_idle();
  std::string instructions = model.bodies().back()["instructions"];
  EXPECT_NE(instructions.find("`search_messages` — когда спрашивают"), std::string::npos);
  EXPECT_EQ(instructions.find("`facts`"), std::string::npos);
  EXPECT_EQ(instructions.find("`send_message`"), std::string::npos);  // this toolbox cannot send
  EXPECT_NE(instructions.find("`list_tasks`"), std::string::npos);
}

// Readers of the agent's history on the HTTP threads (feedback, status, the conversation) while
// the turn appends to it: every answer is a proper one. Under the ThreadSanitizer build
// (KELVORY_TSAN) this is the proof that they do not race.
TEST_F(ChatFixture, FeedbackAndStatusDuringAStreamingTurn) {
  model.script({turn().text("Первый").done()});
  auto first = chat({{"text", "Начнём"}});
  wait_idle();
  std::string id = first.events.front()["data"]["conversation_id"];

  std::vector<std::string> pieces;
  for (int i = 0; i < 20; ++i) pieces.push_back("кусок " + std::to_string(i) + " ");
  testkit::Turn slow = turn().call("list_chats", "{}").done();
  testkit::Turn answer = turn();
  for (auto& p : pieces) answer.text(p).wait(0.02);
  model.script({slow, answer.done()});

  std::atomic<bool> over{false};
  std::atomic<int> bad{0}, asked{0};
  std::thread hammer([&] {
    while (!over.load()) {
      auto f = post("/api/feedback", {{"conversation_id", id}, {"answer_head", "Первый"}, {"comment", "x"}});
      auto st = testkit::api_call(port, "GET", "/api/state");
      auto c = testkit::api_call(port, "GET", "/api/conversations/" + id);
      if (f.status >= 500 && f.status != 503) ++bad;
      if (st.status != 200 || c.status != 200) ++bad;
      ++asked;
    }
  });
  auto s = chat({{"text", "Подробнее"}, {"conversation_id", id}});
  wait_idle();
  over = true;
  hammer.join();
  EXPECT_EQ(types(s).back(), "done") << s.raw;
  EXPECT_GT(asked.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}
