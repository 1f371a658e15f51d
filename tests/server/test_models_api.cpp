// The user's own model server through the local API: settings (the key kept as a secret), the
// models it reports, the tool-use check, and a chat turn and the background model running on it.
#include <gtest/gtest.h>

#include <thread>

#include "agent/model_server.h"
#include "agent/responses.h"
#include "core/config.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_chat_model.h"
#include "support/fake_model.h"
#include "support/fake_toolbox.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::chat_turn;

namespace {

// Two fake servers: provider is the endpoint named in .env, own plays the user's model server, and
// the tests check which of them receives traffic.
struct ModelsApi : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel provider;
  testkit::FakeChatModel own;
  std::shared_ptr<testkit::FakeToolbox> toolbox = std::make_shared<testkit::FakeToolbox>();
  std::unique_ptr<server::State> state;
  int port = 0;

  void SetUp() override {
    home.write(".env", "OPENAI_API_KEY=sk-provider\nOPENAI_BASE_URL=" + provider.base_url() + "\n");
    state = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    // The toolbox factory and cites_of are set before the server starts, so chat turns use the
    // fake toolbox and yield no citations.
    state->toolbox_factory = [this](server::State&) { return toolbox; };
    state->cites_of = [](ToolHost&) { return json::object(); };
    port = state->start_background_server();
  }
  void TearDown() override {
    state->stop_turn();
    // Waits up to 3 s for a running turn to give back the busy lock.
    for (int i = 0; i < 300 && state->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  http::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testkit::api_call(port, method, path, body);
  }
  json state_now() { return json::parse(call("GET", "/api/state").body); }
  // Sends the own server's URL with a trailing slash; the state and .env later show it without
  // that slash.
  void use_own(const std::string& key = "sk-own-777") {
    auto r = call("POST", "/api/settings",
                  {{"model_server", {{"url", own.base_url() + "/"}, {"key", key}, {"api", "chat"}, {"model", "qwen-local"}}}});
    // An ASSERT failing here returns only from use_own; the calling test goes on.
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(ModelsApi, SettingsKeepTheKeySecretAndTheStateSaysOwnServer) {
  use_own();
  std::string dotenv = home.read(".env");
  // URL and model are written to .env in quotes, the key is not: it goes to the secret store under
  // MODEL_SERVER_KEY_SECRET.
  EXPECT_NE(dotenv.find("MODEL_SERVER_URL=\"" + own.base_url() + "\""), std::string::npos) << dotenv;
  EXPECT_NE(dotenv.find("BREVANT_MODEL=\"qwen-local\""), std::string::npos);
  EXPECT_EQ(dotenv.find("sk-own-777"), std::string::npos);
  EXPECT_EQ(config::secret_get(responses::MODEL_SERVER_KEY_SECRET), "sk-own-777");

  // The raw body is searched, so the key cannot appear under any field of the state.
  std::string raw = call("GET", "/api/state").body;
  EXPECT_EQ(raw.find("sk-own-777"), std::string::npos);
  json st = json::parse(raw);
  EXPECT_EQ(st["via"], "own server");
  EXPECT_EQ(st["model"], "qwen-local");
  EXPECT_EQ(st["priced"], false);
  EXPECT_EQ(st["model_server"]["has_key"], true);
  EXPECT_EQ(st["model_server"]["api"], "chat");
  // The fake server's address raises no warning, unlike the public plain-http address further
  // down.
  EXPECT_EQ(st["model_server"]["warning"], nullptr);

  // Refused bodies change nothing.
  struct Case {
    json body;
    int status;
  } cases[] = {
      {{{"url", "ftp://10.0.0.5/v1"}}, 400},
      {{{"url", "http://"}}, 400},
      {{{"url", own.base_url()}, {"api", "grpc"}}, 400},
      {{{"model", "qwen\"; rm"}}, 400},
      {{{"url", 5}}, 400},
  };
  // Refused in turn: a non-http scheme, an empty host, an unknown api, a model name holding a
  // quote, and a non-string url; the stored URL stays unchanged.
  for (const auto& c : cases) EXPECT_EQ(call("POST", "/api/settings", {{"model_server", c.body}}).status, c.status) << c.body;
  EXPECT_EQ(state_now()["model_server"]["url"], own.base_url());

  // A public plain-http address is stored with a warning; turning off forgets the model names.
  ASSERT_EQ(call("POST", "/api/settings", {{"model_server", {{"url", "http://203.0.113.7:8080/v1"}}}}).status, 200);
  EXPECT_EQ(state_now()["model_server"]["warning"], "http_public");
  // An empty url and key switch the own server off: the state falls back to the provider and its
  // default model, and the secret is removed.
  ASSERT_EQ(call("POST", "/api/settings", {{"model_server", {{"url", ""}, {"key", ""}}}}).status, 200);
  st = state_now();
  EXPECT_EQ(st["via"], "OpenAI");
  EXPECT_EQ(st["model"], "gpt-5.6-terra");
  EXPECT_EQ(st["model_server"]["has_key"], false);
  EXPECT_FALSE(config::secret_get(responses::MODEL_SERVER_KEY_SECRET));
}

TEST_F(ModelsApi, ModelListIsCachedAndTheCheckProbesToolUse) {
  EXPECT_EQ(call("GET", "/api/models").status, 400);  // no own server yet
  use_own();
  auto a = json::parse(call("GET", "/api/models").body);
  // The list comes from the own server's models endpoint; the second call is served from cache
  // with a single GET reaching the server, and refresh=1 bypasses the cache.
  EXPECT_EQ(a["models"], (json{"qwen-local", "llama-small"}));
  EXPECT_EQ(a["cached"], false);
  EXPECT_EQ(json::parse(call("GET", "/api/models").body)["cached"], true);
  EXPECT_EQ(own.count("GET", ".*/models"), 1u);
  EXPECT_EQ(json::parse(call("GET", "/api/models?refresh=1").body)["cached"], false);

  // The check reports tools true whenever the model makes a tool call, and detail tells whether
  // the arguments were right (17 and 25) or wrong; ok stays true in all three cases because the
  // server did answer.
  struct Case {
    testkit::ChatTurn answer;
    bool tools;
    std::string detail;
  } cases[] = {
      {chat_turn().call("add", R"({"a": 17, "b": 25})"), true, "tool_call_ok"},
      {chat_turn().call("add", R"({"a": 1})"), true, "tool_call_wrong"},
      {chat_turn().text("42"), false, "no_tool_call"},
  };
  for (auto& c : cases) {
    own.script({c.answer});
    json r = json::parse(call("POST", "/api/models/check", json::object()).body);
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["tools"], c.tools) << r;
    EXPECT_EQ(r["detail"], c.detail) << r;
    EXPECT_TRUE(r["ms"].is_number());
  }
  // The probe carries no user data: our fixed question and instructions, the one tool.
  auto probe = own.bodies().back();
  EXPECT_EQ(probe["model"], "qwen-local");
  EXPECT_EQ(probe["messages"].size(), 2u);
  EXPECT_EQ(probe["messages"][0]["content"], std::string(model_server::PROBE_INSTRUCTIONS));
  EXPECT_EQ(probe["messages"][1]["content"], std::string(model_server::PROBE_QUESTION));
  EXPECT_EQ(probe["tools"].size(), 1u);
  // The stored key is sent as a bearer token.
  EXPECT_EQ(own.requests().back().header("authorization"), "Bearer sk-own-777");

  // A 500 from the server makes ok false, and the detail carries the server's own error text.
  own.script({chat_turn().status(500, "model failed to load")});
  json down = json::parse(call("POST", "/api/models/check", json::object()).body);
  EXPECT_EQ(down["ok"], false);
  EXPECT_NE(down["detail"].get<std::string>().find("model failed to load"), std::string::npos) << down;
}

TEST_F(ModelsApi, ChatTurnAndBackgroundModelRunOnTheOwnServer) {
  // An empty key is stored, so no authorization header is sent; the end of the test checks every
  // request for that.
  use_own("");
  // The summary model is set apart from the chat model and is what the background ask below uses.
  ASSERT_EQ(call("POST", "/api/settings", {{"model_server", {{"summary_model", "llama-small"}}}}).status, 200);
  // The first reply asks for a tool, the second streams its text in two chunks and reports usage
  // of 5000 input and 100 output tokens.
  own.script({chat_turn().call("list_chats", "{}"), chat_turn().text({"Всё ", "спокойно."}).usage(5000, 100)});
  auto r = call("POST", "/api/chat", {{"text", "Что нового?"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply is a stream of events, checked for its done event and its text.
  EXPECT_NE(r.body.find("\"type\": \"done\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("спокойно."), std::string::npos);
  // The counters are read only after the turn has let go of the busy lock.
  for (int i = 0; i < 300 && state->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(provider.count(), 0u);  // nothing went to the provider
  EXPECT_EQ(own.bodies()[0]["model"], "qwen-local");
  // Nothing is charged even though the reply reported usage.
  EXPECT_EQ(state_now()["spent_cents"], 0);

  own.script({chat_turn().text("[]")});
  // The background model asks through the own server with the summary model.
  EXPECT_EQ(state->watch_llm()->ask("найди карточки", "сообщения"), "[]");
  EXPECT_EQ(own.bodies().back()["model"], "llama-small");
  for (auto& rq : own.requests()) EXPECT_EQ(rq.header("authorization"), "") << rq.path;
  EXPECT_EQ(provider.count(), 0u);
}

}  // namespace
