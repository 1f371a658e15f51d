/*
 * Keeps dated events in the `events` table of the message index file and builds the merged agenda
 * from them. Every public call opens its own connection through _connect, which also creates the
 * table and index when they are missing. Writes go through add, update, set_status and remove, and
 * each of them bumps g_generation. Reads go through _select or get and turn rows into JSON with
 * _row. merged starts from upcoming, then adds the Exchange and system-calendar rows that are not
 * already listed, and sorts the result.
 */
#include "memory/events.h"

#include <date/date.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>

#include "core/config.h"
#include "core/util/sqlite.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/msg_index.h"

namespace kelvory::events {

namespace {

// UNIQUE(date, title_lower) makes add's INSERT OR IGNORE drop a second event with the same date
// and lower-cased title, and it makes update fail with a constraint error, which update turns into
// Conflict. The date index serves the range queries of between, upcoming and count.
const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " date TEXT NOT NULL,"
    " time TEXT DEFAULT '',"
    " title TEXT NOT NULL,"
    " title_lower TEXT NOT NULL,"
    " who TEXT DEFAULT '',"
    " chat TEXT DEFAULT '',"
    " ref TEXT DEFAULT '',"
    " quote TEXT DEFAULT '',"
    " ts REAL,"
    " created REAL,"
    " personal INTEGER DEFAULT 0,"
    " status TEXT DEFAULT 'open',"
    " source TEXT DEFAULT 'chat',"
    " note TEXT DEFAULT '',"
    " UNIQUE(date, title_lower));"
    "CREATE INDEX IF NOT EXISTS idx_events_date ON events(date);";

// Bumped after a successful add, and after every set_status, update and remove even when no row
// matched. It is atomic because any thread may write.
std::atomic<std::uint64_t> g_generation{0};

// The order here is the column order _row reads by index, 0 to 13; the two must change together.
const char* COLUMNS = "id, date, time, title, who, chat, ref, quote, ts, created, personal, status, source, note";

// The schema statements run on every connection. IF NOT EXISTS makes them harmless when the table
// already exists, and they create it on first use.
sqlite::Db _connect() {
  sqlite::Db db = msg_index::connect();
  db.exec(SCHEMA);
  return db;
}

// A NULL ts or created stays JSON null instead of becoming 0. The integer personal column becomes
// a bool.
json _row(const sqlite::Stmt& st) {
  json r = json::object();
  r["id"] = st.col_int(0);
  r["date"] = st.col_text(1);
  r["time"] = st.col_text(2);
  r["title"] = st.col_text(3);
  r["who"] = st.col_text(4);
  r["chat"] = st.col_text(5);
  r["ref"] = st.col_text(6);
  r["quote"] = st.col_text(7);
  r["ts"] = st.is_null(8) ? json(nullptr) : json(st.col_double(8));
  r["created"] = st.is_null(9) ? json(nullptr) : json(st.col_double(9));
  r["personal"] = st.col_int(10) != 0;
  r["status"] = st.col_text(11);
  r["source"] = st.col_text(12);
  r["note"] = st.col_text(13);
  return r;
}

// The caller's condition is pasted in verbatim and must use ?1 and ?2, which are bound from d0 and
// d1. Both are bound as text, so an empty string from a failed add_days simply matches nothing
// useful. Within a day, an empty time sorts before "09:00", so untimed events come first.
json _select(std::string_view where, std::string_view d0, std::string_view d1, bool include_done) {
  sqlite::Db db = _connect();
  std::string sql = std::string("SELECT ") + COLUMNS + " FROM events WHERE " + std::string(where) +
                    (include_done ? "" : " AND status = 'open'") + " ORDER BY date, time, id";
  sqlite::Stmt st = db.prepare(sql);
  st.bind_all(std::string(d0), std::string(d1));
  json out = json::array();
  while (st.step()) out.push_back(_row(st));
  return out;
}

// Lower-cases only; callers pass a title that is already trimmed and cut.
std::string _lower_title(std::string_view title) { return text::lower(title); }

// A missing or null key gives "". A non-string value is serialised, so the number 15 becomes "15"
// while a string comes back without quotes.
std::string _str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Strings that are empty after trimming, or are "0", "false" or "no" in any case, are false; any
// other string, such as "yes", is true. Null, arrays and objects are false.
bool _truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = text::lower(text::strip(v.get<std::string>()));
    return !s.empty() && s != "0" && s != "false" && s != "no";
  }
  return false;
}

// Trimmed lower-case title: the key that tells one meeting from another.
std::string _key_title(std::string_view s) { return text::lower(text::strip(s)); }

}  // namespace

// Only the first 10 characters of the trimmed text are checked, so a value with a trailing time
// part still yields its date. The digit and dash positions are tested before stoi runs, so stoi
// never sees a non-digit. date::year_month_day::ok() rejects month 13 or a 30th of February, and y
// < 1 rejects year 0000.
std::string valid_date(std::string_view in) {
  std::string t = text::strip(in);
  if (t.size() < 10) return "";
  std::string d = t.substr(0, 10);
  auto digit = [&](size_t i) { return d[i] >= '0' && d[i] <= '9'; };
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!digit(i)) return "";
  if (d[4] != '-' || d[7] != '-') return "";
  int y = std::stoi(d.substr(0, 4)), m = std::stoi(d.substr(5, 2)), dd = std::stoi(d.substr(8, 2));
  date::year_month_day ymd{date::year{y}, date::month{unsigned(m)}, date::day{unsigned(dd)}};
  if (!ymd.ok() || y < 1) return "";
  return d;
}

// The colon must be at index 1 or 2, and exactly two minute digits must follow within the first 5
// characters. Traces: "9:30" gives "09:30"; "09:30:00" is cut to "09:30" and kept; "9:30 am" is
// cut to "9:30 ", whose minute part "30 " has three characters, so the result is empty.
std::string valid_time(std::string_view in) {
  std::string t = text::strip(in);
  t = t.substr(0, std::min<size_t>(5, t.size()));
  auto colon = t.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 2) return "";
  std::string hs = t.substr(0, colon), ms = t.substr(colon + 1);
  if (ms.size() != 2) return "";
  for (char c : hs + ms)
    if (c < '0' || c > '9') return "";
  int h = std::stoi(hs), m = std::stoi(ms);
  if (h > 23 || m > 59) return "";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
  return buf;
}

std::uint64_t generation() { return g_generation.load(); }

// The input must be exactly a valid date with nothing after it, because valid_date(d) must equal
// d. Arithmetic on sys_days carries across month and year ends, and n may be negative; %F prints
// the result back as YYYY-MM-DD.
std::string add_days(std::string_view d, int n) {
  if (valid_date(d) != d) return "";
  date::year_month_day ymd{date::year{std::stoi(std::string(d.substr(0, 4)))},
                           date::month{unsigned(std::stoi(std::string(d.substr(5, 2))))},
                           date::day{unsigned(std::stoi(std::string(d.substr(8, 2))))}};
  date::year_month_day out{date::sys_days(ymd) + date::days(n)};
  return date::format("%F", date::sys_days(out));
}

// Returns 0 without touching the database when the date is invalid or the trimmed, cut title is
// empty. An invalid time is stored as "". A missing ts defaults to now, and an empty source
// defaults to "chat". When changes() is 0, the unique date and title key ignored the row, so 0 is
// returned and the generation stays the same.
std::int64_t add(const NewEvent& e) {
  std::string date = valid_date(e.date);
  std::string title = text::cut(text::strip(e.title), TITLE_MAX, "");
  if (date.empty() || title.empty()) return 0;
  double now = timefmt::now();
  sqlite::Db db = _connect();
  sqlite::Stmt st = db.prepare(
      "INSERT OR IGNORE INTO events (date, time, title, title_lower, who, chat, ref, quote, ts, created, personal, "
      "status, source, note) VALUES (?,?,?,?,?,?,?,?,?,?,?,'open',?,?)");
  st.bind_all(date, valid_time(e.time), title, _lower_title(title), text::cut(e.who, WHO_MAX, ""),
              text::cut(e.chat, CHAT_MAX, ""), text::cut(e.ref, REF_MAX, ""), text::cut(e.quote, QUOTE_MAX, ""),
              e.ts.value_or(now), now, e.personal, e.source.empty() ? std::string("chat") : e.source,
              text::cut(e.note, NOTE_MAX, ""));
  st.run();
  if (db.changes() == 0) return 0;
  ++g_generation;
  return db.last_insert_rowid();
}

// Each item goes through a chain of lookups: its cite label, then cites_refs gives a reference
// string, then by_ref gives the source Message. A failure at any step skips the item silently. The
// count returned includes only rows that add really inserted, so duplicates are not counted.
int add_from_model(const json& items, const ByRef& by_ref, const json& cites_refs, const PersonalFn& personal_chat,
                   std::string_view lang_source) {
  if (!items.is_array()) return 0;
  std::string today = timefmt::today();
  int added = 0;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    std::string cite = _str(item, "cite");
    // "⟨c3⟩", " c3 " and "c3" name the same label.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::string_view trim : {"⟨", "⟩", " "}) {
        if (text::starts_with(cite, trim)) cite.erase(0, trim.size()), changed = true;
        if (text::ends_with(cite, trim)) cite.erase(cite.size() - trim.size()), changed = true;
      }
    }
    if (cite.empty() || !cites_refs.is_object()) continue;
    auto ref_it = cites_refs.find(cite);
    if (ref_it == cites_refs.end() || !ref_it->is_string()) continue;
    auto msg_it = by_ref.find(ref_it->get<std::string>());
    if (msg_it == by_ref.end()) continue;
    const Message& msg = msg_it->second;
    bool personal = item.contains("personal") && _truthy(item["personal"]);
    // The chat test is asked only when the item's own flag is absent or false; a true flag is
    // never overridden.
    if (!personal && personal_chat) personal = personal_chat(msg);
    std::string date = valid_date(_str(item, "date"));
    // Comparing YYYY-MM-DD strings gives chronological order, so events dated before today's clock
    // date are dropped.
    if (date.empty() || date < today) continue;
    NewEvent e;
    e.title = _str(item, "title");
    e.date = date;
    e.time = _str(item, "time");
    e.who = _str(item, "who");
    e.chat = msg.chat_name;
    e.ref = ref_it->get<std::string>();
    e.quote = text::cut(msg.text, QUOTE_MAX, "");
    e.ts = msg.ts;
    e.personal = personal;
    e.source = std::string(lang_source);
    if (add(e) > 0) ++added;
  }
  return added;
}

// The tier map is built once and captured through a shared_ptr, so copies of the returned function
// share it. Only WhatsApp, Telegram and Teams messages can be personal, and only when their
// (source, chat id) entry has tier value 2.
PersonalFn personal_chat_fn(const json& cfg) {
  auto tiers = std::make_shared<msg_index::TierMap>(msg_index::chat_tiers(cfg));
  return [tiers](const Message& m) {
    if (m.source != "whatsapp" && m.source != "telegram" && m.source != "teams") return false;
    auto it = tiers->find(std::pair<std::string, std::string>(m.source, m.chat_id));
    return it != tiers->end() && it->second == 2;
  };
}

// A half-open range: d1 itself is excluded.
json between(std::string_view d0, std::string_view d1, bool include_done) {
  return _select("date >= ?1 AND date < ?2", d0, d1, include_done);
}

// An invalid `today` falls back to the clock's date. The range runs from the day before today
// through today + days, both ends included.
json upcoming(int days, bool include_done, std::optional<std::string> today) {
  std::string t = today && !valid_date(*today).empty() ? valid_date(*today) : timefmt::today();
  return _select("date >= ?1 AND date <= ?2", add_days(t, -1), add_days(t, days), include_done);
}

json get(std::int64_t id) {
  sqlite::Db db = _connect();
  sqlite::Stmt st = db.prepare(std::string("SELECT ") + COLUMNS + " FROM events WHERE id = ?");
  st.bind_all(id);
  // Returns JSON null, not an empty object, when no row has this id.
  return st.step() ? _row(st) : json(nullptr);
}

// An unknown status is rejected before any connection is opened.
bool set_status(std::int64_t id, std::string_view status) {
  if (std::find(STATUSES.begin(), STATUSES.end(), status) == STATUSES.end()) return false;
  sqlite::Db db = _connect();
  sqlite::Stmt st = db.prepare("UPDATE events SET status = ? WHERE id = ?");
  st.bind_all(std::string(status), id);
  st.run();
  ++g_generation;
  return db.changes() > 0;
}

// The SET clause is built only from keys present in `fields`. For example,
// {"time":"9:30","personal":"yes"} gives "UPDATE events SET time = ?, personal = ? WHERE id = ?",
// bound to "09:30", 1 and id. A new title always updates title_lower with it, so the unique key
// stays in step.
bool update(std::int64_t id, const json& fields) {
  if (!fields.is_object()) return false;
  std::vector<std::pair<std::string, json>> sets;  // column -> value (text, integer)
  if (fields.contains("who")) sets.push_back({"who", _str(fields, "who")});
  if (fields.contains("date")) {
    std::string d = valid_date(_str(fields, "date"));
    if (d.empty()) return false;
    sets.push_back({"date", d});
  }
  if (fields.contains("note")) sets.push_back({"note", _str(fields, "note")});
  if (fields.contains("time")) sets.push_back({"time", valid_time(_str(fields, "time"))});
  if (fields.contains("title")) {
    std::string t = text::cut(text::strip(_str(fields, "title")), TITLE_MAX, "");
    if (t.empty()) return false;
    sets.push_back({"title", t});
    sets.push_back({"title_lower", _lower_title(t)});
  }
  if (fields.contains("personal")) sets.push_back({"personal", _truthy(fields["personal"]) ? 1 : 0});
  if (sets.empty()) return false;
  std::string sql = "UPDATE events SET ";
  for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i].first + " = ?";
  sql += " WHERE id = ?";
  sqlite::Db db = _connect();
  sqlite::Stmt st = db.prepare(sql);
  int i = 1;
  for (const auto& [col, v] : sets) {
    // Only the personal entry holds an integer; every other value was produced by _str and is
    // text.
    if (v.is_number_integer()) st.bind(i++, v.get<int64_t>());
    else st.bind(i++, v.get<std::string>());
  }
  // The id takes the last placeholder, after all the SET values.
  st.bind(i, id);
  try {
    st.run();
  } catch (const sqlite::DbError& e) {
    // A constraint failure, such as hitting another row's date and title, becomes Conflict; any
    // other database error is rethrown unchanged.
    if (e.code() == SQLITE_CONSTRAINT) throw Conflict("an event with this date and title exists");
    throw;
  }
  ++g_generation;
  return db.changes() > 0;
}

bool remove(std::int64_t id) {
  sqlite::Db db = _connect();
  sqlite::Stmt st = db.prepare("DELETE FROM events WHERE id = ?");
  st.bind_all(id);
  st.run();
  ++g_generation;
  return db.changes() > 0;
}

// With open_only, only open events dated from yesterday on are counted, which matches the start of
// upcoming; otherwise every row is counted, whatever its status or date.
std::int64_t count(bool open_only) {
  sqlite::Db db = _connect();
  if (!open_only) return db.scalar_int("SELECT COUNT(*) FROM events").value_or(0);
  return db.scalar_int("SELECT COUNT(*) FROM events WHERE status = 'open' AND date >= ?",
                       add_days(timefmt::today(), -1))
      .value_or(0);
}

json merged(int days, const std::optional<json>& exchange, const std::optional<json>& mac, bool include_done,
            std::optional<std::string> today_in) {
  std::string today = today_in && !valid_date(*today_in).empty() ? valid_date(*today_in) : timefmt::today();
  // If the local midnight cannot be computed, 0 is used, so only end times at or below 0 count as
  // ended.
  double midnight = timefmt::local_midnight(today).value_or(0);
  json out = json::array();
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  // A local row keeps its stored source as "origin" (empty becomes "chat") and is relabelled
  // source "local". Its key goes into `seen` before any external row is looked at, so a local
  // event hides a calendar row with the same key.
  for (json e : upcoming(days, include_done, today)) {
    std::string origin = e.value("source", "");
    e["origin"] = origin.empty() ? "chat" : origin;
    e["source"] = "local";
    e["editable"] = true;
    e["kind"] = "local";
    seen.insert({e.value("date", ""), e.value("time", ""), _key_title(e.value("title", ""))});
    out.push_back(std::move(e));
  }
  // External rows dated after today + days are skipped. Unlike local rows, external ones are never
  // listed for yesterday: earlier starts are moved to today or dropped.
  std::string last = add_days(today, days);
  auto take = [&](const std::optional<json>& rows, const char* source) {
    if (!rows || !rows->is_array()) return;
    for (const json& r : *rows) {
      if (!r.is_object()) continue;
      std::string date = _str(r, "date"), start = _str(r, "start");
      bool all_day = r.value("all_day", false), ongoing = false;
      if (date.empty() || date > last) continue;
      if (date < today) {
        // Started earlier: listed today while it still runs; an ended one is gone.
        auto end = r.find("end_ts");
        // A missing or non-numeric end_ts keeps the row as ongoing.
        if (end != r.end() && end->is_number() && end->get<double>() <= midnight) continue;
        date = today;
        start = "";
        all_day = true;
        ongoing = true;
      }
      std::string subject = _str(r, "subject");
      // The key uses today and an empty start for an ongoing row. Exchange is taken before mac, so
      // a system-calendar copy of an Exchange meeting is the one skipped.
      auto key = std::make_tuple(date, start, _key_title(subject));
      if (seen.count(key)) continue;
      seen.insert(key);
      std::string who = _str(r, "organizer");
      // Attendee names are used only when there is no organizer; entries that are not strings are
      // ignored.
      if (who.empty() && r.contains("attendees") && r["attendees"].is_array()) {
        std::vector<std::string> names;
        for (const json& a : r["attendees"])
          if (a.is_string()) names.push_back(a.get<std::string>());
        who = text::join(names, ", ");
      }
      bool is_exchange = std::string_view(source) == "exchange";
      json item = json::object();
      // A string id is kept as it is, any other value is serialised, and a missing id becomes "".
      item["id"] = r.contains("id") ? (r["id"].is_string() ? r["id"] : json(r["id"].dump())) : json("");
      item["date"] = date;
      item["time"] = start;
      item["title"] = subject;
      item["who"] = text::cut(who, MERGED_WHO_MAX, "");
      item["chat"] = is_exchange ? std::string("Exchange") : _str(r, "calendar");
      item["ref"] = "";
      item["quote"] = _str(r, "location");
      item["personal"] = false;
      item["status"] = "open";
      item["source"] = source;
      item["editable"] = false;
      item["kind"] = "calendar";
      item["all_day"] = all_day;
      item["ongoing"] = ongoing;
      item["online_url"] = _str(r, "online_url");
      item["end"] = ongoing ? std::string() : _str(r, "end");
      out.push_back(std::move(item));
    }
  };
  take(exchange, "exchange");
  take(mac, "mac");
  // Local ids are integers and are compared as serialised text, so "10" sorts before "9". Because
  // the sort is stable, ties keep the order local, Exchange, mac.
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    auto key = [](const json& x) {
      return std::make_tuple(x.value("date", ""), x.value("time", ""),
                             x["id"].is_string() ? x["id"].get<std::string>() : x["id"].dump());
    };
    return key(a) < key(b);
  });
  return out;
}

}  // namespace kelvory::events
