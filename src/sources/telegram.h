#pragma once
// Telegram: the user's selected chats, read as a Telegram user client (signed in with his own
// phone number). Read only: nothing is marked as read and no presence is sent; the one outgoing
// action is `send`, called after the user confirmed the message.
//
// The source works on a narrow client interface of our own (`telegram::Client`): the TDLib
// adapter (sources/tdjson.h) implements it over the TDLib JSON interface, tests implement it in
// memory. Every public operation of the source runs on its own worker thread and the caller waits
// for it with the operation's time limit; a caller that gives up gets a Timeout while the work
// may still finish.
//
// Identifiers are the ones the rest of the system keeps: chat ids are the marked peer ids
// (users positive, basic groups negative, channels and supergroups "-100" + the channel id),
// message ids are the server's message numbers within the chat.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory {

namespace telegram {

namespace fs = std::filesystem;

// Time limits of the synchronous calls, seconds.
inline constexpr double CHECK_TIMEOUT = 30;      // connect in check()
inline constexpr double CONNECT_TIMEOUT = 30;    // connect at the start of any other operation
inline constexpr double LOGIN_TIMEOUT = 60;      // login_send_code, login_sign_in, login_state
inline constexpr double SEND_TIMEOUT = 60;
inline constexpr double CLOSE_TIMEOUT = 10;
inline constexpr double READ_TIMEOUT = 600;      // list_chats, fetch, transcribe_ref
inline constexpr double DOWNLOAD_TIMEOUT = 600;  // download_ref default
inline constexpr double LOCKED_RETRY_DELAY = 1.5;
inline constexpr int CANCEL_EVERY = 200;         // messages between Stop checks

inline constexpr const char* DEVICE_MODEL = "Kelvory Assistant";
inline constexpr const char* APP_VERSION = "0.1";
// Public web links to messages of private channels and supergroups: LINK_BASE/c/<id>/<msg>.
inline constexpr const char* LINK_BASE = "https://t.me";
inline constexpr std::string_view CHANNEL_PREFIX = "-100";
inline constexpr size_t MAX_FILE_NAME = 150;     // code points of a downloaded file's stem

// ---- records of the narrow client interface ----

enum class AuthState {
  Unknown,         // nothing heard from the client yet
  WaitParameters,  // the session is not opened yet
  WaitPhone,       // no session: a phone number is needed
  WaitCode,        // a login code was sent
  WaitPassword,    // the account's two-step verification password is needed
  Ready,           // signed in
  Other,           // a state this application does not drive (registration, e-mail, ...)
  Closed,          // logging out, closing or closed
};
// "wait_phone", "wait_code", "ready", ...
std::string_view state_name(AuthState s);

// The signed-in account.
struct User {
  int64_t id = 0;
  std::string first_name;
  std::string last_name;
  std::string username;  // without "@"; empty when none
};

// A user or a chat looked up by marked id: a chat's title is its first name.
struct Peer {
  std::string first_name;
  std::string last_name;
};

struct ChatInfo {
  int64_t id = 0;
  std::string title;
  std::string kind;  // "dm", "group", "channel"
  std::optional<double> last;
};

enum class Content {
  None,      // a service message: no text of its own, no media
  Text,
  Voice,
  Photo,
  Sticker,
  Document,  // file, video, audio, animation, round video
  Other,     // any other media (location, contact, poll, ..., media with a self-destruct timer)
};

// The file of a message's media.
struct Media {
  int64_t file_id = 0;
  int64_t size = 0;          // bytes; 0 when unknown
  std::string file_name;     // as the sender named it; empty when none
  std::string ext;           // ".ogg", ".jpg", ... from the name or the type; may be empty
};

struct Reaction {
  std::string emoji;         // empty for a custom or paid reaction
  int count = 1;
};

struct Forward {
  std::optional<int64_t> peer_id;  // the peer the message came from, when the header names one
  std::string sender_name;         // plain name of a sender who hides his account
  std::string post_author;         // signature of a channel post
};

// One message as the client gives it.
struct Msg {
  int64_t chat_id = 0;
  int64_t id = 0;                    // server message number
  std::optional<double> date;        // seconds since the epoch
  std::optional<int64_t> sender_id;  // marked peer id
  std::string text;                  // the text or caption, formatting rendered as Markdown
  Content content = Content::Text;
  bool has_media = false;
  bool self_destruct = false;
  std::optional<Media> media;
  std::vector<Reaction> reactions;
  std::optional<Forward> forward;
  std::optional<int64_t> reply_to;   // server message number in the same chat
};

// An error answer of the Telegram client ("PHONE_CODE_INVALID", "Chat not found", ...).
class ApiError : public Error {
 public:
  ApiError(int code, const std::string& what) : Error(what), code_(code) {}
  const char* type() const noexcept override { return "TelegramError"; }
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The session is held by another process or another client of this one.
class SessionLocked : public Error {
 public:
  using Error::Error;
  const char* type() const noexcept override { return "SessionLocked"; }
};

// Reading needs a signed-in session; the text is always "telegram_not_connected".
class NotConnected : public Error {
 public:
  NotConnected() : Error("telegram_not_connected") {}
  const char* type() const noexcept override { return "NotConnected"; }
};

// The narrow client interface. Calls block; each implementation bounds its own waits. Callers
// may call from several threads at once.
class Client {
 public:
  virtual ~Client() = default;
  // Opens the session (the first call creates the client); nothing when already open. Throws
  // SessionLocked when the session is held elsewhere.
  virtual void connect(double timeout) = 0;
  virtual AuthState auth_state() = 0;
  // Asks Telegram for a login code; the state that follows.
  virtual AuthState send_code(const std::string& phone, double timeout) = 0;
  virtual AuthState check_code(const std::string& code, double timeout) = 0;
  virtual AuthState check_password(const std::string& password, double timeout) = 0;
  virtual User me() = 0;
  // Every dialog of the account, in the client's order.
  virtual std::vector<ChatInfo> chats() = 0;
  // One chat by marked id; throws when it cannot be reached.
  virtual ChatInfo chat(int64_t chat_id) = 0;
  // Messages newer than `since`, oldest first. `cancelled` is checked between pages.
  virtual std::vector<Msg> history(int64_t chat_id, double since, const CancelFn& cancelled) = 0;
  virtual std::optional<Msg> message(int64_t chat_id, int64_t msg_id) = 0;
  virtual Peer peer(int64_t peer_id) = 0;
  // Downloads a file into `dest` (a new file); false when nothing was downloaded.
  virtual bool download(int64_t file_id, const fs::path& dest, double timeout) = 0;
  // Sends and waits until Telegram took the message; throws on a refusal, Timeout when the
  // outcome is unknown.
  virtual void send(int64_t chat_id, const std::string& text, std::optional<int64_t> reply_to,
                    double timeout) = 0;
  // Closes the session (releases the session files); errors are the caller's to ignore.
  virtual void close(double timeout) = 0;
  // The hint the user gave for the two-step verification password (empty when none or not
  // asked for).
  virtual std::string password_hint() { return {}; }
  // Signs the account out of Telegram (the session ends for good) and closes the client.
  virtual void log_out(double /*timeout*/) { throw Error("sign-out is not supported by this client"); }
};

using ClientFactory = std::function<std::shared_ptr<Client>()>;

// "[реакции: 👍×3 ❤]" without the leading space; empty when there are none.
std::string reactions_text(const std::vector<Reaction>& reactions);

// "https://t.me/c/<id without -100>/<msg>" for chats whose id begins with "-100", else nullopt.
std::optional<std::string> message_link(std::string_view chat_id, std::string_view msg_id);

// "tg:<chat>:<msg>" parsed as two strict integers; nullopt otherwise.
struct MediaRef {
  int64_t chat_id = 0;
  int64_t msg_id = 0;
};
std::optional<MediaRef> parse_media_ref(std::string_view ref);

// A plain file name from a name a sender chose: folders dropped, control characters removed,
// leading dots removed, the stem cut to MAX_FILE_NAME code points; empty when nothing is left.
std::string safe_file_name(std::string_view name);

// "tg_<|chat id|>_<msg id>".
std::string voice_key(int64_t chat_id, int64_t msg_id);

}  // namespace telegram

class TelegramSource : public Source, public CanSend, public HasRefMedia, public HasLogin {
 public:
  struct Timeouts {
    double check = telegram::CHECK_TIMEOUT;
    double connect = telegram::CONNECT_TIMEOUT;
    double login = telegram::LOGIN_TIMEOUT;
    double send = telegram::SEND_TIMEOUT;
    double close = telegram::CLOSE_TIMEOUT;
    double read = telegram::READ_TIMEOUT;
    double locked_retry_delay = telegram::LOCKED_RETRY_DELAY;
  };
  struct Options {
    int64_t api_id = 0;
    std::string api_hash;
    std::optional<json> whisper;                  // transcription settings; absent = none
    std::optional<std::filesystem::path> session_dir;  // default DATA/tg
    telegram::ClientFactory factory;              // default: the TDLib client
    Timeouts timeouts;
  };

  explicit TelegramSource(Options opt);
  ~TelegramSource() override;
  TelegramSource(const TelegramSource&) = delete;
  TelegramSource& operator=(const TelegramSource&) = delete;

  std::string name() const override { return std::string(SRC_TELEGRAM); }
  SourceStatus check() override;
  std::vector<Chat> list_chats(const ListOptions& opt = {}) override;
  std::vector<Message> fetch(const std::vector<ChatSel>& chats, double since, const FetchOptions& opt = {}) override;
  void close() override;

  void send(const std::string& chat_id, const std::string& text,
            const std::optional<std::string>& reply_to = std::nullopt) override;

  std::optional<std::string> transcribe_ref(const std::string& ref, const CancelFn& cancelled = {}) override;
  std::optional<std::filesystem::path> download_ref(
      const std::string& ref, const std::filesystem::path& dest_dir, std::optional<int64_t> max_bytes = std::nullopt,
      const std::optional<std::vector<std::string>>& allowed_ext = std::nullopt,
      double timeout = telegram::DOWNLOAD_TIMEOUT) override;

  // Sign-in, driven by the Connections screen: phone -> code -> (two-step password).
  void login_send_code(const std::string& phone) override;
  // {"ok": true} or {"ok": false, "need_password": true}; a wrong code or password throws.
  json login_sign_in(const std::string& code, const std::optional<std::string>& password = std::nullopt) override;
  // {"state": "wait_phone" | "wait_code" | "wait_password" | "ready" | ...} and, when signed in,
  // "who"; "hint" while the password is asked for. Throws when the session cannot be opened.
  json login_state();
  // Ends the Telegram session of this application (the account is signed out everywhere this
  // session was used) and releases the session files; the next operation starts without a session.
  void logout();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The source for the source opener: nullptr when the effective environment has no TG_API_ID (or
// one that is not a whole number). Takes TG_API_HASH from `env` and the transcription settings
// from `cfg`. Whether the connector is switched on is the opener's concern.
std::shared_ptr<TelegramSource> open_telegram(const json& cfg, const config::Env& env);

}  // namespace kelvory
