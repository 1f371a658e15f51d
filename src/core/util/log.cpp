#include "core/util/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/util/errors.h"

namespace kelvory::log {
namespace {
std::mutex g_mu;
std::atomic<bool> g_quiet{false};
}  // namespace

void set_quiet(bool quiet) { g_quiet = quiet; }

void write(std::string_view level, std::string_view line) {
  if (g_quiet) return;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard lock(g_mu);
  std::fprintf(stderr, "%s %.*s %.*s\n", stamp, int(level.size()), level.data(), int(line.size()),
               line.data());
  std::fflush(stderr);
}

void failure(std::string_view context, const std::exception& e) {
  write("error", fmt::format("{}: {}: {}", context, error_type(e), e.what()));
}

}  // namespace kelvory::log
