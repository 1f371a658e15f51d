#pragma once
// The message model shared by every connector: the chat and message records, the connector
// interface with its optional capabilities, message references, the citation book and the
// plain-text transcript form in which messages are shown to the model.
//
// Records and interfaces live in `kelvory`; free functions in `kelvory::message`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory {

// Source names.
inline constexpr std::string_view SRC_WHATSAPP = "whatsapp";
inline constexpr std::string_view SRC_TELEGRAM = "telegram";
inline constexpr std::string_view SRC_TEAMS = "teams";
inline constexpr std::string_view SRC_TEAMS_CHANNEL = "teams_channel";
inline constexpr std::string_view SRC_MAIL = "mail";
inline constexpr std::string_view SRC_TAVI = "tavi";

// Marker in a message text: the message addresses the user (U+203C U+FE0F "Я").
inline constexpr std::string_view ME_MARK = "\u203C\uFE0F\u042F";
// Author shown for the user's own messages.
inline constexpr std::string_view ME_NAME = "\u042F";
// Author of synthetic notes.
inline constexpr std::string_view SYSTEM_SENDER = "система";

// One conversation that a connector can read.
struct Chat {
  std::string source;
  std::string id;
  std::string name;
  std::string kind;               // "dm", "group", "channel" or empty
  std::optional<double> last;     // last activity, seconds since the epoch (UTC)

  json to_json() const;           // last as an ISO text or null
};

// One normalised message.
struct Message {
  std::string source;
  std::string chat_id;
  std::string chat_name;
  std::string id;                 // "0" for a synthetic note
  double ts = 0;                  // seconds since the epoch (UTC)
  std::string sender;
  bool is_me = false;
  std::string text;
  std::string kind = "text";      // text, voice, photo, doc, call, event, attachment
  std::optional<std::string> media_ref;
  std::optional<std::string> link;
  std::optional<std::string> reply_to;

  // "source:chat_id:msg_id".
  std::string ref() const;

  // ts as fractional seconds; from_json also takes an ISO text.
  json to_json() const;
  static Message from_json(const json& j);
};

// A message reference split into its parts.
struct MsgRef {
  std::string source;
  std::string chat_id;
  std::string msg_id;
  bool operator==(const MsgRef&) const = default;
};

// One chat selection entry from the configuration: {jid, name, tier} for WhatsApp,
// {id, name, tier} for the others.
struct ChatSel {
  std::string id;
  std::string name;
  int tier = 1;

  static ChatSel from_json(const json& j);  // reads "jid" or "id"; tier 1 when absent or invalid
};
// A configuration selection list; entries without an identifier are skipped.
std::vector<ChatSel> selections_from_json(const json& list);

// Connection state for the Connections screen. `ok` empty while a check is running.
struct SourceStatus {
  std::optional<bool> ok;
  std::string detail;
  bool stale = false;

  json to_json() const;  // {"ok", "detail"} and "stale": true when set
};

// Returns true when the user pressed Stop.
using CancelFn = std::function<bool()>;
// (done, total)
using ProgressFn = std::function<void(int, int)>;

// What a fetch could not read, for callers that keep watermarks: a chat listed here, or the
// whole fetch when `incomplete` is set, must be read again from the same start. The fetch still
// returns what it did read (and its placeholder notes for the user).
struct FetchGaps {
  std::vector<std::string> chats;  // ids of chats that could not be read (access error, skipped)
  bool incomplete = false;         // the fetch as a whole is short (older snapshot, stopped paging)
  std::string reason;              // short, for the log; never message text

  void chat(const std::string& id, std::string why) {
    chats.push_back(id);
    if (reason.empty()) reason = std::move(why);
  }
  void whole(std::string why) {
    incomplete = true;
    if (reason.empty()) reason = std::move(why);
  }
  bool empty() const { return chats.empty() && !incomplete; }
};

struct FetchOptions {
  bool transcribe_voice = false;
  CancelFn cancelled;
  ProgressFn progress;     // Teams only
  FetchGaps* gaps = nullptr;  // filled with what could not be read, when given
  bool complete = false;      // read the whole window (mail: page to its end, no page cap)
};

struct ListOptions {
  bool refresh = false;                       // Teams: bypass the cached list
  std::function<void(int, bool)> progress;    // Teams: (count so far, more pages)
};

// A read-only connector. Connectors are held by shared_ptr and called from many threads.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string name() const = 0;
  // Never throws for an ordinary failure: the failure is the state.
  virtual SourceStatus check() = 0;
  virtual std::vector<Chat> list_chats(const ListOptions& opt = {}) = 0;
  // Messages of `chats` newer than `since` (seconds since the epoch).
  virtual std::vector<Message> fetch(const std::vector<ChatSel>& chats, double since,
                                     const FetchOptions& opt = {}) = 0;
  virtual void close() {}
};

// Optional operations. Callers look for one with `capability<T>(source)`.

// Sends a message the user confirmed.
class CanSend {
 public:
  virtual ~CanSend() = default;
  virtual void send(const std::string& chat_id, const std::string& text,
                    const std::optional<std::string>& reply_to = std::nullopt) = 0;
};

// Local file of a media reference.
class HasMediaPath {
 public:
  virtual ~HasMediaPath() = default;
  virtual std::optional<std::filesystem::path> media_path(const std::string& ref) const = 0;
};

// Transcribes or downloads the media of a reference.
class HasRefMedia {
 public:
  virtual ~HasRefMedia() = default;
  virtual std::optional<std::string> transcribe_ref(const std::string& ref, const CancelFn& cancelled = {}) = 0;
  virtual std::optional<std::filesystem::path> download_ref(
      const std::string& ref, const std::filesystem::path& dest_dir,
      std::optional<int64_t> max_bytes = std::nullopt,
      const std::optional<std::vector<std::string>>& allowed_ext = std::nullopt, double timeout = 600) = 0;
};

struct Attachment {
  std::string name;
  std::string content;        // bytes
  std::string content_type;
};

// File attachments of a message. With `max_bytes`, larger files are skipped by their declared
// size before any of their bytes travel.
class HasAttachments {
 public:
  virtual ~HasAttachments() = default;
  virtual std::vector<Attachment> attachments(const std::string& message_id,
                                              std::optional<int64_t> max_bytes = std::nullopt) = 0;
};

// A selected channel: {name, team, channel}.
struct ChannelSel {
  std::string name;
  std::string team;
  std::string channel;
};
struct ChatRef {
  std::string id;
  std::string name;
};

// Active chats, channel posts, unanswered mentions and the user's display name.
class HasChannels {
 public:
  virtual ~HasChannels() = default;
  virtual std::string me() = 0;
  virtual std::vector<ChatRef> active_chats(double since, const ProgressFn& progress = {}) = 0;
  virtual std::vector<Message> fetch_channels(
      const std::vector<ChannelSel>& channels, double since,
      const std::function<void(int, int, const std::string&)>& progress = {}) = 0;
  virtual json pending(const std::vector<ChannelSel>& channels, std::optional<double> since) = 0;
};

// Interactive sign-in.
class HasLogin {
 public:
  virtual ~HasLogin() = default;
  virtual void login_send_code(const std::string& phone) = 0;
  // {"ok": true} or {"ok": false, "need_password": true}
  virtual json login_sign_in(const std::string& code, const std::optional<std::string>& password = std::nullopt) = 0;
};

// A text report for the diagnostics endpoint.
class HasDiagnostics {
 public:
  virtual ~HasDiagnostics() = default;
  virtual std::string diagnostics() = 0;
};

template <typename Cap>
Cap* capability(Source& s) {
  return dynamic_cast<Cap*>(&s);
}
template <typename Cap>
const Cap* capability(const Source& s) {
  return dynamic_cast<const Cap*>(&s);
}

// Short labels ("⟨c1⟩") for the messages one conversation's tools show to the model. Stable for
// the life of the book; safe for concurrent use.
class CiteBook {
 public:
  // The label of `m` as "⟨cN⟩"; the same reference always gets the same label.
  std::string mark(const Message& m);
  // The label of a stored reference ("source:chat_id:msg_id"), the same as `mark` gives its message.
  std::string mark_ref(std::string_view ref);
  // The transcript line of `m`, a space and its label.
  std::string line(const Message& m);
  // Label ("c1") -> message reference, in label order.
  json refs() const;
  // The reference behind a label ("c3" or "⟨c3⟩" or "[[c3]]"), if any.
  std::optional<std::string> resolve(std::string_view label) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> by_number_;           // index N-1 -> reference of "cN"
  std::map<std::string, size_t, std::less<>> by_ref_;  // reference -> N
};

namespace message {

// "source:chat_id:msg_id".
std::string make_ref(std::string_view source, std::string_view chat_id, std::string_view msg_id);

// Splits a reference (the one rule every consumer uses); nullopt when malformed.
std::optional<MsgRef> parse_ref(std::string_view ref);

// "dd.mm.yy HH:MM | author: text", time in the local zone; author "Я" for the user.
std::string line(const Message& m);

struct ChatGroup {
  std::string chat_name;
  std::vector<Message> messages;
};
// Groups by chat name: chats in order of first appearance, messages in input order.
std::vector<ChatGroup> group_by_chat(const std::vector<Message>& messages);

// The transcript block: optional header, then per chat "\n## name" and its lines sorted by time
// (ties keep input order), each with its label when a book is given.
std::string render(const std::vector<Message>& messages, const std::optional<std::string>& header = std::nullopt,
                   CiteBook* cites = nullptr);

// A synthetic note about the fetch itself (kind "event", id "0", sender "система").
Message note(std::string_view source, std::string_view chat_id, std::string_view chat_name, double ts,
             std::string text);

}  // namespace message
}  // namespace kelvory
