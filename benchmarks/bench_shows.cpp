// Broadcasts: the list of the broadcast screen over 2,000 saved conversations (500 of them with a
// digest message, 60 digest-log records for their topics), through the HTTP endpoint; and one
// scheduler pass with nothing due (it runs every 30 s for the life of the process).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "automation/scheduler.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/timefmt.h"
#include "memory/digests.h"
#include "server/scheduled.h"
#include "server/server.h"
#include "support/temp_home.h"

namespace {

using namespace kelvory;
namespace fs = std::filesystem;

constexpr double NOW = 1781510400;  // 2026-06-15 11:00 Moscow, a Monday

void write_shows(const testkit::TempHome& home, int count, int digests_every) {
  json history = digests::history("work", 60);
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%012x", 0xb00000 + i);
    // Creation times start 30 days before NOW and step 600 s, so with 2,000 conversations the last
    // (i = 1999) is NOW − 2,592,000 + 1,199,400 s, still inside the last 30 days.
    double created = NOW - 86400.0 * 30 + i * 600;
    json c = {{"id", id}, {"title", "Разговор " + std::to_string(i)}, {"created", created}, {"messages", json::array()}};
    for (int m = 0; m < 8; ++m)
      c["messages"].push_back({{"role", m % 2 ? "assistant" : "user"},
                               {"text", "Сообщение " + std::to_string(m) + " о поставке, счёте и сроках монтажа."},
                               {"ts", created + m}});
    // Every `digests_every`-th conversation carries a show: with 2,000 and 4 that is i = 0, 4, 8,
    // …, 500 in all.
    if (i % digests_every == 0) {
      // The digest points at history record (i / digests_every) modulo its size: with 60 records,
      // conversation 8 takes record 2 and conversation 240 wraps to record 0; an empty history
      // gives "none".
      json at = history.empty() ? json("none") : history[size_t(i / digests_every) % history.size()]["at"];
      // Label "morning" when i is a multiple of 3, otherwise "13:00": i = 0 and 12 are morning, i
      // = 4 and 8 are "13:00".
      c["show"] = {{"label", i % 3 ? "13:00" : "morning"}, {"at", created}};
      c["messages"].push_back({{"role", "assistant"},
                               {"text", "## Эфир\n**Поставка** сдвигается на неделю.\n- Анна ждёт смету."},
                               {"ts", created + 60},
                               {"digest", {{"at", at}, {"scope", "work"}, {"items", 5}}},
                               {"audio", {{"ref", std::string(id) + "/full.m4a"}, {"seconds", 180}, {"cast", {"Tavi", "Theo"}},
                                          {"ready_at", created + 200}}}});
    }
    home.write(fs::path("data/chat_history") / (std::string(id) + ".json"), c.dump());
  }
}

// The order of steps matters: the clock is fixed and the digest log filled before write_shows
// reads that log, and the server is started last, over the finished data home.
struct ShowsFixture {
  testkit::TempHome home;
  std::unique_ptr<server::State> st;
  int port = 0;
  ShowsFixture() {
    log::set_quiet(true);
    timefmt::set_clock([] { return NOW; });
    for (int r = 0; r < 60; ++r) {
      json items = json::array();
      for (int k = 0; k < 8; ++k) items.push_back({{"chat", "Чат " + std::to_string((r + k) % 11)}, {"gist", "Тема " + std::to_string(k)}});
      // Each of the 60 digest records is saved under its own clock, r hours after the start of the
      // 30-day window, so they carry distinct times an hour apart.
      timefmt::set_clock([r] { return NOW - 86400.0 * 30 + r * 3600; });
      digests::save(items);
    }
    timefmt::set_clock([] { return NOW; });
    write_shows(home, 2000, 4);
    // The model endpoint is a closed loopback port, so any model call fails locally.
    home.write(".env", "OPENAI_API_KEY=sk-bench\nOPENAI_BASE_URL=http://127.0.0.1:9/v1\n");
    // The last_* entries and last_shows mark runs for the clock's day, which is what the idle pass
    // below expects to find.
    home.write("config.yaml",
               "eula_accepted: 2026-06-01\nmorning_at: \"08:30\"\nlast_auto_digest: 2026-06-15\nlast_money_weekly: 2026-06-15\n"
               "show_times: [\"09:00\", \"10:30\", \"13:00\"]\nshow_on_calendar: true\n"
               "last_shows: {\"2026-06-15\": [\"09:00\", \"10:30\"]}\nwatch_enabled: false\n");
    st = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    port = st->start_background_server();
  }
  // The state is stopped and destroyed while the clock is still fixed; only then is the clock
  // override cleared, so the benchmarks that follow see real time.
  ~ShowsFixture() {
    st->stop();
    st.reset();
    timefmt::set_clock({});
  }
};

// One fixture per run, built before the timed loop; each iteration is a full authenticated GET,
// and any status other than 200 ends the run.
void BM_ShowsList(benchmark::State& state) {
  ShowsFixture f;
  std::string url = "http://127.0.0.1:" + std::to_string(f.port) + "/api/shows";
  size_t tiles = 0, topics = 0;
  for (auto _ : state) {
    http::Request rq;
    rq.url = url;
    rq.headers = {{"X-Token", server::TOKEN()}};
    auto r = http::send(rq);
    if (r.status != 200) {
      state.SkipWithError(("shows answered " + std::to_string(r.status)).c_str());
      return;
    }
    json j = r.json_body();
    tiles = j["items"].size();
    // Only the first tile's topics are counted, and 0 when the list is empty, so an empty answer
    // never indexes a missing element.
    topics = tiles ? j["items"][0]["topics"].size() : 0;
  }
  state.counters["tiles"] = double(tiles);
  state.counters["topics_first"] = double(topics);
}
BENCHMARK(BM_ShowsList)->Unit(benchmark::kMillisecond)->MinTime(2);

// A pass of the scheduler with every job done for today or not yet due (the state's own steps).
void BM_IdlePass(benchmark::State& state) {
  ShowsFixture f;
  scheduler::Scheduler sched(scheduler::Scheduler::Options{.period_s = 3600});
  // The state's own jobs are registered on this scheduler; each timed iteration is one explicit
  // run_pass.
  server::register_scheduled(*f.st, sched);
  sched.run_pass();  // the calendar rows are read once and kept for 300 s
  for (auto _ : state) sched.run_pass();
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
