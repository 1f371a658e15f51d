#pragma once
// WhatsApp: the user's chats, read only, from a private snapshot of the WhatsApp for Mac
// database. The live files are never opened by SQLite: they are copied into the snapshot folder
// whenever they change, checked, and swapped in whole; every operation opens its own read-only
// connection to the snapshot.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"
#include "sources/coverage.h"
#include "sources/message.h"

namespace kelvory {

namespace whatsapp {

namespace fs = std::filesystem;

inline constexpr double CONNECT_TIMEOUT = 20;      // seconds for snapshot refresh + open
inline constexpr int BUSY_MS = 5000;
inline constexpr int OCR_BUDGET = 25;              // new OCR runs per fetch
inline constexpr size_t OCR_MAX_CHARS = 700;
inline constexpr double OLD_AFTER = 24 * 3600;     // the database is old after a day
inline constexpr double CORE_DATA_EPOCH = 978307200;  // Unix time of 2001-01-01
inline constexpr double MAX_TIME = 4102444800;        // 2100-01-01
inline constexpr double BROKEN_DATE_CAP = 3200000000; // Core Data seconds; retry bound in check()

inline constexpr const char* DB_FILE = "ChatStorage.sqlite";
inline constexpr const char* CONTACTS_FILE = "ContactsV2.sqlite";
inline constexpr const char* MEDIA_DIR = "Message";
inline constexpr const char* BROADCAST = "status@broadcast";
inline constexpr const char* SNAPSHOT_DIR = "wa_snapshot";

// The container folder: WHATSAPP_CONTAINER from the effective environment, else WhatsApp for
// Mac's group container under the home folder.
fs::path container();
// `container()`/Message.
fs::path media_root();
// DATA/wa_snapshot.
fs::path default_snapshot_dir();

// Core Data seconds -> Unix seconds; nullopt outside (0, 2100-01-01).
std::optional<double> core_time(double v);

// The local file of a "wa:" reference when it resolves inside `root` (links followed, ".."
// removed, compared component by component); nullopt otherwise. The file need not exist.
std::optional<fs::path> media_path(const std::string& ref, const fs::path& root);
// Same against media_root().
std::optional<fs::path> media_path(const std::string& ref);

// Reaction characters found in a receipt blob (invalid UTF-8 bytes ignored), run together.
std::string reactions_in(std::string_view blob);

// Message type label ("[фото]"); empty for type 0.
std::string type_label(long long type);

// The modification time of the snapshot when the last connection had to fall back to an old
// snapshot; nullopt after a successful refresh. Process-wide, last writer wins.
std::optional<double> stale_since();

}  // namespace whatsapp

class WhatsAppSource : public Source, public HasMediaPath, public HasDiagnostics, public HasCoverage {
 public:
  struct Options {
    std::vector<std::string> me;              // the user's identifiers (numbers matter here)
    std::optional<json> whisper;              // transcription settings; absent = none
    std::optional<std::filesystem::path> container;     // default whatsapp::container()
    std::optional<std::filesystem::path> snapshot_dir;  // default DATA/wa_snapshot
    double connect_timeout = whatsapp::CONNECT_TIMEOUT;
  };

  explicit WhatsAppSource(Options opt);

  std::string name() const override { return std::string(SRC_WHATSAPP); }
  SourceStatus check() override;
  std::vector<Chat> list_chats(const ListOptions& opt = {}) override;
  std::vector<Message> fetch(const std::vector<ChatSel>& chats, double since, const FetchOptions& opt = {}) override;
  std::optional<std::filesystem::path> media_path(const std::string& ref) const override;
  std::string diagnostics() override;
  // The backup's time when the container was taken out of a phone backup; nullopt otherwise.
  std::optional<double> covered_until() const override;
  // The source holds no connection between calls; after close() every operation refuses
  // ("whatsapp source closed") without touching the snapshot or the live files.
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }

  const std::filesystem::path& container_dir() const { return container_; }
  const std::filesystem::path& snapshot_dir() const { return snapshot_; }
  std::filesystem::path media_root() const { return container_ / whatsapp::MEDIA_DIR; }

 private:
  std::vector<std::string> me_;
  std::optional<json> whisper_;
  std::filesystem::path container_;
  std::filesystem::path snapshot_;
  double connect_timeout_;
  std::atomic<bool> closed_{false};
  void _refuse_closed() const;
};

}  // namespace kelvory
