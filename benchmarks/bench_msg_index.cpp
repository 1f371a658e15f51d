// Message index on a generated archive (a million messages over a year, about 2,000 chats by
// default; KELVORY_BENCH_MESSAGES overrides the size). The archive is built once into
// KELVORY_BENCH_HOME (default /tmp/kelvory-bench-msgindex) and reused by later runs.
//
// Figures: sync of 100,000 new messages, load of a week of work chats (with its ratio to a bare
// SQLite range query over the same rows), the text-search path of the search tool over a year
// (with its ratio to the bare FTS5 query), thread around a message, bytes per message.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/paths.h"
#include "core/util/log.h"
#include "core/util/timefmt.h"
#include "memory/msg_index.h"
#include "bench_support.h"
#include "support/index_data.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using bench::median_ms;
using bench::secs_since;
constexpr double END = 1748736000;
constexpr double NOW = END + 60;
constexpr std::int64_t SYNC_NEW = 100000;
constexpr std::int64_t SYNC_ID_BASE = 3'000'000'000;
constexpr size_t SEARCH_OUT_CHARS = 60000;

struct World {
  testkit::IndexData data;
  json cfg;
  std::int64_t rows = 0;
  msg_index::Sources sync_sources;
  std::vector<MsgRef> sample;  // messages for thread()
};

testkit::IndexShape bench_shape() {
  testkit::IndexShape s;
  if (const char* n = std::getenv("KELVORY_BENCH_MESSAGES")) s.messages = std::max(10000LL, std::atoll(n));
  s.chats = int(std::max<std::int64_t>(50, s.messages / 500));
  s.end = END;
  return s;
}

// The archive is rebuilt when its shape changes, or when the writer lays rows out differently
// (the leading version).
std::string shape_key(const testkit::IndexShape& s) {
  return fmt::format("v2:{}:{}:{}:{}:{}", s.messages, s.chats, s.days, s.end, s.seed);
}

void print_sizes(sqlite::Db& db, std::int64_t rows) {
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::int64_t pages = *db.scalar_int("PRAGMA page_count");
  std::int64_t page = *db.scalar_int("PRAGMA page_size");
  std::int64_t free_pages = *db.scalar_int("PRAGMA freelist_count");
  std::printf("database: %.1f MiB, %.0f bytes per message (%.0f without the %.1f MiB of free pages that "
              "later writes reuse)\n",
              double(pages * page) / 1048576.0, double(pages * page) / double(std::max<std::int64_t>(rows, 1)),
              double((pages - free_pages) * page) / double(std::max<std::int64_t>(rows, 1)),
              double(free_pages * page) / 1048576.0);
  try {
    auto st = db.prepare(
        "SELECT CASE WHEN name LIKE 'msg_fts%' THEN 'text index (fts5)' WHEN name LIKE 'idx_%' "
        "THEN 'b-tree indexes' WHEN name LIKE 'sqlite_autoindex_messages%' THEN 'primary key' ELSE name END AS part, "
        "sum(pgsize) FROM dbstat GROUP BY part ORDER BY 2 DESC");
    while (st.step())
      std::printf("  %-20s %7.1f MiB  %5.0f B/msg\n", st.col_text(0).c_str(), double(st.col_int(1)) / 1048576.0,
                  double(st.col_int(1)) / double(std::max<std::int64_t>(rows, 1)));
  } catch (const std::exception&) {
    // dbstat is not compiled into this SQLite
  }
}

fs::path bench_home() {
  const char* dir = std::getenv("KELVORY_BENCH_HOME");
  return dir ? fs::path(dir) : fs::path("/tmp/kelvory-bench-msgindex");
}

// While a benchmark of this file runs: the data home is the bench archive's and the clock stands
// just after the archive's end.
struct Scope : bench::Scope {
  Scope() : bench::Scope(bench_home(), NOW) {}
};

World& world() {
  static World* w = [] {
    auto* w = new World{testkit::IndexData(bench_shape()), {}, 0, {}, {}};
    w->cfg = w->data.config();

    std::string key = shape_key(w->data.shape());
    bool reuse = false;
    {
      auto db = msg_index::connect();
      reuse = db.scalar_text("SELECT value FROM meta WHERE key = 'bench:shape'").value_or("") == key;
    }
    if (!reuse) {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(msg_index::db_path().string() + suffix);
      auto t0 = std::chrono::steady_clock::now();
      std::int64_t n = 0;
      w->data.generate([&](std::vector<Message>&& batch) {
        n += msg_index::write(batch);
        std::fprintf(stderr, "\rfilling the index: %lld", static_cast<long long>(n));
      });
      msg_index::tidy();  // the upkeep pass that follows a fill
      double s = secs_since(t0);
      std::fprintf(stderr, "\n");
      std::printf("filled %lld messages in %.1f s (%.0f messages/s)\n", static_cast<long long>(n), s, double(n) / s);
      auto db = msg_index::connect();
      auto st = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('bench:shape', ?)");
      st.bind_all(key);
      st.run();
    }
    auto db = msg_index::connect();
    w->rows = *db.scalar_int("SELECT count(*) FROM messages");
    std::printf("archive: %lld messages, %zu chats, %.0f days\n", static_cast<long long>(w->rows),
                w->data.chats().size(), w->data.shape().days);
    print_sizes(db, w->rows);

    auto st = db.prepare("SELECT source, chat_id, msg_id FROM messages WHERE rowid % 997 = 0 LIMIT 1000");
    while (st.step()) w->sample.push_back(MsgRef{st.col_text(0), st.col_text(1), st.col_text(2)});

    // The new messages of the sync benchmark: the last five hours of every source.
    std::map<std::string, std::shared_ptr<bench::GeneratedSource>> srcs;
    for (const char* name : {"whatsapp", "telegram", "teams", "mail"}) srcs[name] = std::make_shared<bench::GeneratedSource>(name);
    w->data.generate(SYNC_NEW, END - 5 * 3600, END, SYNC_ID_BASE, [&](std::vector<Message>&& batch) {
      for (auto& m : batch) srcs[m.source == "teams_channel" ? "teams" : m.source]->add(std::move(m));
    });
    for (auto& [name, s] : srcs) w->sync_sources[name] = s;
    return w;
  }();
  return *w;
}

// ---- load

void BM_LoadWeekWorkChats(benchmark::State& state) {
  Scope scope;
  auto& w = world();
  size_t n = 0;
  for (auto _ : state) {
    auto ms = msg_index::load(7, std::nullopt, msg_index::Tiers{1}, w.cfg);
    n = ms.size();
    benchmark::DoNotOptimize(ms);
  }
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_LoadWeekWorkChats)->Unit(benchmark::kMillisecond)->MinTime(2);

// Bare SQLite over the same window: an open connection, one range query, every column read.
size_t bare_range(sqlite3* db, double since) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT source, chat_id, msg_id, chat_name, ts, sender, is_me, text, kind, media_ref, link, "
                     "reply_to FROM messages WHERE ts >= ? ORDER BY ts",
                     -1, &st, nullptr);
  sqlite3_bind_double(st, 1, since);
  size_t n = 0, bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < 12; ++c) {
      if (c == 4) continue;
      bytes += size_t(sqlite3_column_bytes(st, c)) + (sqlite3_column_text(st, c) ? 1 : 0);
    }
    bytes += sqlite3_column_double(st, 4) > 0;
    ++n;
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(bytes);
  return n;
}

sqlite3* open_bare() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(msg_index::db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  return db;
}

void BM_BareRangeWeek(benchmark::State& state) {
  Scope scope;
  world();
  sqlite3* db = open_bare();
  size_t n = 0;
  for (auto _ : state) n = bare_range(db, NOW - 7 * 86400);
  sqlite3_close(db);
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_BareRangeWeek)->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- search

// The text path of the search tool: the hits of a year in work chats, grouped by chat, and for
// the chats in order of their hits the windows of three messages before and after each of their
// first 40 hits, until the 60,000-character answer is full.
size_t search_path(const std::string& query, const json& cfg, size_t* hits_out = nullptr) {
  auto hits = msg_index::search_text(query, 365, std::nullopt, msg_index::Tiers{1}, cfg);
  if (hits_out) *hits_out = hits.size();
  std::map<std::pair<std::string, std::string>, std::vector<const Message*>> by_chat;
  for (const auto& m : hits) by_chat[{m.source, m.chat_id}].push_back(&m);
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<const Message*>>> chats(by_chat.begin(),
                                                                                                 by_chat.end());
  std::stable_sort(chats.begin(), chats.end(), [](auto& a, auto& b) { return a.second.size() > b.second.size(); });
  size_t out = 0;
  for (const auto& [key, chat_hits] : chats) {
    if (out >= SEARCH_OUT_CHARS) break;
    std::set<std::string> shown;
    for (size_t h = 0; h < chat_hits.size() && h < 40; ++h)
      for (const auto& m : msg_index::neighbours(*chat_hits[h], 3, 3, 365))
        if (shown.insert(m.id).second) out += message::line(m).size() + 3;
  }
  return out;
}

void BM_SearchTextYear(benchmark::State& state, std::string query) {
  Scope scope;
  auto& w = world();
  size_t hits = 0, chars = 0;
  for (auto _ : state) chars = search_path(query, w.cfg, &hits);
  state.counters["hits"] = double(hits);
  state.counters["chars"] = double(chars);
}
BENCHMARK_CAPTURE(BM_SearchTextYear, frequent_word, std::string("договор"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchTextYear, phrase, std::string("staging server"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchTextYear, sender, std::string("Ковалёва"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchTextYear, rare, std::string("накладная юрист"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchTextYear, any_order, std::string("сроки клиентов договор"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchTextYear, none, std::string("несуществующее слово"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchTextYear, one_letter, std::string("7"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchTextYear, two_letters, std::string("ок"))->Unit(benchmark::kMillisecond)->MinTime(2);

// The same text query in bare FTS5 (hits of the year read from the joined rows).
size_t bare_fts(sqlite3* db, const char* match) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT m.source, m.chat_id, m.msg_id, m.chat_name, m.ts, m.sender, m.is_me, m.text, m.kind, "
                     "m.media_ref, m.link, m.reply_to FROM msg_fts JOIN messages m ON m.rowid = msg_fts.rowid "
                     "WHERE msg_fts MATCH ? AND m.ts >= ?",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, match, -1, SQLITE_STATIC);
  sqlite3_bind_double(st, 2, NOW - 365 * 86400.0);
  size_t n = 0, bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < 12; ++c) bytes += size_t(sqlite3_column_bytes(st, c)) + (sqlite3_column_text(st, c) ? 1 : 0);
    ++n;
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(bytes);
  return n;
}

void BM_BareFtsYear(benchmark::State& state) {
  Scope scope;
  world();
  sqlite3* db = open_bare();
  size_t n = 0;
  for (auto _ : state) n = bare_fts(db, "text_lower : (\"дог\" AND \"ого\" AND \"гов\" AND \"ово\" AND \"вор\")");
  sqlite3_close(db);
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_BareFtsYear)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_SearchTextOnly(benchmark::State& state) {
  Scope scope;
  auto& w = world();
  size_t n = 0;
  for (auto _ : state) n = msg_index::search_text("договор", 365, std::nullopt, std::nullopt, w.cfg).size();
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_SearchTextOnly)->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- thread

void BM_Thread(benchmark::State& state) {
  Scope scope;
  auto& w = world();
  size_t i = 0, n = 0;
  for (auto _ : state) {
    const auto& r = w.sample[i++ % w.sample.size()];
    n = msg_index::thread(r.source, r.chat_id, r.msg_id, 5).size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Thread)->Unit(benchmark::kMicrosecond)->MinTime(2);

// ---- sync (last: it writes)

// Takes the sync benchmark's rows and the sources' watermarks out again, then merges the text
// index as the upkeep pass after every sync does in the application: each timed sync starts
// from the index a running application keeps.
void reset_sync_state() {
  {
    auto db = msg_index::connect();
    sqlite::Transaction tx(db);
    auto st = db.prepare("DELETE FROM messages WHERE length(msg_id) = 10 AND msg_id >= ?");
    st.bind_all(std::to_string(SYNC_ID_BASE));
    st.run();
    db.exec("DELETE FROM meta WHERE key LIKE 'wm:%' OR key LIKE 'chats:%' OR key LIKE 'depth:%'");
    tx.commit();
  }
  msg_index::tidy();
}

void BM_Sync100kNew(benchmark::State& state) {
  Scope scope;
  auto& w = world();
  msg_index::SyncStats st;
  for (auto _ : state) {
    state.PauseTiming();
    reset_sync_state();
    state.ResumeTiming();
    st = msg_index::sync(w.sync_sources, w.cfg);
  }
  reset_sync_state();
  state.counters["written"] = double(st.added);
  state.counters["errors"] = double(st.errors.size());
}
BENCHMARK(BM_Sync100kNew)->Unit(benchmark::kMillisecond)->Iterations(3);

// The next sync an hour later: the six hours before the watermark are read again, so all the
// 100,000 messages come back unchanged.
void BM_Resync100kUnchanged(benchmark::State& state) {
  Scope scope;
  auto& w = world();
  msg_index::SyncStats st;
  for (auto _ : state) {
    state.PauseTiming();
    reset_sync_state();
    msg_index::sync(w.sync_sources, w.cfg);
    msg_index::tidy();
    state.ResumeTiming();
    st = msg_index::sync(w.sync_sources, w.cfg);
  }
  reset_sync_state();
  state.counters["written"] = double(st.added);
}
BENCHMARK(BM_Resync100kUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

// The write alone: the same 100,000 messages upserted into the archive in one transaction.
void BM_Write100kNew(benchmark::State& state) {
  Scope scope;
  auto& w = world();
  std::vector<Message> all;
  for (const auto& [name, src] : w.sync_sources) {
    auto ms = src->fetch({}, 0, FetchOptions{});
    all.insert(all.end(), ms.begin(), ms.end());
  }
  for (auto _ : state) {
    state.PauseTiming();
    reset_sync_state();
    state.ResumeTiming();
    benchmark::DoNotOptimize(msg_index::write(all));
  }
  reset_sync_state();
  state.counters["rows"] = double(all.size());
}
BENCHMARK(BM_Write100kNew)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a sync leaves to the upkeep pass: merging the text index after the 100,000 messages
// (the merge of the sync's own segments, and now and then of a level above them).
void BM_MergeAfterSync(benchmark::State& state) {
  Scope scope;
  auto& w = world();
  int steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_sync_state();
    msg_index::sync(w.sync_sources, w.cfg);
    state.ResumeTiming();
    steps = msg_index::tidy();
  }
  reset_sync_state();
  state.counters["steps"] = double(steps);
}
BENCHMARK(BM_MergeAfterSync)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- ratios, measured in one run

// Our load and text search against bare SQLite over the same rows, measured in one run.
void BM_RatiosToBareSqlite(benchmark::State& state) {
  Scope scope;
  auto& w = world();
  sqlite3* db = open_bare();
  const char* fts = "text_lower : (\"дог\" AND \"ого\" AND \"гов\" AND \"ово\" AND \"вор\")";
  double ours = 0, all = 0, bare = 0, t_ours = 0, t_bare = 0;
  size_t load_rows = 0, all_rows = 0, bare_rows = 0, text_rows = 0, fts_rows = 0;
  for (auto _ : state) {
    ours = median_ms(15, [&] { load_rows = msg_index::load(7, std::nullopt, msg_index::Tiers{1}, w.cfg).size(); });
    all = median_ms(15, [&] { all_rows = msg_index::load(7).size(); });
    bare = median_ms(15, [&] { bare_rows = bare_range(db, NOW - 7 * 86400); });
    t_ours = median_ms(9, [&] { text_rows = msg_index::search_text("договор", 365).size(); });
    t_bare = median_ms(9, [&] { fts_rows = bare_fts(db, fts); });
  }
  sqlite3_close(db);
  std::printf("load 7 days tier 1: %.1f ms for %zu rows; all tiers %.1f ms for %zu rows; bare range query %.1f ms "
              "for %zu rows; ratio (same rows) %.2f\n",
              ours, load_rows, all, all_rows, bare, bare_rows, all / bare);
  std::printf("text search a year: %.1f ms for %zu hits; bare FTS5 %.1f ms for %zu rows; ratio %.2f\n", t_ours,
              text_rows, t_bare, fts_rows, t_ours / t_bare);
  state.counters["load_ratio"] = all / bare;
  state.counters["search_ratio"] = t_ours / t_bare;
}
BENCHMARK(BM_RatiosToBareSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kelvory

