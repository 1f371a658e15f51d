#pragma once
// The facts registry: durable facts of the user's chats (agreements, prices and who pays,
// deadlines, decisions, promises both ways, contacts), each tied to the message it comes from.
// Facts live in the message index file (tables `facts` and `fact_vec`, marks in `meta`); the
// cheap model extracts them from what the index received since the last run, and from the
// user's dialogues with the assistant. The user can only retract a fact.
//
// Every operation opens its own connection through msg_index::connect(), so any thread may call
// any function. Extraction runs on the index-extras thread (kept single by its lock); dialogue
// extraction runs on short-lived threads: the unique key makes concurrent inserts harmless.
//
// Extraction follows insertion order: marks hold message rowids (global "facts_rowid", per chat
// "fwm:<source>:<chat id>"), so a chat selected later or a source that was down is read when its
// messages arrive, whatever their time. A trigger notes when the newest rows of the messages
// table are deleted (SQLite would hand their rowids out again); the next run lowers its marks
// below the reused range. `facts_wm` is the time of the last full run (the screen's "processed
// up to" and the first-pass flag).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/json_store.h"
#include "core/util/sqlite.h"
#include "sources/message.h"

namespace kelvory::facts {

inline constexpr int FIRST_PASS_DAYS = 90;     // the first pass reaches back this far
inline constexpr size_t CHUNK_CHARS = 30000;   // message-line characters per model request
inline constexpr int CHUNKS_PER_RUN = 40;      // model requests per run
inline constexpr size_t MIN_TEXT = 12;         // shorter messages are skipped
inline constexpr double SENSE_MIN = 0.84;      // lowest similarity of a meaning match
inline constexpr int EMBED_PER_RUN = 3000;     // facts embedded per run
inline constexpr int EMBED_BATCH = 256;
inline constexpr size_t TEXT_CHARS = 400;
inline constexpr size_t NAME_CHARS = 80;       // who, org, project
inline constexpr size_t AMOUNT_CHARS = 40;
inline constexpr size_t DUE_CHARS = 10;
inline constexpr size_t QUOTE_CHARS = 200;
inline constexpr size_t TURN_CHARS = 4000;     // a dialogue turn's text sent to the model
inline constexpr size_t DIALOG_CHAT_CHARS = 120;
inline constexpr int DEFAULT_DAYS = 365;
inline constexpr int DEFAULT_LIMIT = 40;
inline constexpr int RECENT_LIMIT = 200;

// Kinds in register order, and their Russian labels for the model.
extern const std::vector<std::string> KINDS;
extern const std::map<std::string, std::string, std::less<>> KIND_RU;
bool valid_kind(std::string_view kind);

// instructions, input -> answer text (the cheap model, role "facts").
using ModelCall = std::function<std::string(const std::string& instructions, const std::string& input)>;
// source, chat id, chat name, person -> the project the chat belongs to, if any.
using ProjectLookup = std::function<std::optional<std::string>(const std::string& source, const std::string& chat_id,
                                                               const std::string& chat_name, const std::string& who)>;
// Whether a message's chat is one of the user's personal chats.
using PersonalChat = std::function<bool(const Message&)>;
// The events store's intake of the model's calendar events: items, the run's messages by
// reference, the citation map (label -> reference), the personal-chat test (may be empty) and
// the origin ("chat" or "dialog") -> events added.
using EventsSink = std::function<int(const json& items, const std::map<std::string, Message>& by_ref, const json& cites,
                                     const PersonalChat& personal, const std::string& origin)>;
using Progress = std::function<void(const std::string&)>;

// Hooks of other stores; empty until those stores exist.
struct Hooks {
  ProjectLookup project_of;
  EventsSink events;
};

// The personal-chat test of the selection: a chat of tier 2 in the WhatsApp, Telegram or Teams list.
PersonalChat personal_chat_test(const json& cfg);

// Counters of one extraction run.
struct Stats {
  int chunks = 0;
  int facts = 0;
  int events = 0;
  int left = 0;
  json to_json() const;
};

struct ExtractOptions {
  ModelCall model;
  int limit = CHUNKS_PER_RUN;
  Progress progress;
  std::string lang = "ru";
  Hooks hooks;
  PersonalChat personal_chat;
  CancelFn cancelled;          // checked between chunks
};

// The tables (created or completed) on an open index connection.
void ensure_schema(sqlite::Db& db);
// msg_index::connect() with the facts tables.
sqlite::Db open();

// The connection reading calls share, held for one reader at a time while this object lives. It
// stays open for the process, so its page cache and file mapping survive between reads (a fresh
// connection maps and faults the file in again, which cost more than a search itself); it is
// reopened when the data home or the file changes.
class Reading {
 public:
  Reading();
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  sqlite::Db& db();

 private:
  struct State {
    std::mutex mu;
    std::string path;
    unsigned long ino = 0;
    sqlite::Db db;
  };
  static State& state();
  std::lock_guard<std::mutex> lock_;
};

// Extracts facts from what the index received since the last run (at most `limit` chunks).
// A failing model call ends the run: marks stay where they are and the rest is retried.
Stats extract_pending(const ExtractOptions& o);

struct Turn {
  std::string role;   // "user" or "assistant"
  std::string text;
  double ts = 0;      // 0: now
};
// The user's decisions and promises from a dialogue with the assistant; facts + events added.
int extract_dialog(const ModelCall& model, const std::string& conv_id, const std::string& title,
                   const std::vector<Turn>& turns, const std::string& lang, int start, const std::string& label,
                   const EventsSink& events = {});

// Facts with a person but no identity key get one from their reference.
int backfill_who_keys();
// Embeds up to `limit` open facts without a vector (nothing without the embedding model).
int embed_pending(int limit = EMBED_PER_RUN);

struct Query {
  std::string query;
  std::string who;
  std::vector<std::string> kinds;
  double days = DEFAULT_DAYS;
  int limit = DEFAULT_LIMIT;
  std::string who_key;
  std::optional<std::string> scope = std::string("team");  // nullopt: every scope
};
// Open facts newest first, then meaning matches (see the header of this file).
json search(const Query& q);
// The newest facts of any status.
json recent(int limit = RECENT_LIMIT);
// Sets a fact retracted; true when a fact changed.
bool retract(std::int64_t id);
// Open facts.
std::int64_t count();
// (lower edge, now): `facts_wm`, or now minus FIRST_PASS_DAYS when no full run happened yet.
std::pair<double, double> pending_window();
// Lines for the model; with a book each fact carries its source message's label.
std::string render(const json& facts, CiteBook* book = nullptr);

// source|chat id|normalised name; empty for an empty name.
std::string who_key_of(std::string_view source, std::string_view chat_id, std::string_view name);

// ---- pieces, public for tests and benchmarks

// Query variants: itself and its transliteration when all Cyrillic or all Latin.
std::vector<std::string> variants(std::string_view query);
std::string to_latin(std::string_view lower_cyrillic);
std::string to_cyrillic(std::string_view lower_latin);

// {"facts": [...], "events": [...]} from a model answer (fences, garbage around the object).
json parse_answer(std::string_view answer);
// The extraction instructions with the language line.
std::string instructions(std::string_view lang);

// A message waiting for extraction, with its rowid in the messages table.
struct Pending {
  Message m;
  std::int64_t rowid = 0;
};
struct Chunk {
  std::string text;             // "## chat" then the citation lines
  double last_ts = 0;
  std::int64_t last_rowid = 0;  // the chat's mark once the chunk is done
  std::string mark_key;         // "fwm:<source>:<chat id>"
};
// Chunks of the pending messages (already filtered), in insertion order; labels from `book`.
std::vector<Chunk> make_chunks(const std::vector<Pending>& pending, CiteBook& book);
// The messages a run would read now: kinds other than attachment/event, text ≥ MIN_TEXT, past
// the marks, within FIRST_PASS_DAYS.
std::vector<Pending> load_pending(sqlite::Db& db, double now);

}  // namespace kelvory::facts
