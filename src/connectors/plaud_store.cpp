/*
 * Keeps a local SQLite mirror of the recorder's cloud recordings and answers listing, full-text
 * search and single-recording lookups from it without the network. Every public function opens its
 * own connection through open(), which creates the private folder and, while user_version is below
 * SCHEMA_VERSION, the tables. sync lists the cloud, skips ids already in `files` and hands each
 * new record to write_one, which keeps `files` and the `rec_fts` index on the same rowid inside
 * one transaction. catalog filters and sorts the small columns of `files`; search ranks `rec_fts`
 * hits and joins back to `files` for id, name and snippet.
 */
#include "connectors/plaud_store.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "connectors/plaud.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/log.h"
#include "core/util/sqlite.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::plaud_store {

namespace fs = std::filesystem;

namespace {

constexpr int SCHEMA_VERSION = 1;

sqlite::Db open() {
  json_store::make_private_dir(paths::HOME / "plaud", 0700);
  sqlite::Options o;
  o.wal = true;
  o.file_mode = 0600;
  sqlite::Db db(path(), o);
  // A new file has user_version 0, so the CREATE statements run on first open; IF NOT EXISTS keeps
  // a second run harmless if the version was never written.
  if (db.scalar_int("PRAGMA user_version").value_or(0) < SCHEMA_VERSION) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS files (id TEXT PRIMARY KEY, name TEXT, start_at TEXT, created_at TEXT,"
        " duration INTEGER, note TEXT, transcript TEXT, synced_at REAL);"
        "CREATE VIRTUAL TABLE IF NOT EXISTS rec_fts USING fts5(id UNINDEXED, name, note, transcript,"
        " tokenize = 'unicode61 remove_diacritics 2');"
        "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);");
    db.exec("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION));
  }
  return db;
}

// The record's id as text ("" when it has none).
std::string id_of(const json& rec) {
  if (!rec.is_object() || !rec.contains("id")) return {};
  const json& v = rec["id"];
  if (v.is_string()) return v.get<std::string>();
  // Integer ids are dumped as digits, so a numeric 42 and a text "42" give the same key in `known`
  // and in the primary key.
  if (v.is_number_integer()) return v.dump();
  return {};
}

// A time field as text: texts as they are; epoch numbers (seconds or milliseconds) as local ISO
// time, so that the date filter and the ordering work on them too.
std::string time_text(const json& rec, const char* key) {
  if (!rec.is_object() || !rec.contains(key)) return {};
  const json& v = rec[key];
  if (v.is_string()) return v.get<std::string>();
  // Zero, negative and non-numeric values give "", so they never pass catalog's date pattern.
  if (v.is_number() && v.get<double>() > 0) {
    double t = v.get<double>();
    // Values above 1e11 are read as milliseconds: 1.7e12 becomes 1.7e9 seconds. A seconds value
    // passes 1e11 only thousands of years after 1970.
    if (t > 1e11) t /= 1000;
    return timefmt::iso_local(t);
  }
  return {};
}

std::string str_of(const json& rec, const char* key) {
  return rec.is_object() && rec.contains(key) && rec[key].is_string() ? rec[key].get<std::string>() : std::string();
}

long long duration_of(const json& rec) {
  if (!rec.is_object() || !rec.contains("duration")) return 0;
  const json& v = rec["duration"];
  // Numbers are rounded to whole seconds (12.6 gives 13); a numeric string such as " 90 " is
  // trimmed and parsed; anything else counts as 0.
  if (v.is_number()) return (long long)std::llround(v.get<double>());
  if (v.is_string()) {
    long long n = 0;
    if (text::parse_int(text::strip(v.get<std::string>()), n)) return n;
  }
  return 0;
}

// With the default rounding mode, 90 s is 1.5 and gives 2, while 150 s is 2.5 and also gives 2.
long long minutes(long long seconds) { return (long long)std::nearbyint(double(seconds) / 60.0); }  // halves to even

// Keeps the date plus hours and minutes of an ISO time (YYYY-MM-DDTHH:MM); shorter text is
// returned unchanged.
std::string first16(std::string s) {
  if (s.size() > 16) s.resize(16);
  return s;
}

void write_one(sqlite::Db& db, const json& rec, const std::string& note, const std::string& transcript, double now) {
  std::string id = id_of(rec);
  // Checked before the transaction opens, so a record without id writes nothing; sync counts the
  // exception as an error.
  if (id.empty()) throw ValueError("recording without id");
  std::string name = str_of(rec, "name");
  sqlite::Transaction tx(db);
  // INSERT OR REPLACE on `files` does not touch the separate fts5 table, so the index row under
  // the old rowid is deleted first; without this, writing a recording again would leave a stale
  // duplicate hit.
  if (auto old = db.scalar_int("SELECT rowid FROM files WHERE id = ?", id))
    db.prepare("DELETE FROM rec_fts WHERE rowid = ?").bind_all(*old).run();
  db.prepare(
        "INSERT OR REPLACE INTO files (id, name, start_at, created_at, duration, note, transcript, synced_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
      .bind_all(id, name, time_text(rec, "start_at"), time_text(rec, "created_at"), duration_of(rec), note, transcript,
                now)
      .run();
  // Read right after the insert on the same connection, so it is the rowid of the `files` row just
  // written.
  int64_t rowid = db.last_insert_rowid();
  // The index row shares the recording's rowid, so it is found again without a scan.
  db.prepare("INSERT INTO rec_fts (rowid, id, name, note, transcript) VALUES (?, ?, ?, ?, ?)")
      .bind_all(rowid, id, name, note, transcript)
      .run();
  // The index delete and both inserts become visible together only here.
  tx.commit();
}

// Top hits of an FTS query: rowids by rank, then the snippet of each (only k snippets are made).
json run_search(sqlite::Db& db, const std::string& q, int k) {
  std::vector<int64_t> rowids;
  {
    // Ranking and LIMIT run on the index alone, before any snippet is built.
    sqlite::Stmt st = db.prepare("SELECT rowid FROM rec_fts WHERE rec_fts MATCH ? ORDER BY rank LIMIT ?");
    st.bind_all(q, k);
    while (st.step()) rowids.push_back(st.col_int(0));
  }
  json hits = json::array();
  sqlite::Stmt sn = db.prepare(
      "SELECT f.id, f.name, f.start_at, snippet(rec_fts, 3, '«', '»', ' … ', ?)"
      " FROM rec_fts JOIN files f ON f.id = rec_fts.id WHERE rec_fts MATCH ? AND rec_fts.rowid = ?");
  for (int64_t r : rowids) {
    // One statement serves every hit: reset clears the previous step before the next values are
    // bound.
    sn.reset();
    // Snippet column 3 is `transcript` in rec_fts (id, name, note, transcript), capped at
    // SNIPPET_TOKENS tokens; the MATCH is repeated because snippet needs the row reached through a
    // full-text query.
    sn.bind_all(SNIPPET_TOKENS, q, r);
    // A rowid with no matching `files` row is skipped, so fewer than k hits can come back.
    if (!sn.step()) continue;
    hits.push_back({{"id", sn.col_text(0)},
                    {"name", sn.col_text(1)},
                    {"start_at", first16(sn.col_text(2))},
                    {"fragment", sn.col_text(3)}});
  }
  return hits;
}

std::string like_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Backslash is the escape that catalog's LIKE declares: "50%_off" becomes "50\%\_off", so %
    // and _ match only themselves.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::filesystem::path path() { return paths::HOME / "plaud" / "plaud.sqlite"; }

// One connection and one transaction per call, the same write path sync uses.
void put(const json& record, const std::string& note, const std::string& transcript, double synced_at) {
  sqlite::Db db = open();
  write_one(db, record, note, transcript, synced_at);
}

json sync(const Progress& progress, int max_new, const std::function<bool()>& cancelled) {
  plaud::Session s = plaud::open_mcp();
  json listed = plaud::list_files_all(s);
  // `known` starts as every mirrored id; the read connection is closed before any download.
  std::set<std::string> known;
  {
    sqlite::Db db = open();
    sqlite::Stmt st = db.prepare("SELECT id FROM files");
    while (st.step()) known.insert(st.col_text(0));
  }
  std::vector<const json*> fresh;
  for (const json& rec : listed) {
    // The cap counts only new recordings: with max_new 2 and a listing of a (known), b, c, d, only
    // b and c are taken.
    if ((int)fresh.size() >= max_new) break;
    std::string id = id_of(rec);
    if (id.empty() || known.count(id)) continue;
    known.insert(id);  // a record listed twice is downloaded once
    fresh.push_back(&rec);
  }
  int added = 0, errors = 0;
  sqlite::Db db = open();
  int n = int(fresh.size());
  for (int i = 0; i < n; ++i) {
    // Cancelling stops before the next download; recordings already written stay, and last_sync is
    // still stamped below.
    if (cancelled && cancelled()) break;
    const json& rec = *fresh[i];
    if (progress) progress(i + 1, n, str_of(rec, "name"));
    try {
      std::string id = id_of(rec);
      std::string transcript = plaud::fetch_transcript(s, id, plaud::MAX_SEGMENTS, double(duration_of(rec)));
      std::string note = plaud::fetch_note(s, id);
      write_one(db, rec, note, transcript, timefmt::now());
      ++added;
    } catch (const std::exception& e) {
      ++errors;  // still unknown to the mirror: tried again next time
      log::failure("plaud sync: recording", e);
    }
  }
  // Stamped after the loop whether downloads succeeded, failed or were cancelled.
  db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('last_sync', ?)")
      .bind_all(std::to_string(timefmt::now()))
      .run();
  return {{"cloud", listed.size()}, {"new", added}, {"errors", errors}};
}

json catalog(std::optional<int> days, const std::optional<std::string>& query, int limit) {
  // Zero or negative limits give one row; larger ones stop at CATALOG_MAX.
  limit = std::clamp(limit, 1, CATALOG_MAX);
  std::optional<std::string> since;
  // days 14 gives the local date 14 × 86400 seconds before now, in YYYY-MM-DD form, compared as
  // text with the first ten characters of start_at and created_at.
  if (days) since = timefmt::local_date(timefmt::now() - double(*days) * 86400);
  std::optional<std::string> like;
  if (query) like = "%" + like_escape(*query) + "%";
  sqlite::Db db = open();
  // The small columns are sorted first; the transcript of the rows kept is measured afterwards.
  sqlite::Stmt st = db.prepare(
      "SELECT t.id, t.name, t.start_at, t.duration, t.note, length(f.transcript) FROM ("
      "  SELECT id, name, start_at, duration, note,"
      "    CASE WHEN coalesce(start_at, '') <> '' THEN start_at ELSE coalesce(created_at, '') END AS sort_at"
      "  FROM files"
      "  WHERE (?1 IS NULL"
      "         OR (start_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' AND substr(start_at, 1, 10) >= ?1)"
      "         OR (created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' AND substr(created_at, 1, 10) >= ?1))"
      "    AND (?2 IS NULL OR name LIKE ?2 ESCAPE '\\')"
      "  ORDER BY sort_at DESC LIMIT ?3) t JOIN files f ON f.id = t.id ORDER BY t.sort_at DESC");
  // A NULL ?1 or ?2 switches its filter off. A time field counts only when it begins with a digit
  // date, and a row passes when either field is recent enough. sort_at falls back to created_at
  // when start_at is empty.
  st.bind_all(since, like, limit);
  json rows = json::array();
  while (st.step()) {
    // The note is cut to NOTE_MAX with no marker; transcript_chars is SQLite's length() of the
    // transcript, its character count for text.
    std::string note = st.col_text(4);
    rows.push_back({{"id", st.col_text(0)},
                    {"name", st.col_text(1)},
                    {"start_at", first16(st.col_text(2))},
                    {"duration_min", minutes(st.col_int(3))},
                    {"note", text::cut(note, NOTE_MAX, "")},
                    {"transcript_chars", st.col_int(5)}});
  }
  return rows;
}

json search(const std::string& query, int k) {
  k = std::clamp(k, 1, SEARCH_MAX);
  // Whitespace runs are collapsed, the ends trimmed and the text cut to QUERY_MAX, so a query of
  // only spaces returns no hits without opening the database.
  std::string q = text::cut(text::strip(text::collapse_ws(query)), QUERY_MAX, "");
  if (q.empty()) return json::array();
  sqlite::Db db = open();
  try {
    return run_search(db, q, k);
  } catch (const sqlite::DbError&) {
    // Not valid query syntax (an unbalanced quote, a lone operator): every word as a phrase.
    std::vector<std::string> words;
    // Quotes are dropped before each word is wrapped, so every word becomes a plain fts5 phrase: a
    // "b OR gives "a" "b" "OR", where OR is now a literal word.
    for (const std::string& w : text::split(text::replace_all(q, "\"", ""), ' '))
      if (!w.empty()) words.push_back("\"" + w + "\"");
    // A query made only of quotes leaves no words.
    if (words.empty()) return json::array();
    return run_search(db, text::join(words, " "), k);
  }
}

std::optional<json> transcript(const std::string& file_id) {
  sqlite::Db db = open();
  sqlite::Stmt st =
      db.prepare("SELECT id, name, start_at, duration, note, transcript FROM files WHERE id = ?");
  st.bind_all(file_id);
  // Unlike catalog, the note and transcript come back whole.
  if (!st.step()) return std::nullopt;
  return json{{"id", st.col_text(0)},
              {"name", st.col_text(1)},
              {"start_at", first16(st.col_text(2))},
              {"duration_min", minutes(st.col_int(3))},
              {"note", st.col_text(4)},
              {"transcript", st.col_text(5)}};
}

long long count() {
  if (!fs::exists(path())) return 0;  // never synced: nothing is created for a look
  sqlite::Db db = open();
  return db.scalar_int("SELECT count(*) FROM files").value_or(0);
}

std::optional<double> last_sync() {
  if (!fs::exists(path())) return std::nullopt;
  sqlite::Db db = open();
  auto v = db.scalar_text("SELECT value FROM meta WHERE key = 'last_sync'");
  if (!v) return std::nullopt;
  // A stored value that stod cannot read counts as never synced.
  try {
    return std::stod(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kelvory::plaud_store
