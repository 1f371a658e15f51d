// The agent on the user's own model server: the Chat Completions dialect over real SSE, the
// dialect found out once, tool arguments mended or refused.
#include <gtest/gtest.h>

#include "agent/chat_api.h"
#include "agent/loop.h"
#include "agent/responses.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "support/fake_chat_model.h"
#include "support/fake_model.h"
#include "support/fake_toolbox.h"
#include "support/temp_home.h"

namespace kelvory::loop {
namespace {

using testkit::chat_turn;
using testkit::FakeChatModel;
using testkit::FakeToolbox;

// Fixture for the Chat Completions tests: each test gets a temporary home, a scripted fake model
// server, a fake toolbox that records calls, and `shown`, which collects the text the agent
// streams through on_text.
class ChatDialectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the clock to a fixed Unix time so time-dependent output repeats; TearDown puts the real
    // clock back by passing an empty function.
    timefmt::set_clock([] { return 1741933800.0; });
    // Dialect findings are remembered per server across clients. Clearing them makes every test
    // start by probing, so the probe counts in AutoFallsBackOnceAndRemembers don't depend on which
    // test ran before.
    responses::forget_dialects();
  }
  void TearDown() override { timefmt::set_clock({}); }

  // Builds an agent aimed at the fake server. `api` picks the dialect ("chat" or "auto"), and an
  // empty `key` means no Authorization header goes out.
  std::unique_ptr<Agent> make(const std::string& api = "chat", const std::string& key = "") {
    Agent::Options o;
    o.instructions = "SYSTEM";
    o.model = "qwen-local";
    o.summary_model = "qwen-local";
    o.on_text = [this](const std::string& s) { shown += s; };
    o.on_status = [](const std::string&) {};
    o.own_server = responses::OwnServer{server.base_url(), key, api};
    // Whatever the back-end bearer is, it must not reach the user's server.
    o.token_provider = [] { return std::string("backend-secret"); };
    return std::make_unique<Agent>(tools, std::move(o));
  }

  testkit::TempHome home;
  FakeChatModel server;
  std::shared_ptr<FakeToolbox> tools = std::make_shared<FakeToolbox>();
  std::string shown;
};

TEST_F(ChatDialectTest, PiecesAssembledAndHistoryMappedBothWays) {
  // Two calls interleaved by index, one name cut in three, arguments in ten pieces; then the
  // answer with usage of a model without a price.
  server.script({chat_turn()
                     .text({"Смотрю ", "чаты."})
                     .call("search_messages", R"({"query":"счёт","source":"whatsapp","days":7})", "c-1", 3, 10)
                     .call("list_chats", R"({"source":"all"})", "c-2", 1, 4)
                     .interleave(),
                 chat_turn().text({"Нашёл ", "счёт [[c1]]."}).usage(1200, 40, 1000)});
  auto agent = make("chat", "sk-local");
  // The text of both turns is joined with no separator. incomplete() is empty because each
  // scripted turn ends normally.
  EXPECT_EQ(agent->ask("Где счёт?"), "Смотрю чаты.Нашёл счёт [[c1]].");
  EXPECT_EQ(agent->incomplete(), "");

  auto calls = tools->recorded_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "search_messages");
  // Arguments that arrived in pieces are parsed into JSON before the tool runs, so "days" reaches
  // the tool as the number 7.
  EXPECT_EQ(calls[0].second, (json{{"query", "счёт"}, {"source", "whatsapp"}, {"days", 7}}));
  EXPECT_EQ(calls[1].first, "list_chats");
  EXPECT_EQ(calls[1].second, (json{{"source", "all"}}));

  auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto& first = bodies[0];
  EXPECT_EQ(first["model"], "qwen-local");
  EXPECT_EQ(first["stream"], true);
  EXPECT_EQ(first["stream_options"]["include_usage"], true);
  EXPECT_FALSE(first.contains("reasoning_effort"));  // no effort asked
  EXPECT_FALSE(first.contains("store"));
  // The agent's instructions travel as the first, system, message rather than as a separate field.
  EXPECT_EQ(first["messages"][0], (testkit::ojson{{"role", "system"}, {"content", "SYSTEM"}}));
  EXPECT_EQ(first["messages"][1]["role"], "user");
  EXPECT_EQ(first["tools"][0]["type"], "function");
  // The first declared tool is list_chats even though search_messages was called first: the
  // declaration order does not follow the order of calls.
  EXPECT_EQ(first["tools"][0]["function"]["name"], "list_chats");

  // The second request carries the assistant's text with both calls, then both outputs.
  const auto& m = bodies[1]["messages"];
  // Five messages: system, user, the assistant turn with its text and both calls, then one tool
  // message per call in call order.
  ASSERT_EQ(m.size(), 5u) << m.dump();
  EXPECT_EQ(m[2]["role"], "assistant");
  EXPECT_EQ(m[2]["content"], "Смотрю чаты.");
  ASSERT_EQ(m[2]["tool_calls"].size(), 2u);
  EXPECT_EQ(m[2]["tool_calls"][0]["id"], "c-1");
  EXPECT_EQ(m[2]["tool_calls"][0]["function"]["name"], "search_messages");
  // Arguments are echoed back as the raw JSON string, not as an object.
  EXPECT_EQ(m[2]["tool_calls"][1]["function"]["arguments"], R"({"source":"all"})");
  EXPECT_EQ(m[3], (testkit::ojson{{"role", "tool"}, {"tool_call_id", "c-1"}, {"content", "result of search_messages"}}));
  EXPECT_EQ(m[4]["tool_call_id"], "c-2");

  // The key went with every request, the back-end's bearer never; an unpriced model costs 0.
  for (auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Bearer sk-local");
  EXPECT_EQ(agent->spent_cents().str(), "0.000000");
}

TEST_F(ChatDialectTest, UsageCountedWhenReportedAndNotWhenOmitted) {
  // A priced name served by the user's server is priced; a server that reports no usage adds
  // nothing (unknown), and without a key no Authorization goes out.
  server.script({chat_turn().text("раз").usage(1000000, 0, 500000), chat_turn().text("два")});
  Agent::Options o;
  o.instructions = "S";
  o.model = "gpt-5.6-luna";
  o.on_text = [](const std::string&) {};
  o.own_server = responses::OwnServer{server.base_url(), "", "chat"};
  Agent agent(tools, o);
  agent.ask("1");
  // 11 cents after the priced turn. It stays 11 after the second turn, which reported no usage,
  // because unknown usage adds nothing rather than being guessed.
  EXPECT_EQ(agent.spent_cents().str(), "11.000000");
  agent.ask("2");
  EXPECT_EQ(agent.spent_cents().str(), "11.000000");
  for (auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "");
}

TEST_F(ChatDialectTest, FinishReasonsMapOntoIncompleteReasons) {
  struct Case {
    std::string finish, incomplete;
  } cases[] = {{"stop", ""}, {"length", "max_output_tokens"}, {"content_filter", "content_filter"}};
  for (const auto& c : cases) {
    server.script({chat_turn().text("часть").finish(c.finish)});
    // A fresh agent per case, so one case's incomplete state cannot leak into the next.
    auto agent = make();
    EXPECT_EQ(agent->ask("?"), "часть") << c.finish;
    EXPECT_EQ(agent->incomplete(), c.incomplete) << c.finish;
  }
  // A cut call inside a cut answer is answered, not run, and the next request is accepted.
  server.script({chat_turn().call("list_chats", R"({"sou)", "c-9").finish("length"), chat_turn().text("ok")});
  auto agent = make();
  agent->ask("?");
  EXPECT_EQ(agent->incomplete(), "max_output_tokens");
  EXPECT_TRUE(tools->recorded_calls().empty());
  // The follow-up succeeds, which shows the cut call left a history the server accepts.
  EXPECT_EQ(agent->ask("ещё"), "ok");
}

TEST_F(ChatDialectTest, StreamCutWithoutFinishIsAnError) {
  // cut() ends the stream with no finish reason, unlike a "length" finish. That is treated as a
  // transport failure: an ApiError is thrown and the reason recorded is INCOMPLETE_STREAM.
  server.script({chat_turn().text("нача").cut()});
  auto agent = make();
  EXPECT_THROW(agent->ask("?"), responses::ApiError);
  EXPECT_EQ(agent->incomplete(), std::string(INCOMPLETE_STREAM));
}

TEST_F(ChatDialectTest, AutoFallsBackOnceAndRemembers) {
  server.script({chat_turn().text("первый"), chat_turn().text("второй")});
  auto agent = make("auto");
  // The first ask in auto mode does one GET of the models list and one POST to responses before
  // falling back to chat completions. The second ask goes straight to chat completions.
  EXPECT_EQ(agent->ask("1"), "первый");
  EXPECT_EQ(agent->ask("2"), "второй");
  EXPECT_EQ(server.count("GET", ".*/models"), 1u);
  EXPECT_EQ(server.count("POST", ".*/responses"), 1u);  // tried once, never again
  EXPECT_EQ(server.count("POST", ".*/chat/completions"), 2u);
  // A new client of the same server goes straight to the dialect it speaks.
  server.script({chat_turn().text("третий")});
  // A new agent for the same server probes nothing: both counts stay at 1.
  EXPECT_EQ(make("auto")->ask("3"), "третий");
  EXPECT_EQ(server.count("POST", ".*/responses"), 1u);
  EXPECT_EQ(server.count("GET", ".*/models"), 1u);
}

TEST(ChatDialectAuto, ServerSpeakingResponsesStaysOnResponses) {
  // This test has no fixture, so it clears the remembered dialects itself.
  responses::forget_dialects();
  testkit::TempHome home;
  testkit::FakeModel model;
  model.script({testkit::turn().text("через responses").done(), testkit::turn().text("снова").done()});
  auto tools = std::make_shared<FakeToolbox>();
  Agent::Options o;
  o.instructions = "S";
  o.model = "local";
  o.on_text = [](const std::string&) {};
  o.own_server = responses::OwnServer{model.base_url(), "", "auto"};
  Agent agent(tools, o);
  EXPECT_EQ(agent.ask("1"), "через responses");
  EXPECT_EQ(agent.ask("2"), "снова");
  // Exactly two requests for two asks, so no fallback happened and both went to responses.
  EXPECT_EQ(model.count(), 2u);
  // An own server gets the agent's instructions and nothing meant for the back-end.
  EXPECT_EQ(model.bodies()[0]["instructions"], "S");
  EXPECT_FALSE(model.bodies()[0].contains("x_use_server_prompt"));
}

TEST_F(ChatDialectTest, EffortDroppedOnceTheServerRefusesIt) {
  server.refuse_effort(true);
  server.script({chat_turn().text("a"), chat_turn().text("b")});
  auto agent = make();
  // The third argument asks for "high" reasoning effort. The fake server rejects any request that
  // carries it.
  EXPECT_EQ(agent->ask("?", std::nullopt, "high"), "a");
  EXPECT_EQ(agent->ask("?", std::nullopt, "high"), "b");
  auto bodies = server.bodies();
  // Three bodies for two answers: one refused, one retried without effort, and after that effort
  // is left off from the start.
  ASSERT_EQ(bodies.size(), 3u);  // refused, sent again without it, then never with it
  EXPECT_EQ(bodies[0]["reasoning_effort"], "high");
  EXPECT_FALSE(bodies[1].contains("reasoning_effort"));
  EXPECT_FALSE(bodies[2].contains("reasoning_effort"));
}

TEST_F(ChatDialectTest, BrokenArgumentsRepairedOrRefused) {
  // The first call's arguments are fenced, single-quoted and have a trailing comma, all of which
  // can be mended. The second has an unquoted key and no closing brace, so it is refused.
  server.script({chat_turn()
                     .call("search_messages", "```json\n{'query': 'счёт \"Север\"', 'days': 3,}\n```", "c-1", 1, 5)
                     .call("list_chats", "{source: all", "c-2"),
                 chat_turn().text("готово")});
  auto agent = make();
  EXPECT_EQ(agent->ask("?"), "готово");
  auto calls = tools->recorded_calls();
  ASSERT_EQ(calls.size(), 1u);  // the mended one ran, the other was refused
  EXPECT_EQ(calls[0].second, (json{{"query", "счёт \"Север\""}, {"days", 3}}));
  auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The request that follows the refusal must still be valid JSON.
  ASSERT_TRUE(bodies[1].is_object()) << server.requests().back().body;
  const auto& m = bodies[1]["messages"];
  std::string refused = m[m.size() - 1]["content"].get<std::string>();
  EXPECT_EQ(m[m.size() - 1]["tool_call_id"], "c-2");
  // The refused call is answered as a tool message whose content is JSON with an "error" beginning
  // "bad_arguments: ".
  EXPECT_TRUE(text::starts_with(json::parse(refused)["error"].get<std::string>(), "bad_arguments: ")) << refused;
}

// Only mechanical faults are mended: code fences, single quotes, trailing commas. Unquoted keys, a
// top-level array and empty input give nullopt.
TEST(RepairArguments, MechanicalFaultsOnly) {
  struct Case {
    std::string raw;
    std::optional<json> want;
  } cases[] = {
      {R"({"a": 1,})", json{{"a", 1}}},
      {R"({'a': 'it\'s', "b": [1, 2,],})", json{{"a", "it's"}, {"b", {1, 2}}}},
      {"```\n{\"a\": \"x, }\"}\n```", json{{"a", "x, }"}}},  // a comma inside a string stays
      {R"({"a": 'say "hi"'})", json{{"a", "say \"hi\""}}},
      {"{a: 1}", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_arguments(c.raw), c.want) << c.raw;
}

TEST_F(ChatDialectTest, WrapUpAfterTheBudgetGoesWithoutTools) {
  // Every request that offers tools gets a tool call back, so the loop never ends on its own. Only
  // a request without tools gets text.
  server.on_request([](const testkit::ojson& body) {
    if (body.contains("tools")) return chat_turn().call("list_chats", "{}");
    return chat_turn().text("Итог без инструментов.");
  });
  auto agent = make();
  // A budget of 3 allows three tool rounds. The fourth request drops the tools and ends with
  // WRAP_UP as a user message.
  EXPECT_EQ(agent->ask("?", 3), "Итог без инструментов.");
  auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_FALSE(bodies[3].contains("tools"));
  EXPECT_EQ(bodies[3]["messages"].back()["role"], "user");
  EXPECT_EQ(bodies[3]["messages"].back()["content"], std::string(WRAP_UP));
}

TEST_F(ChatDialectTest, CondensingAndCheapCallsUsePlainAnswers) {
  // Summarizing uses a plain, non-streamed request whose system message is SUMMARY_INSTRUCTIONS.
  server.script({chat_turn().text("сжато ⟨c1⟩"), chat_turn().text("[]")});
  auto agent = make();
  EXPECT_EQ(agent->summarize("10.03.25 10:00 | Анна: привет ⟨c1⟩", "что нового"), "сжато ⟨c1⟩");
  auto b = server.bodies()[0];
  EXPECT_FALSE(b.contains("stream"));
  EXPECT_EQ(b["messages"][0]["content"], std::string(SUMMARY_INSTRUCTIONS));

  responses::CheapModel::Settings st;
  // The cheap model is expected to reach the fake own server through MODEL_SERVER_URL (trailing
  // slash included) rather than the back-end base URL. It uses the BREVANT_SUMMARY_MODEL name.
  st.env = {{"MODEL_SERVER_URL", server.base_url() + "/"}, {"MODEL_SERVER_API", "chat"},
            {"BREVANT_SUMMARY_MODEL", "llama-small"}, {"BREVANT_BASE_URL", "http://127.0.0.1:1/v1"}};
  st.bearer = [] { return std::string("backend-secret"); };
  responses::CheapModel cheap(st);
  EXPECT_EQ(cheap.ask("найди карточки", "сообщения"), "[]");
  auto c = server.bodies()[1];
  EXPECT_EQ(c["model"], "llama-small");
  // The back-end bearer is not forwarded to the own server, and with no key configured there, no
  // Authorization header is sent.
  EXPECT_EQ(server.requests().back().header("authorization"), "");
}

}  // namespace
}  // namespace kelvory::loop
