#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/loop.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "support/fake_model.h"
#include "support/fake_toolbox.h"
#include "support/temp_home.h"

namespace kelvory::loop {
namespace {

using testkit::FakeModel;
using testkit::FakeToolbox;
using testkit::turn;
using testkit::usage;

constexpr double FRI_0930_MSK = 1741933800;  // 2025-03-14 09:30 in Europe/Moscow

class AgentTest : public ::testing::Test {
 protected:
  // The provider is found through its setting, as in the application.
  void SetUp() override {
    timefmt::set_clock([] { return FRI_0930_MSK; });
    ::setenv("OPENAI_BASE_URL", model.base_url().c_str(), 1);
  }
  void TearDown() override {
    timefmt::set_clock({});
    ::unsetenv("OPENAI_BASE_URL");
  }

  std::unique_ptr<Agent> make(Agent::Options o = {}) {
    if (o.instructions.empty()) o.instructions = "SYSTEM";
    if (!o.on_text) o.on_text = [this](const std::string& s) { shown.push_back(s); };
    if (!o.on_status) o.on_status = [this](const std::string& s) { status.push_back(s); };
    return std::make_unique<Agent>(tools, std::move(o));
  }
  static json function_call(const std::string& id) {
    return {{"type", "function_call"}, {"call_id", id}, {"name", "search_messages"}, {"arguments", "{}"}};
  }
  static json output(const std::string& id, const std::string& text) {
    return {{"type", "function_call_output"}, {"call_id", id}, {"output", text}};
  }
  static std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }

  testkit::TempHome home;
  FakeModel model;
  std::shared_ptr<FakeToolbox> tools = std::make_shared<FakeToolbox>();
  std::vector<std::string> shown, status;
};

TEST_F(AgentTest, AnswerWithoutToolsTakesOneRequest) {
  model.script({turn().reasoning("enc-r1").text({"Всё ", "спокойно."}).done(usage(1000000, 0, 500000))});
  auto agent = make({.model = "gpt-5.6-luna"});
  EXPECT_EQ(agent->ask("Что нового?"), "Всё спокойно.");
  EXPECT_EQ(shown, (std::vector<std::string>{"Всё ", "спокойно."}));
  ASSERT_EQ(model.count(), 1u);
  EXPECT_EQ(agent->spent_cents().str(), "11.000000");
  EXPECT_EQ(tools->web_limit, 2);

  // The history: the dated question, then the output items as returned, status removed.
  const auto& h = agent->history();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (json{{"role", "user"}, {"content", "[сейчас 2025-03-14 09:30 Fri]\nЧто нового?"}}));
  EXPECT_EQ(h[1]["type"], "reasoning");
  EXPECT_EQ(h[1]["encrypted_content"], "enc-r1");
  EXPECT_EQ(h[2]["type"], "message");
  EXPECT_FALSE(h[2].contains("status"));

  // The next question carries the reasoning item back (storage is off).
  model.script({turn().text("Да.").done()});
  agent->ask("Точно?");
  json input = model.bodies().at(1)["input"];
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[1], h[1]);
}

// The three request modes: provider directly, the back-end's main agent, a back-end employee.
TEST_F(AgentTest, RequestModes) {
  struct Mode {
    const char* name;
    bool backend;
    std::optional<std::string> role;
  };
  for (const Mode& m : {Mode{"direct", false, std::nullopt}, Mode{"backend main", true, std::nullopt},
                        Mode{"backend employee", true, std::string("analyst")}}) {
    model.clear();
    model.script({turn().text("ok").done()});
    Agent::Options o;
    o.instructions = "PROMPT";
    o.api_key = m.backend ? "ms" : "sk-direct";
    if (m.backend) {
      o.base_url = model.base_url();
      o.token_provider = [] { return std::string("id-token-7"); };
    }
    o.user_context = "Я руковожу продажами";
    o.role = m.role;
    o.roles = {"support", "analyst"};
    auto agent = make(std::move(o));
    agent->ask("Вопрос", std::nullopt, std::string("high"));

    auto r = model.requests().at(0);
    json b = r.json();
    json want = json::object();
    want["model"] = "gpt-5.6-terra";
    if (!m.backend || m.role) want["instructions"] = "PROMPT";
    want["tools"] = tools->schemas;
    want["store"] = false;
    want["include"] = json::array({"reasoning.encrypted_content"});
    want["stream"] = true;
    want["reasoning"] = {{"effort", "high"}};
    if (m.backend && !m.role) {
      want["x_use_server_prompt"] = true;
      want["x_user_context"] = "Я руковожу продажами";
    } else if (m.backend) {
      want["x_use_server_prompt"] = false;
    }
    want["input"] = json::array({json{{"role", "user"}, {"content", "[сейчас 2025-03-14 09:30 Fri]\nВопрос"}}});
    EXPECT_EQ(b, want) << m.name;
    // request_kwargs() shows the same request (with the history as it is now).
    json shown_body = agent->request_kwargs().body;
    EXPECT_EQ(shown_body["input"].size(), agent->history().size());
    shown_body.erase("input");
    b.erase("input");
    EXPECT_EQ(shown_body, b) << m.name;
    EXPECT_EQ(r.header("X-Roles"), m.backend && !m.role ? "analyst,support" : "") << m.name;
    EXPECT_EQ(r.header("X-Role"), m.role ? *m.role : "") << m.name;
    EXPECT_EQ(r.header("X-App-Version"), "0.4.98") << m.name;
    EXPECT_EQ(r.header("Authorization"), m.backend ? "Bearer id-token-7" : "Bearer sk-direct") << m.name;
  }
}

TEST_F(AgentTest, BudgetSpentEndsWithAnHonestWrapUp) {
  // A model that calls a tool at every step while tools are offered, and answers without them.
  model.on_request([](const testkit::Recorded&, const json& body) {
    if (body["tools"].empty()) return turn().text("Итог: нашёл мало.").done();
    return turn().call("search_messages", R"({"query":"счёт"})").done();
  });
  auto agent = make();
  std::string answer = agent->ask("Найди счёт", DIGEST_TOOL_TURNS, std::string("medium"));

  EXPECT_EQ(answer, "Итог: нашёл мало.");
  EXPECT_EQ(tools->recorded_calls().size(), 12u);
  EXPECT_EQ(tools->web_limit, 1);
  auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 13u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(bodies[i]["tools"], tools->schemas) << i;
  EXPECT_EQ(bodies[12]["tools"], json::array());
  EXPECT_EQ(bodies[12]["input"].back(), (json{{"role", "user"}, {"content", std::string(WRAP_UP)}}));
  EXPECT_EQ(std::count(status.begin(), status.end(), "достигнут лимит шагов"), 1);
  EXPECT_EQ(status.front(), "→ search_messages(query=счёт)");
}

TEST_F(AgentTest, StopWithTwoCallsWaitingAnswersBothAndKeepsTheHistoryValid) {
  model.script({turn().text("Смотрю").call("list_chats", "{}", "c1").call("search_messages", "{}", "c2").done()});
  std::unique_ptr<Agent> agent;
  // The stop arrives after the step's calls are known and before the first one runs.
  agent = make({.on_text = [&](const std::string& s) {
    shown.push_back(s);
    if (s == "\n") agent->stop();
  }});
  EXPECT_EQ(agent->ask("Что в чатах?"), "Смотрю");
  EXPECT_TRUE(agent->cancelled());
  EXPECT_TRUE(tools->recorded_calls().empty());
  EXPECT_EQ(model.count(), 1u);
  const auto& h = agent->history();
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(h[h.size() - 2], output("c1", R"({"error": "cancelled_by_user"})"));
  EXPECT_EQ(h[h.size() - 1], output("c2", R"({"error": "cancelled_by_user"})"));

  // The next question is accepted (the fake rejects unanswered calls as the service does).
  model.script({turn().text("Продолжаю.").done()});
  EXPECT_EQ(agent->ask("Дальше"), "Продолжаю.");
  EXPECT_FALSE(agent->cancelled());
}

TEST_F(AgentTest, StopEndsASilentStreamWithinTheLimit) {
  model.script({turn().text("Начинаю").stall(30)});
  std::atomic<bool> streaming{false};
  auto agent = make({.on_text = [&](const std::string& s) {
    shown.push_back(s);
    streaming = true;
  }});
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    // The stop comes in the silence after the first words, however slow the build.
    for (int i = 0; i < 1000 && !streaming.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopped_at = std::chrono::steady_clock::now();
    agent->stop();
  });
  std::string answer = agent->ask("Подробно");
  auto ended = std::chrono::steady_clock::now();
  stopper.join();  // stopped_at is read only after the join
  auto took = ended - stopped_at;
  EXPECT_EQ(answer, "Начинаю");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 200);
  EXPECT_EQ(agent->history().size(), 1u);  // only the question: nothing half-done was kept
}

TEST_F(AgentTest, LineBreakBetweenTextAndToolCalls) {
  model.script({turn().text("Смотрю").call("list_chats", "{}").done(),
                turn().call("search_messages", R"({"query":"x","days":7})").done(),
                turn().text("Готово").done()});
  auto agent = make();
  EXPECT_EQ(agent->ask("Проверь"), "СмотрюГотово");
  EXPECT_EQ(shown, (std::vector<std::string>{"Смотрю", "\n", "\n", "Готово"}));
  EXPECT_EQ(status, (std::vector<std::string>{"→ list_chats()", "→ search_messages(query=x, days=7)"}));

  // Text that ends with a line break needs none; neither does a step without text before it.
  shown.clear();
  model.script({turn().call("list_chats", "{}").done(), turn().text("Строка\n").call("list_chats", "{}").done(),
                turn().text("Конец").done()});
  EXPECT_EQ(agent->ask("Ещё"), "Строка\nКонец");
  EXPECT_EQ(shown, (std::vector<std::string>{"Строка\n", "Конец"}));
}

TEST_F(AgentTest, BadArgumentsGetAnErrorOutputAndTheQuestionGoesOn) {
  model.script({turn().call("search_messages", R"({"query": "сч)", "c1").call("list_chats", "[1]", "c2").done(),
                turn().text("Повторю запрос иначе.").done()});
  auto agent = make();
  EXPECT_EQ(agent->ask("Найди"), "Повторю запрос иначе.");
  EXPECT_TRUE(tools->recorded_calls().empty());
  json input = model.bodies().at(1)["input"];
  int answered = 0;
  for (auto& item : input) {
    if (item.value("type", "") != "function_call_output") continue;
    ++answered;
    json out = json::parse(item["output"].get<std::string>());
    EXPECT_TRUE(text::starts_with(out["error"].get<std::string>(), "bad_arguments: ")) << out;
  }
  EXPECT_EQ(answered, 2);
}

TEST_F(AgentTest, LargeOldOutputsAreFoldedBeforeTheNextQuestion) {
  auto agent = make();
  const std::string at_limit = repeat("я", 2000), over = repeat("я", 2001);  // characters, not bytes
  agent->history() = {json{{"role", "user"}, {"content", "раньше"}}, function_call("a"), output("a", at_limit),
                      function_call("b"), output("b", over)};
  model.script({turn().text("ok").done()});
  agent->ask("Новый вопрос");
  json input = model.bodies().at(0)["input"];
  EXPECT_EQ(input[2]["output"], at_limit);
  EXPECT_EQ(input[4]["output"],
            "[результат свёрнут: 2001 символов; использован в ответе выше — при необходимости вызови инструмент снова]");
}

TEST_F(AgentTest, StreamFailuresRaise) {
  struct Case {
    testkit::Turn t;
    const char* what;
  };
  const Case cases[] = {
      {turn().text("a").error("rate_limit_exceeded", "Slow down"), "OpenAI: rate_limit_exceeded: Slow down"},
      {turn().text("a").failed("server_error", "Model crashed"), "OpenAI: server_error: Model crashed"},
      {turn().text("a").error_failed("server_error", "Model crashed"), "OpenAI: server_error: Model crashed"},
      {turn().text("a").cut(), "stream ended without response.completed"},
      {turn().cut(), "stream ended without response.completed"},
  };
  for (auto& c : cases) {
    model.script({c.t});
    auto agent = make();
    shown.clear();
    try {
      agent->ask("?");
      ADD_FAILURE() << "no error for " << c.what;
    } catch (const responses::ApiError& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    // What the user already read stays the answer so far, marked as cut, and the next question
    // sees it as the assistant's words.
    const bool had_text = !shown.empty();
    EXPECT_EQ(agent->answer(), had_text ? "a" : "");
    EXPECT_EQ(agent->incomplete(), had_text ? "stream" : "") << c.what;
    if (had_text) EXPECT_EQ(agent->history().back(), (json{{"role", "assistant"}, {"content", "a"}}));
    else EXPECT_EQ(agent->history().size(), 1u);
  }
}

TEST_F(AgentTest, IncompleteResponseIsKeptAndEndsTheQuestion) {
  // The full event sequence of a real service, with events of unknown kinds in between.
  model.script({turn().noise().reasoning("enc-1").text({"Первая часть, ", "вторая"}).noise()
                    .incomplete("max_output_tokens", usage(1000, 100))});
  auto agent = make();
  EXPECT_EQ(agent->ask("Расскажи всё"), "Первая часть, вторая");
  EXPECT_EQ(agent->incomplete(), "max_output_tokens");
  EXPECT_EQ(model.count(), 1u);
  EXPECT_EQ(agent->spent_cents().str(), "0.320000");  // usage of the cut response counts
  auto h = agent->history_copy();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1]["type"], "reasoning");
  EXPECT_EQ(h[2]["type"], "message");
  EXPECT_FALSE(h[2].contains("status"));
  EXPECT_EQ(h[2]["content"][0]["text"], "Первая часть, вторая");

  // "Continue" goes on from the kept items; the mark belongs to one question only.
  model.script({turn().text("Окончание.").done()});
  EXPECT_EQ(agent->ask("продолжи"), "Окончание.");
  EXPECT_EQ(agent->incomplete(), "");
  json input = model.bodies().at(1)["input"];
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[2]["type"], "message");

  // A call in a cut response is not run (its arguments may be cut) but answered, so the history
  // stays valid; a reasoning item the cut left without its follower is dropped.
  model.script({turn().text("Ищу").call("search_messages", R"({"query": "сч)", "cx").incomplete("content_filter"),
                turn().reasoning("enc-2").incomplete("max_output_tokens"),
                turn().text("Дальше.").done()});
  EXPECT_EQ(agent->ask("найди счёт"), "Ищу");
  EXPECT_EQ(agent->incomplete(), "content_filter");
  EXPECT_TRUE(tools->recorded_calls().empty());
  EXPECT_EQ(agent->history().back(), output("cx", std::string(CUT_CALL_OUTPUT)));
  size_t before = agent->history().size();
  EXPECT_EQ(agent->ask("ещё"), "");
  EXPECT_EQ(agent->incomplete(), "max_output_tokens");
  EXPECT_EQ(agent->history().size(), before + 1);  // the question only
  EXPECT_EQ(agent->ask("и ещё"), "Дальше.");        // accepted by the pairing check of the fake
}

TEST_F(AgentTest, StreamsAreLimitedBySilenceNotByLength) {
  // Steady bytes for longer than the limit: the whole answer.
  model.script({turn().text("Раз, ").wait(0.2).text("два, ").wait(0.2).text("три, ").wait(0.2).text("четыре.").done()});
  auto agent = make({.timeout = 0.35});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(agent->ask("Считай"), "Раз, два, три, четыре.");
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(550));
  EXPECT_EQ(agent->incomplete(), "");

  // Silence after the first words: the step fails once (no retry after output), the words stay.
  model.script({turn().text("Начало ответа").stall(10)});
  t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(agent->ask("Ещё"), Timeout);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(model.count(), 2u);
  EXPECT_EQ(agent->answer(), "Начало ответа");
  EXPECT_EQ(agent->incomplete(), "stream");
  model.release();
}

TEST_F(AgentTest, CostOfUnknownModelIsNotCounted) {
  model.script({turn().text("a").done(usage(1000, 1000))});
  auto agent = make({.model = "gpt-unknown"});
  agent->ask("?");
  EXPECT_EQ(agent->spent_cents(), costs::Cents{});
}

TEST_F(AgentTest, CondensingThroughTheToolbox) {
  model.script({turn().text("Сжато ⟨c1⟩").done(usage(1234, 567))});
  auto agent = make({.base_url = model.base_url(), .summary_model = std::nullopt});
  ASSERT_TRUE(tools->summarize);
  EXPECT_EQ(tools->summarize("⟨c1⟩ 14.03.25 09:00 | Анна: счёт", "сроки"), "Сжато ⟨c1⟩");
  json b = model.bodies().at(0);
  EXPECT_EQ(b["model"], "gpt-5.6-terra");
  EXPECT_EQ(b["store"], false);
  EXPECT_EQ(b["instructions"], std::string(SUMMARY_INSTRUCTIONS));
  EXPECT_EQ(b["input"], "Вопрос: сроки\n\nПереписка:\n⟨c1⟩ 14.03.25 09:00 | Анна: счёт");
  EXPECT_EQ(b["x_use_server_prompt"], false);
  EXPECT_FALSE(b.contains("stream"));
  EXPECT_EQ(agent->spent_cents().str(), "0.927200");
  ASSERT_TRUE(tools->cancelled);
  EXPECT_FALSE(tools->cancelled());
  agent->stop();
  EXPECT_TRUE(tools->cancelled());
}

}  // namespace
}  // namespace kelvory::loop
