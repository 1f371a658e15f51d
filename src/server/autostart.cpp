#include "server/autostart.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "core/util/text.h"

namespace kelvory::server::autostart {

namespace fs = std::filesystem;

fs::path entry_path() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (x && *x && fs::path(x).is_absolute()) {
    base = x;
  } else {
    const char* h = std::getenv("HOME");
    base = fs::path(h && *h ? h : "/tmp") / ".config";
  }
  return base / "autostart" / std::string(ENTRY_NAME);
}

bool enabled() {
  std::ifstream in(entry_path());
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string l = text::lower(text::strip(line));
    if (l == "hidden=true" || l == "x-gnome-autostart-enabled=false") return false;
  }
  return true;
}

std::string exec_quote(std::string_view arg) {
  // Reserved characters of the Exec key: such an argument goes in double quotes, with ", `, $
  // and \ escaped by a backslash; "%" is doubled in any case (field codes).
  bool plain = !arg.empty();
  for (char c : arg)
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`=").find(c) != std::string_view::npos) plain = false;
  std::string out;
  if (plain) {
    for (char c : arg) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
  }
  out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

fs::path this_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("kelvory") : exe;
}

void set(bool on, const fs::path& program) {
  fs::path p = entry_path();
  std::error_code ec;
  if (!on) {
    fs::remove(p, ec);
    if (ec) throw IoError("autostart: cannot remove " + p.string() + ": " + ec.message());
    return;
  }
  std::ostringstream e;
  e << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=Kelvory Assistant\n"
    << "Comment=Starts the assistant with its window hidden\n"
    << "Exec=" << exec_quote(program.string()) << " --minimized\n"
    << "Icon=kelvory-assistant\n"
    << "Terminal=false\n"
    << "X-GNOME-Autostart-enabled=true\n";
  json_store::write_atomic(p, e.str(), 0644, false);
}

}  // namespace kelvory::server::autostart
