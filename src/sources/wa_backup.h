#pragma once
// WhatsApp from an iPhone backup: the WhatsApp shared group container is taken out of a backup
// folder (made by `idevicebackup2` or any desktop backup tool) into DATA/wa_backup/<device>/,
// where the WhatsApp source reads it like the desktop client's container.
//
// A backup folder holds Manifest.plist (whether it is encrypted, the key bag, the key of the
// manifest database), Manifest.db (SQLite table `Files`: fileID, domain, relativePath, flags,
// file) and every file's bytes at <first two hex digits of fileID>/<fileID>. Only rows of the
// WhatsApp domain are read; nothing of other apps is ever opened or copied.
//
// An extraction builds the new container beside the old one and swaps them in one step
// (renameat2 exchange): readers see the old container or the new one, and a failed extraction
// (wrong password, truncated or tampered backup, stop) leaves the last good one in place.
// Plain backups are hard-linked where the file system allows, else copied; encrypted backups are
// decrypted into 0600 files. Folders are 0700.
//
// The password and every key derived from it live only in memory during one extraction and are
// wiped afterwards; none is logged or written.
//
// Any thread may call these functions; one extraction per device folder at a time is the
// caller's concern (the server runs one job at a time).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory::wa_backup {

namespace fs = std::filesystem;

inline constexpr const char* WA_DOMAIN = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
inline constexpr const char* CONTAINER_DIR = "wa_backup";    // DATA/wa_backup/<device>/
inline constexpr const char* BACKUP_DIR = "ios_backup";      // DATA/ios_backup/<udid>/ (made here)
inline constexpr const char* META_FILE = ".wa_backup.json";  // inside a container: device, backup time
inline constexpr size_t CHUNK = 1 << 20;                     // bytes read/decrypted at a time

// A backup that cannot be used. `code` is one of: "not_a_backup", "password_needed",
// "wrong_password", "damaged" (truncated or tampered), "unsafe_path" (a manifest row that would
// leave the container), "no_whatsapp" (no WhatsApp database in the backup), "cancelled", "io".
class BackupError : public Error {
 public:
  BackupError(std::string code, const std::string& what) : Error(what), code_(std::move(code)) {}
  const char* type() const noexcept override { return "BackupError"; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// What Manifest.plist (and Info.plist when present) say about a backup folder.
struct Info {
  bool encrypted = false;
  std::string device;   // the folder name cleaned to [A-Za-z0-9._-] (the device's identifier)
  std::string name;     // the device's name when the backup tells it
  double at = 0;        // Unix time the backup was made (the manifest's date, else its file time)
};
// Throws BackupError("not_a_backup") when the folder has no readable Manifest.plist/Manifest.db.
Info inspect(const fs::path& backup);

struct Progress {
  int64_t done = 0, total = 0;  // files
};
using ProgressFn = std::function<void(const Progress&)>;

struct Result {
  fs::path container;     // DATA/wa_backup/<device>
  std::string device;
  double at = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t linked = 0;     // files hard-linked rather than copied or decrypted
};

struct Options {
  std::optional<std::string> password;  // needed for an encrypted backup
  std::optional<fs::path> root;         // default DATA/wa_backup
  CancelFn cancelled;
  ProgressFn progress;
};

// Takes the WhatsApp domain out of `backup` into root/<device>/ and swaps it in. Throws
// BackupError; nothing under root changes on failure.
Result extract(const fs::path& backup, const Options& opt = {});

// DATA/wa_backup.
fs::path default_root();
// The container with the newest backup under `root` that holds ChatStorage.sqlite; nullopt when
// none.
std::optional<fs::path> newest_container(const std::optional<fs::path>& root = std::nullopt);
// The record an extraction leaves in a container ({device, name, at, encrypted, files}); nullopt
// for a folder that did not come from a backup.
std::optional<json> container_meta(const fs::path& container);

// True for a relativePath that stays inside the folder it is joined to: not empty, not absolute,
// no "." or ".." component, no empty component, no NUL or backslash.
bool safe_relative(std::string_view rel);

// ---- the backup format's cryptography (also used by the test fixture builder)
namespace crypto {

using Key = std::array<unsigned char, 32>;

// PBKDF2-SHA1(PBKDF2-SHA256(password, dpsl, dpic, 32), salt, iter, 32).
Key passcode_key(std::string_view password, std::string_view dpsl, uint32_t dpic, std::string_view salt, uint32_t iter);
// AES key wrap (RFC 3394) of a 32-byte key under `kek`; 40 bytes out.
std::string wrap(const Key& kek, std::string_view key);
// The unwrapped key; nullopt when the integrity check fails (wrong key or damaged data).
std::optional<std::string> unwrap(const Key& kek, std::string_view wrapped);
// AES-256-CBC with a zero IV and PKCS#7 padding.
std::string cbc_encrypt(const Key& key, std::string_view plain);

// A key bag: header fields by tag and class keys by class number.
struct Keybag {
  std::map<std::string, std::string> head;  // VERS, TYPE, UUID, HMCK, WRAP, SALT, ITER, DPWT, DPIC, DPSL
  struct ClassKey {
    uint32_t wrap = 0;
    std::string wpky;
  };
  std::map<uint32_t, ClassKey> classes;
};
// TLV: 4-byte tag, 4-byte big-endian length, value. Throws BackupError("damaged").
Keybag parse_keybag(std::string_view blob);

// The class keys unwrapped with the password. Throws BackupError("wrong_password").
std::map<uint32_t, Key> unlock(const Keybag& kb, std::string_view password);

}  // namespace crypto

}  // namespace kelvory::wa_backup
