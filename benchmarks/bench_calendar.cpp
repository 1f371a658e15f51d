// The agenda of the calendar screen: GET /api/events over three calendar files of 2,000 weekly
// series each (most of them finished, as in a calendar used for years), plus 200 local events.
//
// BM_AgendaCold forgets the cached calendar rows before every request, so each one parses the
// three files and expands the recurrences in the window; BM_AgendaCached answers from the rows
// cached for 60 s (local events are read anew every time).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "core/util/http.h"
#include "core/util/timefmt.h"
#include "memory/events.h"
#include "memory/system_calendar.h"
#include "server/routes.h"
#include "server/server.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

constexpr int FILES = 3;
constexpr int SERIES = 2000;

std::string stamp(double t) {
  std::string s = timefmt::iso_utc(t), out;
  for (char c : s)
    if (c != '-' && c != ':') out += c;
  return out;
}

// Series i starts i days ago at a time of day of its own and runs for ten weeks.
void write_files(const fs::path& dir) {
  fs::create_directories(dir);
  double now = timefmt::now();
  for (int f = 0; f < FILES; ++f) {
    std::ofstream out(dir / ("cal" + std::to_string(f) + ".ics"));
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nX-WR-CALNAME:Календарь " << f << "\r\n";
    for (int i = 0; i < SERIES; ++i) {
      double start = now - i * 86400.0 + ((i * 37 + f * 11) % 600) * 60.0;
      out << "BEGIN:VEVENT\r\nUID:s" << f << "-" << i << "\r\nDTSTART:" << stamp(start)
          << "\r\nDURATION:PT45M\r\nRRULE:FREQ=WEEKLY;UNTIL=" << stamp(start + 70 * 86400.0)
          << "\r\nSUMMARY:Встреча " << f << "-" << i << "\r\nORGANIZER;CN=Анна:mailto:anna@example.com\r\n"
          << "ATTENDEE;CN=Иван:mailto:ivan@example.com\r\nLOCATION:Переговорная " << (i % 9)
          << "\r\nEND:VEVENT\r\n";
    }
    out << "END:VCALENDAR\r\n";
  }
}

struct Agenda {
  testkit::TempHome home;
  std::unique_ptr<server::State> st;
  int port = 0;
  Agenda() {
    home.write("config.yaml", "connectors:\n  calendar: false\n  maccal: true\nwatch_enabled: false\n");
    write_files(home.path() / "calendars");
    std::string today = timefmt::today();
    for (int i = 0; i < 200; ++i) {
      events::NewEvent e;
      e.title = "Событие " + std::to_string(i);
      e.date = events::add_days(today, i % 60);
      events::add(e);
    }
    st = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    port = st->start_background_server();
  }
  ~Agenda() { st->stop(); }
  // The number of items, or with `count` false only the answer's length (the client's own JSON
  // parsing is left out of the time).
  size_t get(bool count = true) {
    http::Request rq;
    rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/events";
    rq.headers = {{"X-Token", server::TOKEN()}};
    auto r = http::send(rq);
    if (r.status != 200) throw std::runtime_error("agenda answered " + std::to_string(r.status));
    return count ? r.json_body()["items"].size() : r.body.size();
  }
};

// CPU seconds of the whole process (every thread) so far.
double process_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// `cpu_ms` is the CPU time of all threads per request, which a busy machine does not inflate
// the way it does the wall time.
void BM_AgendaCold(benchmark::State& state) {
  Agenda a;
  size_t items = a.get();
  double cpu = 0;
  for (auto _ : state) {
    server::calendar_switched(*a.st, "maccal", false);  // the cached rows are forgotten
    double c0 = process_cpu();
    auto t0 = std::chrono::steady_clock::now();
    size_t bytes = a.get(false);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu += process_cpu() - c0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["items"] = double(items);
  state.counters["cpu_ms"] = cpu * 1000 / double(state.iterations());
}
BENCHMARK(BM_AgendaCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AgendaCached(benchmark::State& state) {
  Agenda a;
  size_t items = a.get(), bytes = 0;
  for (auto _ : state) bytes = a.get(false);
  state.counters["items"] = double(items);
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_AgendaCached)->Unit(benchmark::kMillisecond);

// The share of the server: the merged list and the count called directly over the same rows.
void BM_AgendaMergeDirect(benchmark::State& state) {
  Agenda a;
  auto store = system_calendar::make_store([&] { return a.st->cfg.snapshot(); });
  auto [s0, s1] = system_calendar::today_window(-1, 61);
  json mac = store->events(s0, s1);
  size_t items = 0;
  for (auto _ : state) {
    json m = events::merged(60, json::array(), mac);
    benchmark::DoNotOptimize(events::count(true));
    items = m.size();
  }
  state.counters["items"] = double(items);
}
BENCHMARK(BM_AgendaMergeDirect)->Unit(benchmark::kMillisecond);

// Parsing and expanding the three files alone.
void BM_CalendarFilesRead(benchmark::State& state) {
  Agenda a;
  auto store = system_calendar::make_store([&] { return a.st->cfg.snapshot(); });
  auto [s0, s1] = system_calendar::today_window(-1, 61);
  size_t rows = 0;
  for (auto _ : state) rows = store->events(s0, s1).size();
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_CalendarFilesRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvory
