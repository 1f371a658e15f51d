#include "core/native_lib.h"

#include "core/config.h"
#include "core/util/text.h"

namespace kelvory::native_lib {

namespace fs = std::filesystem;

std::optional<fs::path> find(std::string_view env_key, std::string_view npm_dir, std::string_view lib_name) {
  std::string set = text::strip(config::get(config::effective_env(), std::string(env_key)));
  if (!set.empty()) return fs::path(set);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = exe.parent_path() / lib_name;
    if (fs::exists(beside, ec)) return beside;
    fs::path in_lib = exe.parent_path() / "lib" / lib_name;  // a release tree
    if (fs::exists(in_lib, ec)) return in_lib;
  }
#ifdef KELVORY_SOURCE_DIR
  fs::path npm = fs::path(KELVORY_SOURCE_DIR) / npm_dir / lib_name;
  if (fs::exists(npm, ec)) return npm;
#endif
  return std::nullopt;
}

}  // namespace kelvory::native_lib
