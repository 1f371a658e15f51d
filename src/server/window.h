#pragma once
// The native window lives in a module of its own (WebKitGTK and GTK are loaded only when a window
// opens, so `serve`, `chat` and tests start without them).
#include <filesystem>

#include "server/shell.h"

namespace kelvory::server {

inline constexpr const char* WINDOW_MODULE = "kelvory_window.so";
inline constexpr const char* WINDOW_ENTRY = "kelvory_run_window";

// The window module beside the running binary, loaded; empty when there is no display, no module
// or it cannot be loaded (the reason is logged).
WindowRunner window_runner();
// The module's path: KELVORY_WINDOW_MODULE when set, else beside the binary.
std::filesystem::path window_module_path();

}  // namespace kelvory::server
