#pragma once
#include <string_view>

namespace kelvory {
// The application version, sent as X-App-Version and compared with the published one.
inline constexpr std::string_view APP_VERSION = KELVORY_VERSION;
}  // namespace kelvory
