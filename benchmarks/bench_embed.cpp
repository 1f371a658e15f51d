// Local embeddings on the generated models: passages per second through the int8 encoder of the
// real shape and size (250,037-row vocabulary) in batches of 64, with and without sorting by
// length, the float encoder, the tokenizer alone, the model's cold load, and the meaning search
// over 500,000 stored vectors (cold matrix load and warm queries). Memory as resident set growth.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <fstream>
#include <random>
#include <string>

#include "bench_support.h"
#include "memory/embed.h"
#include "memory/msg_index.h"
#include "memory/tokenizer.h"
#include "support/index_data.h"
#include "support/temp_home.h"

namespace {

using namespace kelvory;
namespace fs = std::filesystem;

const fs::path FIX = KELVORY_EMBED_FIXTURE;
const fs::path FIX_BIG = KELVORY_EMBED_BENCH_FIXTURE;

// Resident set size of this process, MiB.
double rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string k;
  while (f >> k) {
    if (k == "VmRSS:") {
      double kb = 0;
      f >> kb;
      return kb / 1024;
    }
  }
  return 0;
}

// CPU seconds of the whole process (every thread), user and system.
double cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> passages(size_t n) {
  testkit::IndexData data(testkit::IndexShape{.messages = std::int64_t(n), .chats = 200});
  std::vector<std::string> out;
  data.generate(std::int64_t(n), data.start(), data.shape().end, 1, [&](std::vector<Message>&& ms) {
    for (auto& m : ms) out.push_back(m.chat_name + " · " + m.sender + ": " + m.text);
  });
  return out;
}

void install_model(const fs::path& model) {
  fs::create_directories(embed::model_dir());
  fs::copy_file(model, embed::model_dir() / embed::MODEL_FILE, fs::copy_options::overwrite_existing);
  fs::copy_file(FIX / "tokenizer.json", embed::model_dir() / embed::TOKENIZER_FILE, fs::copy_options::overwrite_existing);
  embed::testing::reset();
}

// Passages per second, 256 passages in batches of 64 (Arg: 1 int8 sorted, 2 int8 unsorted,
// 3 float sorted).
void BM_EmbedPassages(benchmark::State& st) {
  testkit::TempHome home;
  const int kind = int(st.range(0));
  install_model(kind == 3 ? FIX / "model_float.onnx" : FIX_BIG / "model.onnx");
  embed::testing::set_sort_by_length(kind != 2);
  auto texts = passages(256);
  double rss0 = rss_mib();
  auto t0 = std::chrono::steady_clock::now();
  embed::embed({"warm up"});
  double cold_ms = bench::secs_since(t0) * 1000;
  double rss_model = rss_mib() - rss0;
  auto tok = tokenizer::load(FIX / "tokenizer.json");
  double tokens = 0;
  for (const auto& t : texts) tokens += double(tok->encode("passage: " + t, embed::MAX_TOKENS).size());
  for (auto _ : st) {
    double c0 = cpu_s();
    double ms = bench::median_ms(3, [&] { benchmark::DoNotOptimize(embed::embed(texts)); });
    // On a shared machine the wall time says little: CPU seconds per passage, all threads.
    st.counters["passages_per_cpu_s"] = 3 * 256 / (cpu_s() - c0);
    st.counters["tokens_per_passage"] = tokens / double(texts.size());
    st.counters["passages_per_s"] = 256 / (ms / 1000);
    st.counters["cold_load_ms"] = cold_ms;
    st.counters["model_rss_mib"] = rss_model;
  }
  embed::testing::set_sort_by_length(true);
  embed::testing::reset();
}
BENCHMARK(BM_EmbedPassages)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

// The tokenizer alone: passages per second (prefix, cut at 256 tokens).
void BM_Tokenizer(benchmark::State& st) {
  auto tok = tokenizer::load(FIX / "tokenizer.json");
  auto texts = passages(2000);
  for (auto _ : st) {
    double ms = bench::median_ms(5, [&] {
      for (const auto& t : texts) benchmark::DoNotOptimize(tok->encode("passage: " + t, embed::MAX_TOKENS));
    });
    st.counters["passages_per_s"] = double(texts.size()) / (ms / 1000);
  }
}
BENCHMARK(BM_Tokenizer)->Iterations(1)->Unit(benchmark::kMillisecond);

// Meaning search over 500,000 vectors of a year: the first query loads the matrix, the next
// ones reuse it (each embeds its query with the int8 model).
void BM_SearchSemantic(benchmark::State& st) {
  const std::int64_t N = 500000;
  testkit::IndexData data(testkit::IndexShape{.messages = N, .chats = 2000, .days = 300});
  testkit::TempDir dir;
  bench::Scope scope(dir.path() / "home", data.shape().end);
  data.generate(N, data.start(), data.shape().end, 1, [](std::vector<Message>&& ms) { msg_index::write(ms); });
  // Vectors: random unit vectors, stored through the index's own pass.
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  msg_index::Embedder fill;
  fill.available = [] { return true; };
  fill.ready = [] { return true; };
  fill.download = [](const msg_index::Progress&) { return true; };
  fill.embed = [&](const std::vector<std::string>& texts, std::string_view) {
    std::vector<float> out(texts.size() * msg_index::DIM);
    for (size_t r = 0; r < texts.size(); ++r) {
      double n = 0;
      for (int k = 0; k < msg_index::DIM; ++k) n += double(out[r * msg_index::DIM + k] = nd(rng)) * out[r * msg_index::DIM + k];
      for (int k = 0; k < msg_index::DIM; ++k) out[r * msg_index::DIM + k] /= float(std::sqrt(n));
    }
    return out;
  };
  msg_index::set_embedder(fill);
  int stored = msg_index::embed_pending(int(N));
  install_model(FIX_BIG / "model.onnx");
  embed::install();
  embed::embed({"warm up"});
  for (auto _ : st) {
    double rss0 = rss_mib();
    auto t0 = std::chrono::steady_clock::now();
    auto hits = msg_index::search_semantic("когда придёт оплата по договору", 365);
    st.counters["cold_ms"] = bench::secs_since(t0) * 1000;
    st.counters["matrix_rss_mib"] = rss_mib() - rss0;
    double c0 = cpu_s();
    st.counters["warm_ms"] = bench::median_ms(11, [&] {
      benchmark::DoNotOptimize(msg_index::search_semantic("когда придёт оплата по договору", 365));
    });
    st.counters["warm_cpu_ms"] = (cpu_s() - c0) * 1000 / 11;  // CPU time, all threads: steady on a busy machine
    c0 = cpu_s();
    st.counters["query_embed_ms"] = bench::median_ms(11, [&] { benchmark::DoNotOptimize(embed::embed({"когда придёт оплата"}, "query")); });
    st.counters["query_embed_cpu_ms"] = (cpu_s() - c0) * 1000 / 11;
    st.counters["vectors"] = stored;
    st.counters["hits"] = double(hits.size());
  }
  msg_index::set_embedder(std::nullopt);
  embed::testing::reset();
}
BENCHMARK(BM_SearchSemantic)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
