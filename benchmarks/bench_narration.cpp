// Narration: levelling and writing seven minutes of speech, and the time from a speech answer to
// its part being listed in the story's snapshot (what the page's player waits on).
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "automation/narration.h"
#include "bench_support.h"
#include "support/temp_home.h"

using namespace kelvory;
namespace nr = kelvory::narration;
namespace fs = std::filesystem;

namespace {

std::string speech_pcm(double seconds, int amplitude) {
  std::string s;
  size_t n = size_t(seconds * nr::SR);
  s.resize(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // A voice-like mix of two tones with a slow swell.
    double t = double(i) / nr::SR;
    double v = amplitude * (0.6 * std::sin(2 * M_PI * 180 * t) + 0.4 * std::sin(2 * M_PI * 710 * t)) *
               (0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * t));
    auto u = uint16_t(int16_t(std::lround(v)));
    s[2 * i] = char(u & 0xFF);
    s[2 * i + 1] = char(u >> 8);
  }
  return s;
}

void BM_LevelAndWrite7Min(benchmark::State& state) {
  testkit::TempHome home;
  const std::string source = speech_pcm(7 * 60, 1200);
  fs::path dir = home.path() / "bench";
  fs::create_directories(dir);
  for (auto _ : state) {
    state.PauseTiming();
    std::string pcm = source;
    state.ResumeTiming();
    nr::level(pcm);
    nr::write_wav(dir / "full.wav", pcm);
  }
  state.counters["MB"] = double(source.size()) / 1e6;
}
BENCHMARK(BM_LevelAndWrite7Min)->Unit(benchmark::kMillisecond)->Iterations(10);

// The levelling alone (the rest of the figure above is the file write).
void BM_Level7Min(benchmark::State& state) {
  const std::string source = speech_pcm(7 * 60, 1200);
  for (auto _ : state) {
    state.PauseTiming();
    std::string pcm = source;
    state.ResumeTiming();
    nr::level(pcm);
    benchmark::DoNotOptimize(pcm.data());
  }
}
BENCHMARK(BM_Level7Min)->Unit(benchmark::kMillisecond)->Iterations(10);

// A story of 24 pieces of 20 s each whose speech answers arrive 60 ms apart; the figure is the
// median time from an answer (or from the previous part, when that was listed later) to its
// part in the snapshot.
void BM_SpeechToSnapshot(benchmark::State& state) {
  testkit::TempHome home;
  const std::string pcm = speech_pcm(20, 900);
  std::string answer;
  for (int i = 0; i < 24; ++i) answer += "Абзац номер " + std::to_string(i) + ". " + std::string(240, 'a') + "\n\n";
  std::vector<double> lags;
  for (auto _ : state) {
    auto st = nr::make_story("c", 1, "ru", "дайджест");
    std::mutex mu;
    std::map<std::string, double> answered;  // piece text -> when its answer came
    std::vector<double> listed;
    std::vector<std::string> order;
    auto t0 = std::chrono::steady_clock::now();
    nr::Deps d;
    d.mode = nr::MODE_STORY;
    d.ask = [&](const std::string&, const std::string&, const std::string&) { return answer; };
    d.speak = [&](const std::string& text, const std::string&, const std::function<bool()>&) {
      int k = std::stoi(text.substr(text.find("номер ") + 11));
      auto due = t0 + std::chrono::milliseconds(60 * (k + 1));
      std::this_thread::sleep_until(due);
      std::lock_guard lock(mu);
      answered[text] = bench::secs_since(t0);
      return nr::Speech{pcm, 0.5};
    };
    d.on_cost = [&](double) {
      std::lock_guard lock(mu);
      listed.push_back(bench::secs_since(t0));
    };
    json rec = nr::run(*st, d);
    if (rec.is_null()) {
      state.SkipWithError("story failed");
      return;
    }
    std::vector<double> ans;
    for (int k = 0; k < 24; ++k)
      for (auto& [text, at] : answered)
        if (text.find("номер " + std::to_string(k) + ".") != std::string::npos) ans.push_back(at);
    for (size_t k = 0; k < listed.size() && k < ans.size(); ++k) {
      double from = std::max(ans[k], k ? listed[k - 1] : 0.0);
      lags.push_back((listed[k] - from) * 1000);
    }
  }
  std::sort(lags.begin(), lags.end());
  if (!lags.empty()) {
    state.counters["median_ms"] = lags[lags.size() / 2];
    state.counters["max_ms"] = lags.back();
  }
}
BENCHMARK(BM_SpeechToSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
