#include "core/paths.h"

#include <cstdlib>
#include <system_error>

#include "core/util/json_store.h"
#include "core/util/timefmt.h"

namespace kelvory::paths {

fs::path HOME, CONFIG, ENV, DATA, VOICE_CACHE, OCR_CACHE, TG_SESSION, HISTORY;
LocalTz LOCAL_TZ;

namespace {

const char* EARLIER_NAMES[] = {"DigitalBrevant", "KelvoryAssistant"};
constexpr const char* APP_FOLDER = "Kelvory";

fs::path user_home() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path("/tmp");
}

fs::path support_root() {
#ifdef __APPLE__
  return user_home() / "Library" / "Application Support";
#else
  const char* x = std::getenv("XDG_DATA_HOME");
  if (x && *x && fs::path(x).is_absolute()) return fs::path(x);
  return user_home() / ".local" / "share";
#endif
}

std::string env_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

fs::path default_home() { return support_root() / APP_FOLDER; }

void init() {
  fs::path def = default_home();
  std::string override_home = env_str("BREVANT_HOME");
  if (override_home.empty()) {
    for (const char* name : EARLIER_NAMES) {
      fs::path earlier = support_root() / name;
      std::error_code ec;
      if (fs::is_directory(earlier, ec) && !fs::exists(def, ec)) {
        fs::rename(earlier, def, ec);  // a failed move leaves the new home to be created empty
      }
    }
  }
  HOME = override_home.empty() ? def : fs::path(override_home);
  CONFIG = HOME / "config.yaml";
  ENV = HOME / ".env";
  DATA = HOME / "data";
  VOICE_CACHE = DATA / "voice";
  OCR_CACHE = DATA / "ocr";
  TG_SESSION = DATA / "tg";
  HISTORY = DATA / "chat_history";
  timefmt::reset_zone();
  double now = timefmt::now();
  LOCAL_TZ = {timefmt::utc_offset(now), timefmt::zone_abbrev(now)};
}

void ensure() {
  json_store::make_private_dir(HOME);
  json_store::make_private_dir(DATA);
  for (auto& p : {VOICE_CACHE, OCR_CACHE, HISTORY}) json_store::make_private_dir(p);
}

}  // namespace kelvory::paths
