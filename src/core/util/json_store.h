#pragma once
// Files: atomic replace and tolerant reads. Every stored JSON/YAML file goes through here.
#include <filesystem>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvory {
using json = nlohmann::ordered_json;
}

namespace kelvory::json_store {

namespace fs = std::filesystem;

// Whole file as bytes; nullopt when missing or unreadable.
std::optional<std::string> read_text(const fs::path& path);

// Writes `data` to a sibling temporary file created with `mode`, flushes it (fsync when `sync`),
// and renames it over `path`. Readers never see a torn file. `tmp` overrides the temporary
// name (it must be in the same folder). Throws IoError.
void write_atomic(const fs::path& path, std::string_view data, unsigned mode = 0644, bool sync = true,
                  const fs::path& tmp = {});

// JSON text of a stored record: UTF-8 kept as is, invalid bytes replaced.
std::string dump(const json& j, int indent = -1);

// One-line JSON with ", " and ": " between items and non-ASCII kept: the wire form of the chat
// stream and of records other programs compare byte for byte.
std::string dump_spaced(const json& j);

// Parse JSON text; throws ValueError.
json parse(std::string_view text);

// The string at a path of keys; "" when a step is missing or not an object, or the value is not
// a string.
std::string str_at(const json& j, std::initializer_list<const char*> path);
// The array under `key`; an empty array when it is absent or not an array.
const json& array_at(const json& j, const char* key);

// A stored JSON file; `fallback` (empty object by default) when missing or unreadable.
json read_json(const fs::path& path, const json& fallback = json::object());

// Atomic JSON write (indent 1 keeps files readable and small).
void write_json(const fs::path& path, const json& j, unsigned mode = 0644, bool sync = false);

// Appends one line to a JSON-lines file (created with `mode`).
void append_line(const fs::path& path, std::string_view line, unsigned mode = 0644);

// mkdir -p with a mode for the folders it creates; the last folder's mode is set even when present.
void make_private_dir(const fs::path& dir, unsigned mode = 0700);

}  // namespace kelvory::json_store
