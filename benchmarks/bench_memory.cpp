// The task registry and the digest log: the task panel over 1,000 tasks through the server,
// archive statistics over 20,000 rows, and reading the last digest among 60 files.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "core/util/json_store.h"
#include "core/util/timefmt.h"
#include "memory/digests.h"
#include "memory/tasks.h"
#include "server/routes.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/temp_home.h"

namespace {

using namespace kelvory;

void BM_TasksPanel(benchmark::State& st) {
  testkit::TempHome home;
  json items = json::array();
  for (int i = 0; i < 1000; ++i)
    items.push_back({{"text", "Задача номер " + std::to_string(i) + " по проекту"},
                     {"due", i % 3 ? json("2026-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10)) : json("")},
                     {"source", {{"chat", "Чат " + std::to_string(i % 40)}, {"who", "Иван"}, {"when", "2026-01-01"}}}});
  tasks::add_tasks(items);
  server::State s(server::Options{.single_instance = false, .start_background = false});
  int port = s.start_background_server();
  for (auto _ : st) {
    double ms = bench::median_ms(21, [&] {
      auto r = testkit::api_call(port, "GET", "/api/tasks");
      if (r.status != 200) st.SkipWithError("GET /api/tasks failed");
    });
    st.counters["median_ms"] = ms;
    // The same request path with a tiny answer: what HTTP and the server add to any request.
    st.counters["handler_ms"] = bench::median_ms(21, [&] { benchmark::DoNotOptimize(server::tasks_panel_text(s, false)); });
    st.counters["baseline_ms"] = bench::median_ms(21, [&] { testkit::api_call(port, "GET", "/api/nonexistent"); });
  }
  s.stop();
}
BENCHMARK(BM_TasksPanel)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ArchiveStats(benchmark::State& st) {
  testkit::TempHome home;
  json rows = json::array();
  for (int i = 0; i < 20000; ++i)
    rows.push_back({{"text", "Отправить отчёт клиенту " + std::to_string(i % 700)},
                    {"source", {{"chat", "Чат"}}},
                    {"created", "2026-01-01"},
                    {"due", nullptr},
                    {"closed_at", "2026-0" + std::to_string(1 + i % 9) + "-15"},
                    {"closed_reason", nullptr}});
  // Text folding loads its tables on first use: that is not the archive's cost.
  benchmark::DoNotOptimize(tasks::archive_stats("отчёт", 30));
  json_store::write_atomic(tasks::archive_file(), json_store::dump(json{{"closed", rows}}, 1));
  for (auto _ : st) {
    // The first read parses the file; later reads of the same file reuse it.
    st.counters["cold_ms"] = bench::median_ms(1, [] { benchmark::DoNotOptimize(tasks::archive_stats("отчёт", 30)); });
    st.counters["median_ms"] = bench::median_ms(11, [] { benchmark::DoNotOptimize(tasks::archive_stats("отчёт", 30)); });
    // Closing a task rewrites the archive; the read after it uses what was written.
    auto added = tasks::add_tasks(json::array({{{"text", "Закрыть квартал"}}}));
    tasks::close_task(added[0]["id"].get<std::string>(), std::nullopt);
    st.counters["after_close_ms"] = bench::median_ms(1, [] { benchmark::DoNotOptimize(tasks::archive_stats("отчёт", 30)); });
  }
}
BENCHMARK(BM_ArchiveStats)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LastDigest(benchmark::State& st) {
  testkit::TempHome home;
  json items = json::array();
  for (int i = 0; i < 12; ++i)
    items.push_back({{"chat", "Чат " + std::to_string(i)}, {"gist", "Суть пункта " + std::to_string(i)}, {"category", "деньги"}});
  for (int i = 0; i < 60; ++i) {
    digests::start(i % 2 ? "work" : "personal");
    digests::save(items, i % 2 ? "personal" : "work");
  }
  for (auto _ : st) {
    double ms = bench::median_ms(51, [] { benchmark::DoNotOptimize(digests::render(digests::last("work"))); });
    st.counters["median_ms"] = ms;
  }
}
BENCHMARK(BM_LastDigest)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
