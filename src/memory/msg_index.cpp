#include "memory/msg_index.h"
#include "sources/coverage.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/config.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "core/util/words.h"
#include "media/extract.h"
#include "memory/short_tokens.h"
#include "sources/attachments.h"

namespace kelvory::msg_index {
namespace {

constexpr double DAY = 86400;
constexpr const char* UNAVAILABLE_PREFIX = "[источник недоступен";
constexpr const char* CHAT_SOURCES[] = {"whatsapp", "telegram", "teams"};
constexpr const char* ALL_STORED[] = {"whatsapp", "telegram", "teams", "teams_channel", "mail"};

// The columns a Message is rebuilt from, in this order.
constexpr const char* COLS =
    "source, chat_id, msg_id, chat_name, ts, sender, is_me, text, kind, media_ref, link, reply_to";

constexpr const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS messages(
  source TEXT, chat_id TEXT, msg_id TEXT, chat_name TEXT, ts REAL, sender TEXT, is_me INTEGER,
  text TEXT, text_lower TEXT, kind TEXT, media_ref TEXT, link TEXT, reply_to TEXT,
  PRIMARY KEY(source, chat_id, msg_id));
CREATE INDEX IF NOT EXISTS idx_msg_ts ON messages(ts);
CREATE INDEX IF NOT EXISTS idx_msg_chat ON messages(source, chat_id, ts);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS vec(source TEXT, chat_id TEXT, msg_id TEXT, ts REAL, v BLOB,
  PRIMARY KEY(source, chat_id, msg_id));
CREATE INDEX IF NOT EXISTS idx_vec_ts ON vec(ts);
)SQL";

// A text index over the folded text and the sender of the messages, kept by triggers.
constexpr const char* TEXT_INDEX_SCHEMA = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS {0} USING fts5(text_lower, sender, content='messages',
  content_rowid='rowid', {1});
CREATE TRIGGER IF NOT EXISTS {0}_ai AFTER INSERT ON messages BEGIN
  INSERT INTO {0}(rowid, text_lower, sender) VALUES (new.rowid, new.text_lower, new.sender);
END;
CREATE TRIGGER IF NOT EXISTS {0}_ad AFTER DELETE ON messages BEGIN
  INSERT INTO {0}({0}, rowid, text_lower, sender) VALUES ('delete', old.rowid, old.text_lower, old.sender);
END;
CREATE TRIGGER IF NOT EXISTS {0}_au AFTER UPDATE OF text_lower, sender ON messages
  WHEN old.text_lower IS NOT new.text_lower OR old.sender IS NOT new.sender BEGIN
  INSERT INTO {0}({0}, rowid, text_lower, sender) VALUES ('delete', old.rowid, old.text_lower, old.sender);
  INSERT INTO {0}(rowid, text_lower, sender) VALUES (new.rowid, new.text_lower, new.sender);
END;
)SQL";

std::string text_index_schema(std::string_view table, std::string_view options) {
  return fmt::format(fmt::runtime(TEXT_INDEX_SCHEMA), table, options);
}

// Trigrams make any substring of three or more characters findable as a phrase.
std::string fts_schema() { return text_index_schema("msg_fts", "tokenize='trigram'"); }

// Whole-word index of the words of one or two characters (see short_tokens.h); positions are not
// kept. Created after the trigram index, so a file of an earlier version gets it at its next
// opening.
std::string short_schema() {
  return text_index_schema("msg_short", fmt::format("tokenize='{}', detail='none'", SHORT_TOKENIZER));
}

// Messages are written through a staging table and one INSERT ... SELECT per batch: a text index
// flushes what it holds at the start of every statement, so one statement per batch gives it one
// segment per batch instead of one per row.
constexpr const char* STAGE = R"SQL(
CREATE TEMP TABLE IF NOT EXISTS msg_stage(source TEXT, chat_id TEXT, msg_id TEXT, chat_name TEXT, ts REAL,
  sender TEXT, is_me INTEGER, text TEXT, text_lower TEXT, kind TEXT, media_ref TEXT, link TEXT, reply_to TEXT);
DELETE FROM msg_stage;
)SQL";

constexpr size_t STAGE_ROWS = 50000;  // rows per INSERT ... SELECT
constexpr const char* STAGE_ROW = "INSERT INTO msg_stage VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";

// A row that is already stored as given (the overlap re-read before a watermark) is left alone:
// no page, index entry or text-index entry is rewritten for it.
constexpr const char* UPSERT = R"SQL(
INSERT INTO messages(source, chat_id, msg_id, chat_name, ts, sender, is_me, text, text_lower, kind,
                     media_ref, link, reply_to)
SELECT source, chat_id, msg_id, chat_name, ts, sender, is_me, text, text_lower, kind, media_ref, link, reply_to
FROM msg_stage WHERE true
ON CONFLICT(source, chat_id, msg_id) DO UPDATE SET
  chat_name = excluded.chat_name, ts = excluded.ts, sender = excluded.sender, is_me = excluded.is_me,
  text = excluded.text, text_lower = excluded.text_lower, kind = excluded.kind,
  media_ref = excluded.media_ref, link = excluded.link, reply_to = excluded.reply_to
WHERE chat_name IS NOT excluded.chat_name OR ts IS NOT excluded.ts OR sender IS NOT excluded.sender
  OR is_me IS NOT excluded.is_me OR text IS NOT excluded.text OR text_lower IS NOT excluded.text_lower
  OR kind IS NOT excluded.kind OR media_ref IS NOT excluded.media_ref OR link IS NOT excluded.link
  OR reply_to IS NOT excluded.reply_to
)SQL";

// How the text index is kept. Its in-memory buffer holds a whole staged batch (one segment per
// batch), and writers never merge segments: merging is the upkeep pass's work (tidy), so that a
// sync costs what it writes. A level that reaches 16 segments is still merged by the writer
// (SQLite's crisis merge), which bounds the index when no upkeep runs.
constexpr int FTS_AUTOMERGE = 0;
constexpr std::int64_t FTS_HASH_BYTES = 64 << 20;
constexpr int MERGE_STEP_PAGES = 2000;  // pages merged per upkeep transaction (about 8 MB)
constexpr int WAL_PAGES = 1000;         // checkpoint beyond this many log pages (SQLite's default)
constexpr int BULK_WAL_PAGES = 32768;   // the same while a big batch is written (128 MB)

// ---- connection

void set_private_mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0777) != 0600) ::chmod(p.c_str(), 0600);
}

bool has_column(sqlite::Db& db, std::string_view table, std::string_view column) {
  auto st = db.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  st.bind_all(table, column);
  return st.step();
}

// The last object the schema creates: when it exists, everything before it does.
bool schema_ready(sqlite::Db& db) {
  return db.scalar_int("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'msg_fts_au'").has_value();
}

bool short_index_ready(sqlite::Db& db) {
  return db.scalar_int("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'msg_short_au'").has_value();
}

// The short-word index, built over the rows already stored when the file predates it.
void init_short_index(sqlite::Db& db) {
  sqlite::Transaction tx(db);
  db.exec(short_schema());
  if (db.scalar_int("SELECT 1 FROM messages LIMIT 1")) db.exec("INSERT INTO msg_short(msg_short) VALUES ('rebuild')");
  tx.commit();
}

// Both text indexes are kept alike: segments merged by the upkeep, not by the writers.
constexpr const char* TEXT_INDEXES[] = {"msg_fts", "msg_short"};

bool text_index_tuned(sqlite::Db& db) {
  for (const char* t : TEXT_INDEXES) {
    auto am = db.scalar_text(fmt::format("SELECT v FROM {}_config WHERE k = 'automerge'", t));
    auto hs = db.scalar_text(fmt::format("SELECT v FROM {}_config WHERE k = 'hashsize'", t));
    if (am != std::to_string(FTS_AUTOMERGE) || hs != std::to_string(FTS_HASH_BYTES)) return false;
  }
  return true;
}

void tune_text_index(sqlite::Db& db) {
  sqlite::Transaction tx(db);
  for (const char* t : TEXT_INDEXES)
    for (const auto& [key, value] : {std::pair<const char*, std::int64_t>{"automerge", FTS_AUTOMERGE},
                                     {"hashsize", FTS_HASH_BYTES}}) {
      auto st = db.prepare(fmt::format("INSERT INTO {0}({0}, rank) VALUES (?, ?)", t));
      st.bind_all(key, value);
      st.run();
    }
  tx.commit();
}

void init_schema(sqlite::Db& db) {
  db.exec(SCHEMA);
  for (const char* col : {"link", "reply_to"})
    if (!has_column(db, "messages", col))
      db.exec(std::string("ALTER TABLE messages ADD COLUMN ") + col + " TEXT");
  bool had_fts = db.scalar_int("SELECT 1 FROM sqlite_master WHERE name = 'msg_fts'").has_value();
  sqlite::Transaction tx(db);
  db.exec(fts_schema());
  // A file written before the text index existed: index what is there.
  if (!had_fts && db.scalar_int("SELECT 1 FROM messages LIMIT 1"))
    db.exec("INSERT INTO msg_fts(msg_fts) VALUES ('rebuild')");
  tx.commit();
}

// ---- small helpers

std::string err_line(std::string_view name, const std::exception& e) {
  return fmt::format("{}: {}: {}", name, error_type(e), text::cut(e.what(), ERROR_CHARS, ""));
}

}  // namespace

std::optional<std::string> meta_get(sqlite::Db& db, std::string_view key) {
  return db.scalar_text("SELECT value FROM meta WHERE key = ?", key);
}

void meta_set(sqlite::Db& db, std::string_view key, std::string_view value) {
  auto st = db.prepare("INSERT INTO meta(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  st.bind_all(key, value);
  st.run();
}

void meta_del(sqlite::Db& db, std::string_view key) {
  auto st = db.prepare("DELETE FROM meta WHERE key = ?");
  st.bind_all(key);
  st.run();
}

std::optional<double> meta_number(sqlite::Db& db, std::string_view key) {
  auto v = meta_get(db, key);
  if (!v) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  if (end == v->c_str() || !std::isfinite(d)) return std::nullopt;
  return d;
}

namespace {

std::string number_text(double v) { return fmt::format("{:.3f}", v); }

std::vector<std::string> meta_list(sqlite::Db& db, std::string_view key) {
  std::vector<std::string> out;
  auto v = meta_get(db, key);
  if (!v) return out;
  try {
    json j = json::parse(*v);
    if (j.is_array()) {
      for (const auto& e : j) {
        if (e.is_string()) out.push_back(e.get<std::string>());
        else if (e.is_number()) out.push_back(e.dump());
      }
    }
  } catch (const json::exception&) {
    // an unreadable list counts as empty
  }
  return out;
}

std::string ids_json(const std::vector<std::string>& ids) {
  json j = json::array();
  for (const auto& id : ids) j.push_back(id);
  return json_store::dump(j);
}

// ---- gaps: what a pass could not read
//
// Chat sources keep one watermark per chat where a chat fell behind: "gap:<name>:<chat id>"
// holds the Unix time from which that chat must be read again (its watermark start at the pass
// that missed it), while the source's own watermark moves on with the chats that were read.
// Sources without chats (mail) keep their watermark where it was and hold "gap:<name>" until a
// pass reads them whole. While any gap is open the index is not fresh.

std::string gap_key(std::string_view name) { return fmt::format("gap:{}", name); }
std::string gap_key(std::string_view name, std::string_view chat_id) { return fmt::format("gap:{}:{}", name, chat_id); }

// chat id -> start of its unread stretch, for one chat source.
std::map<std::string, double> chat_gaps(sqlite::Db& db, std::string_view name) {
  std::map<std::string, double> out;
  std::string lo = fmt::format("gap:{}:", name), hi = fmt::format("gap:{};", name);
  auto st = db.prepare("SELECT key, value FROM meta WHERE key >= ? AND key < ?");
  st.bind_all(lo, hi);
  while (st.step()) {
    std::string key = st.col_text(0);
    char* end = nullptr;
    std::string v = st.col_text(1);
    double t = std::strtod(v.c_str(), &end);
    if (end != v.c_str() && std::isfinite(t)) out[key.substr(lo.size())] = t;
  }
  return out;
}

void drop_gaps(sqlite::Db& db, std::string_view name) {
  auto st = db.prepare("DELETE FROM meta WHERE key = ? OR (key >= ? AND key < ?)");
  st.bind_all(gap_key(name), fmt::format("gap:{}:", name), fmt::format("gap:{};", name));
  st.run();
}

bool any_gap(sqlite::Db& db) {
  return db.scalar_int("SELECT 1 FROM meta WHERE key >= 'gap:' AND key < 'gap;' LIMIT 1").has_value();
}

Message row_message(const sqlite::Stmt& st, int c = 0) {
  Message m;
  m.source = st.col_text(c + 0);
  m.chat_id = st.col_text(c + 1);
  m.id = st.col_text(c + 2);
  m.chat_name = st.col_text(c + 3);
  m.ts = st.col_double(c + 4);
  m.sender = st.col_text(c + 5);
  m.is_me = st.col_int(c + 6) != 0;
  m.text = st.col_text(c + 7);
  m.kind = st.col_text(c + 8);
  if (m.kind.empty()) m.kind = "text";
  m.media_ref = st.col_opt_text(c + 9);
  m.link = st.col_opt_text(c + 10);
  m.reply_to = st.col_opt_text(c + 11);
  return m;
}

// JSON list of stored source names for a `source IN json_each(?)` filter; nullopt = every source.
std::optional<std::string> stored_sources(const SourceNames& names) {
  if (!names) return std::nullopt;
  std::set<std::string> want;
  for (const auto& n : *names) {
    want.insert(n);
    if (n == "teams_channels") want.insert("teams_channel");
  }
  bool all = true;
  for (const char* s : ALL_STORED) all = all && want.count(s);
  if (all) return std::nullopt;
  json j = json::array();
  for (const auto& s : want) j.push_back(s);
  return json_store::dump(j);
}

double wm_start(sqlite::Db& db, std::string_view name, double now) {
  if (auto wm = meta_get(db, fmt::format("wm:{}", name)))
    if (auto t = timefmt::parse_iso(*wm)) return *t - OVERLAP_H * 3600.0;
  return now - backfill_days(name) * DAY;
}

std::shared_ptr<Source> open_source(const Sources& sources, std::string_view name) {
  auto it = sources.find(std::string(name));
  return it == sources.end() ? nullptr : it->second;
}

// The selection entries of tier 1 or 2 of a list selection.
std::vector<ChatSel> work_entries(const json& sel) {
  std::vector<ChatSel> out;
  for (auto& s : selections_from_json(sel))
    if (s.tier == 1 || s.tier == 2) out.push_back(std::move(s));
  return out;
}

std::vector<ChatSel> only_active(const std::vector<ChatSel>& sel, const std::vector<ChatRef>& active) {
  std::unordered_set<std::string> ids;
  for (const auto& c : active) ids.insert(c.id);
  std::vector<ChatSel> out;
  for (const auto& s : sel)
    if (ids.count(s.id)) out.push_back(s);
  return out;
}

// Personal chats (tier 2) are fetched with voice transcription so that spoken arrangements become
// text; the rest without. Telegram downloads every voice note over the network, which does not
// fit in its fetch's time budget: its notes are stored untranscribed and the extras pass
// transcribes them (transcribe_voices). Chats the fetch could not read (or all of them, when it
// came back short) are added to `unread`.
std::vector<Message> tiered_fetch(Source& src, const std::vector<ChatSel>& sel, double since, const CancelFn& cancelled,
                                  std::set<std::string>& unread, std::string& reason) {
  std::vector<ChatSel> personal, rest;
  bool voice_later = src.name() == SRC_TELEGRAM;
  for (const auto& s : sel) (s.tier == 2 && !voice_later ? personal : rest).push_back(s);
  std::vector<Message> out;
  auto one = [&](const std::vector<ChatSel>& chats, bool transcribe) {
    if (chats.empty()) return;
    if (cancelled && cancelled()) throw Cancelled();
    FetchGaps gaps;
    FetchOptions opt;
    opt.transcribe_voice = transcribe;
    opt.cancelled = cancelled;
    opt.gaps = &gaps;
    opt.complete = true;
    auto got = src.fetch(chats, since, opt);
    if (cancelled && cancelled()) throw Cancelled();
    if (gaps.incomplete)
      for (const auto& c : chats) unread.insert(c.id);
    unread.insert(gaps.chats.begin(), gaps.chats.end());
    if (reason.empty()) reason = gaps.reason;
    if (out.empty()) out = std::move(got);
    else out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  };
  one(rest, false);
  one(personal, true);
  return out;
}

std::vector<ChannelSel> configured_channels(const json& cfg) {
  std::vector<ChannelSel> out;
  if (!cfg.is_object() || !cfg.contains("teams_channels") || !cfg["teams_channels"].is_array()) return out;
  for (const auto& e : cfg["teams_channels"]) {
    if (!e.is_object()) continue;
    auto text_of = [&](const char* key) {
      return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
    };
    ChannelSel c;
    c.name = text_of("name");
    c.team = text_of("team");
    c.channel = text_of("channel");
    if (!c.team.empty() && !c.channel.empty()) out.push_back(std::move(c));
  }
  return out;
}

void delete_source_rows(sqlite::Db& db, std::string_view source, bool vectors) {
  auto st = db.prepare("DELETE FROM messages WHERE source = ?");
  st.bind_all(source);
  st.run();
  if (vectors) {
    auto sv = db.prepare("DELETE FROM vec WHERE source = ?");
    sv.bind_all(source);
    sv.run();
  }
}

// Forgets a source: rows, vectors, watermark, known chats and fill depth.
void forget_source(sqlite::Db& db, std::string_view name) {
  delete_source_rows(db, name, true);
  attachments::remove_copies(name);
  // Its processed-attachment and voice markers go with its rows: switched on again, it is read anew.
  auto markers = db.prepare("DELETE FROM meta WHERE key >= ? AND key < ?");
  for (const char* prefix : {"att:", "att-try:", "voice:"}) {
    markers.reset();
    markers.bind_all(fmt::format("{}{}:", prefix, name), fmt::format("{}{};", prefix, name));
    markers.run();
  }
  for (const char* prefix : {"wm:", "chats:", "depth:"}) meta_del(db, std::string(prefix) + std::string(name));
  drop_gaps(db, name);
  if (name == "teams") {
    delete_source_rows(db, "teams_channel", true);
    meta_del(db, "wm:teams_channels");
    meta_del(db, "depth:teams_channels");
    drop_gaps(db, "teams_channels");
  }
}

// The chat ids a source has rows for: one index seek per chat instead of a walk over its rows.
std::vector<std::string> stored_chats(sqlite::Db& db, std::string_view source) {
  std::vector<std::string> out;
  auto first = db.prepare("SELECT min(chat_id) FROM messages WHERE source = ?");
  first.bind_all(source);
  if (!first.step() || first.is_null(0)) return out;
  out.push_back(first.col_text(0));
  auto next = db.prepare("SELECT min(chat_id) FROM messages WHERE source = ? AND chat_id > ?");
  while (true) {
    next.reset();
    next.bind_all(source, out.back());
    if (!next.step() || next.is_null(0)) break;
    out.push_back(next.col_text(0));
  }
  return out;
}

void delete_chats_not_in(sqlite::Db& db, std::string_view source, const std::vector<std::string>& keep) {
  std::unordered_set<std::string> k(keep.begin(), keep.end());
  auto del = db.prepare("DELETE FROM messages WHERE source = ? AND chat_id = ?");
  for (const auto& id : stored_chats(db, source)) {
    if (k.count(id)) continue;
    del.reset();
    del.bind_all(source, id);
    del.run();
    attachments::remove_copies(source, id);
  }
}

// Purge at the end of a sync: only switches and selections delete, never a source that failed to
// open.
void purge(sqlite::Db& db, const Sources& sources, const json& cfg) {
  for (const char* name : {"whatsapp", "telegram", "teams", "mail"})
    if (!config::connector_enabled(cfg, name)) forget_source(db, name);
  if (config::connector_enabled(cfg, "teams") && open_source(sources, "teams")) {
    std::vector<std::string> pairs;
    for (const auto& c : configured_channels(cfg)) pairs.push_back(c.team + "/" + c.channel);
    delete_chats_not_in(db, "teams_channel", pairs);
  }
  for (const char* name : CHAT_SOURCES) {
    if (!open_source(sources, name) || !config::connector_enabled(cfg, name)) continue;
    json sel = config::whitelist(cfg, name, std::nullopt);
    if (!sel.is_array()) continue;
    std::vector<std::string> keep;
    for (const auto& s : work_entries(sel)) keep.push_back(s.id);
    delete_chats_not_in(db, name, keep);
    std::unordered_set<std::string> kept(keep.begin(), keep.end());
    for (const auto& [chat, since] : chat_gaps(db, name))
      if (!kept.count(chat)) meta_del(db, gap_key(name, chat));
    // A chat whose rows went is no longer known: selecting it again brings its history back.
    std::string key = fmt::format("chats:{}", name);
    if (auto known_raw = meta_get(db, key)) {
      std::unordered_set<std::string> k(keep.begin(), keep.end());
      std::vector<std::string> known;
      for (auto& id : meta_list(db, key))
        if (k.count(id)) known.push_back(std::move(id));
      meta_set(db, key, ids_json(known));
    }
  }
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// ---- process-wide hooks

std::mutex g_hook_mu;
std::optional<Embedder> g_embedder;
AttachmentResolver g_resolver;

struct VecCache {
  std::int64_t count = -1;
  long long hour = 0;
  std::vector<float> matrix;  // rows × DIM
  std::vector<MsgRef> keys;
};
std::mutex g_vec_mu;
std::shared_ptr<const VecCache> g_vec;

void clear_vec_cache() {
  std::lock_guard lock(g_vec_mu);
  g_vec.reset();
}

std::vector<std::string> indexable_ext() {
  std::vector<std::string> out;
  for (const char* e : extract::PDF_EXT) out.push_back(e);
  for (const char* e : extract::OFFICE_EXT) out.push_back(e);
  for (const char* e : extract::PLAIN_EXT) out.push_back(e);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

json SyncStats::to_json() const {
  json j = json::object();
  j["new"] = added;
  j["errors"] = errors;
  return j;
}

fs::path db_path() { return paths::HOME / "msg_index" / "messages.sqlite"; }

namespace {

sqlite::Db open_fresh(const fs::path& path) {
  json_store::make_private_dir(path.parent_path(), 0700);
  sqlite::Options opt;
  opt.busy_ms = 30000;
  opt.file_mode = 0600;
  sqlite::Db db(path, opt);
  try {
    db.exec("PRAGMA journal_mode=WAL");
  } catch (const sqlite::DbError&) {
    // another connection holds the file in a state that forbids the switch: keep its journal
  }
  // Reads go through a memory map of the file (no copy per page); the staging table of writes
  // stays in memory.
  db.exec("PRAGMA synchronous=NORMAL; PRAGMA recursive_triggers=ON; PRAGMA journal_size_limit=33554432; "
          "PRAGMA temp_store=MEMORY; PRAGMA mmap_size=1073741824;");
  register_short_tokenizer(db.raw());
  if (!schema_ready(db)) {
    init_schema(db);
    for (const char* suffix : {"", "-wal", "-shm"}) set_private_mode(path.string() + suffix);
  }
  if (!short_index_ready(db)) init_short_index(db);
  if (!text_index_tuned(db)) tune_text_index(db);
  return db;
}

// Idle connections with their prepared statements, reused by the index's own operations so that
// a read pays neither for opening the file and parsing its schema nor for preparing its SQL. A
// connection goes back only outside a transaction, its statements reset; one whose file was
// replaced or removed is dropped.
constexpr size_t POOL_MAX = 4;

struct Pooled {
  std::string path;
  sqlite::Db db;
  std::unordered_map<std::string, sqlite::Stmt> stmts;  // destroyed before db
};

std::mutex g_pool_mu;
std::vector<std::unique_ptr<Pooled>> g_pool;

bool file_moved(sqlite::Db& db) {
  int moved = 0;
  return sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
}

class Conn {
 public:
  Conn() {
    std::string path = db_path().string();
    {
      std::lock_guard lock(g_pool_mu);
      while (!g_pool.empty()) {
        auto e = std::move(g_pool.back());
        g_pool.pop_back();
        if (e->path == path && !file_moved(e->db)) {
          p_ = std::move(e);
          return;
        }
      }
    }
    p_ = std::make_unique<Pooled>();
    p_->path = path;
    p_->db = open_fresh(path);
  }
  ~Conn() {
    if (!p_->db.is_open() || !sqlite3_get_autocommit(p_->db.raw())) return;
    for (auto& [sql, st] : p_->stmts) st.reset();  // no statement keeps a read snapshot open
    std::lock_guard lock(g_pool_mu);
    if (g_pool.size() < POOL_MAX) g_pool.push_back(std::move(p_));
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite::Db& db() { return p_->db; }
  // A cached statement, reset and unbound. Not for two uses of the same SQL at once.
  sqlite::Stmt& stmt(const std::string& sql) {
    auto it = p_->stmts.find(sql);
    if (it == p_->stmts.end()) it = p_->stmts.emplace(sql, p_->db.prepare(sql)).first;
    it->second.reset();
    return it->second;
  }

 private:
  std::unique_ptr<Pooled> p_;
};

// Settings of a connection while it writes a big batch, given back afterwards: a large page cache
// (the random inserts into the chat and key indexes then stay in memory), and the write-ahead log
// copied back into the database only beyond BULK_WAL_PAGES: the copy (a checkpoint, with its
// flushes to disk) is the upkeep pass's work, and the limit bounds the log when no upkeep runs.
class BulkWrite {
 public:
  explicit BulkWrite(sqlite::Db& db) : db_(db) {
    db_.exec(fmt::format("PRAGMA cache_size=-65536; PRAGMA wal_autocheckpoint={}", BULK_WAL_PAGES));
  }
  ~BulkWrite() {
    try {
      db_.exec(fmt::format("PRAGMA cache_size=-2000; PRAGMA wal_autocheckpoint={}", WAL_PAGES));
    } catch (const sqlite::DbError&) {
      // the connection keeps the bulk settings until it closes
    }
  }
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;

 private:
  sqlite::Db& db_;
};

}  // namespace

sqlite::Db connect() { return open_fresh(db_path()); }

// ---- name pattern

struct NamePattern::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

NamePattern::NamePattern(const json& cfg, const std::optional<std::string>& display_name)
    : NamePattern([&] {
        std::vector<std::string> names;
        if (cfg.is_object() && cfg.contains("me") && cfg["me"].is_array()) {
          for (const auto& e : cfg["me"]) {
            if (e.is_string()) names.push_back(e.get<std::string>());
            else if (e.is_number()) names.push_back(e.dump());
          }
        }
        if (display_name && !display_name->empty()) names.push_back(*display_name);
        return names;
      }()) {}

NamePattern::NamePattern(const std::vector<std::string>& names) {
  std::set<std::string> words;
  for (const auto& name : names) {
    std::string cur;
    auto flush = [&] {
      if (text::length(cur) > 2) {
        bool letter = false;
        int32_t i = 0, n = int32_t(cur.size());
        while (i < n && !letter) {
          UChar32 c;
          U8_NEXT(cur.data(), i, n, c);
          letter = c >= 0 && u_isalpha(c);
        }
        if (letter) words.insert(cur);
      }
      cur.clear();
    };
    for (char ch : name) {
      if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') flush();
      else cur += ch;
    }
    flush();
  }
  words_.assign(words.begin(), words.end());
  if (words_.empty()) return;
  std::string alt;
  for (const auto& w : words_) {
    if (!alt.empty()) alt += '|';
    for (unsigned char c : w) {
      if (c < 0x80 && !std::isalnum(c)) alt += '\\';
      alt += char(c);
    }
  }
  std::string pattern = "(?<![\\p{L}\\p{N}_])(?:" + alt + ")(?![\\p{L}\\p{N}_])";
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &err, &off,
                                   nullptr);
  if (!code) throw ValueError("name pattern does not compile");
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  impl_ = std::make_unique<Impl>();
  impl_->code = code;
}

NamePattern::~NamePattern() = default;
NamePattern::NamePattern(NamePattern&&) noexcept = default;
NamePattern& NamePattern::operator=(NamePattern&&) noexcept = default;

bool NamePattern::matches(std::string_view s) const {
  if (!impl_) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

void mark(std::vector<Message>& messages, const NamePattern& pattern) {
  if (pattern.empty()) return;
  for (auto& m : messages) {
    if (m.is_me || (m.source != SRC_WHATSAPP && m.source != SRC_TELEGRAM)) continue;
    if (contains(m.text, ME_MARK) || !pattern.matches(m.text)) continue;
    m.text += " ";
    m.text += ME_MARK;
  }
}

// ---- tiers

TierMap chat_tiers(const std::optional<json>& cfg_in) {
  json cfg = cfg_in ? *cfg_in : config::load();
  TierMap out;
  for (const char* name : CHAT_SOURCES) {
    json sel = config::whitelist(cfg, name, std::nullopt);
    for (const auto& s : selections_from_json(sel))
      if (s.tier != 1) out[{name, s.id}] = s.tier;
  }
  return out;
}

TierFilter tier_filter(const std::optional<Tiers>& tiers, const std::optional<json>& cfg) {
  if (!tiers) return [](const Message&) { return true; };
  auto map = std::make_shared<TierMap>(chat_tiers(cfg));
  Tiers want = *tiers;
  return [map, want](const Message& m) {
    auto it = map->find(std::pair<std::string, std::string>(m.source, m.chat_id));
    return want.count(it == map->end() ? 1 : it->second) > 0;
  };
}

int backfill_days(std::string_view name) {
  return name == "teams" || name == "teams_channels" ? TEAMS_BACKFILL_DAYS : BACKFILL_DAYS;
}

// ---- writing

std::int64_t write(sqlite::Db& db, const std::vector<Message>& messages) {
  // One row per key, the last one given (as a later upsert would), in time order: the table then
  // lies in the order that the time-window reads walk it.
  std::vector<const Message*> rows;
  rows.reserve(messages.size());
  for (const auto& m : messages)
    if (!(m.kind == "event" && text::starts_with(m.text, UNAVAILABLE_PREFIX))) rows.push_back(&m);
  auto n = std::int64_t(rows.size());
  if (rows.empty()) return 0;
  auto key = [](const Message* m) { return std::tie(m->source, m->chat_id, m->id); };
  std::stable_sort(rows.begin(), rows.end(), [&](const Message* a, const Message* b) { return key(a) < key(b); });
  std::vector<const Message*> unique;
  unique.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (i + 1 == rows.size() || key(rows[i]) != key(rows[i + 1])) unique.push_back(rows[i]);
  auto when = [](const Message* m) { return std::isnan(m->ts) ? INFINITY : m->ts; };  // a total order
  std::sort(unique.begin(), unique.end(), [&](const Message* a, const Message* b) {
    return when(a) != when(b) ? when(a) < when(b) : key(a) < key(b);
  });

  db.exec(STAGE);
  auto st = db.prepare(STAGE_ROW);
  // The texts stay alive until the row is stored, so SQLite reads them in place.
  sqlite3_stmt* raw = st.raw();
  auto text_at = [&](int i, std::string_view v) {
    if (sqlite3_bind_text64(raw, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
      throw sqlite::DbError(sqlite3_errmsg(db.raw()), sqlite3_errcode(db.raw()));
  };
  auto opt_at = [&](int i, const std::optional<std::string>& v) {
    if (v) text_at(i, *v);
    else st.bind(i, nullptr);
  };
  std::string folded;
  for (size_t b = 0; b < unique.size(); b += STAGE_ROWS) {
    size_t end = std::min(unique.size(), b + STAGE_ROWS);
    for (size_t i = b; i < end; ++i) {
      const Message& m = *unique[i];
      folded = text::fold(m.text);
      st.reset();
      text_at(1, m.source);
      text_at(2, m.chat_id);
      text_at(3, m.id);
      text_at(4, m.chat_name);
      st.bind(5, m.ts);
      text_at(6, m.sender);
      st.bind(7, m.is_me);
      text_at(8, m.text);
      text_at(9, folded);
      text_at(10, m.kind.empty() ? std::string_view("text") : std::string_view(m.kind));
      opt_at(11, m.media_ref);
      opt_at(12, m.link);
      opt_at(13, m.reply_to);
      st.run();
    }
    db.exec(UPSERT);
    db.exec("DELETE FROM msg_stage");
  }
  return n;
}

std::int64_t write(const std::vector<Message>& messages) {
  Conn conn;
  auto& db = conn.db();
  BulkWrite bulk(db);
  sqlite::Transaction tx(db);
  auto n = write(db, messages);
  tx.commit();
  return n;
}

// ---- sync

namespace {

struct SyncCtx {
  sqlite::Db& db;
  const Sources& sources;
  const json& cfg;
  const NamePattern& pattern;
  double now;
  std::string now_iso;
  const Progress& progress;
  SyncStats& stats;
  const CancelFn& cancelled;

  void report(const std::string& s) const {
    if (progress) progress(s);
  }
  void check() const {
    if (cancelled && cancelled()) throw Cancelled();
  }
};

std::string partial_line(std::string_view name, size_t chats, std::string_view reason) {
  std::string what = chats ? fmt::format("{} chat(s) not read", chats) : std::string("read in part");
  if (!reason.empty()) what += fmt::format(" ({})", reason);
  return fmt::format("{}: PartialRead: {}", name, text::cut(what, ERROR_CHARS, ""));
}

// Writes one source's messages and moves its watermark (inside the caller's transaction); the
// first fill of a source also records where its history starts.
void commit_source(SyncCtx& c, std::string_view name, const std::vector<Message>& msgs, double start, bool had_wm,
                   const std::vector<std::string>* chat_ids, std::optional<double> until = std::nullopt) {
  c.stats.added += write(c.db, msgs);
  // A source whose data ends earlier (a backup) is complete up to that moment only.
  std::string key = fmt::format("wm:{}", name);
  if (until && *until < c.now) {
    auto prev = meta_get(c.db, key);
    auto prev_t = prev ? timefmt::parse_iso(*prev) : std::nullopt;
    if (!prev_t || *prev_t < *until) meta_set(c.db, key, timefmt::iso_utc(*until));
  } else {
    meta_set(c.db, key, c.now_iso);
  }
  if (chat_ids) meta_set(c.db, fmt::format("chats:{}", name), ids_json(*chat_ids));
  std::string depth = fmt::format("depth:{}", name);
  if (!had_wm && !meta_get(c.db, depth)) meta_set(c.db, depth, number_text(start));
}

bool has_rows(sqlite::Db& db, std::string_view source, std::string_view chat_id) {
  return db.scalar_int("SELECT 1 FROM messages WHERE source = ? AND chat_id = ? LIMIT 1", source, chat_id).has_value();
}

void sync_chat_source(SyncCtx& c, const std::string& name, Source& src) {
  double start = wm_start(c.db, name, c.now);
  bool had_wm = meta_get(c.db, fmt::format("wm:{}", name)).has_value();
  auto known = meta_list(c.db, fmt::format("chats:{}", name));
  HasChannels* teams = name == "teams" ? capability<HasChannels>(src) : nullptr;

  json sel = config::whitelist(c.cfg, name, std::nullopt);
  std::vector<ChatSel> full;
  bool all = sel.is_string();
  if (all) {
    if (teams)
      for (const auto& a : teams->active_chats(start)) full.push_back(ChatSel{a.id, a.name, 1});
  } else {
    full = work_entries(sel);
  }
  auto gaps = chat_gaps(c.db, name);
  if (all) {
    // "All chats": a chat that fell behind stays selected until its gap is read, active or not.
    std::unordered_set<std::string> have;
    for (const auto& s : full) have.insert(s.id);
    for (const auto& [id, since] : gaps)
      if (!have.count(id)) full.push_back(ChatSel{id, "", 1});
  }
  if (full.empty()) return;

  // Chats that fell behind at an earlier pass are read from where they stopped; newly selected
  // chats (the archive holds nothing of them) from the source's backfill depth; the rest from
  // the watermark.
  std::unordered_set<std::string> known_set(known.begin(), known.end());
  double back = c.now - backfill_days(name) * DAY;
  std::vector<ChatSel> regular, added;
  std::map<double, std::vector<ChatSel>> behind;
  for (const auto& s : full) {
    if (auto g = gaps.find(s.id); g != gaps.end() && g->second < start) behind[g->second].push_back(s);
    else if (had_wm && !known_set.count(s.id) && !has_rows(c.db, name, s.id)) added.push_back(s);
    else regular.push_back(s);
  }
  std::vector<ChatSel> work = regular;
  if (teams && !all && full.size() > TEAMS_NARROW) {
    try {
      work = only_active(regular, teams->active_chats(start));
    } catch (const std::exception& e) {
      log::failure("index: teams active chats", e);  // read the whole selection instead
    }
  }
  if (teams && added.size() > TEAMS_NARROW) {
    try {
      added = only_active(added, teams->active_chats(back));
    } catch (const std::exception& e) {
      log::failure("index: teams active chats", e);
      added.clear();  // not read now: still new at the next pass
    }
  }

  c.report(fmt::format("index: {}…", name));
  std::vector<std::string> ids;
  for (const auto& s : full) ids.push_back(s.id);

  std::map<std::string, double> unread;  // chat id -> start it must be read from next time
  std::string reason;
  // Taken before reading: a newer backup swapped in meanwhile only makes the next pass re-read.
  std::optional<double> until;
  if (auto* cov = capability<HasCoverage>(src)) until = cov->covered_until();
  std::vector<Message> msgs;
  auto read = [&](const std::vector<ChatSel>& chats, double since) {
    std::set<std::string> missed;
    auto got = tiered_fetch(src, chats, since, c.cancelled, missed, reason);
    for (const auto& id : missed) {
      auto [it, fresh_entry] = unread.emplace(id, since);
      if (!fresh_entry) it->second = std::min(it->second, since);
    }
    msgs.insert(msgs.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  };
  read(work, start);
  for (const auto& [since, chats] : behind) read(chats, since);
  if (!added.empty()) read(added, back);
  // A newly selected chat that was not read keeps its whole depth to fill.
  for (const auto& s : added)
    if (auto it = unread.find(s.id); it != unread.end()) it->second = std::min(it->second, back);
  mark(msgs, c.pattern);

  sqlite::Transaction tx(c.db);
  commit_source(c, name, msgs, start, had_wm, &ids, until);
  for (const auto& s : full) {
    auto miss = unread.find(s.id);
    auto open = gaps.find(s.id);
    if (miss != unread.end()) {
      double from = open != gaps.end() ? std::min(open->second, miss->second) : miss->second;
      meta_set(c.db, gap_key(name, s.id), number_text(from));
    } else if (open != gaps.end()) {
      meta_del(c.db, gap_key(name, s.id));
    }
  }
  tx.commit();
  if (!unread.empty()) c.stats.errors.push_back(partial_line(name, unread.size(), reason));
}

// A source without chats (mail): read whole or its watermark stays.
void sync_whole_source(SyncCtx& c, const std::string& name, const std::function<std::vector<Message>(double, FetchGaps&)>& fetch) {
  double start = wm_start(c.db, name, c.now);
  bool had_wm = meta_get(c.db, fmt::format("wm:{}", name)).has_value();
  c.report(fmt::format("index: {}…", name));
  FetchGaps gaps;
  auto msgs = fetch(start, gaps);
  c.check();
  if (!gaps.empty()) {
    sqlite::Transaction tx(c.db);
    c.stats.added += write(c.db, msgs);
    if (!meta_get(c.db, gap_key(name))) meta_set(c.db, gap_key(name), number_text(start));
    tx.commit();
    c.stats.errors.push_back(partial_line(name, 0, gaps.reason));
    return;
  }
  sqlite::Transaction tx(c.db);
  commit_source(c, name, msgs, start, had_wm, nullptr);
  meta_del(c.db, gap_key(name));
  tx.commit();
}

}  // namespace

SyncStats sync(const Sources& sources, const json& cfg, const std::optional<std::string>& display_name,
               const Progress& progress, const CancelFn& cancelled) {
  NamePattern pattern(cfg, display_name);
  SyncStats stats;
  Conn conn;
  auto& db = conn.db();
  BulkWrite bulk(db);
  double now = timefmt::now();
  SyncCtx c{db, sources, cfg, pattern, now, timefmt::iso_utc(now), progress, stats, cancelled};
  auto stopped = [&] {
    if (!(cancelled && cancelled())) return false;
    stats.errors.push_back("cancelled");
    return true;
  };

  for (const char* name : CHAT_SOURCES) {
    auto src = open_source(sources, name);
    if (!src) continue;
    if (stopped()) return stats;
    try {
      sync_chat_source(c, name, *src);
    } catch (const std::exception& e) {
      stats.errors.push_back(err_line(name, e));
    }
  }

  if (auto mail = open_source(sources, "mail")) {
    if (stopped()) return stats;
    try {
      sync_whole_source(c, "mail", [&](double start, FetchGaps& gaps) {
        FetchOptions opt;
        opt.cancelled = cancelled;
        opt.gaps = &gaps;
        opt.complete = true;
        return mail->fetch({}, start, opt);
      });
    } catch (const std::exception& e) {
      stats.errors.push_back(err_line("mail", e));
    }
  }

  auto channels = configured_channels(cfg);
  auto teams_src = open_source(sources, "teams");
  if (!channels.empty() && teams_src) {
    if (stopped()) return stats;
    try {
      auto* teams = capability<HasChannels>(*teams_src);
      if (!teams) throw ValueError("the Teams source cannot read channels");
      sync_whole_source(c, "teams_channels",
                        [&](double start, FetchGaps&) { return teams->fetch_channels(channels, start); });
    } catch (const std::exception& e) {
      stats.errors.push_back(err_line("teams_channels", e));
    }
  }
  if (stopped()) return stats;

  sqlite::Transaction tx(db);
  double cutoff = now - RETENTION_DAYS * DAY;
  for (const char* sql : {"DELETE FROM messages WHERE ts < ?", "DELETE FROM vec WHERE ts < ?"}) {
    auto st = db.prepare(sql);
    st.bind_all(cutoff);
    st.run();
  }
  purge(db, sources, cfg);
  if (stats.errors.empty()) {
    double end = timefmt::now();
    meta_set(db, "last_sync", number_text(end));
    if (!meta_get(db, "first_sync")) {
      meta_set(db, "first_sync", number_text(end));
      meta_set(db, "history_days", std::to_string(BACKFILL_DAYS));
    }
  }
  tx.commit();
  return stats;
}

void purge_source(std::string_view name) {
  Conn conn;
  auto& db = conn.db();
  sqlite::Transaction tx(db);
  forget_source(db, name);
  tx.commit();
}

int tidy(int max_steps, const CancelFn& cancelled) {
  Conn conn;
  auto& db = conn.db();
  int steps = 0;
  for (const char* t : TEXT_INDEXES) {
    auto& st = conn.stmt(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('merge', ?)", t));
    while (steps < max_steps && !(cancelled && cancelled())) {
      // Each step is its own short transaction; it did work when it changed two rows or more.
      int before = sqlite3_total_changes(db.raw());
      st.reset();
      st.bind(1, MERGE_STEP_PAGES);
      st.run();
      if (sqlite3_total_changes(db.raw()) - before < 2) break;
      ++steps;
    }
  }
  // What the writers left in the write-ahead log goes into the database. A passive checkpoint
  // never waits: what readers still use, or what another checkpoint is copying, goes next time.
  try {
    db.exec("PRAGMA wal_checkpoint(PASSIVE)");
  } catch (const sqlite::DbError& e) {
    if (e.code() != SQLITE_BUSY && e.code() != SQLITE_LOCKED) throw;
  }
  return steps;
}

// ---- reading

namespace {

// Whether the row under `st` (source and chat id in its first two columns) is in a wanted tier;
// chats without a tier count as tier 1. `key` is reused between rows.
bool tier_wanted(const TierMap& map, const Tiers& tiers, sqlite::Stmt& st, std::pair<std::string, std::string>& key) {
  key.first.assign(st.col_view(0));
  key.second.assign(st.col_view(1));
  auto it = map.find(key);
  return tiers.count(it == map.end() ? 1 : it->second) > 0;
}

// The stored message of a key, read on `conn`.
std::optional<Message> find(Conn& conn, std::string_view source, std::string_view chat_id, std::string_view msg_id) {
  auto& st = conn.stmt(fmt::format("SELECT {} FROM messages WHERE source = ? AND chat_id = ? AND msg_id = ?", COLS));
  st.bind_all(source, chat_id, msg_id);
  if (!st.step()) return std::nullopt;
  return row_message(st);
}

}  // namespace

std::vector<Message> load(double days, const SourceNames& sources, const std::optional<Tiers>& tiers,
                          const std::optional<json>& cfg) {
  Conn conn;
  double since = timefmt::now() - days * DAY;
  auto want = stored_sources(sources);
  // Rows are mostly written in time order, so the window usually sits at the end of the table:
  // then one pass over that stretch of the table (in row order, sorted afterwards) reads it
  // without a lookup per row through the time index. When older history was written later and
  // the stretch holds much more than the window, the time index is used.
  std::int64_t rows = 0, first = 0, last = 0;
  {
    auto& span = conn.stmt("SELECT count(*), min(rowid) FROM messages WHERE ts >= ?");
    span.bind(1, since);
    if (span.step()) rows = span.col_int(0), first = span.col_int(1);
    auto& top = conn.stmt("SELECT max(rowid) FROM messages");
    if (top.step()) last = top.col_int(0);
  }
  std::vector<Message> out;
  if (!rows) return out;
  bool stretch = last - first + 1 <= rows + rows / 2;
  std::string sql = fmt::format("SELECT {} FROM messages WHERE ", COLS);
  sql += stretch ? "rowid >= ? AND +ts >= ?" : "ts >= ?";
  if (want) sql += stretch ? " AND +source IN (SELECT value FROM json_each(?))" : " AND source IN (SELECT value FROM json_each(?))";
  if (!stretch) sql += " ORDER BY ts";
  auto& st = conn.stmt(sql);
  int at = 1;
  if (stretch) st.bind(at++, first);
  st.bind(at++, since);
  if (want) st.bind(at++, *want);
  std::optional<TierMap> map;
  if (tiers) map = chat_tiers(cfg);
  out.reserve(size_t(rows));
  std::pair<std::string, std::string> key;
  while (st.step()) {
    if (map && !tier_wanted(*map, *tiers, st, key)) continue;
    out.push_back(row_message(st));
  }
  if (stretch && !std::is_sorted(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.ts < b.ts; })) {
    // in time order, rows of the same time in row order (as the time index gives them)
    std::vector<size_t> order(out.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return out[a].ts < out[b].ts; });
    std::vector<Message> sorted;
    sorted.reserve(out.size());
    for (size_t i : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  return out;
}

std::vector<Message> load_chat(std::string_view source, std::string_view chat_id, double days) {
  Conn conn;
  auto& st = conn.stmt(fmt::format("SELECT {} FROM messages WHERE source = ? AND chat_id = ? AND ts >= ? ORDER BY ts", COLS));
  st.bind_all(source, chat_id, timefmt::now() - days * DAY);
  std::vector<Message> out;
  while (st.step()) out.push_back(row_message(st));
  return out;
}

std::vector<Message> search_text(std::string_view query, double days, const SourceNames& sources,
                                 const std::optional<Tiers>& tiers, const std::optional<json>& cfg,
                                 bool one_missing, std::vector<double>* scores) {
  std::vector<Message> out;
  std::vector<double> values;
  words::Query q = words::parse(query);
  if (q.empty()) return out;
  std::vector<const words::Term*> longs, shorts;
  for (const auto& t : q.terms) (t.whole ? shorts : longs).push_back(&t);
  size_t missing = one_missing && longs.size() >= 3 ? 1 : 0;

  // The candidates: rows whose trigrams hold the long words (all, or all but one) and whose
  // short-word postings hold the short ones; the rows are then checked word by word. A query of
  // nothing but short function words ("и в") has no index to narrow it: the window is read.
  auto quoted = [](std::string_view k) { return "\"" + text::replace_all(k, "\"", "\"\"") + "\""; };
  auto long_term = [&](const words::Term& t) {
    std::string e = quoted(t.key);
    return t.alt.empty() ? e : "(" + e + " OR " + quoted(t.alt) + ")";
  };
  std::string long_match;
  if (!longs.empty()) {
    std::vector<std::string> groups;
    for (size_t skip = 0; skip < (missing ? longs.size() : 1); ++skip) {
      std::vector<std::string> parts;
      for (size_t k = 0; k < longs.size(); ++k)
        if (!missing || k != skip) parts.push_back(long_term(*longs[k]));
      groups.push_back("(" + text::join(parts, " AND ") + ")");
    }
    long_match = text::join(groups, " OR ");
  }
  std::string short_match;
  {
    std::vector<std::string> parts;
    for (const auto* t : shorts)
      if (!words::function_word(t->key)) parts.push_back(quoted(t->key));  // the rest are not indexed
    short_match = text::join(parts, " AND ");
  }

  Conn conn;
  double since = timefmt::now() - days * DAY;
  auto want = stored_sources(sources);
  // "+" keeps the planner on the candidates' rowids instead of the time or key indexes.
  std::string sql = fmt::format("SELECT {}, text_lower FROM messages WHERE +ts >= ?", COLS);
  if (want) sql += " AND +source IN (SELECT value FROM json_each(?))";
  if (!long_match.empty()) sql += " AND rowid IN (SELECT rowid FROM msg_fts WHERE msg_fts MATCH ?)";
  if (!short_match.empty()) sql += " AND rowid IN (SELECT rowid FROM msg_short WHERE msg_short MATCH ?)";
  auto& st = conn.stmt(sql);
  int at = 1;
  st.bind(at++, since);
  if (want) st.bind(at++, *want);
  if (!long_match.empty()) st.bind(at++, long_match);
  if (!short_match.empty()) st.bind(at++, short_match);

  std::optional<TierMap> map;
  if (tiers) map = chat_tiers(cfg);
  std::unordered_map<std::string, std::string> sender_folded;
  std::pair<std::string, std::string> key;
  size_t need = q.terms.size() - missing;
  while (st.step()) {
    std::string_view sender = st.col_view(5);
    auto it = sender_folded.find(std::string(sender));
    if (it == sender_folded.end()) it = sender_folded.emplace(std::string(sender), text::fold(sender)).first;
    words::Score sc = words::score(q, st.col_view(12), it->second);
    if (sc.matched < need) continue;
    if (map && !tier_wanted(*map, *tiers, st, key)) continue;
    out.push_back(row_message(st));
    values.push_back(sc.value);
  }
  std::vector<size_t> order(out.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return out[a].ts < out[b].ts; });
  std::vector<Message> sorted;
  sorted.reserve(out.size());
  if (scores) scores->clear(), scores->reserve(out.size());
  for (size_t i : order) {
    sorted.push_back(std::move(out[i]));
    if (scores) scores->push_back(values[i]);
  }
  return sorted;
}

std::optional<Message> get(std::string_view source, std::string_view chat_id, std::string_view msg_id) {
  Conn conn;
  return find(conn, source, chat_id, msg_id);
}

namespace {

// Up to `n` messages of `m`'s chat just before (or after) it in (time, id) order, nearest first,
// not older than `since`.
std::vector<Message> side(Conn& conn, const Message& m, int n, bool earlier, double since, bool search) {
  std::vector<Message> out;
  if (n <= 0) return out;
  // thread() keeps strictly earlier or later times and leaves attachment rows out; the search
  // window takes every row, messages of the same time ordered by id (rare, read first; "+msg_id"
  // keeps the planner on the time index instead of walking the chat's ids).
  std::string skip = search ? "" : " AND kind <> 'attachment'";
  if (search) {
    auto& ties = conn.stmt(fmt::format("SELECT {} FROM messages WHERE source = ? AND chat_id = ? AND ts = ? AND +msg_id {} ?",
                                       COLS, earlier ? "<" : ">"));
    ties.bind_all(m.source, m.chat_id, m.ts, m.id);
    while (ties.step()) out.push_back(row_message(ties));
    std::sort(out.begin(), out.end(), [&](const Message& x, const Message& y) { return earlier ? x.id > y.id : x.id < y.id; });
    if (int(out.size()) > n) out.resize(size_t(n));
  }
  auto& st = conn.stmt(fmt::format(
      "SELECT {} FROM messages WHERE source = ? AND chat_id = ? AND ts {} ? AND ts >= ?{} ORDER BY ts {} LIMIT ?", COLS,
      earlier ? "<" : ">", skip, earlier ? "DESC" : "ASC"));
  st.bind_all(m.source, m.chat_id, m.ts, since, n - int(out.size()));
  while (st.step()) out.push_back(row_message(st));
  return out;
}

std::vector<Message> around(Conn& conn, const Message& m, int before, int after, double since, bool search) {
  auto b = side(conn, m, before, true, since, search);
  std::vector<Message> out(std::make_move_iterator(b.rbegin()), std::make_move_iterator(b.rend()));
  out.push_back(m);
  auto a = side(conn, m, after, false, since, search);
  out.insert(out.end(), std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()));
  return out;
}

}  // namespace

std::vector<Message> thread(std::string_view source, std::string_view chat_id, std::string_view msg_id, int around_n) {
  Conn conn;
  auto self = find(conn, source, chat_id, msg_id);
  if (!self) return {};
  around_n = std::max(0, around_n);
  return around(conn, *self, around_n, around_n, -INFINITY, false);
}

std::vector<Message> neighbours(const Message& m, int before, int after, double days) {
  Conn conn;
  return around(conn, m, before, after, timefmt::now() - days * DAY, true);
}

std::int64_t count() {
  Conn conn;
  auto& db = conn.db();
  return db.scalar_int("SELECT count(*) FROM messages").value_or(0);
}

std::int64_t count_since(double ts, const std::optional<Tiers>& tiers, const std::optional<json>& cfg) {
  Conn conn;
  auto& db = conn.db();
  if (!tiers)
    return db.scalar_int("SELECT count(*) FROM messages WHERE ts > ? AND coalesce(kind, '') <> 'event'", ts)
        .value_or(0);
  auto map = chat_tiers(cfg);
  auto st = db.prepare(
      "SELECT source, chat_id, count(*) FROM messages WHERE ts > ? AND coalesce(kind, '') <> 'event' "
      "GROUP BY source, chat_id");
  st.bind_all(ts);
  std::int64_t n = 0;
  while (st.step()) {
    auto it = map.find(std::pair<std::string, std::string>(st.col_text(0), st.col_text(1)));
    if (tiers->count(it == map.end() ? 1 : it->second)) n += st.col_int(2);
  }
  return n;
}

double last_sync() {
  Conn conn;
  auto& db = conn.db();
  return meta_number(db, "last_sync").value_or(0);
}

bool fresh(double max_age_h) {
  Conn conn;
  auto& db = conn.db();
  double last = meta_number(db, "last_sync").value_or(0);
  if (last <= 0 || timefmt::now() - last >= max_age_h * 3600) return false;
  if (any_gap(db)) return false;
  return db.scalar_int("SELECT 1 FROM messages LIMIT 1").has_value();
}

double coverage_days(const SourceNames& sources) {
  Conn conn;
  auto& db = conn.db();
  auto first = meta_number(db, "first_sync");
  if (!first) return 0;
  double now = timefmt::now();
  double history = meta_number(db, "history_days").value_or(HISTORY_DAYS_OLD);
  std::vector<std::string> names = sources ? *sources
                                           : std::vector<std::string>{"whatsapp", "telegram", "teams", "mail",
                                                                      "teams_channels"};
  std::optional<double> cover;
  for (const auto& raw : names) {
    std::string name = raw == "teams_channel" ? "teams_channels" : raw;
    std::optional<double> start = meta_number(db, "depth:" + name);
    if (!start && meta_get(db, gap_key(name))) {
      cover = 0;  // its first fill came back short: nothing of it can be trusted yet
      continue;
    }
    if (!start) {
      // Read before the depth was recorded: the first sync and the depth of its time.
      if (!meta_get(db, "wm:" + name)) continue;  // never read: nothing held, nothing missed
      start = *first - std::min<double>(history, backfill_days(name)) * DAY;
    }
    double days = std::min<double>(RETENTION_DAYS, (now - *start) / DAY);
    cover = cover ? std::min(*cover, days) : days;
  }
  if (!cover) cover = std::min<double>(RETENTION_DAYS, history + (now - *first) / DAY);
  return std::max(0.0, *cover);
}

// ---- history backfill

bool history_pending() {
  Conn conn;
  auto& db = conn.db();
  if (!meta_get(db, "first_sync")) return false;
  return meta_number(db, "history_days").value_or(HISTORY_DAYS_OLD) < BACKFILL_DAYS;
}

SyncStats backfill_history(const Sources& sources, const json& cfg, const std::optional<std::string>& display_name,
                           const Progress& progress, const CancelFn& cancelled) {
  NamePattern pattern(cfg, display_name);
  SyncStats stats;
  Conn conn;
  auto& db = conn.db();
  BulkWrite bulk(db);
  double now = timefmt::now();
  std::vector<std::pair<std::string, double>> filled;
  for (const char* name : {"whatsapp", "telegram", "teams", "mail"}) {
    auto src = open_source(sources, name);
    if (!src) continue;
    if (cancelled && cancelled()) {
      stats.errors.push_back("cancelled");
      return stats;
    }
    double start = now - backfill_days(name) * DAY;
    if (progress) progress(fmt::format("index: история {}…", name));
    try {
      std::vector<Message> msgs;
      FetchGaps gaps;
      FetchOptions opt;
      opt.cancelled = cancelled;
      opt.gaps = &gaps;
      opt.complete = true;
      if (std::string_view(name) == "mail") {
        msgs = src->fetch({}, start, opt);
      } else {
        json sel = config::whitelist(cfg, name, std::nullopt);
        std::vector<ChatSel> chats;
        auto* teams = std::string_view(name) == "teams" ? capability<HasChannels>(*src) : nullptr;
        if (sel.is_string()) {
          // "all": the chats active over the backfill window.
          if (teams)
            for (const auto& a : teams->active_chats(start)) chats.push_back(ChatSel{a.id, a.name, 1});
        } else if (sel.is_array()) {
          for (const auto& e : sel) {
            if (e.is_object() && e.contains("enabled") && e["enabled"].is_boolean() && !e["enabled"].get<bool>())
              continue;
            ChatSel s = ChatSel::from_json(e);
            if (!s.id.empty() && s.tier == 1) chats.push_back(std::move(s));
          }
          if (teams && chats.size() > TEAMS_NARROW) {
            try {
              chats = only_active(chats, teams->active_chats(start));
            } catch (const std::exception& e) {
              log::failure("index: teams active chats", e);
              chats.clear();
            }
          }
        }
        if (!chats.empty()) msgs = src->fetch(chats, start, opt);
      }
      if (cancelled && cancelled()) throw Cancelled();
      mark(msgs, pattern);
      sqlite::Transaction tx(db);
      stats.added += write(db, msgs);
      tx.commit();
      // Read in part: the depth is not reached, the backfill runs again at the next pass.
      if (!gaps.empty()) stats.errors.push_back(partial_line(name, gaps.chats.size(), gaps.reason));
      else filled.emplace_back(name, start);
    } catch (const std::exception& e) {
      stats.errors.push_back(err_line(name, e));
    }
  }
  if (stats.errors.empty()) {
    sqlite::Transaction tx(db);
    meta_set(db, "history_days", std::to_string(BACKFILL_DAYS));
    for (const auto& [name, start] : filled) {
      auto cur = meta_number(db, "depth:" + name);
      if (!cur || *cur > start) meta_set(db, "depth:" + name, number_text(start));
    }
    tx.commit();
  }
  return stats;
}

// ---- attachments

void set_attachment_resolver(AttachmentResolver r) {
  std::lock_guard lock(g_hook_mu);
  g_resolver = std::move(r);
}

std::vector<fs::path> resolve_attachments(const Sources& sources, const std::string& ref,
                                          std::optional<std::int64_t> max_bytes,
                                          const std::optional<std::vector<std::string>>& allowed_ext,
                                          double timeout) {
  return attachments::resolve(sources, ref, max_bytes, allowed_ext, timeout);
}

namespace {

// "att-try:<source>:<msg_id>" = "<failures> <Unix time of the next try>".
std::string try_key(std::string_view source, std::string_view msg_id) {
  return fmt::format("att-try:{}:{}", source, msg_id);
}

// A message whose attachments failed: tried again after 1, 4, 16 hours; after ATT_TRIES failures
// it is marked done with no rows, so that one broken or hostile file is not read at every pass.
void attachment_failed(sqlite::Db& db, const Message& m, double now) {
  std::string key = try_key(m.source, m.id);
  int tries = 0;
  if (auto v = meta_get(db, key)) tries = std::atoi(v->c_str());
  ++tries;
  sqlite::Transaction tx(db);
  if (tries >= ATT_TRIES) {
    meta_del(db, key);
    meta_set(db, fmt::format("att:{}:{}", m.source, m.id), "0");
  } else {
    double next = now + ATT_RETRY_S * std::pow(4.0, tries - 1);
    meta_set(db, key, fmt::format("{} {}", tries, number_text(next)));
  }
  tx.commit();
}

}  // namespace

int index_attachments(const Sources& sources, int limit, const CancelFn& cancelled, double extract_timeout) {
  Conn conn;
  auto& db = conn.db();
  AttachmentResolver resolver;
  {
    std::lock_guard lock(g_hook_mu);
    resolver = g_resolver;
  }
  if (!resolver) resolver = [](const Sources& s, const std::string& r, std::optional<std::int64_t> b,
                               const std::optional<std::vector<std::string>>& e,
                               double t) { return attachments::resolve(s, r, b, e, t); };
  double now = timefmt::now();
  std::vector<Message> cands;
  {
    auto st = db.prepare(fmt::format(
        "SELECT {} FROM messages m WHERE kind = 'doc' AND media_ref IS NOT NULL AND media_ref <> '' "
        "AND source IN ('mail', 'telegram') AND ts >= ? "
        "AND NOT EXISTS (SELECT 1 FROM meta WHERE key = 'att:' || m.source || ':' || m.msg_id) "
        "AND NOT EXISTS (SELECT 1 FROM meta WHERE key = 'att-try:' || m.source || ':' || m.msg_id "
        "  AND CAST(substr(value, instr(value, ' ') + 1) AS REAL) > ?) "
        "ORDER BY ts DESC LIMIT ?",
        COLS));
    st.bind_all(now - ATT_DAYS * DAY, now, limit);
    while (st.step()) cands.push_back(row_message(st));
  }
  auto exts = indexable_ext();
  int written = 0;
  for (const auto& m : cands) {
    if (cancelled && cancelled()) break;
    if (!open_source(sources, m.source)) continue;
    try {
      auto files = resolver(sources, *m.media_ref, ATT_MAX_BYTES, exts, ATT_TIMEOUT);
      std::string head = m.text.substr(0, m.text.find(" ["));
      head = text::cut(head, ATT_HEAD_CHARS, "");
      std::vector<Message> rows;
      for (const auto& f : files) {
        if (cancelled && cancelled()) throw Cancelled();
        std::string name = f.filename().string();
        std::error_code ec;
        auto size = fs::file_size(f, ec);
        if (ec || !extract::indexable(name, size)) continue;
        auto body = extract::text_of(f, false, extract::MAX_PAGES, extract_timeout);
        if (!body || text::strip(*body).empty()) continue;
        Message a;
        a.source = m.source;
        a.chat_id = m.chat_id;
        a.chat_name = m.chat_name;
        a.id = m.id + "#att:" + name;
        a.ts = m.ts;
        a.sender = m.sender;
        a.is_me = m.is_me;
        a.text = "[вложение к «" + head + "»: " + name + "] " + text::cut(*body, ATT_TEXT_CHARS, "");
        a.kind = "attachment";
        a.media_ref = m.media_ref;
        a.link = m.link;
        a.reply_to = m.id;
        rows.push_back(std::move(a));
      }
      sqlite::Transaction tx(db);
      write(db, rows);
      meta_set(db, fmt::format("att:{}:{}", m.source, m.id), std::to_string(rows.size()));
      meta_del(db, try_key(m.source, m.id));
      tx.commit();
      written += int(rows.size());
    } catch (const Cancelled&) {
      break;  // not a failure of the message: it is read at the next pass
    } catch (const std::exception& e) {
      log::failure("index: attachment", e);
      attachment_failed(db, m, now);
    }
  }
  return written;
}

// ---- voice notes

int transcribe_voices(const Sources& sources, const json& cfg, int limit, const CancelFn& cancelled) {
  auto tg = open_source(sources, "telegram");
  auto* rm = tg ? capability<HasRefMedia>(*tg) : nullptr;
  if (!rm) return 0;
  std::vector<std::string> personal;
  for (const auto& s : selections_from_json(config::whitelist(cfg, "telegram", std::nullopt)))
    if (s.tier == 2) personal.push_back(s.id);
  if (personal.empty()) return 0;
  Conn conn;
  auto& db = conn.db();
  double now = timefmt::now();
  std::vector<Message> cands;
  {
    auto st = db.prepare(fmt::format(
        "SELECT {} FROM messages m WHERE source = 'telegram' AND kind = 'voice' AND media_ref IS NOT NULL "
        "AND chat_id IN (SELECT value FROM json_each(?)) AND ts >= ? "
        "AND NOT EXISTS (SELECT 1 FROM meta WHERE key = 'voice:' || m.source || ':' || m.chat_id || ':' || m.msg_id) "
        "ORDER BY ts DESC LIMIT ?",
        COLS));
    st.bind_all(ids_json(personal), now - ATT_DAYS * DAY, limit);
    while (st.step()) cands.push_back(row_message(st));
  }
  int done = 0;
  NamePattern pattern(cfg, std::nullopt);
  for (auto& m : cands) {
    if (cancelled && cancelled()) break;
    std::string key = fmt::format("voice:{}:{}:{}", m.source, m.chat_id, m.id);
    std::optional<std::string> said;
    try {
      said = rm->transcribe_ref(*m.media_ref, cancelled);
    } catch (const Cancelled&) {
      break;
    } catch (const std::exception& e) {
      log::failure("index: voice", e);
    }
    if (cancelled && cancelled()) break;
    // Tried once: a note that cannot be transcribed keeps its reference for the reading tools.
    sqlite::Transaction tx(db);
    if (said && !text::strip(*said).empty()) {
      m.text = "[голосовое: " + *said + "]";
      std::vector<Message> one{m};
      mark(one, pattern);
      write(db, one);
      ++done;
    }
    meta_set(db, key, said ? "1" : "0");
    tx.commit();
  }
  return done;
}

// ---- embeddings

namespace {
// Stored vectors are little-endian float32 whatever the machine.
void _swap_floats(float* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    std::uint32_t u;
    std::memcpy(&u, v + i, 4);
    u = __builtin_bswap32(u);
    std::memcpy(v + i, &u, 4);
  }
}
void _to_little_endian(std::vector<float>& v) {
  if constexpr (std::endian::native == std::endian::big) _swap_floats(v.data(), v.size());
}
void _from_little_endian(float* v, size_t n) {
  if constexpr (std::endian::native == std::endian::big) _swap_floats(v, n);
}
}  // namespace

void set_embedder(std::optional<Embedder> e) {
  {
    std::lock_guard lock(g_hook_mu);
    g_embedder = std::move(e);
  }
  clear_vec_cache();
}

std::optional<Embedder> embedder() {
  std::lock_guard lock(g_hook_mu);
  return g_embedder;
}

bool embeddings_available() {
  auto e = embedder();
  return e && e->available && e->embed && e->available();
}

int embed_pending(int limit, const Progress& progress, const CancelFn& cancelled) {
  auto e = embedder();
  if (!e || !e->available || !e->embed || !e->available()) return 0;
  Conn conn;
  auto& db = conn.db();
  struct Row {
    std::string source, chat_id, msg_id;
    double ts;
    std::string passage;
  };
  std::vector<Row> rows;
  {
    auto st = db.prepare(
        "SELECT m.source, m.chat_id, m.msg_id, m.ts, m.chat_name, m.sender, m.text FROM messages m "
        "WHERE coalesce(m.kind, '') <> 'event' AND length(m.text) >= ? "
        "AND NOT EXISTS (SELECT 1 FROM vec v WHERE v.source = m.source AND v.chat_id = m.chat_id "
        "AND v.msg_id = m.msg_id) ORDER BY m.ts DESC LIMIT ?");
    st.bind_all(EMBED_MIN_CHARS, limit);
    while (st.step())
      rows.push_back(Row{st.col_text(0), st.col_text(1), st.col_text(2), st.col_double(3),
                         st.col_text(4) + " · " + st.col_text(5) + ": " + st.col_text(6)});
  }
  int done = 0;
  for (size_t b = 0; b < rows.size(); b += EMBED_BATCH) {
    if (cancelled && cancelled()) break;
    size_t end = std::min(rows.size(), b + EMBED_BATCH);
    std::vector<std::string> texts;
    for (size_t i = b; i < end; ++i) texts.push_back(rows[i].passage);
    auto m = e->embed(texts, "passage");
    if (m.size() != texts.size() * DIM) throw ValueError("embedding has the wrong shape");
    _to_little_endian(m);
    sqlite::Transaction tx(db);
    auto st = db.prepare("INSERT OR REPLACE INTO vec(source, chat_id, msg_id, ts, v) VALUES (?,?,?,?,?)");
    for (size_t i = b; i < end; ++i) {
      st.reset();
      st.bind_all(rows[i].source, rows[i].chat_id, rows[i].msg_id, rows[i].ts);
      st.bind_blob(5, m.data() + (i - b) * DIM, DIM * sizeof(float));
      st.run();
    }
    tx.commit();
    done += int(end - b);
    if (progress) progress(fmt::format("index: смысл {}/{}", done, rows.size()));
  }
  clear_vec_cache();
  return done;
}

VectorCounts vector_counts() {
  Conn conn;
  auto& db = conn.db();
  VectorCounts c;
  c.vectors = db.scalar_int("SELECT count(*) FROM vec").value_or(0);
  auto st = db.prepare(
      "SELECT count(*) FROM messages m WHERE coalesce(m.kind, '') <> 'event' AND length(m.text) >= ? "
      "AND NOT EXISTS (SELECT 1 FROM vec v WHERE v.source = m.source AND v.chat_id = m.chat_id "
      "AND v.msg_id = m.msg_id)");
  st.bind_all(EMBED_MIN_CHARS);
  if (st.step()) c.pending = st.col_int(0);
  return c;
}

std::vector<SemanticHit> search_semantic(std::string_view query, double days, const SourceNames& sources, int k,
                                         const std::optional<Tiers>& tiers, const std::optional<json>& cfg) {
  std::vector<SemanticHit> out;
  auto e = embedder();
  if (!e || !e->available || !e->embed || !e->available() || k <= 0) return out;
  std::set<std::string> want;
  for (const auto& s : sources ? *sources
                               : std::vector<std::string>{"whatsapp", "telegram", "teams", "teams_channels",
                                                          "teams_channel", "mail"}) {
    want.insert(s);
    if (s == "teams_channels") want.insert("teams_channel");
  }
  Conn conn;
  auto& db = conn.db();
  double start = timefmt::now() - days * DAY;
  std::int64_t n = db.scalar_int("SELECT count(*) FROM vec").value_or(0);
  long long hour = std::llround(start / 3600);
  std::shared_ptr<const VecCache> cache;
  {
    std::lock_guard lock(g_vec_mu);
    if (g_vec && g_vec->count == n && g_vec->hour == hour) cache = g_vec;
  }
  if (!cache) {
    auto fresh_cache = std::make_shared<VecCache>();
    fresh_cache->count = n;
    fresh_cache->hour = hour;
    fresh_cache->matrix.reserve(size_t(n) * DIM);  // at most every vector: no regrowth copies
    fresh_cache->keys.reserve(size_t(n));
    // One pass over the table: the window covers nearly every vector (older ones are deleted
    // at sync), and a walk of the time index would seek once per row.
    auto st = db.prepare("SELECT source, chat_id, msg_id, v FROM vec NOT INDEXED WHERE ts >= ?");
    st.bind_all(start);
    while (st.step()) {
      auto blob = st.col_blob(3);
      if (blob.size() != DIM * sizeof(float)) continue;
      size_t at = fresh_cache->matrix.size();
      fresh_cache->matrix.resize(at + DIM);
      std::memcpy(fresh_cache->matrix.data() + at, blob.data(), blob.size());
      _from_little_endian(fresh_cache->matrix.data() + at, DIM);
      fresh_cache->keys.push_back(MsgRef{st.col_text(0), st.col_text(1), st.col_text(2)});
    }
    cache = fresh_cache;
    std::lock_guard lock(g_vec_mu);
    g_vec = cache;
  }
  if (cache->keys.empty()) return out;
  auto q = e->embed({std::string(query)}, "query");
  if (q.size() != size_t(DIM)) throw ValueError("embedding has the wrong shape");
  size_t rows = cache->keys.size();
  std::vector<float> sims(rows);
  // Sixteen independent partial sums per row: the compiler turns the inner loop into vector
  // instructions (a single running sum would have to stay sequential).
  static_assert(DIM % 16 == 0);
  for (size_t r = 0; r < rows; ++r) {
    const float* v = cache->matrix.data() + r * DIM;
    float acc[16] = {};
    for (int i = 0; i < DIM; i += 16)
      for (int j = 0; j < 16; ++j) acc[j] += v[i + j] * q[size_t(i + j)];
    float s = 0;
    for (float a : acc) s += a;
    sims[r] = s;
  }
  std::vector<size_t> order(rows);
  std::iota(order.begin(), order.end(), 0);
  size_t top = std::min(rows, size_t(3) * size_t(k));
  std::partial_sort(order.begin(), order.begin() + top, order.end(),
                    [&](size_t a, size_t b) { return sims[a] > sims[b]; });
  auto pass = tier_filter(tiers, cfg);
  auto st = db.prepare(fmt::format("SELECT {} FROM messages WHERE source = ? AND chat_id = ? AND msg_id = ?", COLS));
  for (size_t i = 0; i < top && int(out.size()) < k; ++i) {
    const auto& key = cache->keys[order[i]];
    if (!want.count(key.source)) continue;
    st.reset();
    st.bind_all(key.source, key.chat_id, key.msg_id);
    if (!st.step()) continue;  // the row went (deselected chat); its vector ages out
    Message m = row_message(st);
    if (!pass(m)) continue;
    out.push_back(SemanticHit{std::move(m), sims[order[i]]});
  }
  return out;
}

}  // namespace kelvory::msg_index
