#pragma once
// The message index: a local SQLite archive (HOME/msg_index/messages.sqlite) of the selected
// chats of every source, the mailbox and the selected Teams channels, filled incrementally with
// one watermark per source, searchable by words (an FTS5 trigram index over the folded text and
// the sender, and a whole-word index of the words of one or two characters) and,
// when local embeddings are available, by meaning.
//
// Every operation opens its own connection (write-ahead log, 30 s busy wait), so any thread may
// call any function; SQLite serialises the writers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/json_store.h"
#include "core/util/sqlite.h"
#include "sources/message.h"

namespace kelvory::msg_index {

namespace fs = std::filesystem;

inline constexpr int BACKFILL_DAYS = 365;        // first fill and backfill of a newly selected chat
inline constexpr int TEAMS_BACKFILL_DAYS = 90;   // the same for teams and teams_channels
inline constexpr int RETENTION_DAYS = 365;       // older rows are deleted at every sync
inline constexpr int OVERLAP_H = 6;              // hours re-read before a watermark
inline constexpr double FRESH_H = 26;            // default age limit of fresh()
inline constexpr int ATT_DAYS = 180;             // attachment indexing looks this far back
inline constexpr int ATT_PER_RUN = 30;           // messages per attachment-indexing run
inline constexpr int EMBED_PER_RUN = 4000;       // rows embedded per run
inline constexpr int EMBED_MIN_CHARS = 12;       // shorter texts get no vector
inline constexpr int EMBED_BATCH = 256;
inline constexpr size_t TEAMS_NARROW = 25;       // larger Teams selections are narrowed to active chats
inline constexpr int HISTORY_DAYS_OLD = 30;      // depth of an index without `history_days`
inline constexpr int DIM = 384;                  // embedding length
inline constexpr std::int64_t ATT_MAX_BYTES = 5242880;
inline constexpr double ATT_TIMEOUT = 60;
inline constexpr size_t ATT_TEXT_CHARS = 20000;
inline constexpr size_t ATT_HEAD_CHARS = 80;
inline constexpr int ATT_TRIES = 3;              // failed attachment reads before a message is given up
inline constexpr double ATT_RETRY_S = 3600;      // first retry after an hour, then 4×, 16×
inline constexpr double ATT_EXTRACT_TIMEOUT = 60;  // seconds one document's text extraction may take
inline constexpr int VOICE_PER_RUN = 20;         // voice notes transcribed per extras pass
inline constexpr size_t ERROR_CHARS = 60;        // error text kept per failed source
inline constexpr int MERGE_MAX_STEPS = 200;      // text-index merge steps per upkeep pass

// Open sources by name ("whatsapp", "telegram", "teams", "mail").
using Sources = std::map<std::string, std::shared_ptr<Source>>;
// Short log texts ("index: whatsapp…", "index: смысл 256/900").
using Progress = std::function<void(const std::string&)>;
using Tiers = std::set<int>;
// (source, chat id) -> tier, only for chats whose tier is not 1.
using TierMap = std::map<std::pair<std::string, std::string>, int, std::less<>>;
using TierFilter = std::function<bool(const Message&)>;
using SourceNames = std::optional<std::vector<std::string>>;

// Result of sync and backfill_history.
struct SyncStats {
  std::int64_t added = 0;               // rows written (overlap re-writes included)
  std::vector<std::string> errors;      // "<name>: <type>: <text>"
  json to_json() const;                 // {"new": n, "errors": [...]}
};

// ---- the database

// HOME/msg_index/messages.sqlite.
fs::path db_path();

// The connection routine (also used by the facts and events stores): the folder (0700) and the
// file (0600) are created when missing, the journal is switched to write-ahead logging, the busy
// wait is 30 s, and the tables, indexes and the text index exist.
sqlite::Db connect();

// The key/value table `meta` of the index file (watermarks, depths and the other stores' marks).
std::optional<std::string> meta_get(sqlite::Db& db, std::string_view key);
void meta_set(sqlite::Db& db, std::string_view key, std::string_view value);
void meta_del(sqlite::Db& db, std::string_view key);
// The value as a finite number; nullopt when missing or not a number.
std::optional<double> meta_number(sqlite::Db& db, std::string_view key);

// ---- selection and marking

// The user-name pattern: words (longer than 2 characters, with a letter) of the configured `me`
// entries and the display name, matched case-insensitively as whole words.
class NamePattern {
 public:
  NamePattern() = default;
  NamePattern(const json& cfg, const std::optional<std::string>& display_name);
  explicit NamePattern(const std::vector<std::string>& names);
  ~NamePattern();
  NamePattern(NamePattern&&) noexcept;
  NamePattern& operator=(NamePattern&&) noexcept;
  NamePattern(const NamePattern&) = delete;
  NamePattern& operator=(const NamePattern&) = delete;

  bool empty() const { return !impl_; }
  const std::vector<std::string>& words() const { return words_; }
  bool matches(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> words_;
};

// Appends " ‼️Я" to WhatsApp and Telegram messages that are not the user's, do not carry the
// marker yet and match the pattern.
void mark(std::vector<Message>& messages, const NamePattern& pattern);

// Tier of every selected chat whose tier is not 1, from `cfg` or, when absent, config.yaml.
TierMap chat_tiers(const std::optional<json>& cfg = std::nullopt);
// Passes every message when `tiers` is absent; otherwise those whose chat tier is in the set.
TierFilter tier_filter(const std::optional<Tiers>& tiers, const std::optional<json>& cfg = std::nullopt);

int backfill_days(std::string_view name);

// ---- writing

// Upserts the messages in one transaction (source placeholders "[источник недоступен…" are
// skipped) and returns the rows written.
std::int64_t write(const std::vector<Message>& messages);
std::int64_t write(sqlite::Db& db, const std::vector<Message>& messages);

// Reads the selected chats, the mailbox and the channels from their watermarks, backfills newly
// selected chats (those the archive holds nothing of), applies retention and the purge of
// switched-off sources and deselected chats. One source's failure never stops the others.
// A watermark only moves past what was read: a chat the source reports as unread (or every chat
// of a fetch that came back short) keeps its own start in "gap:<source>:<chat>" and is read from
// there at the next pass; mail read in part keeps "wm:mail" and holds "gap:mail". Each partial
// read adds "<name>: PartialRead: …" to the errors, so last_sync is not stamped and fresh() is
// false until the gap is read. `cancelled` is checked between sources and fetches; a stopped
// sync adds "cancelled" and returns without retention, purge or stamps.
SyncStats sync(const Sources& sources, const json& cfg, const std::optional<std::string>& display_name = std::nullopt,
               const Progress& progress = {}, const CancelFn& cancelled = {});

// A connector was switched off: its messages, vectors, watermark and attachment copies go (for
// teams also the channel posts).
void purge_source(std::string_view name);

// Upkeep after writes, for the extras pass. Writers add text-index segments without merging them
// and leave large write-ahead logs in place; this merges levels of four or more segments in short
// transactions of about 8 MB each (until none is left, `max_steps` were taken or `cancelled` says
// stop), then copies the log back into the database. Returns the merge steps taken.
int tidy(int max_steps = MERGE_MAX_STEPS, const CancelFn& cancelled = {});

// ---- reading

// Messages of the last `days` of the wanted sources in time order. `sources` names stored
// sources; "teams_channels" also selects "teams_channel".
std::vector<Message> load(double days, const SourceNames& sources = std::nullopt,
                          const std::optional<Tiers>& tiers = std::nullopt,
                          const std::optional<json>& cfg = std::nullopt);

// Messages of one chat in the last `days`, in time order.
std::vector<Message> load_chat(std::string_view source, std::string_view chat_id, double days);

// Every message of the window that matches all the words of the query (core/util/words.h: in any
// order, in its text or its sender), in time order. With `one_missing`, a query of three or more
// long words also takes messages that lack one of them. `scores`, when given, gets each hit's
// words::score value (same order). The trigram index narrows the candidates
// for words of three or more characters, the short-word index for shorter ones.
std::vector<Message> search_text(std::string_view query, double days, const SourceNames& sources = std::nullopt,
                                 const std::optional<Tiers>& tiers = std::nullopt,
                                 const std::optional<json>& cfg = std::nullopt, bool one_missing = false,
                                 std::vector<double>* scores = nullptr);

std::optional<Message> get(std::string_view source, std::string_view chat_id, std::string_view msg_id);

// The message with up to `around` earlier and later messages of its chat (attachment rows
// excluded); empty when the message is unknown.
std::vector<Message> thread(std::string_view source, std::string_view chat_id, std::string_view msg_id,
                            int around = 5);

// The window of the search tool: up to `before` earlier and `after` later messages of `m`'s
// chat (every kind, not older than `days`), with `m` in the middle, in (time, id) order.
std::vector<Message> neighbours(const Message& m, int before, int after, double days);

std::int64_t count();
// Rows newer than `ts` (strictly), event rows excluded, that pass the tier filter.
std::int64_t count_since(double ts, const std::optional<Tiers>& tiers = std::nullopt,
                         const std::optional<json>& cfg = std::nullopt);

// Unix time of the last sync without errors; 0 when none.
double last_sync();
// Synchronised within `max_age_h` hours, not empty, and no chat or source left partly unread.
bool fresh(double max_age_h = FRESH_H);
// Days of history the index holds for the wanted sources (all when absent): for each source
// already read, the time since the start of its first fill, capped at the retention; 0 before
// the first sync. Windows wider than this must be read live.
double coverage_days(const SourceNames& sources = std::nullopt);

// ---- history backfill, attachments, embeddings

// An index built shallower than a year (history_days below 365) that still needs one fill.
bool history_pending();
SyncStats backfill_history(const Sources& sources, const json& cfg,
                           const std::optional<std::string>& display_name = std::nullopt,
                           const Progress& progress = {}, const CancelFn& cancelled = {});

// Local files of a media reference ("tg:", "mail:", "wa:"): the toolbox's resolver. Arguments:
// sources, reference, byte limit, allowed lower-case extensions, time limit in seconds.
using AttachmentResolver = std::function<std::vector<fs::path>(
    const Sources&, const std::string& ref, std::optional<std::int64_t> max_bytes,
    const std::optional<std::vector<std::string>>& allowed_ext, double timeout)>;
// Replaces the resolver (empty restores the built-in one).
void set_attachment_resolver(AttachmentResolver r);
// The built-in resolver: the shared one of sources/attachments.h (one folder per message under
// DATA/attachments).
std::vector<fs::path> resolve_attachments(const Sources& sources, const std::string& ref,
                                          std::optional<std::int64_t> max_bytes = std::nullopt,
                                          const std::optional<std::vector<std::string>>& allowed_ext = std::nullopt,
                                          double timeout = 600);

// Extracts the text of mail and Telegram document attachments into attachment rows ("<message
// id>#att:<file name>", the file's plain base name). Files are copied into the message's own
// folder under DATA/attachments by the shared resolver (mail attachments fetched one by one,
// those above 5 MiB skipped by their declared size). Every extraction runs as a separate program
// limited to `extract_timeout` seconds; a message whose files fail or time out is tried again
// after 1 and 4 hours and then marked done with no rows. `cancelled` is checked between messages
// and files.
int index_attachments(const Sources& sources, int limit = ATT_PER_RUN, const CancelFn& cancelled = {},
                      double extract_timeout = ATT_EXTRACT_TIMEOUT);

// Voice notes of personal (tier-2) Telegram chats are stored untranscribed by the sync (their
// download does not fit in the fetch's time budget); this transcribes up to `limit` of them,
// newest first, and rewrites their rows as "[голосовое: …]". Each note is tried once
// ("voice:telegram:<chat>:<msg>" marks it). Returns the notes transcribed.
int transcribe_voices(const Sources& sources, const json& cfg, int limit = VOICE_PER_RUN,
                      const CancelFn& cancelled = {});

// The local embedding model, supplied by the embeddings module at start.
struct Embedder {
  std::function<bool()> available;                         // runtime and model usable
  std::function<bool()> ready;                             // model files present
  std::function<bool(const Progress&)> download;           // fetches the model; true when ready
  // n texts -> n × DIM floats, row-major, unit length; kind "passage" or "query".
  std::function<std::vector<float>(const std::vector<std::string>&, std::string_view kind)> embed;
};
void set_embedder(std::optional<Embedder> e);
std::optional<Embedder> embedder();
bool embeddings_available();

// Embeds up to `limit` rows without a vector, newest first, in batches; `cancelled` is checked
// between batches.
int embed_pending(int limit = EMBED_PER_RUN, const Progress& progress = {}, const CancelFn& cancelled = {});

// Vectors stored, and rows that `embed_pending` would still embed.
struct VectorCounts {
  std::int64_t vectors = 0, pending = 0;
};
VectorCounts vector_counts();

struct SemanticHit {
  Message message;
  float similarity = 0;
};
std::vector<SemanticHit> search_semantic(std::string_view query, double days, const SourceNames& sources = std::nullopt,
                                         int k = 40, const std::optional<Tiers>& tiers = std::nullopt,
                                         const std::optional<json>& cfg = std::nullopt);

}  // namespace kelvory::msg_index
