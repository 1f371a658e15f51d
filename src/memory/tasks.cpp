/*
 * Keeps the task list in tasks.json and closed-task history in tasks_archive.json under
 * paths::HOME. Every function that changes a file takes g_mu, loads a private copy, edits it and
 * saves it through write, which sets aside a file that no longer parses before replacing it
 * atomically. Reads go through read_shared, which keeps one parsed document per path while the
 * file's inode, mtime and size stay the same, and a save records what it wrote so the next read
 * skips parsing. Task texts are compared in their _norm form, so duplicates are caught across
 * case, "ё"/"е" and whitespace differences. Closing a task adds an archive row and moves tasks
 * closed long ago out of the registry, and reopening removes the matching row.
 */
#include "memory/tasks.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/paths.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::tasks {

namespace {

// Only writers take this lock; readers such as list_tasks, declined_norms and archive_stats rely
// on g_cache_mu alone and see whichever version was last saved.
std::mutex g_mu;  // every read-modify-write of tasks.json and the archive

using timefmt::civil_from_days;
using timefmt::days_from_civil;

// Returns "" for a non-object, a missing key or a non-string value, so callers treat absent and
// empty fields alike.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or null status counts as open; any other value, string or not, counts as closed.
bool is_open(const json& t) {
  auto it = t.find("status");
  return it == t.end() || it->is_null() || (it->is_string() && *it == "open");
}

// The temporary file sits beside the target with its extension swapped, e.g. tasks.json gives
// tasks.tmp.
fs::path tmp_of(const fs::path& p) {
  fs::path t = p;
  t.replace_extension(".tmp");
  return t;
}

// The parsed file, or nullopt when it is missing, unreadable or not of the expected shape.
std::optional<json> parse_file(const fs::path& p, const char* key) {
  // Only an object whose `key` member is an array counts as good; anything else gives nullopt.
  auto raw = json_store::read_text(p);
  if (!raw) return std::nullopt;
  try {
    json j = json::parse(*raw);
    if (j.is_object() && j.contains(key) && j[key].is_array()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Parsed files kept while the file on disk stays the same (every write replaces it through a
// rename, so a new version has a new inode or time): reads of a large archive parse it once, and
// a write keeps what it wrote, so the next read does not parse it again.
struct Parsed {
  // Identity of the file version the entry was parsed from; a rename-based write changes at least
  // one of these three.
  ino_t ino = 0;
  long long mtime_ns = 0;
  off_t size = 0;
  bool ok = false;  // the file parsed and has the expected shape
  std::shared_ptr<const json> doc;
};
std::mutex g_cache_mu;
std::map<std::string, Parsed> g_cache;

// Modification time is compared in nanoseconds (seconds * 1e9 + nanoseconds), and an entry without
// a document never matches.
bool same_file(const Parsed& c, const struct stat& sb) {
  long long mt = static_cast<long long>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
  return c.doc && c.ino == sb.st_ino && c.mtime_ns == mt && c.size == sb.st_size;
}

void remember(const fs::path& p, const struct stat& sb, bool ok, std::shared_ptr<const json> doc) {
  long long mt = static_cast<long long>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
  std::lock_guard lock(g_cache_mu);
  // Replaces any earlier entry for the path, so the cache holds one version per file.
  g_cache[p.string()] = Parsed{sb.st_ino, mt, sb.st_size, ok, std::move(doc)};
}

std::shared_ptr<const json> read_shared(const fs::path& p, const json& empty, const char* key) {
  struct stat sb;
  // A missing file yields a fresh copy of the empty default and is not cached, so the next read
  // stats the file again.
  if (::stat(p.c_str(), &sb) != 0) return std::make_shared<const json>(empty);
  {
    std::lock_guard lock(g_cache_mu);
    auto it = g_cache.find(p.string());
    if (it != g_cache.end() && same_file(it->second, sb)) return it->second.doc;
  }
  auto parsed = parse_file(p, key);
  bool ok = parsed.has_value();
  // An unparseable file is cached as the empty default with ok false: reads of that version do not
  // reparse it, and keep_bad still treats it as bad.
  auto doc = std::make_shared<const json>(ok ? std::move(*parsed) : empty);
  remember(p, sb, ok, doc);
  return doc;
}

// An unreadable file is kept aside before it is replaced. A file this process has read or
// written as it stands is known to be good and is not parsed again.
void keep_bad(const fs::path& p, const char* key) {
  struct stat sb;
  if (::stat(p.c_str(), &sb) != 0) return;
  {
    std::lock_guard lock(g_cache_mu);
    auto it = g_cache.find(p.string());
    // Skips the parse only when the cached entry matches this exact version and was marked good.
    if (it != g_cache.end() && same_file(it->second, sb) && it->second.ok) return;
  }
  if (parse_file(p, key)) return;
  std::error_code ec;
  fs::path bad = p;
  // The bad file is renamed to its name plus ".bad-" and today's date; rename errors are ignored
  // and the write goes ahead.
  bad += ".bad-" + timefmt::today();
  fs::rename(p, bad, ec);
}

void write(const fs::path& p, json j, int indent, const char* key) {
  std::error_code ec;
  fs::create_directories(paths::HOME, ec);
  // Runs before the write so a file that no longer parses is kept aside instead of being
  // overwritten.
  keep_bad(p, key);
  json_store::write_atomic(p, json_store::dump(j, indent), 0644, false, tmp_of(p));
  // The new stat gives the identity of the file just written; the document is cached only when it
  // has the expected shape, so a malformed save is not marked good.
  struct stat sb;
  if (::stat(p.c_str(), &sb) == 0 && j.is_object() && j.contains(key) && j[key].is_array())
    remember(p, sb, true, std::make_shared<const json>(std::move(j)));
}

// Both accessors return the shared cached document; callers must not change it and keep the
// pointer alive while they hold views into it.
std::shared_ptr<const json> registry() { return read_shared(file(), json{{"tasks", json::array()}}, "tasks"); }
std::shared_ptr<const json> archive() { return read_shared(archive_file(), json{{"closed", json::array()}}, "closed"); }
// Copies the shared document so the caller can edit it without touching the cache.
json load() { return *registry(); }
json load_archive() { return *archive(); }
void save(json reg) { write(file(), std::move(reg), 2, "tasks"); }
void save_archive(json arc) { write(archive_file(), std::move(arc), 1, "closed"); }

// The pointer refers into `reg`; it stops being valid once reg["tasks"] is replaced or grows.
json* find(json& reg, const std::string& id) {
  for (auto& t : reg["tasks"])
    if (t.is_object() && str(t, "id") == id) return &t;
  return nullptr;
}

// Keeps only the six listed fields, filling missing ones with null; id, status, links and notes
// are not archived.
json archive_row(const json& t) {
  json r = json::object();
  for (const char* k : {"text", "source", "created", "due", "closed_at", "closed_reason"})
    r[k] = t.contains(k) ? t[k] : json(nullptr);
  return r;
}

std::optional<std::string> trimmed_or_null(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = text::strip(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

fs::path file() { return paths::HOME / "tasks.json"; }
fs::path archive_file() { return paths::HOME / "tasks_archive.json"; }

void preload() {
  registry();
  archive();
}

// Lowercases, folds "ё" to "е", collapses whitespace and cuts to 120 characters, so "Call   Bob"
// and "call bob" give the same key.
std::string _norm(std::string_view t) {
  std::string s = text::replace_all(text::lower(t), "ё", "е");
  s = text::collapse_ws(s);
  return text::cut(s, 120, "");
}

// Needs YYYY-MM-DD at the start, with dashes at positions 4 and 7; any trailing characters are
// ignored, and the day is only checked to lie in 1..31, not against the month.
std::optional<long> day_number(std::string_view iso) {
  if (iso.size() < 10 || iso[4] != '-' || iso[7] != '-') return std::nullopt;
  long long y, m, d;
  if (!text::parse_int(iso.substr(0, 4), y) || !text::parse_int(iso.substr(5, 2), m) ||
      !text::parse_int(iso.substr(8, 2), d) || m < 1 || m > 12 || d < 1 || d > 31)
    return std::nullopt;
  return days_from_civil(static_cast<long>(y), static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// Gives 0 when either date fails to parse; created two days before today gives 2. An empty
// `today_iso` means the current date.
int age_days(const json& t, std::string_view today_iso) {
  auto c = day_number(str(t, "created"));
  auto today = day_number(today_iso.empty() ? timefmt::today() : std::string(today_iso));
  if (!c || !today) return 0;
  return static_cast<int>(*today - *c);
}

bool is_overdue(const json& t, std::string_view today_iso) {
  std::string due = str(t, "due");
  if (due.empty() || !is_open(t)) return false;
  // Plain string comparison of ISO dates: a task due today is not yet overdue.
  return today_iso.empty() ? due < timefmt::today() : due < today_iso;
}

// `status` is "all", "open" (which also covers missing or null status) or an exact status string
// such as "done".
void each_listed(std::string_view status, const std::function<void(const json&)>& f) {
  // Holding `reg` until the end keeps the registry alive for the string views and pointers in
  // `out`, even if a write replaces the cache entry meanwhile.
  auto reg = registry();
  // Sort keys are views into the registry as read: no string is copied per comparison.
  struct Row {
    bool closed;
    std::string_view due, created;
    const json* t;
  };
  auto view = [](const json& t, const char* key) -> std::string_view {
    auto it = t.find(key);
    return it != t.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
  };
  std::vector<Row> out;
  for (const auto& t : json_store::array_at(*reg, "tasks")) {
    if (!t.is_object()) continue;
    bool open = is_open(t);
    if (status != "all" && (open ? std::string_view("open") : view(t, "status")) != status) continue;
    std::string_view due = view(t, "due");
    // A missing due date sorts as "9999", after every real date.
    out.push_back({!open, due.empty() ? std::string_view("9999") : due, view(t, "created"), &t});
  }
  // Open tasks come first, then earlier due dates, then earlier creation dates; the stable sort
  // keeps file order for ties.
  std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) {
    if (a.closed != b.closed) return !a.closed;
    if (a.due != b.due) return a.due < b.due;
    return a.created < b.created;
  });
  for (const Row& r : out) f(*r.t);
}

json list_tasks(std::string_view status) {
  json arr = json::array();
  each_listed(status, [&](const json& t) { arr.push_back(t); });
  return arr;
}

json add_tasks(const json& items) {
  std::lock_guard lock(g_mu);
  json reg = load();
  std::set<std::string> open;
  long top = 0;
  // The next id continues from the largest numeric suffix seen and from last_id, so ids of removed
  // tasks are never reused: ids t3 and t7 with last_id 9 give t10 next.
  for (const auto& t : reg["tasks"]) {
    if (!t.is_object()) continue;
    if (is_open(t)) open.insert(_norm(str(t, "text")));
    std::string id = str(t, "id");
    long long n;
    if (id.size() > 1 && id.substr(1).find_first_not_of("0123456789") == std::string::npos &&
        text::parse_int(id.substr(1), n))
      top = std::max<long>(top, static_cast<long>(n));
  }
  if (reg.contains("last_id") && reg["last_id"].is_number_integer())
    top = std::max<long>(top, reg["last_id"].get<long>());
  json added = json::array();
  std::string today = timefmt::today();
  if (items.is_array())
    for (const auto& it : items) {
      if (!it.is_object()) continue;
      std::string t = text::strip(str(it, "text"));
      if (t.empty()) continue;
      std::string n = _norm(t);
      // Skips items matching an open task or an item already added in this batch; matching closed
      // tasks do not block a new one.
      if (open.count(n)) continue;
      json rec = json::object();
      rec["id"] = "t" + std::to_string(++top);
      rec["text"] = t;
      // Only an object source is kept; anything else becomes {}.
      rec["source"] = it.contains("source") && it["source"].is_object() ? it["source"] : json::object();
      rec["created"] = today;
      std::string due = str(it, "due");
      rec["due"] = due.empty() ? json(nullptr) : json(due);
      rec["status"] = "open";
      rec["closed_at"] = nullptr;
      rec["closed_reason"] = nullptr;
      rec["links"] = json::array();
      reg["tasks"].push_back(rec);
      added.push_back(rec);
      open.insert(n);
    }
  reg["last_id"] = top;
  // Saved even when nothing was added, which also stores last_id.
  save(std::move(reg));
  return added;
}

void decline_tasks(const json& items) {
  std::lock_guard lock(g_mu);
  json reg = load();
  if (!reg.contains("declined") || !reg["declined"].is_array()) reg["declined"] = json::array();
  std::set<std::string> have;
  for (const auto& d : reg["declined"]) have.insert(_norm(str(d, "text")));
  std::string today = timefmt::today();
  if (items.is_array())
    for (const auto& it : items) {
      std::string t = text::strip(str(it, "text"));
      // Entries are deduplicated by normalized text; a blank reason is stored as null.
      if (t.empty() || have.count(_norm(t))) continue;
      std::string r = text::strip(str(it, "reason"));
      reg["declined"].push_back({{"text", t}, {"reason", r.empty() ? json(nullptr) : json(r)}, {"at", today}});
      have.insert(_norm(t));
    }
  save(std::move(reg));
}

void undecline(const std::vector<std::string>& texts) {
  std::lock_guard lock(g_mu);
  json reg = load();
  // Without a declined array nothing is saved.
  if (!reg.contains("declined") || !reg["declined"].is_array()) return;
  std::set<std::string> gone;
  for (const auto& t : texts) gone.insert(_norm(t));
  json kept = json::array();
  // Removes every declined entry whose normalized text matches any of `texts`.
  for (const auto& d : reg["declined"])
    if (!gone.count(_norm(str(d, "text")))) kept.push_back(d);
  reg["declined"] = kept;
  save(std::move(reg));
}

std::map<std::string, std::string> declined_norms() {
  std::map<std::string, std::string> out;
  json reg = load();
  // Maps normalized text to reason, "" where the reason is null; for duplicate keys the later
  // entry wins.
  for (const auto& d : json_store::array_at(reg, "declined")) out[_norm(str(d, "text"))] = str(d, "reason");
  return out;
}

json close_task(const std::string& id, const std::optional<std::string>& reason) {
  std::lock_guard lock(g_mu);
  json reg = load();
  json* t = find(reg, id);
  // An unknown id returns null and writes nothing.
  if (!t) return nullptr;
  std::string today = timefmt::today();
  (*t)["status"] = "done";
  (*t)["closed_at"] = today;
  auto r = trimmed_or_null(reason);
  (*t)["closed_reason"] = r ? json(*r) : json(nullptr);
  // Copied before reg["tasks"] is replaced below, which invalidates `t`.
  json closed = *t;
  json arc = load_archive();
  // Closing a task that is already closed appends another archive row with today's date.
  arc["closed"].push_back(archive_row(closed));
  // Tasks closed strictly before `cut` leave the registry; with KEEP_CLOSED_DAYS 30, one closed 31
  // days ago moves and one closed 30 days ago stays.
  long cut = *day_number(today) - KEEP_CLOSED_DAYS;
  json kept = json::array();
  for (auto& x : reg["tasks"]) {
    auto cd = day_number(str(x, "closed_at"));
    if (x.is_object() && !is_open(x) && cd && *cd < cut) {
      bool there = false;
      for (const auto& row : arc["closed"])
        if (str(row, "text") == str(x, "text") && str(row, "closed_at") == str(x, "closed_at")) there = true;
      if (!there) arc["closed"].push_back(archive_row(x));
      continue;
    }
    kept.push_back(std::move(x));
  }
  reg["tasks"] = std::move(kept);
  save_archive(std::move(arc));
  save(std::move(reg));
  return closed;
}

json reopen_task(const std::string& id) {
  std::lock_guard lock(g_mu);
  json reg = load();
  json* t = find(reg, id);
  if (!t) return nullptr;
  // The old closed date is needed afterwards to find this task's archive row.
  json was = t->contains("closed_at") ? (*t)["closed_at"] : json(nullptr);
  (*t)["status"] = "open";
  (*t)["closed_at"] = nullptr;
  (*t)["closed_reason"] = nullptr;
  json rec = *t;
  save(std::move(reg));
  if (was.is_string()) {
    json arc = load_archive();
    auto& rows = arc["closed"];
    // Searches from the end and removes only the most recent row with the same text and closed
    // date; the archive is saved only when a row is removed.
    for (size_t i = rows.size(); i-- > 0;)
      if (str(rows[i], "text") == str(rec, "text") && str(rows[i], "closed_at") == was.get<std::string>()) {
        rows.erase(rows.begin() + static_cast<long>(i));
        save_archive(std::move(arc));
        break;
      }
  }
  return rec;
}

json comment_task(const std::string& id, std::string_view body) {
  std::string t = text::strip(body);
  // A blank body returns null before the lock is taken, and a long note is cut to NOTE_MAX.
  if (t.empty()) return nullptr;
  std::lock_guard lock(g_mu);
  json reg = load();
  json* task = find(reg, id);
  if (!task) return nullptr;
  if (!task->contains("notes") || !(*task)["notes"].is_array()) (*task)["notes"] = json::array();
  (*task)["notes"].push_back({{"when", timefmt::today()}, {"text", text::cut(t, NOTE_MAX, "")}});
  json rec = *task;
  save(std::move(reg));
  return rec;
}

json link_task(const std::string& id, const json& source, const std::optional<std::string>& note) {
  std::lock_guard lock(g_mu);
  json reg = load();
  json* task = find(reg, id);
  if (!task) return nullptr;
  // A non-object source becomes {}; "note" and "added" overwrite any fields of that name in the
  // source.
  json l = source.is_object() ? source : json::object();
  l["note"] = note ? json(*note) : json(nullptr);
  l["added"] = timefmt::today();
  if (!task->contains("links") || !(*task)["links"].is_array()) (*task)["links"] = json::array();
  (*task)["links"].push_back(l);
  json rec = *task;
  save(std::move(reg));
  return rec;
}

json update_task(const std::string& id, const std::optional<std::string>& new_text,
                 const std::optional<std::string>& due) {
  std::lock_guard lock(g_mu);
  json reg = load();
  json* task = find(reg, id);
  if (!task) return nullptr;
  // A blank new text leaves the text unchanged, while a blank due clears the due date; an absent
  // argument leaves its field as it was.
  if (new_text) {
    std::string t = text::strip(*new_text);
    if (!t.empty()) (*task)["text"] = t;
  }
  if (due) {
    std::string d = text::strip(*due);
    (*task)["due"] = d.empty() ? json(nullptr) : json(d);
  }
  json rec = *task;
  save(std::move(reg));
  return rec;
}

json archive_stats(const std::optional<std::string>& query, std::optional<int> days) {
  auto arc_doc = archive();
  const json& arc = *arc_doc;
  long today = *day_number(timefmt::today());
  // With `days` set, only rows closed on or after that many days ago are counted; zero or negative
  // means no limit.
  std::string from = days && *days > 0 ? civil_from_days(today - *days) : "";
  std::string week = civil_from_days(today - 7);
  std::string q = query ? _norm(*query) : "";
  std::vector<const json*> rows;
  std::vector<std::string> norms;
  for (const auto& r : json_store::array_at(arc, "closed")) {
    if (!r.is_object()) continue;
    if (!from.empty() && str(r, "closed_at") < from) continue;
    std::string n = _norm(str(r, "text"));
    if (!q.empty() && n.find(q) == std::string::npos) continue;
    rows.push_back(&r);
    norms.push_back(std::move(n));
  }
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::string, int>> groups;
  int last7 = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const json* r = rows[k];
    const std::string& n = norms[k];
    // Groups by normalized text, keeping the first row's text as the label, and records the order
    // in which groups first appear.
    auto [it, fresh] = groups.try_emplace(n, str(*r, "text"), 0);
    if (fresh) order.push_back(n);
    ++it->second.second;
    // Counts rows closed on or after the date seven days ago, by string comparison of ISO dates.
    if (str(*r, "closed_at") >= week) ++last7;
  }
  std::vector<std::string> rep;
  for (const auto& n : order)
    if (groups[n].second > 1) rep.push_back(n);
  // Repeated texts are ordered by count, highest first, ties in first-seen order, and at most 10
  // are reported.
  std::stable_sort(rep.begin(), rep.end(),
                   [&](const std::string& a, const std::string& b) { return groups[a].second > groups[b].second; });
  json repeated = json::array();
  for (size_t i = 0; i < rep.size() && i < 10; ++i)
    repeated.push_back({{"text", groups[rep[i]].first}, {"times", groups[rep[i]].second}});
  json items = json::array();
  // The last 30 matching rows in archive order: with 45 matches, rows 15 through 44.
  for (size_t i = rows.size() > 30 ? rows.size() - 30 : 0; i < rows.size(); ++i) items.push_back(*rows[i]);
  json out = json::object();
  out["closed_total"] = rows.size();
  out["closed_last_7d"] = last7;
  out["repeated"] = repeated;
  out["items"] = items;
  return out;
}

std::string render(const json& list, std::string_view lang) {
  if (!list.is_array() || list.empty()) {
    static const std::map<std::string, std::string, std::less<>> empty = {
        {"ru", "Открытых задач нет."},        {"en", "No open tasks."},
        {"pt", "Sem tarefas abertas."},       {"es", "Sin tareas abiertas."},
        {"fr", "Aucune tâche ouverte."},      {"de", "Keine offenen Aufgaben."},
        {"el", "Δεν υπάρχουν ανοιχτές εργασίες."}};
    auto it = empty.find(lang);
    // An unknown language falls back to the English text.
    return it == empty.end() ? empty.at("en") : it->second;
  }
  std::vector<std::string> lines;
  const std::string today = timefmt::today();
  for (const auto& t : list) {
    // A row reads like "- [t3] Call Bob (2d · due D ⚠ overdue · +1 msg) — chat · who · when", each
    // part present only when it has a value.
    std::string l = "- [" + str(t, "id") + "] " + str(t, "text") + " (" + std::to_string(age_days(t, today)) + "d";
    std::string due = str(t, "due");
    if (!due.empty()) l += " · due " + due;
    // U+26A0 followed by U+FE0E, the selector that asks for the text form of the warning sign.
    if (is_overdue(t, today)) l += " \u26A0\uFE0E overdue";
    if (!is_open(t)) l += " · done " + str(t, "closed_at");
    size_t nl = json_store::array_at(t, "links").size();
    if (nl) l += " · +" + std::to_string(nl) + " msg";
    l += ")";
    std::vector<std::string> src;
    if (t.contains("source") && t["source"].is_object())
      for (const char* k : {"chat", "who", "when"}) {
        std::string v = str(t["source"], k);
        if (!v.empty()) src.push_back(v);
      }
    if (!src.empty()) l += " — " + text::join(src, " · ");
    lines.push_back(l);
    // Each note follows its task on its own indented line, with the same label whatever `lang` is.
    for (const auto& n : json_store::array_at(t, "notes"))
      lines.push_back("    заметка пользователя (" + str(n, "when") + "): " + str(n, "text"));
  }
  return text::join(lines, "\n");
}

}  // namespace kelvory::tasks
