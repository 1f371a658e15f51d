// WhatsApp source on a generated database of 2,000 chats and 1,000,000 messages.
//
// BM_WaListChats        every chat, newest first (connection + snapshot check + query).
// BM_WaFetch20Chats30d  20 busy chats over 30 days (about 20,000 messages), snapshot unchanged.
// BM_WaRefreshUnchanged one connection with unchanged live files; counter `copies` must stay 0.
// BM_WaFirstSnapshot    the first copy of the live files into the snapshot (copy + fold + check).
//
// The generated container is cached in /tmp/kelvory-bench-wa between runs (about 1 minute to
// build); delete that folder to rebuild it.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/paths.h"
#include "core/util/log.h"
#include "core/util/timefmt.h"
#include "sources/whatsapp.h"
#include "support/wa_fixture.h"

// The bench target builds benchmarks/ only: the test kit's sources come in here.

namespace {

using namespace kelvory;
namespace fs = std::filesystem;

constexpr double END = 1741608000;  // 2025-03-10 12:00 UTC: the newest generated message
const fs::path ROOT = "/tmp/kelvory-bench-wa";

testkit::WaFixture::Size size() {
  testkit::WaFixture::Size s;
  s.chats = 2000;
  s.messages = 1000000;
  s.hot_chats = 20;
  s.hot_share = 0.25;
  s.days = 365;
  s.end = END;
  s.seed = 7;
  return s;
}

fs::path container() { return ROOT / "container"; }

// Builds the container once; a marker names the size it was built with.
void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  log::set_quiet(true);
  auto s = size();
  std::string marker = std::to_string(s.chats) + "/" + std::to_string(s.messages) + "/" + std::to_string(s.seed) + "/v1";
  fs::path marker_file = ROOT / "marker";
  std::string have;
  if (std::ifstream in(marker_file); in) std::getline(in, have);
  if (have != marker) {
    fs::remove_all(ROOT);
    fs::create_directories(container());
    auto t0 = std::chrono::steady_clock::now();
    testkit::WaFixture::generate(container(), s);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ofstream(marker_file) << marker << "\n";
    fprintf(stderr, "generated %lld messages in %.1f s (%.0f MB)\n", (long long)s.messages, secs,
            double(fs::file_size(container() / "ChatStorage.sqlite")) / 1e6);
  }
  ::setenv("BREVANT_HOME", (ROOT / "home").c_str(), 1);
  ::setenv("TZ", "Europe/Moscow", 1);
  paths::init();
  paths::ensure();
  timefmt::reset_zone();
  timefmt::set_clock([] { return END + 600; });
}

WhatsAppSource source() {
  prepare();
  WhatsAppSource::Options o;
  o.me = {"79990000000"};
  o.container = container();
  return WhatsAppSource(o);
}

ino_t snapshot_inode(const WhatsAppSource& src) {
  struct stat st {};
  ::stat((src.snapshot_dir() / "ChatStorage.sqlite").c_str(), &st);
  return st.st_ino;
}

void BM_WaFirstSnapshot(benchmark::State& state) {
  auto src = source();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(src.snapshot_dir());
    state.ResumeTiming();
    benchmark::DoNotOptimize(src.check());
  }
  state.counters["MB"] = double(fs::file_size(src.snapshot_dir() / "ChatStorage.sqlite")) / 1e6;
}
BENCHMARK(BM_WaFirstSnapshot)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_WaRefreshUnchanged(benchmark::State& state) {
  auto src = source();
  src.check();  // the snapshot exists and matches the live files
  ino_t before = snapshot_inode(src);
  int copies = 0;
  for (auto _ : state) {
    auto chats = src.list_chats();  // one connection: signature check + open + a small query
    benchmark::DoNotOptimize(chats);
    state.PauseTiming();
    ino_t now = snapshot_inode(src);
    if (now != before) ++copies;
    before = now;
    state.ResumeTiming();
  }
  state.counters["copies"] = copies;
}
BENCHMARK(BM_WaRefreshUnchanged)->Unit(benchmark::kMillisecond);

void BM_WaListChats(benchmark::State& state) {
  auto src = source();
  src.check();
  size_t n = 0;
  for (auto _ : state) {
    auto chats = src.list_chats();
    n = chats.size();
    benchmark::DoNotOptimize(chats);
  }
  state.counters["chats"] = double(n);
}
BENCHMARK(BM_WaListChats)->Unit(benchmark::kMillisecond);

void BM_WaFetch20Chats30d(benchmark::State& state) {
  auto src = source();
  src.check();
  std::vector<ChatSel> chats;
  for (int i = 0; i < 20; ++i) chats.push_back(ChatSel{testkit::WaFixture::generated_jid(i), "Чат " + std::to_string(i), 3});
  size_t n = 0;
  for (auto _ : state) {
    auto msgs = src.fetch(chats, END - 30 * 86400.0);
    n = msgs.size();
    benchmark::DoNotOptimize(msgs);
  }
  state.counters["messages"] = double(n);
}
BENCHMARK(BM_WaFetch20Chats30d)->Unit(benchmark::kMillisecond);

}  // namespace
