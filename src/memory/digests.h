#pragma once
// The digest log: a compact fingerprint of every digest the agent produced, so that the next
// digest starts where the last one ended and repeats only what has news.
//
// Folder DATA HOME/digest_log, one JSON file per digest named from the UTC instant of its creation,
// `YYYYMMDD-HHMMSS-ffffffZ.json` (created exclusively). Names without the `Z` (earlier versions)
// stand for local time. Files are ordered by the instant their name stands for, never by the raw
// name, so the autumn clock change cannot reorder them.
//
// Record: {"at": "YYYY-MM-DDTHH:MM:SS+00:00", "scope": "work"|"personal", "items": [...],
// "counts": {...}, "pending": bool}. A digest turn opens a pending record (`start`); `save` fills
// the newest same-scope pending record when it is at most 3 hours old, or writes a new one; a
// failed turn `discard`s its pending records. Safe from any thread (files are replaced atomically).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::digests {

namespace fs = std::filesystem;

inline constexpr size_t KEEP = 60;             // files kept after every save
inline constexpr double PENDING_MAX_H = 3.0;   // a pending record older than this is not filled

fs::path dir();

struct Started {
  json record;
  fs::path path;
};

// Opens a pending record stamped now.
Started start(const std::string& scope = "work");
// Deletes the file when it lies in the digest folder and still holds a pending record.
bool discard(const fs::path& path);
// Saves the points (blank gists dropped, fields cut), filling the recent pending record of the
// scope when there is one; prunes to KEEP files. Returns the saved record.
json save(const json& items, const std::string& scope = "work", const std::optional<json>& counts = std::nullopt);
// The newest readable record of the scope (pending or not), or null.
json last(const std::string& scope = "work");
// Saved records with points, newest first, each as {"at", "items"}; limit clamped to 1..KEEP.
json history(const std::string& scope = "work", int limit = 10);
// Hours from the record's `at` to now, one decimal; nullopt for null or an unreadable `at`.
std::optional<double> hours_since(const json& record);
// The text the agent reads before writing a digest.
std::string render(const json& record);

// The digest files, oldest first, by the instant each name stands for.
std::vector<fs::path> files();
// Instant a file name stands for (UTC with "Z", local time without); nullopt when not a digest name.
std::optional<double> name_instant(const std::string& filename);

}  // namespace kelvory::digests
