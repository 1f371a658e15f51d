// WhatsApp from an iPhone backup: taking the WhatsApp domain out of a backup folder.
//
// BM_WaBackupExtractPlain      a plain backup whose WhatsApp domain holds 20,000 media files and
//                              the database, about 1 GB: hard links into the new container, the
//                              database check, the swap (and the old tree removed).
// BM_WaBackupExtractEncrypted  the same backup encrypted: key bag unlocked (fixture iteration
//                              counts), Manifest.db and every file decrypted into 0600 files.
// BM_WaBackupPasscodeKey       the password's key derivation with the iteration counts that real
//                              backups carry (10,000,000 PBKDF2-SHA256 + 10,000 PBKDF2-SHA1 rounds),
//                              which an encrypted extraction pays once on top of the above.
//
// KELVORY_BENCH_WA_MB sets the media size in MB (default 1000). The backups are cached in
// /tmp/kelvory-bench-wabackup between runs; delete it to rebuild.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/paths.h"
#include "core/util/log.h"
#include "sources/wa_backup.h"
#include "support/wa_backup_fixture.h"
#include "support/wa_fixture.h"

namespace {

using namespace kelvory;
namespace fs = std::filesystem;

const fs::path ROOT = "/tmp/kelvory-bench-wabackup";
constexpr int FILES = 20000;
const std::string DEVICE = "00008030-BENCH";
const std::string PASSWORD = "bench password";

int media_mb() {
  const char* v = ::getenv("KELVORY_BENCH_WA_MB");
  int mb = v ? std::atoi(v) : 1000;
  return mb > 0 ? mb : 1000;
}

void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  log::set_quiet(true);
  std::string marker = std::to_string(media_mb()) + "/" + std::to_string(FILES) + "/v1";
  std::string have;
  if (std::ifstream in(ROOT / "marker"); in) std::getline(in, have);
  if (have != marker) {
    fs::remove_all(ROOT);
    auto t0 = std::chrono::steady_clock::now();
    fs::path wa = ROOT / "wa";
    {
      testkit::WaFixture f(wa);
      auto chat = f.chat("79990000001@s.whatsapp.net", "Анна", 1741608000);
      for (int i = 0; i < 2000; ++i) f.text(chat, 1741608000 - 3600 * i, "сообщение " + std::to_string(i));
    }
    size_t each = size_t(media_mb()) * 1000000 / FILES;
    std::string bytes(each, '\0');
    for (size_t i = 0; i < each; ++i) bytes[i] = char((i * 2654435761u) >> 13);
    for (int i = 0; i < FILES; ++i) {
      fs::path p = wa / "Message" / "Media" / std::to_string(i % 200) / (std::to_string(i) + ".jpg");
      fs::create_directories(p.parent_path());
      std::memcpy(bytes.data(), &i, sizeof i);
      std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    testkit::make_backup(wa, ROOT / "plain" / DEVICE);
    testkit::BackupOptions enc;
    enc.password = PASSWORD;
    enc.dpic = 1000;
    enc.iter = 1000;
    testkit::make_backup(wa, ROOT / "enc" / DEVICE, enc);
    fs::remove_all(wa);
    std::ofstream(ROOT / "marker") << marker << "\n";
    fprintf(stderr, "built the backups (%d MB of media) in %.1f s\n", media_mb(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ::setenv("BREVANT_HOME", (ROOT / "home").c_str(), 1);
  paths::init();
  paths::ensure();
}

void run(benchmark::State& state, const fs::path& backup, std::optional<std::string> password) {
  prepare();
  wa_backup::Result res;
  for (auto _ : state) {
    wa_backup::Options o;
    o.password = password;
    res = wa_backup::extract(backup, o);
  }
  state.counters["files"] = double(res.files);
  state.counters["MB"] = double(res.bytes) / 1e6;
  state.counters["linked"] = double(res.linked);
}

void BM_WaBackupExtractPlain(benchmark::State& state) { run(state, ROOT / "plain" / DEVICE, std::nullopt); }
BENCHMARK(BM_WaBackupExtractPlain)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WaBackupExtractEncrypted(benchmark::State& state) { run(state, ROOT / "enc" / DEVICE, PASSWORD); }
BENCHMARK(BM_WaBackupExtractEncrypted)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_WaBackupPasscodeKey(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(wa_backup::crypto::passcode_key(PASSWORD, "dpsl-salt-20-bytes..", 10000000, "salt-20-bytes.......", 10000));
}
BENCHMARK(BM_WaBackupPasscodeKey)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
