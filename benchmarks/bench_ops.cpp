// Operations: recording a usage event from many threads, flushing a full queue to a back-end on
// loopback, and verifying a large release archive's signature.
#include <benchmark/benchmark.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "ops/metrics.h"
#include "ops/update.h"
#include "support/fake_http.h"
#include "support/release_kit.h"
#include "support/temp_home.h"

using namespace kelvory;

namespace {

metrics::Setup setup_for(const std::string& base, const void* owner) {
  metrics::Setup s;
  s.owner = owner;
  s.sender = false;
  s.on = [] { return true; };
  s.base_url = [base] { return base; };
  s.token = [] { return std::string("bench"); };
  s.device_id = [] { return std::string("0123456789abcdef0123456789abcdef"); };
  s.lang = [] { return std::string("ru"); };
  return s;
}

}  // namespace

// One `track` of a usual event while 8 threads record at once; p50 and p99 per call as counters
// (µs). The queue stays at its bound, so the oldest rows are dropped as in a long offline spell.
static void BM_MetricsTrack8Threads(benchmark::State& st) {
  testkit::TempHome home;
  int owner = 0;
  metrics::reset();
  metrics::start(setup_for("", &owner));
  const int threads = 8, per_thread = 20000;
  std::vector<double> all;
  for (auto _ : st) {
    std::vector<std::vector<double>> per(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        auto& v = per[t];
        v.reserve(per_thread);
        ready++;
        while (ready < threads) std::this_thread::yield();
        for (int i = 0; i < per_thread; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          metrics::track("card_action", {{"action", "snooze"}, {"card", "a1b2c3d4e5f60718"}, {"kind", "reply"}});
          v.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    for (auto& t : ts) t.join();
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  st.counters["p50_us"] = all[all.size() / 2];
  st.counters["p99_us"] = all[all.size() * 99 / 100];
  metrics::release(&owner);
  metrics::reset();
}
BENCHMARK(BM_MetricsTrack8Threads)->Iterations(3)->Unit(benchmark::kMillisecond);

// A full queue (2000 rows) flushed to a back-end on loopback: 10 posts of 200 rows.
static void BM_MetricsFlush2000(benchmark::State& st) {
  testkit::TempHome home;
  testkit::FakeHttpServer backend;
  backend.reply_json("POST", "/v1/metrics", {{"ok", true}});
  int owner = 0;
  metrics::reset();
  metrics::start(setup_for(backend.url("/v1"), &owner));
  std::size_t sent = 0;
  for (auto _ : st) {
    st.PauseTiming();
    for (std::size_t i = 0; i < metrics::MAX_QUEUE; ++i)
      metrics::track("turn_done", {{"secs_bucket", "s5_15"}, {"tools_n", "n2_3"}, {"cited", true}});
    st.ResumeTiming();
    sent = metrics::flush();
  }
  st.counters["rows"] = double(sent);
  metrics::release(&owner);
  metrics::reset();
}
BENCHMARK(BM_MetricsFlush2000)->Iterations(5)->Unit(benchmark::kMillisecond);

// Ed25519 verification of a 100 MB archive read from disk (the page cache warm, as right after
// the download wrote it).
static void BM_UpdateVerify100MB(benchmark::State& st) {
  testkit::TempDir dir;
  std::string data(100u << 20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), int(data.size()));
  const auto key = testkit::new_ed25519();
  const std::string sig = testkit::sign_b64(key, data);
  const auto file = dir.path() / "update.tar.gz";
  std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  data.clear();
  data.shrink_to_fit();
  const std::string raw = update::decode_key(key.public_b64);
  for (auto _ : st) update::verify_file(file, raw, sig);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(100u << 20));
}
BENCHMARK(BM_UpdateVerify100MB)->Iterations(5)->Unit(benchmark::kMillisecond);
