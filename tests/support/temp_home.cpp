#include "support/temp_home.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/paths.h"
#include "core/util/timefmt.h"

namespace kelvory::testkit {
namespace {
std::filesystem::path make_temp(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
std::optional<std::string> getenv_opt(const char* n) {
  const char* v = ::getenv(n);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore(const char* n, const std::optional<std::string>& v) {
  if (v) ::setenv(n, v->c_str(), 1);
  else ::unsetenv(n);
}
}  // namespace

TempHome::TempHome(const std::string& tz) {
  dir_ = make_temp("kelvory-home-");
  old_home_ = getenv_opt("BREVANT_HOME");
  old_tz_ = getenv_opt("TZ");
  ::setenv("BREVANT_HOME", dir_.c_str(), 1);
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  timefmt::reset_zone();
  paths::init();
  paths::ensure();
}

TempHome::~TempHome() {
  restore("BREVANT_HOME", old_home_);
  restore("TZ", old_tz_);
  ::tzset();
  timefmt::reset_zone();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TempHome::write(const std::filesystem::path& rel, const std::string& content) const {
  auto p = dir_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string TempHome::read(const std::filesystem::path& rel) const {
  std::ifstream f(dir_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TempDir::TempDir() : dir_(make_temp("kelvory-tmp-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace kelvory::testkit
