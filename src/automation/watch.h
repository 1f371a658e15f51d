#pragma once
// The watch: the quiet background pass over what arrived in the user's work chats since the
// previous pass. It reads the delta from the message index, asks the cheap model where the user
// must react, throws out unfounded findings and keeps the rest as cards ("While you were away")
// in HOME/watch_queue.json, together with the keys already shown, the mute rules and the
// dismissals.
//
// Files in the data home:
//   watch_queue.json  {"pending": [...], "notified": [...], "muted": [...], "dismissed": [...]},
//                     indent 1, written through watch_queue.tmp. Missing or unreadable: four
//                     empty arrays.
//
// Threads: one process-wide lock guards every read-modify-write of the queue file (sweeps, model
// decisions, replacement, enqueueing, snooze, dismiss, mute, unmute, resolve, rule listing, the
// send mark). run_tick builds the model input and calls the model outside that lock, so the
// queue may change meanwhile; decisions then skip unknown ids. The VIP-name cache is shared and
// swapped under its own small lock. Callers: the server's tick thread and its /api/watch
// handlers.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory::watch {

namespace fs = std::filesystem;

inline constexpr int OVERLAP_MIN = 30;
inline constexpr int MAX_WINDOW_H = 24;
inline constexpr size_t CAP_MSGS = 400;
inline constexpr size_t CAP_CHARS = 40000;
inline constexpr size_t CTX_TAIL_MSGS = 10;
inline constexpr size_t CTX_TAIL_PENDING = 30;
inline constexpr int CTX_DAYS = 7;
inline constexpr int CTX_DAYS_PENDING = 14;
inline constexpr size_t CTX_CHARS = 10000;
inline constexpr size_t CTX_GISTS = 12;
inline constexpr size_t WIKI_NAMES = 10;
inline constexpr int WIKI_FACTS_PER_NAME = 3;
inline constexpr int HEADS_UP_TTL_H = 24;
inline constexpr size_t MEETING_MAX_NAMES = 8;
inline constexpr size_t MAX_PENDING = 20;
inline constexpr int NOTIFIED_KEEP_DAYS = 14;
inline constexpr size_t MAX_FINDINGS = 8;
inline constexpr int SNOOZE_H = 3;
inline constexpr int DISMISS_KEEP_DAYS = 30;
inline constexpr int DISMISS_PENALTY_AT = 3;
inline constexpr std::string_view KINDS[] = {"needs_reply", "new_task", "close_task", "heads_up"};
inline constexpr int SCORE_KIND[] = {40, 25, 15, 5};
inline constexpr int PRIORITY_HIGH = 60;
inline constexpr int PRIORITY_MID = 30;
inline constexpr std::string_view MUTE_SCOPES[] = {"this", "chat", "who", "kind"};
inline constexpr std::string_view SENDABLE[] = {"telegram", "teams", "mail", "whatsapp"};
inline constexpr double VIP_TTL_S = 600;

// Text of a rule the model sees for every mute rule in the declined block.
inline constexpr const char* MUTED_REASON = "пользователь отметил: не важно";

// instructions, input -> answer text.
using ModelCall = std::function<std::string(const std::string& instructions, const std::string& input)>;

// ---- configuration

bool enabled(const json& cfg);      // watch_enabled, default true
int interval_min(const json& cfg);  // watch_every_min as a whole number, 15 when missing, clamped 15..30

// ---- the queue file (callers of q_load/q_save outside this module hold no lock: tests, tools)

fs::path queue_file();  // DATA HOME/watch_queue.json
json q_load();          // always the four arrays
void q_save(const json& q);

// Cards for display: not snoozed first, higher score first, older found_at first; each with
// `score`, `priority` and `snoozed`. `cfg` absent: config.yaml (unreadable counts as empty).
json q_ordered(std::optional<double> now = std::nullopt);
json q_ordered(std::optional<double> now, const json& cfg);
// Removes the card and returns it; null when there is none.
json q_resolve(const std::string& id);
// Looks a card up without removing it; null when there is none.
json q_find(const std::string& id);
bool snooze(const std::string& id, std::optional<double> now = std::nullopt);
void note_dismiss(const json& card, std::optional<double> now = std::nullopt);
// The new rule, or null for an unknown scope or card.
json mute(const std::string& id, const std::string& scope, std::optional<double> now = std::nullopt);
json rules();
bool unmute(const std::string& id);

// The send mark: a card being sent from the page. begin_send returns the card and marks it, 404
// when it is missing, 409 (AlreadyExists) when it is being sent already. end_send clears the mark
// and, when `sent`, removes the card.
enum class SendMark { ok, missing, busy };
SendMark begin_send(const std::string& id, json& card);
void end_send(const std::string& id, bool sent);

// ---- the tick

// Tick result: {status: reset|silent|found, items, dropped, answered, updated, removed}.
json run_tick(config::Shared& cfg, const ModelCall& model, const std::string& identity, const std::string& lang,
              std::optional<double> now = std::nullopt, const json& meetings = json::array());

// ---- pieces of the tick, exposed for the benchmark and the tests

// Work-chat messages (tier 1) since cursor − OVERLAP_MIN, at most 24 h 30 min back, without
// event rows, newest CAP_MSGS in time order.
std::vector<Message> load_delta(double cursor, double now, const json& cfg);
std::string render_delta(const std::vector<Message>& delta);
std::string load_context(const std::vector<Message>& delta, const json& pending, double lo, double now,
                         const json& cfg);
std::string digest_memory(const std::vector<Message>& delta);
std::string participant_facts(const std::vector<std::string>& names);
std::string pending_block(const json& pending);

// Everything the model reads: the input text built from the delta and the stores.
struct TickInput {
  std::string input;
  std::string rendered;  // the rendered delta
  std::set<std::string> open_ids;
  json open_tasks;
};
TickInput build_input(const json& cfg, const std::vector<Message>& delta, const json& queue, double cursor, double now,
                      const std::string& identity, const std::string& lang);

std::string instructions(std::string_view lang);

// Parsed model answer. Throws ValueError for unparsable text, a missing `findings` key or a
// findings value that is not a list.
struct Parsed {
  json findings = json::array();
  json queue = json::array();
};
Parsed parse_answer(std::string_view answer, const std::set<std::string>& open_ids);

std::string chat_label(std::string_view chat);
std::string key_of(const json& finding);
// Lower case with white space collapsed: the form quotes are compared in.
std::string norm_quote(std::string_view s);
bool quote_ok(const json& finding, const std::string& norm_delta);
// The reply target of a needs_reply, or null (no sender match, or matches in two chats).
json reply_target(const json& finding, const std::vector<Message>& delta);
bool answered(const json& finding, const std::vector<Message>& delta, const json& meetings,
              std::optional<double> fallback, double now);
bool own_words(const json& finding, const std::vector<Message>& delta);
bool mute_matches(const json& rule, const json& card);
std::string rule_label(const json& rule);
// `vip`: lower-case VIP names of at least 4 characters.
int score(const json& card, double now, const json& cfg, const std::set<std::string>& vip,
          const std::map<std::string, int>& dismiss_chat, const std::map<std::string, int>& dismiss_who);

// Drops the VIP cache (tests).
void reset_vip_cache();

}  // namespace kelvory::watch
