// Agent step overhead in the Chat Completions dialect (the user's own model server).
//
// BM_ChatServerAlone sends the very body a step sends in this dialect (a history of 200 items,
// translated) and drains the streamed chunks without looking at them: the fake's and the
// transport's own time. BM_ChatAgentStep runs a whole one-step question: request build,
// translation, serialisation, chunk assembly and history append on top of the same exchange.
// The difference is the agent's overhead per step.
#include <benchmark/benchmark.h>

#include "agent/chat_api.h"
#include "agent/loop.h"
#include "core/util/http.h"
#include "support/fake_chat_model.h"
#include "support/fake_toolbox.h"

namespace {

using namespace kelvory;
using testkit::chat_turn;

constexpr int HISTORY = 200;

std::string filler(size_t n) {
  std::string s;
  const std::string word = "сообщение ⟨c12⟩ 14.03.25 09:30 | Анна: счёт ";
  while (s.size() < n) s += word;
  return s;
}

// 200 items as the agent keeps them: questions, calls, their outputs and answers.
std::vector<json> make_history() {
  std::vector<json> h;
  int n = 0;
  while (int(h.size()) < HISTORY) {
    std::string id = "call_" + std::to_string(n++);
    h.push_back({{"role", "user"}, {"content", "[сейчас 2025-03-14 09:30 Fri]\nЧто с оплатой?"}});
    h.push_back({{"id", "fc_" + id}, {"type", "function_call"}, {"arguments", R"({"query":"оплата счёт"})"},
                 {"call_id", id}, {"name", "search_messages"}});
    h.push_back({{"type", "function_call_output"}, {"call_id", id}, {"output", filler(900)}});
    h.push_back({{"id", "msg_" + id}, {"type", "message"}, {"role", "assistant"},
                 {"content", json::array({json{{"type", "output_text"}, {"annotations", json::array()}, {"text", filler(400)}}})}});
  }
  h.resize(HISTORY);
  return h;
}

struct Fixture {
  testkit::FakeChatModel server;
  std::shared_ptr<testkit::FakeToolbox> tools = std::make_shared<testkit::FakeToolbox>();
  std::unique_ptr<Agent> agent;
  Fixture() {
    server.on_request([](const json&) {
      return chat_turn().text({"Оплата ", "прошла ", "14 марта ", "[[c12]]."}).usage(30000, 120, 28000);
    });
    Agent::Options o;
    o.instructions = "SYSTEM";
    o.model = "qwen-local";
    o.own_server = responses::OwnServer{server.base_url(), "", "chat"};
    o.on_text = [](const std::string&) {};
    o.on_status = [](const std::string&) {};
    agent = std::make_unique<Agent>(tools, std::move(o));
    agent->history() = make_history();
  }
};

void BM_ChatServerAlone(benchmark::State& state) {
  Fixture f;
  f.agent->history().push_back({{"role", "user"}, {"content", "[сейчас 2025-03-14 09:30 Fri]\nИ что дальше?"}});
  http::Request req;
  req.method = "POST";
  req.url = f.server.base_url() + "/chat/completions";
  req.timeout = 150;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  req.body = json_store::dump(chat_api::request(f.agent->request_kwargs().body));
  size_t bytes = 0;
  req.on_data = [&](std::string_view chunk) {
    bytes += chunk.size();
    return true;
  };
  for (auto _ : state) {
    http::send(req);
    f.server.http().clear();
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["body_kB"] = double(req.body.size()) / 1024;
}
BENCHMARK(BM_ChatServerAlone)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ChatAgentStep(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    std::string a = f.agent->ask("И что дальше?");
    benchmark::DoNotOptimize(a);
    state.PauseTiming();
    f.agent->history().resize(HISTORY);  // every step sees 200 items
    f.server.http().clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChatAgentStep)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
