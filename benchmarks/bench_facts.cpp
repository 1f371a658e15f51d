// Facts registry and people cards on a generated archive: a million messages (the message-index
// benchmark's archive, copied when present, else generated) and 20,000 facts drawn from them.
// Built once into KELVORY_BENCH_FACTS_HOME (default /tmp/kelvory-bench-facts) and reused.
//
// Figures: search (a word, a Cyrillic word that also looks for its Latin spelling, a person),
// entities(200), a people card with its last contact, chunking 100,000 pending messages, the
// money review (report and text) and the project suggestions over the same archive.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "core/util/text.h"
#include "memory/cards.h"
#include "memory/facts.h"
#include "memory/money.h"
#include "memory/msg_index.h"
#include "memory/projects.h"
#include "bench_support.h"
#include "support/index_data.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
constexpr double END = 1748736000;
constexpr double NOW = END + 60;
constexpr int FACTS = 20000;
constexpr std::int64_t PENDING = 100000;
constexpr const char* KEY = "bench:facts:v2";

fs::path home() {
  const char* dir = std::getenv("KELVORY_BENCH_FACTS_HOME");
  return dir ? fs::path(dir) : fs::path("/tmp/kelvory-bench-facts");
}

struct Scope : bench::Scope {
  Scope() : bench::Scope(home(), NOW) {}
};

struct World {
  std::string person;      // a frequent sender with facts
  std::int64_t top = 0;    // newest rowid
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    bool ready = false;
    {
      auto db = msg_index::connect();
      ready = db.scalar_text("SELECT value FROM meta WHERE key = ?", std::string(KEY)).has_value();
    }
    if (!ready) {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(msg_index::db_path().string() + suffix);
      const char* src_env = std::getenv("KELVORY_BENCH_HOME");
      fs::path src = fs::path(src_env ? src_env : "/tmp/kelvory-bench-msgindex") / "msg_index" / "messages.sqlite";
      std::error_code ec;
      if (fs::exists(src, ec)) {
        {
          sqlite::Db s(src);  // fold its log into the file before copying
          s.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        fs::copy_file(src, msg_index::db_path(), fs::copy_options::overwrite_existing);
        std::printf("archive copied from %s\n", src.c_str());
      } else {
        testkit::IndexShape shape;
        shape.end = END;
        testkit::IndexData data(shape);
        data.generate([](std::vector<Message>&& batch) { msg_index::write(batch); });
        msg_index::tidy();
      }
      // Facts from every 40th message: its sender, its chat as the company, its text.
      auto db = facts::open();
      sqlite::Transaction tx(db);
      auto rd = db.prepare(
          "SELECT source, chat_id, msg_id, chat_name, ts, sender, text FROM messages WHERE rowid % 40 = 0 AND kind = 'text' "
          "ORDER BY rowid DESC LIMIT ?");
      rd.bind_all(static_cast<std::int64_t>(FACTS));
      auto wr = db.prepare(
          "INSERT OR IGNORE INTO facts(kind, text, text_lower, who, org, amount, due, ref, quote, chat, ts, created, scope, "
          "status, names_lower, who_key, money_dir, project) VALUES (?,?,?,?,?,'','',?,?,?,?,?,'team','open',?,?,'','')");
      int i = 0;
      while (rd.step()) {
        std::string source = rd.col_text(0), chat = rd.col_text(1), chat_name = rd.col_text(3), who = rd.col_text(5);
        std::string t = text::cut(rd.col_text(6), 300, "");
        std::string ref = message::make_ref(source, chat, rd.col_view(2));
        const std::string& kind = facts::KINDS[size_t(i++) % facts::KINDS.size()];
        wr.reset();
        wr.bind_all(kind, t, text::lower(t), who, chat_name, ref, text::cut(t, 200, ""), chat_name, rd.col_double(4), NOW,
                    text::lower(who) + " | " + text::lower(chat_name), facts::who_key_of(source, chat, who));
        wr.run();
      }
      auto mark = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?, '1')");
      mark.bind_all(std::string(KEY));
      mark.run();
      tx.commit();
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    auto db = facts::open();
    w->person = db.scalar_text("SELECT who FROM facts WHERE who != 'Я' GROUP BY who ORDER BY count(*) DESC LIMIT 1").value_or("");
    w->top = db.scalar_int("SELECT max(rowid) FROM messages").value_or(0);
    std::printf("facts: %lld, messages: %lld, person: %s\n",
                static_cast<long long>(db.scalar_int("SELECT count(*) FROM facts").value_or(0)),
                static_cast<long long>(db.scalar_int("SELECT count(*) FROM messages").value_or(0)), w->person.c_str());
    return w;
  }();
  return *w;
}

void BM_FactsSearch(benchmark::State& state, std::string query, bool person) {
  Scope scope;
  auto& w = world();
  size_t n = 0;
  for (auto _ : state) {
    facts::Query q;
    if (person) q.who = w.person;
    else q.query = query;
    json r = facts::search(q);
    n = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["results"] = double(n);
}
BENCHMARK_CAPTURE(BM_FactsSearch, word, std::string("договор"), false)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_FactsSearch, cyrillic_and_latin, std::string("сервер"), false)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_FactsSearch, none, std::string("несуществующее"), false)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_FactsSearch, person, std::string(), true)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_Entities200(benchmark::State& state) {
  Scope scope;
  world();
  size_t n = 0;
  for (auto _ : state) {
    json r = cards::entities(200);
    n = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["entities"] = double(n);
}
BENCHMARK(BM_Entities200)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_PeopleCard(benchmark::State& state) {
  Scope scope;
  auto& w = world();
  double facts = 0;
  bool contact = false;
  for (auto _ : state) {
    json c = cards::build(w.person);
    facts = c["facts_total"].get<double>();
    contact = c["last_contact"].is_object();
    benchmark::DoNotOptimize(c);
  }
  state.counters["facts"] = facts;
  state.counters["last_contact"] = contact ? 1 : 0;
}
BENCHMARK(BM_PeopleCard)->Unit(benchmark::kMillisecond)->MinTime(1);

// Reading and chunking the newest 100,000 messages as one extraction run would.
void BM_Chunking100k(benchmark::State& state) {
  Scope scope;
  auto& w = world();
  {
    auto db = facts::open();
    auto st = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('facts_rowid', ?)");
    st.bind_all(std::to_string(w.top - PENDING));
    st.run();
  }
  size_t chunks = 0, msgs = 0;
  for (auto _ : state) {
    auto db = facts::open();
    auto pending = facts::load_pending(db, NOW);
    CiteBook book;
    auto c = facts::make_chunks(pending, book);
    chunks = c.size();
    msgs = pending.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["messages"] = double(msgs);
  state.counters["chunks"] = double(chunks);
}
BENCHMARK(BM_Chunking100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The money review's structure and its text with labels.
void BM_MoneyReport(benchmark::State& state) {
  Scope scope;
  world();
  size_t silent = 0, overdue = 0;
  for (auto _ : state) {
    CiteBook book;
    json r = money::report(30);
    std::string text = money::render(r, &book);
    silent = r["silent"].size();
    overdue = r["overdue_theirs"].size() + r["overdue_mine"].size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["silent"] = double(silent);
  state.counters["overdue"] = double(overdue);
}
BENCHMARK(BM_MoneyReport)->Unit(benchmark::kMillisecond)->MinTime(1);

// Busy group chats of the last 90 days offered as projects.
void BM_ProjectsSuggest(benchmark::State& state) {
  Scope scope;
  world();
  size_t n = 0;
  for (auto _ : state) {
    json r = projects::suggest(json::object());
    n = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["candidates"] = double(n);
}
BENCHMARK(BM_ProjectsSuggest)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace
}  // namespace kelvory
