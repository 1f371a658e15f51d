// The facts registry and the people cards for the page (memory screen), the background facts
// pass of the index extras, and dialogue memory after an ordinary chat turn.
#include <cmath>

#include "agent/responses.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/cards.h"
#include "memory/context.h"
#include "memory/facts.h"
#include "ops/metrics.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

// Default number of facts /api/facts returns when no limit is given; param_long keeps any given
// limit between 1 and FACTS_LIMIT_MAX.
constexpr int FACTS_LIMIT = 200;
constexpr int FACTS_LIMIT_MAX = 500;
// The who_key and key query parameters are cut to this many characters before they reach the
// search or the card builder.
constexpr size_t KEY_CHARS = 200;
constexpr int CARDS_LIMIT = 60;
constexpr int CARDS_LIMIT_MAX = 200;
// 172800 seconds is 48 hours: /api/cards reports first_pass_done when the pending window's edge
// lies no further than this behind its now.
constexpr double FIRST_PASS_FRESH_S = 172800;
// In an ordinary chat, a user message shorter than this after stripping is not remembered; a dig
// is exempt.
constexpr size_t DIALOG_MIN_CHARS = 40;
// The label passed to extract_dialog for ordinary conversations; DIG_LABEL below is used for
// conversations that carry a non-null dig_of.
constexpr const char* DIALOG_LABEL = "Диалог с Tavi";
constexpr const char* DIG_LABEL = "Разбор эфира";

// Falls back to def when the parameter is absent or does not parse, and clamps when it does. For
// example, with def 200 and range 1..500: limit=9999 gives 500, limit=0 gives 1, and limit=abc
// gives 200.
long param_long(const httplib::Request& req, const char* name, long def, long lo, long hi) {
  if (!req.has_param(name)) return def;
  long long v = 0;
  if (!text::parse_int(text::strip(req.get_param_value(name)), v)) return def;
  return static_cast<long>(std::clamp<long long>(v, lo, hi));
}

// The facts pass and dialog memory both ask the same model that watch_llm() returns.
std::shared_ptr<responses::CheapModel> cheap_model(State& s) { return s.watch_llm(); }

}  // namespace

// Steps in order: extract pending chunks, backfill who keys, embed pending facts, then stitch
// aliases. Stitching runs only when extraction has left nothing pending, the stitch interval has
// passed and the state is not stopping.
void State::facts_pass() {
  auto model = cheap_model(*this);
  facts::ExtractOptions o;
  o.model = [model](const std::string& instr, const std::string& input) { return model->ask(instr, input, "facts"); };
  o.lang = i18n::LANG();
  o.hooks = facts_hooks;
  o.personal_chat = facts::personal_chat_test(cfg.snapshot());
  // Lets extract_pending stop early while the state shuts down.
  o.cancelled = [this] { return stopping(); };
  o.progress = [](const std::string& line) { log::info("{}", line); };
  auto st = facts::extract_pending(o);
  // Logged only when the pass actually processed something.
  if (st.facts || st.chunks)
    log::info("facts: +{} из {} кусков, событий +{}, осталось {}", st.facts, st.chunks, st.events, st.left);
  if (int n = facts::backfill_who_keys()) log::info("facts: who_key +{}", n);
  if (int n = facts::embed_pending()) log::info("facts: смысл +{}", n);
  double now = timefmt::now();
  // A missing aliases_at reads as 0, so the elapsed time is then as large as now itself.
  double last = config::read_number(cfg.snapshot(), "aliases_at", 0);
  if (st.left == 0 && now - last > cards::STITCH_EVERY_S && !stopping()) {
    int n = cards::stitch_aliases(
        [model](const std::string& instr, const std::string& input) { return model->ask(instr, input, "aliases"); });
    // The time is saved even when n is 0, so the next stitch waits a full STITCH_EVERY_S either
    // way.
    cfg.update_and_save([&](json& c) { c["aliases_at"] = now; });
    log::info("cards: алиасы обновлены у {}", n);
  }
}

// Copies the last two messages of the conversation and hands them to extract_dialog on a spawned
// thread, so the chat reply is never held up by memory extraction.
void State::remember_dialog(const std::string& conv_id, const std::string& user_text) {
  auto conv = conversation(conv_id);
  // Unknown conversations, or a state without credentials, are skipped silently.
  if (!conv || !has_credentials()) return;
  // A dig into a show is remembered whatever its length: short answers there are decisions too.
  const bool dig = conv->contains("dig_of") && !(*conv)["dig_of"].is_null();
  // Length is measured on the stripped text: a 39-character message in an ordinary chat is
  // dropped, while the same message in a dig is kept.
  if (!dig && text::length(text::strip(user_text)) < DIALOG_MIN_CHARS) return;
  const std::string label = dig ? DIG_LABEL : DIALOG_LABEL;
  const json& msgs = (*conv)["messages"];
  // At least two messages are needed, because exactly the last two are taken below.
  if (!msgs.is_array() || msgs.size() < 2) return;
  // Index of the first of the last two messages, passed on as the turns' offset. With 10 messages,
  // start is 8 and turns 8 and 9 are sent.
  size_t start = msgs.size() - 2;
  std::vector<facts::Turn> turns;
  for (size_t i = start; i < msgs.size(); ++i)
    turns.push_back({msgs[i].value("role", ""), msgs[i].value("text", ""), msgs[i].value("ts", 0.0)});
  std::string title = (*conv).value("title", "");
  auto model = cheap_model(*this);
  // Everything the thread needs is copied into locals here and captured by value, so the job works
  // on its own copies rather than reaching back into the state.
  auto events = facts_hooks.events;
  std::string lang = i18n::LANG();
  spawn("dialog memory", [model, events, lang, conv_id, title, turns, start, label] {
    try {
      int n = facts::extract_dialog(
          [model](const std::string& instr, const std::string& input) { return model->ask(instr, input, "facts"); },
          conv_id, title, turns, lang, static_cast<int>(start), label, events);
      if (n > 0) log::info("facts: разбор → +{}", n);
    } catch (const std::exception& e) {
      log::failure("dialog memory", e);
    }
  });
}

void install_memory_routes(State& s, httplib::Server& svr) {
  svr.Get("/api/facts", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string q = req.has_param("q") ? text::strip(req.get_param_value("q")) : "";
    long limit = param_long(req, "limit", FACTS_LIMIT, 1, FACTS_LIMIT_MAX);
    std::string key = req.has_param("who_key") ? text::cut(req.get_param_value("who_key"), KEY_CHARS, "") : "";
    std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "";
    // Only team and personal count as scopes; any other value, such as all, acts as if no scope
    // were given.
    bool valid_scope = scope == "team" || scope == "personal";
    json items;
    // Any filter at all (text, who_key or a valid scope) routes the request to search; with none,
    // the newest facts are listed instead.
    if (!q.empty() || !key.empty() || valid_scope) {
      facts::Query fq;
      fq.query = q;
      fq.limit = static_cast<int>(limit);
      fq.who_key = key;
      fq.scope = valid_scope ? std::optional<std::string>(scope) : std::nullopt;
      items = facts::search(fq);
    } else {
      items = facts::recent(static_cast<int>(limit));
    }
    // Only text searches are tracked, and the result count is reported through n_bucket.
    if (!q.empty()) metrics::track_at(surface(req), "wiki_search", {{"scope", valid_scope ? scope : "all"}, {"results", metrics::n_bucket(static_cast<long long>(items.size()))}});
    // count is the whole registry's size, not the number of items returned; parsed_until is the
    // first value of pending_window.
    reply_json(res, {{"items", items}, {"count", facts::count()}, {"parsed_until", facts::pending_window().first}});
  });

  // The id is accepted as a JSON integer, a whole float, or a string holding an integer; anything
  // else is answered with 400.
  svr.Post("/api/facts/retract", [&s](const httplib::Request& req, httplib::Response& res) {
    json b = body_json(req);
    auto it = b.find("id");
    std::int64_t id = 0;
    bool whole = false;
    if (it != b.end()) {
      if (it->is_number_integer()) {
        id = it->get<std::int64_t>();
        whole = true;
      } else if (it->is_number_float()) {
        double d = it->get<double>();
        // A float counts only if it is finite, integral and below 9e15 in magnitude, which keeps
        // it under 2^53 so the cast is exact. For example, 42.0 becomes 42, while 42.5 is refused.
        whole = std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15;
        // The cast runs before whole is checked, but id is used only when whole is true.
        id = static_cast<std::int64_t>(d);
      } else if (it->is_string()) {
        long long v = 0;
        whole = text::parse_int(text::strip(it->get<std::string>()), v);
        id = v;
      }
    }
    // A missing id, a boolean, null or an unparsable string all end here.
    if (!whole) throw ApiError(400, "bad id");
    metrics::track_at(surface(req), "fact_retract", json::object());
    reply_json(res, {{"ok", facts::retract(id)}});
  });

  svr.Get("/api/cards", [&s](const httplib::Request& req, httplib::Response& res) {
    // A non-blank name asks for one person's card; without one, the list of entities is returned.
    if (req.has_param("name") && !text::strip(req.get_param_value("name")).empty()) {
      std::string key = req.has_param("key") ? text::cut(req.get_param_value("key"), KEY_CHARS, "") : "";
      reply_json(res, cards::build(text::strip(req.get_param_value("name")), cards::DEFAULT_DAYS, key));
      return;
    }
    long limit = param_long(req, "limit", CARDS_LIMIT, 1, CARDS_LIMIT_MAX);
    auto [edge, now] = facts::pending_window();
    json c = s.cfg.snapshot();
    // onb_done is read from the same config snapshot.
    reply_json(res, {{"items", cards::entities(static_cast<int>(limit))},
                     {"first_pass_done", now - edge <= FIRST_PASS_FRESH_S},
                     {"onb_done", config::read_bool(c, "onb_done", false)},
                     {"facts", facts::count()}});
  });
}

}  // namespace kelvory::server
