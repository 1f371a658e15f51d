#pragma once
// Native libraries the application loads with dlopen at run time (TDLib, the embedding runtime):
// never linked, so start-up never needs them.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvory::native_lib {

// The library file: the path in the setting `env_key` (effective environment) when set, else
// `lib_name` beside the running executable, else in `npm_dir` of the checkout the program was
// built from (where scripts/setup installs it); nullopt when none of them exists.
std::optional<std::filesystem::path> find(std::string_view env_key, std::string_view npm_dir, std::string_view lib_name);

}  // namespace kelvory::native_lib
