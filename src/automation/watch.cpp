/*
 * Runs the periodic watch over work chats and keeps its queue file of cards, with four arrays:
 * pending cards shown to the user, keys already notified, mute rules, and recent dismissals.
 * run_tick reads the messages since the cursor kept in the shared config, sweeps cards that were
 * answered or went stale, builds a model input from the delta and its context, parses the JSON
 * answer, filters the findings against the delta, the mute rules and the existing cards, and then
 * enqueues them. Every read-modify-write of the file goes through qmu(), mostly via with_queue.
 * q_load serves a cached parse while the file's size and change time stay the same. q_ordered
 * scores the pending cards for display without saving the scores.
 */
#include "automation/watch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/log.h"
#include "core/util/regex.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/digests.h"
#include "memory/facts.h"
#include "memory/msg_index.h"
#include "memory/projects.h"
#include "memory/tasks.h"

namespace kelvory::watch {

namespace {

// One process-wide lock for the queue file. with_queue, end_send and q_ordered take it, so a load,
// change and save never interleave with another one.
std::mutex& qmu() {
  static std::mutex m;
  return m;
}
// Cards being sent from the page (under qmu()).
std::set<std::string>& in_flight() {
  // Holds ids between begin_send and end_send; a second begin_send for the same id finds it here
  // and gets busy.
  static std::set<std::string> s;
  return s;
}

// Lets callers pass a fixed instant; otherwise the current clock time is used.
double now_or(std::optional<double> now) { return now ? *now : timefmt::now(); }

// Gives "" for a non-object, a missing key or a non-string value, so a numeric "id" reads as ""
// and never matches a string id.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Absent or empty gives ""; otherwise trimmed and cut to `n` code points.
std::string cut_value(const json& j, const char* key, size_t n) {
  // Non-string values are dumped as JSON text first, so a number 5 becomes "5" and a bool becomes
  // "true".
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  std::string s = it->is_string() ? it->get<std::string>() : it->dump();
  return text::cut(text::strip(s), n, "");
}

// Builds the prefix plus six hex digits drawn from a 64-bit Mersenne twister that is seeded once
// and guarded by its own mutex, e.g. 'w' gives something like "w3fa09c"; there are 16^6 possible
// suffixes.
std::string random_id(char prefix) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  static const char* HEX = "0123456789abcdef";
  std::string id(1, prefix);
  for (int i = 0; i < 6; ++i) id += HEX[rng() % 16];
  return id;
}

// Gives the position in KINDS, or size(KINDS) for an unknown kind. That value both rejects a
// finding in parse_answer and ranks a card last when sorting and evicting.
int kind_index(std::string_view kind) {
  for (size_t i = 0; i < std::size(KINDS); ++i)
    if (KINDS[i] == kind) return int(i);
  return int(std::size(KINDS));
}
// reply_target only picks messages whose source is listed in SENDABLE.
bool sendable(std::string_view src) {
  return std::find(std::begin(SENDABLE), std::end(SENDABLE), src) != std::end(SENDABLE);
}

// A real calendar date written YYYY-MM-DD.
bool valid_date(const std::string& s) {
  // The shape and digit checks come before stoi, so stoi only ever sees digits. Day 29 of month 02
  // passes only in a leap year, and a year divisible by 100 but not by 400 is not a leap year.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
}

// q_load and q_save both start from this, so a missing or malformed array in the file becomes an
// empty one.
json empty_queue() {
  return json{{"pending", json::array()}, {"notified", json::array()}, {"muted", json::array()},
              {"dismissed", json::array()}};
}

// The load, change and save of one read-modify-write; `f` returns true when it changed the queue.
template <typename F>
auto with_queue(F&& f) {
  // The lock is held across the whole load, change and save. q_load returns a copy, so f's edits
  // reach the file only if f calls q_save itself. Whatever f returns is passed through: a card, a
  // count, a SendMark or a flag.
  std::lock_guard lock(qmu());
  json q = q_load();
  return f(q);
}

std::string first_n(std::string_view s, size_t n) { return text::cut(s, n, ""); }

std::string lower(std::string_view s) { return text::lower(s); }

// The static empty object lets a reference be returned for cards without an object "source".
const json& src_of(const json& card) {
  static const json empty = json::object();
  auto it = card.find("source");
  return it != card.end() && it->is_object() ? *it : empty;
}

std::string card_chat(const json& card) { return str(src_of(card), "chat"); }
std::string card_who(const json& card) { return str(src_of(card), "who"); }

// The 80-code-point head of a normalised quote.
std::string quote_head(const json& finding) { return first_n(norm_quote(str(finding, "quote")), 80); }

// Identifies the conversation for same-thread replacement. A target with a chat_id gives
// ("id:"+source, chat_id); otherwise the result is ("name", normalised chat label). A targeted and
// an untargeted card therefore never share a thread.
std::pair<std::string, std::string> thread_of(const json& f) {
  const json& t = f.contains("target") && f["target"].is_object() ? f["target"] : json::object();
  std::string cid = str(t, "chat_id");
  if (!cid.empty()) return {"id:" + str(t, "source"), cid};
  return {"name", tasks::_norm(card_chat(f))};
}

// The same header format is used in render_delta and load_context, so the model sees one label
// style per chat.
std::string group_header(const Message& m) { return "=== " + m.source + " · " + m.chat_name + " ==="; }

// Appends the card's key with today's date to `notified`.
void mark_notified(json& q, const std::string& key, double now) {
  // "at" is a local calendar date, not an instant; run_tick prunes these entries by day number
  // against NOTIFIED_KEEP_DAYS.
  q["notified"].push_back({{"key", key}, {"at", timefmt::local_date(now)}});
}

// names points to a const set, so a caller keeps using its snapshot while a refresh swaps in a new
// one.
struct VipCache {
  std::mutex mu;
  std::shared_ptr<const std::set<std::string>> names;
  double at = 0;
};
VipCache& vip_cache() {
  static VipCache c;
  return c;
}

// Reuses the set while it is younger than VIP_TTL_S and not stamped in the future, so a clock
// moving back forces a reload. The search runs outside the lock, so two callers may both search
// and the last one stored wins. On failure an empty set is cached, which gives no VIP bonus until
// the TTL runs out.
std::shared_ptr<const std::set<std::string>> vip_names(double now) {
  auto& c = vip_cache();
  {
    std::lock_guard lock(c.mu);
    if (c.names && now - c.at < VIP_TTL_S && now >= c.at) return c.names;
  }
  auto names = std::make_shared<std::set<std::string>>();
  try {
    // VIP names are the "who" and "org" of price, promise_theirs and agreement facts from the last
    // 365 days, at most 500 facts, stored lowercased.
    facts::Query q;
    q.kinds = {"price", "promise_theirs", "agreement"};
    q.days = 365;
    q.limit = 500;
    json found = facts::search(q);
    for (const json& f : found)
      for (const char* k : {"who", "org"}) {
        // Names of 3 characters are VIP names; only those of 4 or more are looked for in a card.
        std::string v = lower(text::strip(str(f, k)));
        if (text::length(v) >= 4) names->insert(v);
      }
  } catch (const std::exception& e) {
    log::failure("watch vip", e);
    names->clear();
  }
  std::lock_guard lock(c.mu);
  c.names = names;
  c.at = now;
  return c.names;
}

}  // namespace

// ---------------------------------------------------------------- configuration

bool enabled(const json& cfg) { return config::read_bool(cfg, "watch_enabled", true); }

// Accepts an integer, a finite float (truncated, so 20.9 gives 20) or a numeric string; anything
// else keeps 15. The result is clamped to 15..30, so 5 becomes 15 and 45 becomes 30.
int interval_min(const json& cfg) {
  long long n = 15;
  if (cfg.is_object() && cfg.contains("watch_every_min")) {
    const json& v = cfg["watch_every_min"];
    if (v.is_number_integer()) n = v.get<long long>();
    else if (v.is_number_float() && std::isfinite(v.get<double>())) n = (long long)v.get<double>();
    else if (v.is_string()) {
      long long p = 0;
      if (text::parse_int(text::strip(v.get<std::string>()), p)) n = p;
    }
  }
  return int(std::clamp<long long>(n, 15, 30));
}

// ---------------------------------------------------------------- the queue file

fs::path queue_file() { return paths::HOME / "watch_queue.json"; }

namespace {
// The parsed queue of the last read or write, with the file's size and change time: status polls
// read the queue every few seconds and it rarely changes.
struct Parsed0 {
  // Guards every field below; valid is false until a write or read has been stamped successfully.
  std::mutex mu;
  std::uintmax_t size = 0;
  fs::file_time_type mtime{};
  bool valid = false;
  fs::path path;
  json q;
};
Parsed0& parsed_cache() {
  static Parsed0 c;
  return c;
}
// Gives false when the file is missing or cannot be stat'ed, which keeps q_load from using or
// storing the cache.
bool file_stamp(std::uintmax_t& size, fs::file_time_type& mtime) {
  std::error_code ec;
  size = fs::file_size(queue_file(), ec);
  if (ec) return false;
  mtime = fs::last_write_time(queue_file(), ec);
  return !ec;
}
// The stamp is taken after the write, so the next q_load compares against what is really on disk.
// The path is stored too, so a different queue_file() misses the cache.
void remember(const json& q) {
  auto& c = parsed_cache();
  std::uintmax_t size;
  fs::file_time_type mtime;
  std::lock_guard lock(c.mu);
  c.valid = file_stamp(size, mtime);
  if (!c.valid) return;
  c.size = size;
  c.mtime = mtime;
  c.path = queue_file();
  c.q = q;
}
}  // namespace

// A cache hit returns a copy of the cached queue. Otherwise a missing or unparsable file reads as
// an empty object and gives the empty queue; of the file only object entries of the four arrays
// are kept.
json q_load() {
  auto& c = parsed_cache();
  std::uintmax_t size = 0;
  fs::file_time_type mtime{};
  bool have = file_stamp(size, mtime);
  {
    std::lock_guard lock(c.mu);
    if (have && c.valid && c.size == size && c.mtime == mtime && c.path == queue_file()) return c.q;
  }
  json raw = json_store::read_json(queue_file(), json::object());
  json q = empty_queue();
  if (raw.is_object())
    for (const char* k : {"pending", "notified", "muted", "dismissed"})
      if (raw.contains(k) && raw[k].is_array())
        for (const json& e : raw[k])
          if (e.is_object()) q[k].push_back(e);
  if (have) remember(q);
  return q;
}

// Only the four arrays are written, atomically through a temporary file beside it with mode 0644.
// The cache is then refreshed, so the next poll skips the parse.
void q_save(const json& q) {
  json out = empty_queue();
  for (const char* k : {"pending", "notified", "muted", "dismissed"})
    if (q.contains(k) && q[k].is_array()) out[k] = q[k];
  json_store::write_atomic(queue_file(), json_store::dump(out, 1), 0644, false, paths::HOME / "watch_queue.tmp");
  remember(out);
}

// Gives a copy of the pending card with this id, or null; the queue is not saved.
json q_find(const std::string& id) {
  return with_queue([&](json& q) -> json {
    for (const json& c : q["pending"])
      if (str(c, "id") == id) return c;
    return nullptr;
  });
}

// Removes and returns the card; the file is saved only when the id was pending.
json q_resolve(const std::string& id) {
  return with_queue([&](json& q) -> json {
    json& p = q["pending"];
    for (auto it = p.begin(); it != p.end(); ++it)
      if (str(*it, "id") == id) {
        json card = *it;
        p.erase(it);
        q_save(q);
        return card;
      }
    return nullptr;
  });
}

// Snoozing again restarts the time. Step 1 of run_tick clears the mark after SNOOZE_H hours, and
// q_ordered sorts snoozed cards after the others.
bool snooze(const std::string& id, std::optional<double> now) {
  return with_queue([&](json& q) {
    for (json& c : q["pending"])
      if (str(c, "id") == id) {
        c["snoozed_at"] = timefmt::iso_utc(now_or(now));
        q_save(q);
        return true;
      }
    return false;
  });
}

namespace {
// Each call first drops entries older than DISMISS_KEEP_DAYS or with an unparsable "at", so the
// array stays bounded. The chat and who recorded here feed score's dismissal penalty.
void add_dismissal(json& q, const json& card, double now) {
  json kept = json::array();
  for (const json& d : q["dismissed"]) {
    auto at = timefmt::parse_iso(str(d, "at"));
    if (at && now - *at <= DISMISS_KEEP_DAYS * 86400.0) kept.push_back(d);
  }
  kept.push_back({{"chat", card_chat(card)}, {"who", card_who(card)}, {"at", timefmt::iso_utc(now)}});
  q["dismissed"] = std::move(kept);
}
}  // namespace

// Always saves, because add_dismissal always appends an entry.
void note_dismiss(const json& card, std::optional<double> now) {
  with_queue([&](json& q) {
    add_dismissal(q, card, now_or(now));
    q_save(q);
    return true;
  });
}

// An unknown scope returns null without touching the queue, as does an id that is not pending. The
// rule copies text, or reason for cards without text (close_task), cut to 120 code points. Besides
// the card itself, every pending card the new rule matches is removed, and the mute counts as a
// dismissal.
json mute(const std::string& id, const std::string& scope, std::optional<double> now) {
  if (std::find(std::begin(MUTE_SCOPES), std::end(MUTE_SCOPES), scope) == std::end(MUTE_SCOPES)) return nullptr;
  double t = now_or(now);
  return with_queue([&](json& q) -> json {
    json card;
    for (const json& c : q["pending"])
      if (str(c, "id") == id) card = c;
    if (card.is_null()) return nullptr;
    std::string txt = str(card, "text");
    if (txt.empty()) txt = str(card, "reason");
    json rule = {{"id", random_id('m')},   {"scope", scope},          {"kind", str(card, "kind")},
                 {"chat", card_chat(card)}, {"who", card_who(card)}, {"text", first_n(txt, 120)},
                 {"at", timefmt::iso_utc(t)}};
    // A "this" rule needs a key, since mute_matches compares only keys for that scope; a card
    // without a stored key gets key_of.
    if (scope == "this") rule["key"] = card.contains("key") ? str(card, "key") : key_of(card);
    q["muted"].push_back(rule);
    json kept = json::array();
    for (const json& c : q["pending"])
      if (str(c, "id") != id && !mute_matches(rule, c)) kept.push_back(c);
    q["pending"] = std::move(kept);
    add_dismissal(q, card, t);
    q_save(q);
    return rule;
  });
}

// Gives a copy of the mute rules.
json rules() {
  return with_queue([](json& q) { return q["muted"]; });
}

// Cards removed when the rule was made stay removed; only future findings stop being matched.
bool unmute(const std::string& id) {
  return with_queue([&](json& q) {
    json& m = q["muted"];
    for (auto it = m.begin(); it != m.end(); ++it)
      if (str(*it, "id") == id) {
        m.erase(it);
        q_save(q);
        return true;
      }
    return false;
  });
}

// The card must still be pending before it is marked. It is copied out through `card` under the
// lock. Each ok must be followed by end_send, or the id stays busy.
SendMark begin_send(const std::string& id, json& card) {
  return with_queue([&](json& q) {
    for (const json& c : q["pending"])
      if (str(c, "id") == id) {
        if (!in_flight().insert(id).second) return SendMark::busy;
        card = c;
        return SendMark::ok;
      }
    return SendMark::missing;
  });
}

// The in-flight mark is always cleared. Only a successful send removes the card, and a failed one
// leaves it pending for another try.
void end_send(const std::string& id, bool sent) {
  std::lock_guard lock(qmu());
  in_flight().erase(id);
  if (!sent) return;
  json q = q_load();
  json& p = q["pending"];
  for (auto it = p.begin(); it != p.end(); ++it)
    if (str(*it, "id") == id) {
      p.erase(it);
      q_save(q);
      return;
    }
}

// ---------------------------------------------------------------- ordering

void reset_vip_cache() {
  // The next vip_names call then searches again whatever the TTL.
  auto& c = vip_cache();
  std::lock_guard lock(c.mu);
  c.names.reset();
  c.at = 0;
}

// The score starts at SCORE_KIND for the kind (0 when unknown) and adds the project tier bonus. It
// adds +20 once when any VIP name is a substring of the lowercased who or chat. A due date adds
// urgency: overdue or today +15, tomorrow +10, within 7 days +5, where today is whole 86400 s days
// since the epoch.
int score(const json& card, double now, const json& cfg, const std::set<std::string>& vip,
          const std::map<std::string, int>& dismiss_chat, const std::map<std::string, int>& dismiss_who) {
  std::string kind = str(card, "kind");
  int ki = kind_index(kind);
  int s = ki < int(std::size(KINDS)) ? SCORE_KIND[ki] : 0;
  std::string tier = str(card, "project_tier");
  if (!tier.empty()) s += projects::tier_bonus(cfg, tier);
  std::string who = lower(card_who(card)), chat = lower(card_chat(card));
  for (const std::string& v : vip)
    if (who.find(v) != std::string::npos || chat.find(v) != std::string::npos) {
      s += 20;
      break;
    }
  if (auto due = tasks::day_number(str(card, "due"))) {
    long today = long(std::floor(now / 86400.0));
    long d = *due - today;
    if (d <= 0) s += 15;
    else if (d == 1) s += 10;
    else if (d <= 7) s += 5;
  }
  // A waiting reply gains 2 per full hour since its target message, or since found_at without a
  // numeric target ts, up to 20: after 7.5 h, int(7.5)=7 gives +14, and from 10 h on it is +20.
  if (kind == "needs_reply") {
    std::optional<double> from;
    if (card.contains("target") && card["target"].is_object() && card["target"].contains("ts") &&
        card["target"]["ts"].is_number())
      from = card["target"]["ts"].get<double>();
    else from = timefmt::parse_iso(str(card, "found_at"));
    if (from && now > *from) s += std::min(20, 2 * int((now - *from) / 3600));
  }
  auto hit = [](const std::map<std::string, int>& m, const std::string& k) {
    if (k.empty()) return false;
    auto it = m.find(k);
    return it != m.end() && it->second >= DISMISS_PENALTY_AT;
  };
  // Applies -30 when the chat or the who reached DISMISS_PENALTY_AT recent dismissals; empty names
  // never count.
  if (hit(dismiss_chat, chat) || hit(dismiss_who, who)) s -= 30;
  return s;
}

// If the configuration cannot be loaded, an empty object is used, so ordering still works without
// tier bonuses.
json q_ordered(std::optional<double> now_opt) {
  json cfg;
  try {
    cfg = config::load();
  } catch (const std::exception&) {
    cfg = json::object();
  }
  return q_ordered(now_opt, cfg);
}

// Under the lock it only copies the pending cards and counts dismissals inside DISMISS_KEEP_DAYS.
// VIP lookup and scoring run after the lock is released. score, priority and snoozed are added to
// the returned copies only and never saved.
json q_ordered(std::optional<double> now_opt, const json& cfg) {
  double now = now_or(now_opt);
  json cards;
  std::map<std::string, int> by_chat, by_who;
  {
    std::lock_guard lock(qmu());
    json q = q_load();
    cards = std::move(q["pending"]);
    for (const json& d : q["dismissed"]) {
      auto at = timefmt::parse_iso(str(d, "at"));
      if (!at || now - *at > DISMISS_KEEP_DAYS * 86400.0) continue;
      std::string c = lower(str(d, "chat")), w = lower(str(d, "who"));
      if (!c.empty()) ++by_chat[c];
      if (!w.empty()) ++by_who[w];
    }
  }
  auto vip = vip_names(now);
  struct Row {
    json card;
    bool snoozed;
    int score;
    double found;
  };
  std::vector<Row> rows;
  rows.reserve(cards.size());
  for (json& c : cards) {
    int sc = score(c, now, cfg, *vip, by_chat, by_who);
    bool sn = c.contains("snoozed_at") && !c["snoozed_at"].is_null();
    c["score"] = sc;
    c["priority"] = sc >= PRIORITY_HIGH ? "high" : sc >= PRIORITY_MID ? "mid" : "low";
    c["snoozed"] = sn;
    double f = timefmt::parse_iso(str(c, "found_at")).value_or(0);
    rows.push_back({std::move(c), sn, sc, f});
  }
  // Unsnoozed cards come first, then the higher score, then the older found_at. An unparsable
  // found_at counts as 0 and sorts first among equals, and full ties keep file order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.snoozed != b.snoozed) return !a.snoozed;
    if (a.score != b.score) return a.score > b.score;
    return a.found < b.found;
  });
  json out = json::array();
  for (Row& r : rows) out.push_back(std::move(r.card));
  return out;
}

// ---------------------------------------------------------------- pieces

std::string norm_quote(std::string_view s) { return text::collapse_ws(lower(s)); }

// Strips a leading "source · " that the model may copy from a group header, e.g. "telegram · Team"
// gives "Team". The text is cut to 140 code points before matching and 120 after.
std::string chat_label(std::string_view chat) {
  static const text::Regex PREFIX(R"(^(whatsapp|telegram|teams_channels?|teams|mail)\s*·\s*)");
  std::string s = text::cut(text::strip(chat), 140, "");
  if (auto m = PREFIX.find(s)) s = s.substr((*m)[0].size());
  return text::cut(text::strip(s), 120, "");
}

// Builds the dedupe key. close_task gives "close:"+task_id; needs_reply and heads_up with a quote
// give the kind's first letter, ':' and the normalised quote, e.g. "n:…"; anything else gives the
// normalised text. new_task keys are therefore the normalised text, which run_tick compares with
// open and declined task norms.
std::string key_of(const json& f) {
  std::string kind = str(f, "kind");
  if (kind == "close_task") return "close:" + str(f, "task_id");
  std::string quote = str(f, "quote");
  if ((kind == "needs_reply" || kind == "heads_up") && !quote.empty())
    return std::string(1, kind[0]) + ":" + tasks::_norm(quote);
  return tasks::_norm(str(f, "text"));
}

// A finding without a quote passes. Otherwise only the first 80 code points of the normalised
// quote must occur in the normalised delta, so a long quote with a changed tail still passes.
bool quote_ok(const json& f, const std::string& norm_delta) {
  std::string h = quote_head(f);
  return h.empty() || norm_delta.find(h) != std::string::npos;
}

// Looks only at others' messages from sendable sources that contain the quote head and keeps the
// newest, the later one on equal ts. If the matches span more than one chat the target is null, so
// a reply is never sent to a guessed chat.
json reply_target(const json& f, const std::vector<Message>& delta) {
  std::string h = quote_head(f);
  if (h.empty()) return nullptr;
  const Message* best = nullptr;
  std::set<std::pair<std::string, std::string>> chats;
  for (const Message& m : delta) {
    if (m.is_me || !sendable(m.source)) continue;
    if (norm_quote(m.text).find(h) == std::string::npos) continue;
    chats.insert({m.source, m.chat_id});
    if (!best || m.ts >= best->ts) best = &m;
  }
  if (!best || chats.size() != 1) return nullptr;
  return json{{"source", best->source}, {"chat_id", best->chat_id}, {"msg_id", best->id},
              {"chat", best->chat_name}, {"ts", best->ts}};
}

// Only needs_reply findings with a target chat_id can be answered. The reference time is the
// target's ts, else the fallback (found_at for queued cards, none for new findings). A later
// message of mine in that chat answers it, and so does a call whose text contains neither
// "неизвестна" nor the word "0 сек".
bool answered(const json& f, const std::vector<Message>& delta, const json& meetings, std::optional<double> fallback,
              double now) {
  if (str(f, "kind") != "needs_reply" || !f.contains("target") || !f["target"].is_object()) return false;
  const json& t = f["target"];
  std::string cid = str(t, "chat_id"), src = str(t, "source");
  if (cid.empty()) return false;
  std::optional<double> ref = fallback;
  if (t.contains("ts") && t["ts"].is_number()) ref = t["ts"].get<double>();
  if (!ref) return false;
  static const text::Regex ZERO(R"(\b0 сек\b)");
  for (const Message& m : delta) {
    if (m.source != src || m.chat_id != cid || m.ts <= *ref) continue;
    if (m.is_me) return true;
    if (m.kind == "call" && m.text.find("неизвестна") == std::string::npos && !ZERO.search(m.text)) return true;
  }
  // A meeting also answers it when it started after the reference and not later than now. The
  // meeting must list at most MEETING_MAX_NAMES names of 4 or more code points, and one of them
  // must equal, contain or lie inside the card's who, e.g. who "anna" and name "anna petrova". A
  // who shorter than 4 code points is never matched.
  std::string who = lower(card_who(f));
  if (text::length(who) < 4 || !meetings.is_array()) return false;
  for (const json& mt : meetings) {
    if (!mt.is_object() || !mt.contains("start") || !mt["start"].is_number()) continue;
    double start = mt["start"].get<double>();
    if (start <= *ref || start > now) continue;
    std::vector<std::string> names;
    if (mt.contains("names") && mt["names"].is_array())
      for (const json& n : mt["names"])
        if (n.is_string() && text::length(n.get<std::string>()) >= 4) names.push_back(lower(n.get<std::string>()));
    if (names.size() > MEETING_MAX_NAMES) continue;
    for (const std::string& n : names)
      if (n == who || n.find(who) != std::string::npos || who.find(n) != std::string::npos) return true;
  }
  return false;
}

// True only when at least one delta message contains the quote head and every such message is
// mine. A single match from someone else keeps the finding.
bool own_words(const json& f, const std::vector<Message>& delta) {
  if (str(f, "kind") != "needs_reply") return false;
  std::string h = quote_head(f);
  if (h.empty()) return false;
  bool any = false;
  for (const Message& m : delta)
    if (norm_quote(m.text).find(h) != std::string::npos) {
      if (!m.is_me) return false;
      any = true;
    }
  return any;
}

// "this" compares keys, using the card's stored key or else key_of. "chat" and "who" compare
// caseless, and an empty rule field matches nothing. "kind" needs an equal kind, then the rule's
// chat if set, else its who, else any card. An unknown scope matches nothing.
bool mute_matches(const json& rule, const json& card) {
  std::string scope = str(rule, "scope");
  auto eq = [](const std::string& a, const std::string& b) { return lower(a) == lower(b); };
  std::string rchat = str(rule, "chat"), rwho = str(rule, "who");
  if (scope == "this") {
    std::string k = str(rule, "key");
    if (k.empty()) return false;
    std::string ck = card.contains("key") ? str(card, "key") : key_of(card);
    return k == ck;
  }
  if (scope == "chat") return !rchat.empty() && eq(rchat, card_chat(card));
  if (scope == "who") return !rwho.empty() && eq(rwho, card_who(card));
  if (scope == "kind") {
    if (str(rule, "kind") != str(card, "kind")) return false;
    if (!rchat.empty()) return eq(rchat, card_chat(card));
    if (!rwho.empty()) return eq(rwho, card_who(card));
    return true;
  }
  return false;
}

// These labels go into the model's declined list and into run_tick's declined set next to
// MUTED_REASON.
std::string rule_label(const json& rule) {
  std::string scope = str(rule, "scope");
  if (scope == "chat") return "чат «" + str(rule, "chat") + "»";
  if (scope == "who") return "сообщения от " + str(rule, "who");
  if (scope == "kind") {
    std::string where = str(rule, "chat");
    if (where.empty()) where = str(rule, "who");
    if (where.empty()) where = "везде";
    return "находки типа " + str(rule, "kind") + " (" + where + ")";
  }
  return "«" + str(rule, "text") + "»";
}

// lo steps OVERLAP_MIN minutes back from the cursor, so messages near the boundary are read again.
// The window is capped at MAX_WINDOW_H hours plus the overlap, and edge is the later of lo and now
// minus the window. Events are dropped, the rest sorted by time, and only the newest CAP_MSGS
// kept.
std::vector<Message> load_delta(double cursor, double now, const json& cfg) {
  double lo = cursor - OVERLAP_MIN * 60.0;
  double window = std::min(now - lo, (MAX_WINDOW_H * 60.0 + OVERLAP_MIN) * 60.0);
  double edge = std::max(lo, now - window);
  std::vector<Message> all = msg_index::load(window / 86400.0, std::nullopt, msg_index::Tiers{1}, cfg);
  std::vector<Message> out;
  out.reserve(all.size());
  for (Message& m : all)
    if (m.ts >= edge && m.kind != "event") out.push_back(std::move(m));
  std::stable_sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.ts < b.ts; });
  if (out.size() > CAP_MSGS) out.erase(out.begin(), out.end() - CAP_MSGS);
  return out;
}

// Groups by source and chat name in order of first appearance, with lines in delta order. Groups
// are taken by newest activity until the next one would pass CAP_CHARS code points, and later,
// smaller groups are not tried. If even the first group is too long, only its last CAP_CHARS code
// points, the newest lines, are kept. The chosen groups are then printed oldest-first.
std::string render_delta(const std::vector<Message>& delta) {
  struct Group {
    std::string block;
    double newest = 0, oldest = 0;
    size_t len = 0;
  };
  std::map<std::pair<std::string, std::string>, size_t> index;
  std::vector<Group> groups;
  for (const Message& m : delta) {
    auto key = std::make_pair(m.source, m.chat_name);
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, groups.size()).first;
      groups.push_back({group_header(m), m.ts, m.ts, 0});
    }
    Group& g = groups[it->second];
    g.block += "\n";
    g.block += message::line(m);
    g.newest = std::max(g.newest, m.ts);
    g.oldest = std::min(g.oldest, m.ts);
  }
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return groups[a].newest > groups[b].newest; });
  std::vector<size_t> kept;
  size_t total = 0;
  for (size_t i : order) {
    Group& g = groups[i];
    g.len = text::length(g.block);
    if (total + g.len > CAP_CHARS) {
      if (kept.empty()) {
        std::u32string u = text::to_u32(g.block);
        g.block = text::from_u32(u.substr(u.size() - CAP_CHARS));
        kept.push_back(i);
      }
      break;
    }
    total += g.len;
    kept.push_back(i);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) { return groups[a].oldest < groups[b].oldest; });
  std::string out;
  for (size_t i : kept) {
    if (!out.empty()) out += "\n\n";
    out += groups[i].block;
  }
  return out;
}

// Reads the delta's chats and the chats of pending cards' targets, one query each. Any pending
// target raises the look-back for every chat to CTX_DAYS_PENDING. Only messages before lo are
// kept, since the delta already holds the rest; chats without a pending card keep only the last 7
// days.
std::string load_context(const std::vector<Message>& delta, const json& pending, double lo, double now,
                         const json& cfg) {
  using Key = std::pair<std::string, std::string>;
  std::set<Key> chats, long_chats;
  for (const Message& m : delta) chats.insert({m.source, m.chat_id});
  for (const json& c : pending) {
    if (!c.contains("target") || !c["target"].is_object()) continue;
    std::string cid = str(c["target"], "chat_id");
    if (cid.empty()) continue;
    Key k{str(c["target"], "source"), cid};
    long_chats.insert(k);
    chats.insert(k);
  }
  if (chats.empty()) return "";
  int days = long_chats.empty() ? CTX_DAYS : CTX_DAYS_PENDING;
  // per stores pointers into `all`, which is not changed after it is filled, so the pointers stay
  // valid.
  std::map<Key, std::vector<const Message*>> per;
  std::vector<Message> all;
  // Only the chats of the delta and the pending cards are read, one query each.
  for (const Key& k : chats) {
    std::vector<Message> ms = msg_index::load_chat(k.first, k.second, days);
    for (Message& m : ms) all.push_back(std::move(m));
  }
  double week = now - 7 * 86400.0;
  for (const Message& m : all) {
    if (m.ts >= lo || m.kind == "event") continue;
    Key k{m.source, m.chat_id};
    bool lng = long_chats.count(k) > 0;
    if (!lng && m.ts < week) continue;
    per[k].push_back(&m);
  }
  std::vector<const Message*> merged;
  for (auto& [k, v] : per) {
    std::stable_sort(v.begin(), v.end(), [](const Message* a, const Message* b) { return a->ts < b->ts; });
    // Each chat keeps its newest CTX_TAIL_MSGS, or CTX_TAIL_PENDING for a chat with a pending
    // card. The tails are merged by time, grouped by source and chat name, and the whole text is
    // cut to its last CTX_CHARS code points.
    size_t cap = long_chats.count(k) ? CTX_TAIL_PENDING : CTX_TAIL_MSGS;
    size_t from = v.size() > cap ? v.size() - cap : 0;
    merged.insert(merged.end(), v.begin() + long(from), v.end());
  }
  std::stable_sort(merged.begin(), merged.end(), [](const Message* a, const Message* b) { return a->ts < b->ts; });
  std::vector<std::pair<Key, std::string>> groups;
  std::map<Key, size_t> idx;
  for (const Message* m : merged) {
    Key k{m->source, m->chat_name};
    auto it = idx.find(k);
    if (it == idx.end()) {
      it = idx.emplace(k, groups.size()).first;
      groups.push_back({k, group_header(*m)});
    }
    groups[it->second].second += "\n" + message::line(*m);
  }
  std::string out;
  for (auto& [k, b] : groups) {
    if (!out.empty()) out += "\n\n";
    out += b;
  }
  std::u32string u = text::to_u32(out);
  if (u.size() > CTX_CHARS) out = text::from_u32(u.substr(u.size() - CTX_CHARS));
  return out;
}

// Matches by chat name against the items of the last 6 "work" digests. Each line carries the first
// 10 characters of the digest's "at", and it stops at CTX_GISTS lines.
std::string digest_memory(const std::vector<Message>& delta) {
  std::set<std::string> names;
  for (const Message& m : delta) names.insert(m.chat_name);
  if (names.empty()) return "";
  std::vector<std::string> lines;
  json hist = digests::history("work", 6);
  for (const json& d : hist) {
    if (!d.is_object() || !d.contains("items") || !d["items"].is_array()) continue;
    for (const json& it : d["items"]) {
      std::string chat = str(it, "chat"), gist = str(it, "gist");
      if (gist.empty() || !names.count(chat)) continue;
      lines.push_back("- [" + first_n(str(d, "at"), 10) + "] " + chat + ": " + gist);
      if (lines.size() >= CTX_GISTS) return text::join(lines, "\n");
    }
  }
  return text::join(lines, "\n");
}

// Names that are empty or of at most 2 code points are skipped without using up the WIKI_NAMES
// budget. Facts are deduplicated across names by their dumped id. A failed search is logged and
// only that name is lost.
std::string participant_facts(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  size_t asked = 0;
  for (const std::string& name : names) {
    if (name.empty() || text::length(name) <= 2) continue;
    if (asked++ >= WIKI_NAMES) break;
    try {
      facts::Query q;
      q.who = name;
      q.days = 365;
      q.limit = WIKI_FACTS_PER_NAME;
      for (const json& f : facts::search(q)) {
        std::string id = f.contains("id") ? f["id"].dump() : "";
        if (!seen.insert(id).second) continue;
        lines.push_back("- " + name + ": " + first_n(str(f, "text"), 200));
      }
    } catch (const std::exception& e) {
      log::failure("watch facts", e);
    }
  }
  return text::join(lines, "\n");
}

// One line per card as "[id] kind · chat · who «quote» → text"; the ids let the model's queue
// decisions name the card.
std::string pending_block(const json& pending) {
  std::vector<std::string> lines;
  for (const json& c : pending) {
    std::string line = "[" + str(c, "id") + "] " + str(c, "kind");
    for (const std::string& v : {card_chat(c), card_who(c)})
      if (!v.empty()) line += " · " + v;
    std::string q = str(c, "quote");
    if (!q.empty()) line += " «" + first_n(q, 160) + "»";
    std::string t = str(c, "text");
    if (t.empty()) t = str(c, "reason");
    if (!t.empty()) line += " → " + t;
    lines.push_back(std::move(line));
  }
  return text::join(lines, "\n");
}

// The body fixes the JSON shape parse_answer reads. An unknown lang makes NAMES.at throw, and the
// name stays "Русский".
std::string instructions(std::string_view lang) {
  static const std::string BODY =
      "Ты — фоновый наблюдатель рабочих чатов пользователя. По свежему срезу сообщений реши, где нужна "
      "реакция пользователя и что важного происходит.\n"
      "Ищи, по убыванию важности: (1) обращения к пользователю, которые ждут реакции, — по каждому предложи "
      "готовый черновик ответа на языке сообщения (поле draft: коротко, по-деловому, без выдуманных фактов; "
      "черновик — законченное сообщение, которое можно отправить как есть; небольшой пробел помечай в угловых "
      "скобках, <так>; но если отвечать пока нечего, потому что сначала надо что-то выяснить, draft не пиши, а "
      "нужное действие опиши в text); (2) новые задачи и просьбы к пользователю; (3) открытые задачи из списка, "
      "которые по переписке выглядят решёнными; (4) важные события, не требующие действия, — только то, что "
      "касается пользователя или его проектов.\n"
      "Сообщения от «Я» — это пользователь. Если в том же чате после обращения уже есть ответ пользователя — "
      "это не needs_reply. Метка «‼️Я» — обращение к пользователю (в Teams и почте её нет: опирайся на имя и "
      "псевдонимы из блока «Кто пользователь»).\n"
      "Каждая находка должна опираться на дословную цитату из среза, а не из контекста тредов — он уже "
      "разобран.\n"
      "Цитата needs_reply берётся только из чужого сообщения: собственные слова пользователя никогда не "
      "needs_reply, даже в личном чате, названном по имени собеседника.\n"
      "Черновики пиши с учётом контекста тредов и памяти дайджестов — без них ответ выходит пустым.\n"
      "Не предлагай уже открытые задачи, ранее отклонённое и этикет («спасибо», «ок»).\n"
      "Если находок нет, верни {\"findings\": []}.\n"
      "Отвечай ТОЛЬКО JSON, без пояснений и markdown, в таком виде: {\"findings\": [{\"kind\": \"needs_reply\", "
      "\"text\": \"кто и чего ждёт\", \"draft\": \"черновик ответа\", \"chat\": \"...\", \"who\": \"...\", "
      "\"quote\": \"...\", \"lang\": \"ru\"}, {\"kind\": \"new_task\", \"text\": \"формулировка задачи\", \"due\": "
      "\"YYYY-MM-DD или null\", \"chat\": \"...\", \"who\": \"...\", \"when\": \"YYYY-MM-DD\", \"quote\": \"...\"}, "
      "{\"kind\": \"close_task\", \"task_id\": \"tN из списка открытых\", \"reason\": \"почему выглядит решённой\", "
      "\"chat\": \"...\", \"quote\": \"...\"}, {\"kind\": \"heads_up\", \"text\": \"что произошло\", \"chat\": "
      "\"...\", \"quote\": \"...\", \"ttl_h\": 24}], \"queue\": [{\"id\": \"w…\", \"action\": \"keep|update|drop\", "
      "\"text\": \"новый текст при update\", \"draft\": \"новый черновик при update\", \"reason\": \"почему "
      "drop\"}]}\n"
      "Не больше 8 находок, важные первыми.\n"
      "Сообщения, которые теряют смысл за часы («предлагаю созвониться сейчас», «я на связи до 18:00», «выхожу "
      "на созвон»), — не needs_reply, а heads_up с ttl_h 2.\n"
      "Блок «Висящие карточки» пользователь уже видит. По КАЖДОЙ карточке верни решение в queue: keep — ещё "
      "актуальна; update — та же тема, но срез или контекст её изменил (новый text и draft с учётом всего "
      "известного); drop — решена, потеряла смысл или поглощена новой находкой.\n"
      "Не создавай новую находку на тему висящей карточки — обнови карточку.\n"
      "Две разные темы из одного чата — две карточки: новая находка несёт \"distinct\": true.";
  std::string name = "Русский";
  try {
    name = std::string(i18n::NAMES.at(lang));
  } catch (const std::exception&) {
  }
  return BODY + "\nПоля text и reason пиши на языке интерфейса пользователя — " + name +
         ". draft — на языке сообщения, которому отвечаешь.";
}

// One surrounding code fence is removed by dropping its first line and a trailing ```. A parse
// failure becomes a ValueError carrying the first 120 characters of the parser's message.
Parsed parse_answer(std::string_view answer, const std::set<std::string>& open_ids) {
  std::string s = text::strip(answer);
  if (s.rfind("```", 0) == 0) {
    auto nl = s.find('\n');
    s = nl == std::string::npos ? "" : s.substr(nl + 1);
    s = text::strip(s);
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "```") == 0) s = text::strip(s.substr(0, s.size() - 3));
  }
  json j;
  try {
    j = json::parse(s);
  } catch (const std::exception& e) {
    throw ValueError(std::string("unparsable watch answer: ") + first_n(e.what(), 120));
  }
  Parsed out;
  json findings;
  // An object must have "findings" (null means none) and may carry "queue"; a bare array is read
  // as the findings with no queue decisions.
  if (j.is_object()) {
    if (!j.contains("findings")) throw ValueError("no findings list");
    findings = j["findings"].is_null() ? json::array() : j["findings"];
    if (j.contains("queue") && j["queue"].is_array())
      for (const json& d : j["queue"]) {
        if (!d.is_object()) continue;
        std::string action = str(d, "action");
        // Decisions with any other action or without an id are skipped; ids are cut to 16 code
        // points.
        if (action != "keep" && action != "update" && action != "drop") continue;
        std::string id = cut_value(d, "id", 16);
        if (id.empty()) continue;
        out.queue.push_back({{"id", id},
                             {"action", action},
                             {"text", cut_value(d, "text", 300)},
                             {"draft", cut_value(d, "draft", 600)},
                             {"reason", cut_value(d, "reason", 200)}});
      }
  } else {
    findings = j;
  }
  if (!findings.is_array()) throw ValueError("findings is not a list");
  std::vector<json> kept;
  for (const json& e : findings) {
    if (!e.is_object()) continue;
    std::string kind = str(e, "kind");
    if (kind_index(kind) >= int(std::size(KINDS))) continue;
    json f = {{"kind", kind}, {"text", cut_value(e, "text", 300)}, {"quote", cut_value(e, "quote", 300)}};
    std::string lang = cut_value(e, "lang", 8);
    f["lang"] = lang.empty() ? json(nullptr) : json(lang);
    f["source"] = {{"chat", chat_label(cut_value(e, "chat", 140))},
                   {"who", cut_value(e, "who", 120)},
                   {"when", cut_value(e, "when", 20)}};
    if (e.contains("distinct") && e["distinct"].is_boolean() && e["distinct"].get<bool>()) f["distinct"] = true;
    // close_task survives only with a task_id that is open now; every other kind needs a non-empty
    // text.
    if (kind == "close_task") {
      std::string tid = cut_value(e, "task_id", 40);
      if (!open_ids.count(tid)) continue;
      f["task_id"] = tid;
      f["reason"] = cut_value(e, "reason", 300);
    } else if (str(f, "text").empty()) {
      continue;
    }
    if (kind == "needs_reply") {
      std::string d = cut_value(e, "draft", 600);
      f["draft"] = d.empty() ? json(nullptr) : json(d);
    }
    if (kind == "heads_up" && e.contains("ttl_h") && e["ttl_h"].is_number()) {
      double v = e["ttl_h"].get<double>();
      if (std::isfinite(v)) {
        // ttl_h is truncated before the range check, so 2.9 gives 2 and 0.5 gives 0, which is
        // dropped and leaves the sweep's default.
        long h = long(v);
        if (h >= 1 && h <= 72) f["ttl_h"] = h;
      }
    }
    if (kind == "new_task") {
      std::string due = cut_value(e, "due", 20);
      if (valid_date(due)) f["due"] = due;
    }
    kept.push_back(std::move(f));
  }
  // The stable sort by kind rank keeps the model's order within a kind, so the MAX_FINDINGS cut
  // drops the lowest-ranked kinds first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const json& a, const json& b) { return kind_index(str(a, "kind")) < kind_index(str(b, "kind")); });
  if (kept.size() > MAX_FINDINGS) kept.resize(MAX_FINDINGS);
  for (json& f : kept) out.findings.push_back(std::move(f));
  return out;
}

// Assembles the model input in a fixed order: time, identity, projects, open tasks, declined
// items, pending cards, wiki facts, thread context and digest memory, with the delta last.
// open_ids is returned for parse_answer.
TickInput build_input(const json& cfg, const std::vector<Message>& delta, const json& queue, double cursor, double now,
                      const std::string& identity, const std::string& lang) {
  TickInput ti;
  const json& pending = queue["pending"];
  // Declined texts and the mute-rule labels.
  std::vector<std::pair<std::string, std::string>> declined;
  for (auto& [k, r] : tasks::declined_norms()) declined.emplace_back(k, r);
  for (const json& rule : queue["muted"]) declined.emplace_back(rule_label(rule), MUTED_REASON);

  ti.rendered = render_delta(delta);
  // This equals load_delta's lower edge, so the context stops exactly where the delta begins.
  double lo = cursor - OVERLAP_MIN * 60.0;

  // The pending cards' people come first, then other senders in delta order. An empty name can
  // enter here; participant_facts skips it.
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const json& c : pending) {
    std::string w = card_who(c);
    if (seen.insert(w).second) names.push_back(w);
  }
  for (const Message& m : delta)
    if (!m.is_me && seen.insert(m.sender).second) names.push_back(m.sender);

  ti.open_tasks = tasks::list_tasks("open");
  for (const json& t : ti.open_tasks) ti.open_ids.insert(str(t, "id"));
  std::string tasks_text = tasks::render(ti.open_tasks, lang);
  std::string context = load_context(delta, pending, lo, now, cfg);
  std::string memory = digest_memory(delta);
  std::string cards = pending_block(pending);
  std::string wiki = participant_facts(names);
  std::string proj = projects::render(cfg);

  std::string& in = ti.input;
  in.reserve(ti.rendered.size() + context.size() + 8192);
  in += "[сейчас " + timefmt::local(now, "%Y-%m-%d %H:%M %a") + "]\n\n";
  in += "Кто пользователь:\n" + (identity.empty() ? std::string("(нет данных)") : identity) + "\n\n";
  if (!proj.empty()) in += proj + "\n\n";
  in += "Открытые задачи (менять статус можно только у них):\n" + tasks_text + "\n\n";
  in += "Ранее отклонено (не предлагать снова):\n";
  if (declined.empty()) in += "— пусто —\n";
  for (auto& [k, r] : declined) in += "- " + k + ": " + (r.empty() ? std::string("без причины") : r) + "\n";
  in += "\n";
  if (!cards.empty())
    in += "Висящие карточки (пользователь их уже видит; по каждой — решение в queue):\n" + cards + "\n\n";
  if (!wiki.empty()) in += "Wiki — известные факты об участниках (договорённости, суммы, сроки):\n" + wiki + "\n\n";
  if (!context.empty())
    in += "Контекст тредов — сообщения ДО среза, уже разобраны: находок из них не делать, цитаты для находок "
          "брать только из среза; используй для понимания и черновиков:\n" +
          context + "\n\n";
  if (!memory.empty()) in += "Память прошлых дайджестов по этим чатам:\n" + memory + "\n\n";
  in += "Срез сообщений с прошлой проверки:\n" + ti.rendered;
  return ti;
}

// ---------------------------------------------------------------- the tick

namespace {

// Sweeps, under the lock: answered cards, then stale ones. Returns how many went.
int sweep(const std::vector<Message>& delta, const json& meetings, double now) {
  // Open tasks are read before the lock is taken, so the sweep holds qmu() only for the queue
  // work.
  std::set<std::string> open_norms, open_ids;
  for (const json& t : tasks::list_tasks("open")) {
    open_norms.insert(tasks::_norm(str(t, "text")));
    open_ids.insert(str(t, "id"));
  }
  return with_queue([&](json& q) {
    json kept = json::array();
    int gone = 0;
    for (const json& c : q["pending"]) {
      auto found = timefmt::parse_iso(str(c, "found_at"));
      bool drop = answered(c, delta, meetings, found, now);
      std::string kind = str(c, "kind");
      // A heads_up goes after its ttl_h hours, or HEADS_UP_TTL_H without one; a card without a
      // parsable found_at stays.
      if (!drop && kind == "heads_up") {
        double ttl = HEADS_UP_TTL_H;
        if (c.contains("ttl_h") && c["ttl_h"].is_number()) ttl = c["ttl_h"].get<double>();
        drop = found && now - *found >= ttl * 3600.0;
      }
      // A new_task that became an open task goes, and so does a close_task whose task is no longer
      // open.
      if (!drop && kind == "new_task") drop = open_norms.count(tasks::_norm(str(c, "text"))) > 0;
      if (!drop && kind == "close_task") drop = !open_ids.count(str(c, "task_id"));
      if (drop) ++gone;
      else kept.push_back(c);
    }
    // The file is saved only when at least one card went.
    if (gone) {
      q["pending"] = std::move(kept);
      q_save(q);
    }
    return gone;
  });
}

// A missing, non-string, unparsable or future value gives now with ok false.
double read_cursor(const json& cfg, double now, bool& ok) {
  ok = false;
  if (!cfg.contains("watch_last_at") || !cfg["watch_last_at"].is_string()) return now;
  std::string v = cfg["watch_last_at"].get<std::string>();
  auto t = timefmt::parse_iso(v);  // a value without a zone is read as UTC
  if (!t || *t > now) return now;
  ok = true;
  return *t;
}

// Saved through the shared configuration, so the next tick starts from this instant.
void set_cursor(config::Shared& cfg, double now) {
  cfg.update_and_save([&](json& c) { c["watch_last_at"] = timefmt::iso_utc(now); });
}

}  // namespace

json run_tick(config::Shared& shared, const ModelCall& model, const std::string& identity, const std::string& lang,
              std::optional<double> now_opt, const json& meetings) {
  // Every step uses this one instant, so the cursor saved later equals the time the delta was read
  // up to.
  double now = now_or(now_opt);
  // 1. old snoozes
  with_queue([&](json& q) {
    bool changed = false;
    for (json& c : q["pending"]) {
      if (!c.contains("snoozed_at")) continue;
      auto at = c["snoozed_at"].is_string() ? timefmt::parse_iso(c["snoozed_at"].get<std::string>()) : std::nullopt;
      // An unparsable or non-string snoozed_at is cleared too, and the card returns to the
      // unsnoozed order.
      if (!at || now - *at >= SNOOZE_H * 3600.0) {
        c.erase("snoozed_at");
        changed = true;
      }
    }
    if (changed) q_save(q);
    return changed;
  });
  // 2. the cursor
  json cfg = shared.snapshot();
  bool ok = false;
  double cursor = read_cursor(cfg, now, ok);
  // On the first run or after a bad cursor only the cursor is set. No messages are read, so a
  // backlog is never reported.
  if (!ok) {
    set_cursor(shared, now);
    return json{{"status", "reset"}, {"items", json::array()}, {"dropped", 0}, {"answered", 0}, {"updated", 0},
                {"removed", 0}};
  }
  // 3-4. the delta and the sweeps
  std::vector<Message> delta = load_delta(cursor, now, cfg);
  // The sweep runs before the silence check, so answered cards leave even on quiet ticks.
  int answered_n = sweep(delta, meetings, now);
  // 5. nothing from anyone else
  bool others = std::any_of(delta.begin(), delta.end(), [](const Message& m) { return !m.is_me; });
  // When the delta holds only my own messages, the cursor moves and the model is not called.
  if (!others) {
    set_cursor(shared, now);
    return json{{"status", "silent"}, {"answered", answered_n}};
  }
  // 6-9. the input
  json queue = with_queue([](json& q) { return q; });
  // The model is called outside the lock, so page actions go on meanwhile. Its decisions are
  // applied by id later, and a card removed in between is simply not found.
  TickInput ti = build_input(cfg, delta, queue, cursor, now, identity, lang);
  // 10. the model
  std::string answer = model(instructions(lang), ti.input);
  // parse_answer throws on a bad answer. The cursor is then left where it was, so the next tick
  // reads the same span again.
  Parsed parsed = parse_answer(answer, ti.open_ids);
  int updated = 0, removed = 0;
  // 11. queue decisions
  if (!parsed.queue.empty())
    with_queue([&](json& q) {
      bool changed = false;
      for (const json& d : parsed.queue) {
        json& p = q["pending"];
        for (auto it = p.begin(); it != p.end(); ++it) {
          if (str(*it, "id") != str(d, "id")) continue;
          std::string action = str(d, "action");
          if (action == "drop") {
            p.erase(it);
            ++removed;
            changed = true;
          } else if (action == "update") {
            std::string t = str(d, "text"), dr = str(d, "draft");
            // An update with neither text nor draft leaves the card unchanged and uncounted; a
            // draft is applied only to needs_reply cards.
            if (t.empty() && dr.empty()) break;
            if (!t.empty()) (*it)["text"] = t;
            if (!dr.empty() && str(*it, "kind") == "needs_reply") (*it)["draft"] = dr;
            (*it)["updated_at"] = timefmt::iso_utc(now);
            ++updated;
            changed = true;
          }
          break;
        }
      }
      if (changed) q_save(q);
      return changed;
    });
  // 12. founded findings only
  std::string norm_delta = norm_quote(ti.rendered);
  json rules_now = with_queue([](json& q) { return q["muted"]; });
  std::vector<json> findings;
  for (json f : parsed.findings) {
    if (!quote_ok(f, norm_delta)) continue;
    if (str(f, "kind") == "needs_reply") {
      json t = reply_target(f, delta);
      if (!t.is_null()) f["target"] = t;
    }
    // Without a fallback, a new finding counts as answered only when reply_target gave it a target
    // with ts.
    if (answered(f, delta, meetings, std::nullopt, now)) continue;
    if (own_words(f, delta)) continue;
    // The key is set before the mute test, since "this" rules compare keys.
    f["key"] = key_of(f);
    bool muted = false;
    for (const json& r : rules_now)
      if (mute_matches(r, f)) muted = true;
    if (muted) continue;
    // 13. the project
    const json& t = f.contains("target") ? f["target"] : json::object();
    json p = projects::project_of(cfg, str(t, "source"), str(t, "chat_id"), card_chat(f), card_who(f));
    if (p.is_object()) {
      f["project"] = str(p, "name");
      f["project_tier"] = str(p, "tier");
    }
    findings.push_back(std::move(f));
  }
  // 14. same-thread replacement
  if (!findings.empty())
    with_queue([&](json& q) {
      bool changed = false;
      std::vector<json> rest;
      for (json& f : findings) {
        std::string kind = str(f, "kind");
        // Findings marked distinct and close_task findings never merge into an existing card.
        if (f.value("distinct", false) || kind == "close_task") {
          rest.push_back(std::move(f));
          continue;
        }
        // The first pending card of the same kind and thread takes the finding's non-null fields
        // and its non-empty source fields, the new key and a notified mark. Its id and found_at
        // stay, so it keeps its place and age.
        auto th = thread_of(f);
        json* card = nullptr;
        for (json& c : q["pending"])
          if (str(c, "kind") == kind && thread_of(c) == th) {
            card = &c;
            break;
          }
        if (!card) {
          rest.push_back(std::move(f));
          continue;
        }
        for (const char* k : {"text", "quote", "draft", "due", "target", "lang", "project", "project_tier", "ttl_h"})
          if (f.contains(k) && !f[k].is_null()) (*card)[k] = f[k];
        json src = card->contains("source") && (*card)["source"].is_object() ? (*card)["source"] : json::object();
        for (auto& [k, v] : src_of(f).items())
          if (v.is_string() && !v.get<std::string>().empty()) src[k] = v;
        (*card)["source"] = src;
        (*card)["updated_at"] = timefmt::iso_utc(now);
        (*card)["key"] = str(f, "key");
        mark_notified(q, str(f, "key"), now);
        ++updated;
        changed = true;
      }
      findings = std::move(rest);
      if (changed) q_save(q);
      return changed;
    });
  // 15-16. one card per message, and nothing shown twice
  json q2 = with_queue([](json& q) { return q; });
  // targets, built from source, chat_id and msg_id, keeps a second card from being made for a
  // message that already has one.
  std::set<std::string> targets, pkeys, nkeys;
  for (const json& c : q2["pending"]) {
    pkeys.insert(str(c, "key"));
    if (c.contains("target") && c["target"].is_object())
      targets.insert(str(c["target"], "source") + "\x1f" + str(c["target"], "chat_id") + "\x1f" +
                     str(c["target"], "msg_id"));
  }
  for (const json& n : q2["notified"]) nkeys.insert(str(n, "key"));
  std::set<std::string> open_norms;
  for (const json& t : ti.open_tasks) open_norms.insert(tasks::_norm(str(t, "text")));
  auto declined = tasks::declined_norms();
  for (const json& r : q2["muted"]) declined.emplace(rule_label(r), MUTED_REASON);
  std::vector<json> survivors;
  std::set<std::string> seen;
  for (json& f : findings) {
    if (f.contains("target") && f["target"].is_object() && !str(f["target"], "chat_id").empty()) {
      std::string tk = str(f["target"], "source") + "\x1f" + str(f["target"], "chat_id") + "\x1f" +
                       str(f["target"], "msg_id");
      if (targets.count(tk)) continue;
    }
    std::string key = str(f, "key");
    // Skipped when the key is empty, repeats within this batch, belongs to a pending card, or was
    // notified within the kept days, including keys marked by merges this tick.
    if (key.empty() || !seen.insert(key).second || pkeys.count(key) || nkeys.count(key)) continue;
    // A new_task key is its normalised text, so it is checked against open task norms and the
    // declined norms.
    if (str(f, "kind") == "new_task" && (open_norms.count(key) || declined.count(key))) continue;
    survivors.push_back(std::move(f));
  }
  // 17. the cursor moves before enqueueing
  set_cursor(shared, now);
  // 18. enqueue
  json added = json::array();
  // Entries in survivors keep parse_answer's kind order, which the eviction below relies on.
  if (!survivors.empty())
    with_queue([&](json& q) {
      // Notified entries older than NOTIFIED_KEEP_DAYS by local day number, or with an unparsable
      // date, are dropped here.
      json kept = json::array();
      for (const json& n : q["notified"]) {
        auto d = tasks::day_number(str(n, "at"));
        auto today = tasks::day_number(timefmt::local_date(now));
        if (d && today && *today - *d <= NOTIFIED_KEEP_DAYS) kept.push_back(n);
      }
      q["notified"] = std::move(kept);
      for (json& f : survivors) {
        json& p = q["pending"];
        // In a full queue, the first pending card of a lower-ranked kind is evicted. If there is
        // none, adding stops, because every later survivor ranks no higher.
        if (p.size() >= MAX_PENDING) {
          int mine = kind_index(str(f, "kind"));
          auto victim = std::find_if(p.begin(), p.end(), [&](const json& c) { return kind_index(str(c, "kind")) > mine; });
          if (victim == p.end()) break;
          p.erase(victim);
        }
        json card = f;
        card["id"] = random_id('w');
        card["found_at"] = timefmt::iso_utc(now);
        p.push_back(card);
        // The notified mark keeps the same key from being offered again after the card is
        // dismissed or sent.
        mark_notified(q, str(card, "key"), now);
        added.push_back(std::move(card));
      }
      // The file is saved even when nothing was added, so the notified pruning is kept.
      q_save(q);
      return true;
    });
  // Counts survivors left out because the queue was full.
  int dropped = int(survivors.size()) - int(added.size());
  return json{{"status", added.empty() ? "silent" : "found"},
              {"items", added},
              {"dropped", dropped},
              {"answered", answered_n},
              {"updated", updated},
              {"removed", removed}};
}

}  // namespace kelvory::watch
