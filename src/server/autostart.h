#pragma once
// "Start at login": the XDG autostart entry of the desktop session
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), which starts the application with its
// window hidden. Written and removed by the Settings switch; nothing else touches the folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvory::server::autostart {

inline constexpr std::string_view ENTRY_NAME = "kelvory-assistant.desktop";

// Where the entry lives for this user.
std::filesystem::path entry_path();
// True when our entry exists and is not switched off in it (Hidden=true or
// X-GNOME-Autostart-enabled=false, which a session's own settings may write).
bool enabled();
// Writes the entry (atomically, mode 0644) starting `program`
// with --minimized, or removes it. Throws IoError when the folder or file cannot be written.
void set(bool on, const std::filesystem::path& program);
// The running program (/proc/self/exe), for `set`.
std::filesystem::path this_program();
// `arg` quoted for an Exec line of a desktop entry where it needs quoting.
std::string exec_quote(std::string_view arg);

}  // namespace kelvory::server::autostart
