#pragma once
// Files under resources/ in the source tree, embedded into the binary at build time.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvory::resources {

// Every embedded file by its path relative to resources/ ("i18n/strings.json").
const std::map<std::string, std::string_view>& table();

// One file's bytes; nullopt when no such resource was embedded.
inline std::optional<std::string_view> get(std::string_view name) {
  auto& t = table();
  auto it = t.find(std::string(name));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelvory::resources
