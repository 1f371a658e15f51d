// The chat tools of the toolbox on generated data.
//
// BM_FetchMessages20Chats/live   fetch_messages of 20 chats, about 20,000 messages of the last day,
//                                read from a connector in memory: load, mention marks, manifest,
//                                rendering with citation labels, cut to the newest 60,000 characters.
// BM_FetchMessages20Chats/index  the same messages from a fresh message index.
// BM_FetchMessages20Chats/render_only  message::render of those messages alone (its share above).
// BM_SearchMessages/<query>      search_messages over a fresh index of 500,000 messages over a year
//                                (the text part: index hits, windows around them, labels, replies).
//                                The index is as one in use for a year: every source covers 365 days.
// BM_SearchToolVsIndexQuery      the whole tool against the index's text query alone, in one run.
//
// Every iteration uses a new toolbox (empty load cache, empty citation book), as a new
// conversation would. The indexes are built once into KELVORY_BENCH_TOOLS_HOME (default
// /tmp/kelvory-bench-tools) and reused; delete that folder to rebuild them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "agent/tools.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/msg_index.h"
#include "bench_support.h"
#include "support/index_data.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using bench::median_ms;
using bench::secs_since;
constexpr double END = 1748736000;  // 2025-06-01T00:00:00Z, the newest generated message
constexpr double NOW = END + 60;
constexpr int FETCH_CHATS = 20;
constexpr std::int64_t FETCH_MESSAGES = 20000;
constexpr std::int64_t SEARCH_MESSAGES = 500000;

fs::path root() {
  const char* dir = std::getenv("KELVORY_BENCH_TOOLS_HOME");
  return dir ? fs::path(dir) : fs::path("/tmp/kelvory-bench-tools");
}

// While a benchmark runs: the data home is `home` and the clock stands just after the data's end.
struct Scope : bench::Scope {
  explicit Scope(const fs::path& home) : bench::Scope(home, NOW) {}
};

std::string stored_shape(const char* key) {
  auto db = msg_index::connect();
  return db.scalar_text("SELECT value FROM meta WHERE key = ?", std::string("bench:") + key).value_or("");
}

void store_shape(const char* key, const std::string& shape) {
  auto db = msg_index::connect();
  auto st = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)");
  st.bind_all(std::string("bench:") + key, shape);
  st.run();
}

// Stamps a filled index as synchronised now: a sync over connectors that have nothing new.
void stamp_synced(const json& cfg) {
  msg_index::Sources none;
  for (const char* name : {"whatsapp", "telegram", "teams", "mail"}) none[name] = std::make_shared<bench::GeneratedSource>(name);
  auto st = msg_index::sync(none, cfg);
  if (!st.errors.empty()) std::fprintf(stderr, "stamp: %s\n", st.errors.front().c_str());
}

// ---- fetch: 20 chats, about 20,000 messages of the last day

struct FetchWorld {
  json cfg;
  std::shared_ptr<bench::GeneratedSource> wa = std::make_shared<bench::GeneratedSource>("whatsapp");
  std::int64_t messages = 0;
};

// Generated messages (realistic text, mentions of the user, media notes, replies) moved into 20
// WhatsApp chats.
FetchWorld& fetch_world() {
  static FetchWorld* w = [] {
    auto* w = new FetchWorld;
    testkit::IndexShape shape;
    shape.messages = FETCH_MESSAGES;
    shape.chats = 60;
    shape.days = 1;
    shape.end = END;
    testkit::IndexData data(shape);
    json sel = json::array();
    for (int k = 0; k < FETCH_CHATS; ++k)
      sel.push_back({{"jid", "wa" + std::to_string(k)}, {"name", "Чат " + std::to_string(k)}});
    w->cfg = data.config();
    w->cfg["whatsapp"] = sel;
    for (const char* other : {"telegram", "teams", "teams_channels"}) w->cfg.erase(other);
    std::map<std::string, int> chat_of;
    data.generate([&](std::vector<Message>&& batch) {
      for (auto& m : batch) {
        auto it = chat_of.emplace(m.source + "/" + m.chat_id, int(chat_of.size()) % FETCH_CHATS).first;
        m.source = "whatsapp";
        m.chat_id = "wa" + std::to_string(it->second);
        m.chat_name = "Чат " + std::to_string(it->second);
        if (m.media_ref && !m.media_ref->starts_with("wa:")) m.media_ref.reset();
        w->wa->add(std::move(m));
        ++w->messages;
      }
    });
    return w;
  }();
  return *w;
}

void run_fetch(benchmark::State& state, const FetchWorld& w, bool from_index) {
  config::Shared cfg(w.cfg);
  bool indexed = false;
  Toolbox::Options o;
  o.progress = [&](const std::string& l) { indexed = indexed || l == i18n::t("st_from_index"); };
  size_t chars = 0, labels = 0;
  for (auto _ : state) {
    Toolbox tb({{"whatsapp", w.wa}}, cfg, o);
    std::string out = tb.call("fetch_messages", {{"days", 1}});
    chars = out.size();
    labels = tb.book().size();
    benchmark::DoNotOptimize(out);
  }
  if (indexed != from_index) state.SkipWithError(from_index ? "the index was not used" : "the index was used");
  state.counters["messages"] = double(labels);
  state.counters["bytes_out"] = double(chars);
}

void BM_FetchMessages20Chats_live(benchmark::State& state) {
  Scope scope(root() / "fetch-live");  // an empty index: the tool reads the connector
  auto& w = fetch_world();
  run_fetch(state, w, false);
}
BENCHMARK(BM_FetchMessages20Chats_live)->Name("BM_FetchMessages20Chats/live")->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_FetchMessages20Chats_index(benchmark::State& state) {
  Scope scope(root() / "fetch-index");
  auto& w = fetch_world();
  std::string shape = "v1:" + std::to_string(w.messages);
  if (stored_shape("fetch") != shape) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(msg_index::db_path().string() + suffix);
    msg_index::sync({{"whatsapp", w.wa}}, w.cfg);
    store_shape("fetch", shape);
  } else {
    stamp_synced(w.cfg);  // fresh again for this run's clock
  }
  run_fetch(state, w, true);
}
BENCHMARK(BM_FetchMessages20Chats_index)->Name("BM_FetchMessages20Chats/index")->Unit(benchmark::kMillisecond)->MinTime(2);

// The rendering the tool starts from: the transcript of the same messages with a new citation
// book, without loading (the share of the message module in the figures above).
void BM_FetchMessages20Chats_render(benchmark::State& state) {
  Scope scope(root() / "fetch-live");
  auto& w = fetch_world();
  std::vector<Message> msgs = w.wa->fetch(
      [&] {
        std::vector<ChatSel> sel;
        for (const auto& e : w.cfg["whatsapp"]) sel.push_back(ChatSel::from_json(e));
        return sel;
      }(),
      NOW - 86400, FetchOptions{});
  size_t bytes = 0;
  for (auto _ : state) {
    CiteBook book;
    std::string out = message::render(msgs, std::nullopt, &book);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["messages"] = double(msgs.size());
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_FetchMessages20Chats_render)->Name("BM_FetchMessages20Chats/render_only")->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- search: an index of 500,000 messages over a year

struct SearchWorld {
  json cfg;
};

SearchWorld& search_world() {
  static SearchWorld* w = [] {
    auto* w = new SearchWorld;
    testkit::IndexShape shape;
    shape.messages = SEARCH_MESSAGES;
    shape.chats = 1000;
    shape.end = END;
    testkit::IndexData data(shape);
    w->cfg = data.config();
    std::string key = fmt::format("v3:{}:{}:{}:{}", shape.messages, shape.chats, shape.end, shape.seed);
    if (stored_shape("search") != key) {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(msg_index::db_path().string() + suffix);
      auto t0 = std::chrono::steady_clock::now();
      std::int64_t n = 0;
      data.generate([&](std::vector<Message>&& batch) {
        n += msg_index::write(batch);
        std::fprintf(stderr, "\rfilling the index: %lld", static_cast<long long>(n));
      });
      {
        // A settled text index (one merged segment), as after the index's upkeep.
        auto db = msg_index::connect();
        db.exec("INSERT INTO msg_fts(msg_fts) VALUES ('optimize')");
      }
      std::fprintf(stderr, "\nfilled %lld messages in %.1f s\n", static_cast<long long>(n), secs_since(t0));
      // The index's first sync ran 275 days ago: Teams' 90-day first fill then reaches a year
      // back, so every source covers the year a search asks for (as in an index used that long).
      timefmt::set_clock([] { return NOW - 275 * 86400.0; });
      stamp_synced(w->cfg);
      timefmt::set_clock([] { return NOW; });
      store_shape("search", key);
    }
    return w;
  }();
  stamp_synced(w->cfg);
  return *w;
}

void BM_SearchMessages(benchmark::State& state, std::string query) {
  Scope scope(root() / "search");
  auto& w = search_world();
  config::Shared cfg(w.cfg);
  Toolbox::Options o;
  o.progress = [](const std::string&) {};
  size_t chars = 0, labels = 0;
  bool from_index = false;
  for (auto _ : state) {
    Toolbox::Options oi = o;
    oi.progress = [&](const std::string& l) { from_index = from_index || l == i18n::t("st_search_idx"); };
    Toolbox tb(tools::Sources{}, cfg, oi);
    std::string out = tb.call("search_messages", {{"query", query}, {"days", 365}});
    chars = text::length(out);
    labels = tb.book().size();
    benchmark::DoNotOptimize(out);
  }
  if (!from_index) state.SkipWithError("the index was not used");
  state.counters["lines"] = double(labels);
  state.counters["chars_out"] = double(chars);
  state.counters["hits"] = double(msg_index::search_text(query, 365, std::nullopt, msg_index::Tiers{1}, w.cfg).size());
}
BENCHMARK_CAPTURE(BM_SearchMessages, frequent_word, std::string("договор"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchMessages, phrase, std::string("the invoice"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchMessages, sender, std::string("Ковалёва"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchMessages, rare, std::string("накладная юрист"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_SearchMessages, none, std::string("zzxq"))->Unit(benchmark::kMillisecond)->MinTime(2);
// Shorter than a trigram: the index reads the whole window.
BENCHMARK_CAPTURE(BM_SearchMessages, two_letters, std::string("ок"))->Unit(benchmark::kMillisecond)->MinTime(2);

// The tool's own share: the whole call against the index's text query it starts from, for a
// frequent word and for a query shorter than a trigram.
void BM_SearchToolVsIndexQuery(benchmark::State& state) {
  Scope scope(root() / "search");
  auto& w = search_world();
  config::Shared cfg(w.cfg);
  Toolbox::Options o;
  o.progress = [](const std::string&) {};
  for (auto _ : state) {
    for (const std::string q : {"договор", "ок"}) {
      double tool = median_ms(5, [&] {
        Toolbox tb(tools::Sources{}, cfg, o);
        benchmark::DoNotOptimize(tb.call("search_messages", {{"query", q}, {"days", 365}}));
      });
      double query = median_ms(5, [&] {
        benchmark::DoNotOptimize(msg_index::search_text(q, 365, std::nullopt, msg_index::Tiers{1}, w.cfg));
      });
      std::printf("search_messages \"%s\" over %lld messages: tool %.1f ms, index text query alone %.1f ms, "
                  "ratio %.2f\n",
                  q.c_str(), static_cast<long long>(SEARCH_MESSAGES), tool, query, tool / query);
      state.counters[q == "ок" ? "short_ratio" : "word_ratio"] = tool / query;
    }
  }
}
BENCHMARK(BM_SearchToolVsIndexQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kelvory
