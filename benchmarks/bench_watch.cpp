// The watch over the generated archive of the message-index benchmarks (a million messages over a
// year; KELVORY_BENCH_HOME, KELVORY_BENCH_MESSAGES as there; the archive is filled when missing):
// building the tick's model input from a 400-message delta with 20 pending cards, and ordering
// the cards for a status poll with a warm VIP cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "automation/watch.h"
#include "core/paths.h"
#include "core/util/timefmt.h"
#include "memory/msg_index.h"
#include "bench_support.h"
#include "support/index_data.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
constexpr double END = 1748736000;
constexpr double NOW = END + 60;
constexpr double CURSOR = NOW - 4 * 3600;  // the window holds more than CAP_MSGS messages

fs::path bench_home() {
  const char* dir = std::getenv("KELVORY_BENCH_HOME");
  return dir ? fs::path(dir) : fs::path("/tmp/kelvory-bench-msgindex");
}

testkit::IndexShape bench_shape() {
  testkit::IndexShape s;
  if (const char* n = std::getenv("KELVORY_BENCH_MESSAGES")) s.messages = std::max(10000LL, std::atoll(n));
  s.chats = int(std::max<std::int64_t>(50, s.messages / 500));
  s.end = END;
  return s;
}

struct World {
  json cfg;
  std::vector<Message> delta;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    testkit::IndexData data(bench_shape());
    w->cfg = data.config();
    const auto& s = data.shape();
    std::string key = fmt::format("v2:{}:{}:{}:{}:{}", s.messages, s.chats, s.days, s.end, s.seed);
    bool reuse = false;
    {
      auto db = msg_index::connect();
      reuse = db.scalar_text("SELECT value FROM meta WHERE key = 'bench:shape'").value_or("") == key;
    }
    if (!reuse) {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(msg_index::db_path().string() + suffix);
      data.generate([&](std::vector<Message>&& batch) { msg_index::write(batch); });
      msg_index::tidy();
      auto db = msg_index::connect();
      auto st = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('bench:shape', ?)");
      st.bind_all(key);
      st.run();
    }
    w->delta = watch::load_delta(CURSOR, NOW, w->cfg);
    // Twenty pending cards, each aimed at a chat of the delta (long thread tails for all of them).
    json q = watch::q_load();
    q["pending"] = json::array();
    for (size_t i = 0; i < watch::MAX_PENDING && i < w->delta.size(); ++i) {
      const Message& m = w->delta[w->delta.size() - 1 - i * 7 % w->delta.size()];
      static const char* KINDS[] = {"needs_reply", "new_task", "close_task", "heads_up"};
      json c = {{"id", fmt::format("w{:06x}", i)},
                {"kind", KINDS[i % 4]},
                {"text", "карточка " + std::to_string(i)},
                {"quote", m.text.substr(0, 60)},
                {"source", {{"chat", m.chat_name}, {"who", m.sender}}},
                {"target", {{"source", m.source}, {"chat_id", m.chat_id}, {"msg_id", m.id}, {"chat", m.chat_name}, {"ts", m.ts}}},
                {"found_at", timefmt::iso_utc(NOW - 3600.0 * double(i))}};
      c["key"] = watch::key_of(c);
      q["pending"].push_back(c);
    }
    watch::q_save(q);
    std::printf("watch: delta %zu messages, %zu pending cards\n", w->delta.size(), q["pending"].size());
    return w;
  }();
  return *w;
}

struct Scope : bench::Scope {
  Scope() : bench::Scope(bench_home(), NOW) {}
};

// The tick's input: the delta read from the index, then everything the model reads.
void BM_WatchBuildInput(benchmark::State& st) {
  Scope scope;
  World& w = world();
  json queue = watch::q_load();
  size_t chars = 0;
  for (auto _ : st) {
    auto delta = watch::load_delta(CURSOR, NOW, w.cfg);
    auto in = watch::build_input(w.cfg, delta, queue, CURSOR, NOW, "Алексей Смирнов, руководитель проектов", "ru");
    chars = in.input.size();
    benchmark::DoNotOptimize(in);
  }
  st.counters["input_bytes"] = double(chars);
}
BENCHMARK(BM_WatchBuildInput)->Unit(benchmark::kMillisecond)->MinTime(2);

// Every status poll orders the queue; the VIP names come from the cache after the first call.
void BM_WatchOrdered(benchmark::State& st) {
  Scope scope;
  World& w = world();
  watch::q_ordered(NOW, w.cfg);  // warms the VIP cache
  for (auto _ : st) benchmark::DoNotOptimize(watch::q_ordered(NOW, w.cfg));
}
BENCHMARK(BM_WatchOrdered)->Unit(benchmark::kMicrosecond)->MinTime(1);

}  // namespace
}  // namespace kelvory
