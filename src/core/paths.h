#pragma once
// Where the data lives: one data home and the fixed paths inside it, fixed when the process starts.
#include <filesystem>
#include <string>

namespace kelvory::paths {

namespace fs = std::filesystem;

extern fs::path HOME;         // the data home
extern fs::path CONFIG;       // config.yaml
extern fs::path ENV;          // .env
extern fs::path DATA;         // data/
extern fs::path VOICE_CACHE;  // data/voice
extern fs::path OCR_CACHE;    // data/ocr
extern fs::path TG_SESSION;   // data/tg
extern fs::path HISTORY;      // data/chat_history

// The local zone as it was at start: offset from UTC in seconds and its abbreviation. Times shown
// to the user are converted with the zone's rules (timefmt), this is only the printed label.
struct LocalTz {
  long offset = 0;
  std::string abbrev;
};
extern LocalTz LOCAL_TZ;

// The platform default data home: ~/Library/Application Support/Kelvory on macOS,
// $XDG_DATA_HOME/Kelvory (~/.local/share/Kelvory) elsewhere.
fs::path default_home();

// Resolves the data home (moving an earlier folder to the default when BREVANT_HOME is unset)
// and fixes every path. Runs once at start; tests call it again after changing BREVANT_HOME.
void init();

// Creates HOME, DATA, VOICE_CACHE, OCR_CACHE and HISTORY (private folders).
void ensure();

}  // namespace kelvory::paths
