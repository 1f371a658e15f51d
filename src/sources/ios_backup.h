#pragma once
// Making an iPhone backup with the system's `idevicebackup2` (and listing devices with
// `idevice_id`), both run from an argument vector, never through a shell. The backup goes to
// DATA/ios_backup/<udid>/ (0700); the WhatsApp files are then taken out of it by wa_backup.
//
// run() blocks its caller (a job thread); progress and the outcome come from the program's
// output. Stopping kills the program's process group.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/message.h"

namespace kelvory::ios_backup {

namespace fs = std::filesystem;

inline constexpr const char* BACKUP_PROGRAM = "idevicebackup2";
inline constexpr const char* LIST_PROGRAM = "idevice_id";
inline constexpr double LIST_TIMEOUT = 15;   // seconds for one device listing
inline constexpr double KILL_GRACE = 2;      // seconds between SIGTERM and SIGKILL on stop
inline constexpr size_t DETAIL_CHARS = 160;  // program output kept for the page

struct Device {
  std::string udid;
  bool network = false;  // reachable over the network (paired before), not by cable
};

// Devices by cable, then by network (a device on both is listed once, by cable). Throws NotFound
// when `idevice_id` is not installed.
std::vector<Device> devices();

// Outcome states: "done", "no_device", "trust" (unlock the phone and trust this computer),
// "password" (the phone asks for the backup encryption password), "cancelled", "missing_tool",
// "failed".
struct Outcome {
  std::string state;
  std::string detail;  // the last meaningful output line, cut (no secrets pass through the program)
  fs::path folder;     // the backup folder when done
};

// The state a failed run's output points to.
std::string classify(std::string_view output);
// The percentage in one output line ("[=====     ]  45% Finished"), when there is one.
std::optional<int> percent_in(std::string_view line);

// DATA/ios_backup.
fs::path default_dir();

// Runs `idevicebackup2 [-u udid] [-n] backup <dir>`; `progress` gets each new percentage.
Outcome run(const std::string& udid, bool network, const fs::path& dir, const std::function<void(int)>& progress,
            const CancelFn& cancelled);

}  // namespace kelvory::ios_backup
