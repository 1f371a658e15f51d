#pragma once
// The native window lives in a module of its own (WebKitGTK and GTK are loaded only when a window
// opens, so `serve`, `chat` and tests start without them).
#include <filesystem>
#include <string>
#include <string_view>

#include "server/shell.h"

namespace kelvory::server {

inline constexpr const char* WINDOW_MODULE = "kelvory_window.so";
inline constexpr const char* WINDOW_ENTRY = "kelvory_run_window";

// What the window does with a link the page follows (`new_window`: it asked for a new window,
// target="_blank"): pages of the local server stay inside; a picture of the local server
// (/api/media) asked for in a new window opens in a second window of its own; any other site
// opens in the user's browser; other new-window requests of the local server are ignored.
enum class LinkAction { Inside, Picture, Browser, Ignore };
inline LinkAction link_action(std::string_view uri, std::string_view origin, bool new_window) {
  std::string own = std::string(origin) + "/";
  bool ours = uri.substr(0, own.size()) == own || uri.substr(0, 6) == "about:";
  if (!ours) return LinkAction::Browser;
  if (!new_window) return LinkAction::Inside;
  std::string media = own + "api/media?";
  return uri.substr(0, media.size()) == media ? LinkAction::Picture : LinkAction::Ignore;
}

// The window module beside the running binary, loaded; empty when there is no display, no module
// or it cannot be loaded (the reason is logged).
WindowRunner window_runner();
// The module's path: KELVORY_WINDOW_MODULE when set, else beside the binary.
std::filesystem::path window_module_path();

}  // namespace kelvory::server
