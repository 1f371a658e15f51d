/*
 * Keeps a log of digest records as JSON files in the digest folder, one file per digest, and
 * answers which record is newest for a scope. start reserves a new file through new_file and
 * writes a pending record into it. save either fills the newest same-scope pending record that is
 * at most PENDING_MAX_H old or reserves a new file, then prunes the oldest files beyond KEEP.
 * files orders the folder by the instant name_instant decodes from each name, and save, last and
 * history all read that order with the newest at the back. Every write goes through write_atomic
 * with a sibling .tmp file.
 */
#include "memory/digests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/paths.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::digests {

namespace {

// Gives empty text when j is not an object, the key is absent or its value is not a string, so
// callers treat empty as missing.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record without a scope counts as work, so it matches the default scope.
std::string scope_of(const json& r) {
  std::string s = str(r, "scope");
  return s.empty() ? "work" : s;
}

// A missing, unparsable or non-object file gives nullopt, so callers skip it instead of failing.
std::optional<json> read(const fs::path& p) {
  auto raw = json_store::read_text(p);
  if (!raw) return std::nullopt;
  try {
    json j = json::parse(*raw);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Swaps the trailing Z for an explicit offset: 2024-05-01T10:20:30Z becomes
// 2024-05-01T10:20:30+00:00.
std::string at_now() {
  std::string s = timefmt::iso_utc(timefmt::now());  // 2024-05-01T10:20:30Z
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s + "+00:00";
}

// A new file named from the current UTC instant, reserved exclusively.
fs::path new_file() {
  // The folder is created first so the exclusive open below does not fail for a missing directory.
  json_store::make_private_dir(dir(), 0755);
  double t = timefmt::now();
  // Works in whole microseconds. Each failed try moves on to the next microsecond's name, for up
  // to 1000 tries.
  long long us = static_cast<long long>(std::floor(t * 1e6));
  for (int i = 0; i < 1000; ++i, ++us) {
    // Integer division gives the whole seconds for the date-time part, and us % 1000000 gives the
    // six-digit fraction. For example, 1714558830.123456 s becomes 20240501-102030-123456Z.json.
    double secs = static_cast<double>(us / 1000000);
    std::string base = timefmt::iso_utc(secs);  // YYYY-MM-DDTHH:MM:SSZ
    char name[64];
    std::snprintf(name, sizeof name, "%s%s%s-%s%s%s-%06lldZ.json", base.substr(0, 4).c_str(),
                  base.substr(5, 2).c_str(), base.substr(8, 2).c_str(), base.substr(11, 2).c_str(),
                  base.substr(14, 2).c_str(), base.substr(17, 2).c_str(), us % 1000000);
    fs::path p = dir() / name;
    // O_EXCL makes the open fail when the name exists, so two concurrent starts never get the same
    // file. The empty file is filled later by write.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
  }
  throw std::runtime_error("cannot create a digest file");
}

// The temp name is the target plus .tmp, so writers of different records never share a temp file.
void write(const fs::path& p, const json& r, int indent) {
  fs::path tmp = p;
  tmp += ".tmp";
  json_store::write_atomic(p, json_store::dump(r, indent), 0644, false, tmp);
}

// Drops non-objects and items whose stripped gist is empty. It keeps four fields, cut by text::cut
// to 80 (chat), 200 (gist), 30 (category) and 25 (last_msg).
json clean(const json& items) {
  json out = json::array();
  if (!items.is_array()) return out;
  for (const auto& it : items) {
    if (!it.is_object()) continue;
    std::string gist = text::strip(str(it, "gist"));
    if (gist.empty()) continue;
    json c = json::object();
    c["chat"] = text::cut(text::strip(str(it, "chat")), 80, "");
    c["gist"] = text::cut(gist, 200, "");
    c["category"] = text::cut(text::strip(str(it, "category")), 30, "");
    c["last_msg"] = text::cut(str(it, "last_msg"), 25, "");
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

fs::path dir() { return paths::HOME / "digest_log"; }

std::optional<double> name_instant(const std::string& n) {
  // YYYYMMDD-HHMMSS-ffffff[Z].json
  if (!text::ends_with(n, ".json")) return std::nullopt;
  std::string stem = n.substr(0, n.size() - 5);
  bool utc = !stem.empty() && stem.back() == 'Z';
  if (utc) stem.pop_back();
  // The shape is checked before any stoi call: 22 characters with dashes at 8 and 15 and digits
  // elsewhere. This way stoi only ever sees digits.
  if (stem.size() != 22 || stem[8] != '-' || stem[15] != '-') return std::nullopt;
  for (size_t i = 0; i < stem.size(); ++i)
    if (i != 8 && i != 15 && !std::isdigit(static_cast<unsigned char>(stem[i]))) return std::nullopt;
  std::string date = stem.substr(0, 4) + "-" + stem.substr(4, 2) + "-" + stem.substr(6, 2);
  int hh = std::stoi(stem.substr(9, 2)), mm = std::stoi(stem.substr(11, 2)), ss = std::stoi(stem.substr(13, 2));
  double frac = std::stoi(stem.substr(16, 6)) / 1e6;
  double secs = hh * 3600 + mm * 60 + ss + frac;
  // With Z, the digits are UTC seconds added to that date's UTC midnight. Without Z, they are
  // local wall-clock time.
  if (utc) {
    auto d = timefmt::parse_iso(date + "T00:00:00Z");
    if (!d) return std::nullopt;
    return *d + secs;
  }
  auto mid = timefmt::local_midnight(date);
  if (!mid) return std::nullopt;
  // Wall-clock time of that day: correct for an offset change between midnight and then.
  double guess = *mid + secs;
  // Adding the seconds to local midnight is off when the UTC offset changes between midnight and
  // that time. If the offset at the guess is 3600 larger than at midnight, the result is 3600
  // seconds earlier than the guess.
  return guess - static_cast<double>(timefmt::utc_offset(guess) - timefmt::utc_offset(*mid));
}

// Names that do not parse are ignored. Sorting the pairs orders them by instant, with the path
// breaking ties. A missing folder or an iteration error ends the listing with what was found so
// far.
std::vector<fs::path> files() {
  std::vector<std::pair<double, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (auto t = name_instant(n)) found.emplace_back(*t, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [t, p] : found) out.push_back(std::move(p));
  return out;
}

// The pending record has empty items and counts and is written compact (indent -1). Its file is
// the one a later save may fill.
Started start(const std::string& scope) {
  json r = json::object();
  r["at"] = at_now();
  r["scope"] = scope;
  r["items"] = json::array();
  r["counts"] = json::object();
  r["pending"] = true;
  fs::path p = new_file();
  write(p, r, -1);
  return {r, p};
}

// Both paths are resolved before they are compared. The file is removed only when it sits directly
// in the resolved folder, ends in .json and still reads as pending, so a record that save has
// already filled survives.
bool discard(const fs::path& path) {
  try {
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(dir(), ec);
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec || target.parent_path() != folder || target.extension() != ".json") return false;
    auto r = read(target);
    if (!r || !r->value("pending", false)) return false;
    return fs::remove(target, ec) && !ec;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<double> hours_since(const json& record) {
  std::string at = str(record, "at");
  if (at.empty()) return std::nullopt;
  auto t = timefmt::parse_iso(at);
  if (!t) return std::nullopt;
  // Rounds to tenths: a record stamped 5400 seconds ago gives 1.5. A future `at` gives a negative
  // value.
  return std::round((timefmt::now() - *t) / 3600.0 * 10.0) / 10.0;
}

// Only the newest file is considered for filling. If it is unreadable, not pending, of another
// scope or older than PENDING_MAX_H, a new file is reserved instead.
json save(const json& items, const std::string& scope, const std::optional<json>& counts) {
  json_store::make_private_dir(dir(), 0755);
  auto all = files();
  fs::path target;
  if (!all.empty()) {
    auto r = read(all.back());
    if (r && r->value("pending", false) && scope_of(*r) == scope) {
      auto h = hours_since(*r);
      if (h && *h <= PENDING_MAX_H) target = all.back();
    }
  }
  json cleaned = clean(items);
  json rec = json::object();
  rec["at"] = at_now();
  rec["scope"] = scope;
  rec["items"] = cleaned;
  if (counts && counts->is_object()) rec["counts"] = *counts;
  else rec["counts"] = {{"items", cleaned.size()}};
  rec["pending"] = false;
  if (target.empty()) target = new_file();
  write(target, rec, 1);
  // The list is taken again after writing, so pruning counts a file just created. With 62 files,
  // the two oldest are removed, and removal errors are ignored.
  all = files();
  if (all.size() > KEEP) {
    std::error_code ec;
    for (size_t i = 0; i + KEEP < all.size(); ++i) fs::remove(all[i], ec);
  }
  return rec;
}

// Walks from newest to oldest and returns the first readable record of the scope, pending ones
// included. It returns null json when there is none.
json last(const std::string& scope) {
  auto all = files();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    auto r = read(*it);
    if (r && scope_of(*r) == scope) return *r;
  }
  return nullptr;
}

json history(const std::string& scope, int limit) {
  // A limit of 0 becomes 1, and a limit of 100 becomes KEEP (60).
  size_t lim = static_cast<size_t>(std::clamp<int>(limit, 1, static_cast<int>(KEEP)));
  json out = json::array();
  auto all = files();
  for (auto it = all.rbegin(); it != all.rend() && out.size() < lim; ++it) {
    auto r = read(*it);
    // Skips pending records, other scopes, and records whose items are missing, not an array, or
    // empty.
    if (!r || r->value("pending", false) || scope_of(*r) != scope) continue;
    if (!r->contains("items") || !(*r)["items"].is_array() || (*r)["items"].empty()) continue;
    out.push_back({{"at", (*r)["at"]}, {"items", (*r)["items"]}});
  }
  return out;
}

// A non-object record, such as the null from last, gives a first-digest notice. Otherwise the text
// has three parts: a header with time, age, and either a pending note or the item count; then the
// full `at` to use as since; then one line per item, with - or ? standing in for a blank category
// or last message.
std::string render(const json& r) {
  if (!r.is_object()) return "Прошлого дайджеста нет — это первый.";
  std::string at = str(r, "at");
  // Keeps the first 16 characters and replaces T with a space, so 2024-05-01T10:20:30+00:00 shows
  // as 2024-05-01 10:20.
  std::string head = text::replace_all(at.substr(0, std::min<size_t>(16, at.size())), "T", " ");
  auto h = hours_since(r);
  char hb[32] = "?";
  if (h) std::snprintf(hb, sizeof hb, "%.1f", *h);
  const json& items = json_store::array_at(r, "items");
  std::string line = "Прошлый дайджест: " + head + " UTC (" + hb + " ч назад)";
  if (r.value("pending", false)) line += ", список пунктов не сохранён — сверяй только по времени";
  else line += ", пунктов: " + std::to_string(items.size());
  std::vector<std::string> lines = {line, "since для fetch_messages/summarize_chats: " + at};
  for (const auto& it : items) {
    std::string cat = str(it, "category"), lm = str(it, "last_msg");
    lines.push_back("- [" + (cat.empty() ? "-" : cat) + "] " + str(it, "chat") + ": " + str(it, "gist") +
                    " (посл. сообщение " + (lm.empty() ? "?" : lm) + ")");
  }
  return text::join(lines, "\n");
}

}  // namespace kelvory::digests
