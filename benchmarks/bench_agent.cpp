// Agent step overhead against the fake model, and stop-to-return time.
//
// BM_FakeModelAlone sends the very request body an agent step sends (history of 200 items) and
// drains the streamed answer without looking at it: the fake's and the transport's own time.
// BM_AgentStep runs a whole one-step question: request build, serialisation, event parsing and
// history append on top of the same exchange. The difference is the agent's overhead per step.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "agent/loop.h"
#include "core/backend.h"
#include "core/util/http.h"
#include "support/fake_model.h"
#include "support/fake_toolbox.h"

// The bench target builds benchmarks/ only: the test kit's sources come in here.

namespace {

using namespace kelvory;
using testkit::turn;

constexpr int HISTORY = 200;

std::string filler(size_t n) {
  std::string s;
  const std::string word = "сообщение ⟨c12⟩ 14.03.25 09:30 | Анна: счёт ";
  while (s.size() < n) s += word;
  return s;
}

// 200 items of a realistic conversation: questions, reasoning with encrypted content, calls,
// their outputs (under the folding limit) and answers.
std::vector<json> make_history() {
  std::vector<json> h;
  int n = 0;
  while (int(h.size()) < HISTORY) {
    std::string id = "call_" + std::to_string(n++);
    h.push_back({{"role", "user"}, {"content", "[сейчас 2025-03-14 09:30 Fri]\nЧто с оплатой?"}});
    h.push_back({{"id", "rs_" + id}, {"type", "reasoning"}, {"summary", json::array()}, {"encrypted_content", filler(1200)}});
    h.push_back({{"id", "fc_" + id}, {"type", "function_call"}, {"arguments", R"({"query":"оплата счёт"})"},
                 {"call_id", id}, {"name", "search_messages"}});
    h.push_back({{"type", "function_call_output"}, {"call_id", id}, {"output", filler(900)}});
    h.push_back({{"id", "msg_" + id}, {"type", "message"}, {"role", "assistant"},
                 {"content", json::array({json{{"type", "output_text"}, {"annotations", json::array()}, {"text", filler(400)}}})}});
  }
  h.resize(HISTORY);
  return h;
}

testkit::Turn answer() {
  return turn().reasoning(filler(800)).text({"Оплата ", "прошла ", "14 марта ", "[[c12]]."}).done(testkit::usage(30000, 120, 28000));
}

struct Fixture {
  testkit::FakeModel model;
  std::shared_ptr<testkit::FakeToolbox> tools = std::make_shared<testkit::FakeToolbox>();
  std::unique_ptr<Agent> agent;
  Fixture() {
    model.strict(false);
    model.on_request([](const testkit::Recorded&, const json&) { return answer(); });
    Agent::Options o;
    o.instructions = "SYSTEM";
    o.provider_url = model.base_url();
    o.on_text = [](const std::string&) {};
    o.on_status = [](const std::string&) {};
    agent = std::make_unique<Agent>(tools, std::move(o));
    agent->history() = make_history();
  }
};

void BM_FakeModelAlone(benchmark::State& state) {
  Fixture f;
  // The body of the next step, as the agent would send it.
  f.agent->history().push_back({{"role", "user"}, {"content", "[сейчас 2025-03-14 09:30 Fri]\nИ что дальше?"}});
  http::Request req;
  req.method = "POST";
  req.url = f.model.base_url() + "/responses";
  req.bearer = "none";
  req.timeout = 150;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  for (auto& h : backend::version_headers()) req.headers.push_back(h);
  req.body = json_store::dump(f.agent->request_kwargs().body);
  size_t bytes = 0;
  req.on_data = [&](std::string_view chunk) {
    bytes += chunk.size();
    return true;
  };
  for (auto _ : state) {
    http::send(req);
    f.model.clear();
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["body_kB"] = double(req.body.size()) / 1024;
}
BENCHMARK(BM_FakeModelAlone)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_AgentStep(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    std::string a = f.agent->ask("И что дальше?");
    benchmark::DoNotOptimize(a);
    state.PauseTiming();
    auto& h = f.agent->history();
    h.resize(HISTORY);  // drop this question's items: every step sees 200 items
    f.model.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AgentStep)->Unit(benchmark::kMillisecond)->MinTime(2);

// Time from stop() to ask() returning while the model is silent mid-answer.
void BM_StopToReturn(benchmark::State& state) {
  testkit::FakeModel model;
  model.on_request([](const testkit::Recorded&, const json&) { return turn().text("Начинаю").stall(30); });
  auto tools = std::make_shared<testkit::FakeToolbox>();
  std::atomic<bool> started{false};
  Agent::Options o;
  o.instructions = "SYSTEM";
  o.provider_url = model.base_url();
  o.on_text = [&](const std::string&) { started = true; };
  Agent agent(tools, std::move(o));
  for (auto _ : state) {
    started = false;
    agent.history().clear();
    std::chrono::steady_clock::time_point done;
    std::thread worker([&] {
      agent.ask("Подробно");
      done = std::chrono::steady_clock::now();
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the model is silent now
    auto t0 = std::chrono::steady_clock::now();
    agent.stop();
    worker.join();
    state.SetIterationTime(std::chrono::duration<double>(done - t0).count());
    model.release();  // free the fake's stalled worker
  }
}
BENCHMARK(BM_StopToReturn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

