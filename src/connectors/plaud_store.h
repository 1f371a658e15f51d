#pragma once
// The local mirror of the voice recorder's recordings: HOME/plaud/plaud.sqlite with the table
// `files` (one row per recording, its transcript and note downloaded once), the full-text index
// `rec_fts` over name, note and transcript (unicode61, diacritics removed) and `meta.last_sync`.
// The mirror only grows: a recording is downloaded once and never updated nor deleted, so a
// recording whose download failed stays unknown and is tried again at the next sync.
//
// Listing and searching never touch the network. A connection is opened per operation; SQLite's
// write-ahead log lets readers go on while a sync writes. Any thread. The folder is private
// (0700), the file 0600. Outside text is always bound, never part of the SQL.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/util/json_store.h"

namespace kelvory::plaud_store {

inline constexpr int MAX_NEW = 200;          // recordings downloaded per sync
inline constexpr int CATALOG_DEFAULT = 30;
inline constexpr int CATALOG_MAX = 100;
inline constexpr int SEARCH_DEFAULT = 8;
inline constexpr int SEARCH_MAX = 20;
inline constexpr size_t NOTE_MAX = 800;      // note characters in a catalogue row
inline constexpr size_t QUERY_MAX = 200;     // search text characters
inline constexpr int SNIPPET_TOKENS = 20;

std::filesystem::path path();  // HOME/plaud/plaud.sqlite

// Called before each download: (1-based index, number of new recordings, recording name).
using Progress = std::function<void(int i, int n, const std::string& name)>;

// Lists the cloud, downloads the transcript and note of each recording the mirror does not hold
// (at most `max_new`, in listed order; one transaction each) and stamps `last_sync` (also when
// some failed). {cloud, new, errors}. `cancelled` is asked between recordings. Throws when the
// session or the listing fails (last_sync then stays as it was).
json sync(const Progress& progress = {}, int max_new = MAX_NEW, const std::function<bool()>& cancelled = {});

// Rows {id, name, start_at (16 characters), duration_min, note (800 characters), transcript_chars},
// newest first. `days`: only recordings dated on or after the local date `days` days ago (nullopt:
// all). `query`: title contains it (LIKE with % and _ taken literally). `limit` clamped to 1..100.
json catalog(std::optional<int> days = 14, const std::optional<std::string>& query = std::nullopt,
             int limit = CATALOG_DEFAULT);
// Full-text hits {id, name, start_at, fragment} by rank; a text that is not valid query syntax is
// searched again as quoted words. `k` clamped to 1..20.
json search(const std::string& query, int k = SEARCH_DEFAULT);
// {id, name, start_at, duration_min, note, transcript} or nullopt.
std::optional<json> transcript(const std::string& file_id);
long long count();
// Unix seconds of the last sync, nullopt when never.
std::optional<double> last_sync();

// Writes one recording as a sync does (the benchmark fills a mirror with it).
void put(const json& record, const std::string& note, const std::string& transcript, double synced_at);

}  // namespace kelvory::plaud_store
