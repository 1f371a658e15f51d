// The local server: cold start, conversation search, idle memory, first-delta latency and the
// state poll under load.
//
// BM_ColdStart and BM_IdleRss start the real `kelvory` binary (found beside this program) with an
// empty data home; the rest run a server::State in this process against the fake model.
//
// BM_FirstDelta measures, in one run, two times from the POST to the first text byte: through
// the chat endpoint (agent, event queue, server-sent events) and straight from the fake model
// with the same scripted answer. The counter `overhead_ms` is their difference: what the server
// adds beyond the model's own time to its first text event.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/http.h"
#include "core/util/process.h"
#include "server/server.h"
#include "server/shell.h"
#include "support/fake_model.h"
#include "support/fake_toolbox.h"
#include "support/temp_home.h"

namespace {

using namespace kelvory;
using testkit::turn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

fs::path kelvory_binary() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "kelvory";
}

bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

void stop_group(int pid) {
  ::kill(-pid, SIGTERM);
  auto end = Clock::now() + std::chrono::seconds(5);
  while (alive(pid) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (alive(pid)) ::kill(-pid, SIGKILL);
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Outside services of a spawned server point at a closed loopback port (nothing leaves the
// machine); our own environment is put back once the child has started.
struct LoopbackServices {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  LoopbackServices() {
    for (const char* name : {"OPENAI_BASE_URL", "BREVANT_BASE_URL", "MS_AUTHORITY_HOST", "GRAPH_BASE_URL"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::setenv(name, "http://127.0.0.1:9", 1);
    }
  }
  ~LoopbackServices() {
    for (auto& [name, v] : saved) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
};

// Any HTTP answer of GET / (401 included), polled every millisecond.
bool wait_answer(int port, double limit_s) {
  auto t0 = Clock::now();
  while (ms_since(t0) < limit_s * 1000) {
    try {
      http::Request rq;
      rq.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      rq.timeout = 2;
      rq.connect_timeout = 1;
      if (http::send(rq).status > 0) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct Spawned {
  int pid = -1;
  int port = 0;
};

Spawned spawn_serve() {
  Spawned s;
  s.port = server::free_port();
  LoopbackServices env;
  s.pid = process::spawn_detached({kelvory_binary().string(), "serve", "--no-browser", "--port", std::to_string(s.port)});
  return s;
}

void BM_ColdStart(benchmark::State& state) {
  if (!fs::exists(kelvory_binary())) {
    state.SkipWithError("kelvory binary not built beside the benchmarks");
    return;
  }
  for (auto _ : state) {
    testkit::TempHome home;  // an empty data home per start
    auto t0 = Clock::now();
    Spawned s = spawn_serve();
    bool ok = wait_answer(s.port, 30);
    double ms = ms_since(t0);
    stop_group(s.pid);
    if (!ok) {
      state.SkipWithError("the server gave no answer in 30 s");
      return;
    }
    state.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(BM_ColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A "Name:   123 kB" field of /proc/PID/status, in kB (-1 when absent).
long status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

void BM_IdleRss(benchmark::State& state) {
  if (!fs::exists(kelvory_binary())) {
    state.SkipWithError("kelvory binary not built beside the benchmarks");
    return;
  }
  double max_mb = 0, sum_mb = 0, anon_mb = 0, file_mb = 0;
  int n = 0;
  for (auto _ : state) {
    testkit::TempHome home;
    auto t0 = Clock::now();
    Spawned s = spawn_serve();
    bool ok = wait_answer(s.port, 30);
    double start_ms = ms_since(t0);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // idle after start
    long kb = status_kb(s.pid, "VmRSS");
    // VmRSS = RssAnon (heap, stacks) + RssFile (mapped program and libraries) + RssShmem.
    anon_mb = std::max(anon_mb, status_kb(s.pid, "RssAnon") / 1024.0);
    file_mb = std::max(file_mb, status_kb(s.pid, "RssFile") / 1024.0);
    stop_group(s.pid);
    if (!ok || kb < 0) {
      state.SkipWithError("the server did not start or its memory could not be read");
      return;
    }
    double mb = kb / 1024.0;
    max_mb = std::max(max_mb, mb);
    sum_mb += mb;
    ++n;
    state.SetIterationTime(start_ms / 1000);  // the start; the figures are the counters
  }
  state.counters["rss_MB_mean"] = sum_mb / std::max(n, 1);
  state.counters["rss_MB_max"] = max_mb;
  state.counters["anon_MB_max"] = anon_mb;
  state.counters["file_MB_max"] = file_mb;
}
BENCHMARK(BM_IdleRss)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

std::string sentence(int i) {
  static const char* words[] = {"оплата", "счёт",   "договор", "встреча", "Анна",    "поставка", "отчёт",
                                "invoice", "meeting", "Пётр",   "задача",  "проект", "клиент",   "ёлка"};
  std::string s;
  for (int k = 0; k < 30; ++k) {
    s += words[(i * 7 + k * 3) % 14];
    s += ' ';
  }
  return s;
}

// 2,000 saved conversations of 10 messages each.
void write_conversations(const testkit::TempHome& home, int count) {
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%012x", 0xa00000 + i);
    json c = {{"id", id}, {"title", "Разговор " + std::to_string(i)}, {"created", 1.7e9 + i}, {"messages", json::array()}};
    for (int m = 0; m < 10; ++m)
      c["messages"].push_back({{"role", m % 2 ? "assistant" : "user"}, {"text", sentence(i + m)}});
    if (i % 500 == 7) c["messages"].back()["text"] = "Итог: редкое слово кварцит в конце";
    home.write(fs::path("data/chat_history") / (std::string(id) + ".json"), c.dump());
  }
}

struct SearchFixture {
  testkit::TempHome home;
  std::unique_ptr<server::State> st;
  int port = 0;
  SearchFixture() {
    write_conversations(home, 2000);
    st = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    port = st->start_background_server();
  }
  ~SearchFixture() { st->stop(); }
};

// Arg 0: a word in 4 conversations (deep in their messages); 1: a word in none (every message
// read); 2: a common word (the first 40 hits).
void BM_ConversationSearch(benchmark::State& state) {
  static const char* queries[] = {"кварцит", "несуществующее", "оплата"};
  SearchFixture f;
  std::string url = "http://127.0.0.1:" + std::to_string(f.port) + "/api/conversations/search?q=" +
                    http::escape(queries[state.range(0)]);
  size_t items = 0;
  for (auto _ : state) {
    http::Request rq;
    rq.url = url;
    rq.headers = {{"X-Token", server::TOKEN()}};
    auto r = http::send(rq);
    if (r.status != 200) {
      state.SkipWithError(("search answered " + std::to_string(r.status)).c_str());
      return;
    }
    items = r.json_body()["items"].size();
  }
  state.counters["hits"] = double(items);
}
BENCHMARK(BM_ConversationSearch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The same searches as a direct call of the shared state: the share of the HTTP round trip.
void BM_ConversationSearchDirect(benchmark::State& state) {
  static const char* queries[] = {"кварцит", "несуществующее", "оплата"};
  SearchFixture f;
  size_t items = 0;
  for (auto _ : state) items = f.st->search_conversations(queries[state.range(0)], 40)["items"].size();
  state.counters["hits"] = double(items);
}
BENCHMARK(BM_ConversationSearchDirect)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

struct ChatFixture {
  testkit::TempHome home;
  testkit::FakeModel model;
  std::shared_ptr<testkit::FakeToolbox> toolbox = std::make_shared<testkit::FakeToolbox>();
  std::unique_ptr<server::State> st;
  int port = 0;

  explicit ChatFixture(std::function<testkit::Turn()> answer) {
    model.strict(false);
    model.on_request([answer](const testkit::Recorded&, const json&) { return answer(); });
    home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
    st = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    st->toolbox_factory = [this](server::State&) { return toolbox; };
    port = st->start_background_server();
  }
  ~ChatFixture() {
    model.release();
    st->stop_turn();
    wait_idle();
    st->stop();
  }
  void wait_idle() {
    for (int i = 0; i < 1000 && st->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Posts a chat and reads the stream to its end; the time to the first `delta` event (ms), or -1.
  double chat_first_delta(const std::string& text) {
    std::string raw;
    double first = -1;
    http::Request rq;
    rq.method = "POST";
    rq.url = url("/api/chat");
    rq.headers = {{"X-Token", server::TOKEN()}, {"Content-Type", "application/json"}};
    rq.body = json{{"text", text}}.dump();
    rq.timeout = 60;
    auto t0 = Clock::now();
    rq.on_data = [&](std::string_view d) {
      raw += d;
      if (first < 0 && raw.find("\"type\": \"delta\"") != std::string::npos) first = ms_since(t0);
      return true;
    };
    http::send(rq);
    wait_idle();
    return first;
  }
};

// Time from the POST to the model to its first text event, as a client of the fake sees it.
double model_first_text(const std::string& base_url) {
  http::Request rq;
  rq.method = "POST";
  rq.url = base_url + "/responses";
  rq.headers = {{"Content-Type", "application/json"}};
  rq.bearer = "sk-test";
  rq.body = json{{"model", "m"}, {"stream", true}, {"input", json::array({json{{"role", "user"}, {"content", "hi"}}})}}.dump();
  std::string raw;
  double first = -1;
  auto t0 = Clock::now();
  rq.on_data = [&](std::string_view d) {
    raw += d;
    if (first < 0 && raw.find("response.output_text.delta") != std::string::npos) first = ms_since(t0);
    return true;
  };
  http::send(rq);
  return first;
}

void BM_FirstDelta(benchmark::State& state) {
  ChatFixture f([] { return turn().text("x").done(); });
  std::vector<double> chat, bare;
  for (auto _ : state) {
    double c = f.chat_first_delta("Что нового?");
    double b = model_first_text(f.model.base_url());
    if (c < 0 || b < 0) {
      state.SkipWithError("no delta in the stream");
      return;
    }
    chat.push_back(c);
    bare.push_back(b);
    state.SetIterationTime(c / 1000);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["chat_ms_median"] = median(chat);
  state.counters["model_ms_median"] = median(bare);
  state.counters["overhead_ms"] = median(chat) - median(bare);
}
BENCHMARK(BM_FirstDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// 50 clients poll GET /api/state while a turn streams for about two seconds. Arg: the pause of
// each client between polls in ms (the page polls every 5 s; 200 ms is 25 times that rate; 0 is a
// closed loop that saturates the machine and measures queueing more than the server).
void BM_StatePollDuringTurn(benchmark::State& state) {
  constexpr int CLIENTS = 50;
  const auto pause = std::chrono::milliseconds(state.range(0));
  ChatFixture f([] {
    testkit::Turn t = turn();
    for (int i = 0; i < 40; ++i) t.text("кусок " + std::to_string(i) + " ").wait(0.05);
    return t.done();
  });
  double worst = 0;
  long polls = 0, failures = 0;
  std::vector<double> all;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
      clients.emplace_back([&, c] {
        std::vector<double> mine;
        long bad = 0;
        // Spread the clients over the pause so they do not all ask at the same instant.
        if (pause.count() > 0) std::this_thread::sleep_for(pause * c / CLIENTS);
        while (!stop) {
          http::Request rq;
          rq.url = f.url("/api/state");
          rq.headers = {{"X-Token", server::TOKEN()}};
          rq.timeout = 10;
          auto t0 = Clock::now();
          try {
            if (http::send(rq).status != 200) ++bad;
          } catch (const std::exception&) {
            ++bad;
          }
          mine.push_back(ms_since(t0));
          if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
        std::lock_guard lock(mu);
        all.insert(all.end(), mine.begin(), mine.end());
        failures += bad;
      });
    auto t0 = Clock::now();
    double first = f.chat_first_delta("Расскажи подробно");
    double turn_ms = ms_since(t0);
    stop = true;
    for (auto& t : clients) t.join();
    if (first < 0) {
      state.SkipWithError("the turn did not stream");
      return;
    }
    state.SetIterationTime(turn_ms / 1000);
  }
  std::sort(all.begin(), all.end());
  polls = long(all.size());
  if (!all.empty()) worst = all.back();
  state.counters["polls"] = double(polls);
  state.counters["failed"] = double(failures);
  state.counters["p50_ms"] = all.empty() ? 0 : all[all.size() / 2];
  state.counters["p99_ms"] = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["max_ms"] = worst;
  state.counters["over_50ms"] = double(std::count_if(all.begin(), all.end(), [](double v) { return v > 50; }));
  // Waits of a second or more are TCP connection retries (a full listen queue), not slow answers.
  state.counters["over_1s"] = double(std::count_if(all.begin(), all.end(), [](double v) { return v >= 1000; }));
}
BENCHMARK(BM_StatePollDuringTurn)->Arg(200)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
