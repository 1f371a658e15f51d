// The team: GET /api/team over 2,000 saved conversations and 500 open tasks (the proposal reads
// the tasks and the 30 newest conversations and matches the analyst's signal words), and one
// journal record on a full 31-day journal of four roles.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "connectors/registry.h"
#include "core/util/http.h"
#include "core/util/timefmt.h"
#include "employees/usage.h"
#include "memory/tasks.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_business.h"
#include "support/temp_home.h"

using namespace kelvory;
namespace fs = std::filesystem;

namespace {

// The conversations, the 500 tasks and the engine connector are written before the State is built,
// so the server starts over the full data set.
struct TeamFixture {
  testkit::TempHome home;
  testkit::FakeEngine engine;
  std::unique_ptr<server::State> st;
  int port = 0;
  TeamFixture() {
    for (int i = 0; i < 2000; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%012x", 0xb00000 + i);
      json c = {{"id", id}, {"title", "Разговор " + std::to_string(i)}, {"created", 1.7e9 + i}, {"messages", json::array()}};
      for (int m = 0; m < 10; ++m)
        c["messages"].push_back({{"role", m % 2 ? "assistant" : "user"},
                                 {"text", "Вопрос номер " + std::to_string(i * 10 + m) + " о поставке и сроках монтажа"}});
      home.write(fs::path("data/chat_history") / (std::string(id) + ".json"), c.dump());
    }
    json items = json::array();
    for (int i = 0; i < 500; ++i) items.push_back({{"text", "Задача " + std::to_string(i) + ": ответить партнёру про счёт"}});
    tasks::add_tasks(items);
    // The connector points at the in-process fake engine, with its URL and token.
    connectors::save("engine", {{"url", engine.url()}, {"token", engine.token}});
    st = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    st->check_capabilities();  // the analyst can work: it is a candidate for the proposal
    port = st->start_background_server();
  }
  ~TeamFixture() { st->stop(); }
};

void BM_TeamScreen(benchmark::State& state) {
  // Static: the fixture is built once on the first run and shared by every later run in the
  // process.
  static TeamFixture f;
  size_t n = 0;
  for (auto _ : state) {
    auto r = testkit::api_call(f.port, "GET", "/api/team");
    if (r.status != 200) state.SkipWithError("GET /api/team failed");
    n = r.body.size();
  }
  // The size of the last response body.
  state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_TeamScreen)->Unit(benchmark::kMillisecond);

void BM_JournalRecord(benchmark::State& state) {
  testkit::TempHome home;
  json j = json::object();
  double now = timefmt::now();
  for (const char* role : {"assistant", "expert", "support", "analyst"}) {
    json days = json::object();
    // Days run from 0 to KEEP_DAYS inclusive, so each role holds KEEP_DAYS + 1 daily entries keyed
    // by local date, each a day before the previous one.
    for (int d = 0; d <= usage::KEEP_DAYS; ++d)
      days[timefmt::local_date(now - d * 86400.0)] = {
          {"calls", 5}, {"cents", 1.25}, {"tools", {{"known_problems", 3}, {"poc_card", 2}, {"velto_query", 4}, {"charts", 1}}}};
    j[role] = {{"calls", 150}, {"cents", 40.5}, {"days", days}, {"last", now}, {"last_note", "вопрос"}};
  }
  // The full journal is written once before timing, so every timed record works on a journal that
  // is already full.
  json_store::write_json(usage::file(), j);
  for (auto _ : state) usage::record("analyst", 0.5, "сколько устройств онлайн по платформам");
}
BENCHMARK(BM_JournalRecord)->Unit(benchmark::kMillisecond);

}  // namespace
