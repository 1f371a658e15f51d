#pragma once
// TDLib through its JSON interface: the shared library loaded with dlopen, one receive thread
// per library that hands every object to its client by "@client_id" (answers matched to their
// requests by "@extra", updates applied in the order they arrive), and the Telegram client of the
// source (`telegram::Client`) built on it.
//
// Read only toward Telegram: the client never calls viewMessages, openChat or anything else
// that changes read state, and it keeps the account offline.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/util/json_store.h"
#include "sources/telegram.h"

namespace kelvory::tdjson {

namespace fs = std::filesystem;

#ifdef __APPLE__
inline constexpr const char* LIB_NAME = "libtdjson.dylib";
inline constexpr const char* NPM_DIR = "node_modules/@prebuilt-tdlib/darwin";
#else
inline constexpr const char* LIB_NAME = "libtdjson.so";
inline constexpr const char* NPM_DIR = "node_modules/@prebuilt-tdlib/linux-x64-glibc";
#endif

inline constexpr double RECEIVE_WAIT = 1.0;       // one td_receive wait, seconds
inline constexpr double REQUEST_TIMEOUT = 300;    // any request without its own limit
inline constexpr double STATE_WAIT = 15;          // a new authorisation state after a sign-in step
inline constexpr int HISTORY_PAGE = 100;
inline constexpr int MAX_CHATS = 5000;            // per chat list
inline constexpr int MSG_ID_SHIFT = 20;           // TDLib message id = server id << 20
inline constexpr int LOG_FATAL = 0;               // TDLib's own log: fatal errors only
inline constexpr size_t SEND_OUTCOMES_KEPT = 256;
// Longest wait for an earlier instance on the same session folder to close (at most half of the
// connect time limit, so the caller hears "locked" rather than a time-out).
inline constexpr double FOLDER_WAIT = 10;

// The four calls of the TDLib JSON interface.
class Api {
 public:
  virtual ~Api() = default;
  virtual int create_client_id() = 0;
  virtual void send(int client_id, const std::string& request) = 0;
  // One object, or nothing after `timeout` seconds. Called from one thread only.
  virtual std::optional<std::string> receive(double timeout) = 0;
  // A synchronous request; safe from any thread.
  virtual std::string execute(const std::string& request) = 0;
};

// The library file: TDJSON_PATH (effective environment), else LIB_NAME beside the running
// binary, else the npm package in the source tree; nullopt when none exists.
std::optional<fs::path> find_library();

// dlopen of `file` with the TDLib log silenced. Throws IoError when it cannot be loaded or lacks
// one of the functions.
std::shared_ptr<Api> load(const fs::path& file);

// A synchronous request through `api`, parsed.
json execute(Api& api, const json& request);

// Receives for every client of one library and hands each object to its client.
class Hub {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // Called on the receive thread, in arrival order; must not block.
    virtual void on_object(const json& obj) = 0;
  };

  // `receive_wait`: seconds of one receive call, which is also how long stopping may take.
  explicit Hub(std::shared_ptr<Api> api, double receive_wait = RECEIVE_WAIT);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  Api& api() { return *api_; }
  int create_client(Listener* listener);
  // After this returns the listener is never called again. `on_closed`, when given, runs on the
  // receive thread once the library reports that client closed (its session files released).
  void remove(int client_id, std::function<void()> on_closed = {});
  void send(int client_id, const json& request);
  json execute(const json& request) { return tdjson::execute(*api_, request); }

 private:
  void _run();

  std::shared_ptr<Api> api_;
  double receive_wait_;
  std::mutex mu_;
  std::map<int, Listener*> listeners_;
  std::map<int, std::function<void()>> closing_;  // removed clients whose close is still under way
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The process-wide hub over the real library (loaded on first use). Throws NotFound when the
// library cannot be found, IoError when it cannot be loaded.
std::shared_ptr<Hub> shared_hub();

struct Params {
  int64_t api_id = 0;
  std::string api_hash;
  fs::path session_dir;          // the session database; created 0700 before the client
  std::string language = "ru";   // system language code
};

// The Telegram client over TDLib. One session folder has at most one TDLib instance in this
// process at any time: a client opening a folder waits until the previous instance on it has
// reported itself closed (its session database released), and fails with SessionLocked when that
// does not happen within its connect time limit.
class Client : public telegram::Client, public Hub::Listener {
 public:
  Client(std::shared_ptr<Hub> hub, Params params);
  ~Client() override;

  void connect(double timeout) override;
  telegram::AuthState auth_state() override;
  telegram::AuthState send_code(const std::string& phone, double timeout) override;
  telegram::AuthState check_code(const std::string& code, double timeout) override;
  telegram::AuthState check_password(const std::string& password, double timeout) override;
  telegram::User me() override;
  std::vector<telegram::ChatInfo> chats() override;
  telegram::ChatInfo chat(int64_t chat_id) override;
  std::vector<telegram::Msg> history(int64_t chat_id, double since, const CancelFn& cancelled) override;
  std::optional<telegram::Msg> message(int64_t chat_id, int64_t msg_id) override;
  telegram::Peer peer(int64_t peer_id) override;
  bool download(int64_t file_id, const fs::path& dest, double timeout) override;
  void send(int64_t chat_id, const std::string& text, std::optional<int64_t> reply_to, double timeout) override;
  void close(double timeout) override;
  std::string password_hint() override;
  void log_out(double timeout) override;

  void on_object(const json& obj) override;

  // One request and its answer; an "error" answer throws ApiError, no answer in time Timeout.
  json request(json req, double timeout = REQUEST_TIMEOUT);

 private:
  struct SendOutcome {
    bool ok = false;
    int code = 0;
    std::string error;
  };
  int _id();
  telegram::AuthState _step(const json& req, telegram::AuthState from, double timeout);

  std::shared_ptr<Hub> hub_;
  Params params_;
  std::mutex connect_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  int client_id_ = -1;
  bool opened_ = false;
  bool closed_ = false;        // no more use of this object
  bool td_closed_ = false;     // the library reported the instance closed
  std::string folder_;         // the session folder this instance holds; empty when none
  telegram::AuthState state_ = telegram::AuthState::Unknown;
  std::string password_hint_;  // of the last authorizationStateWaitPassword
  uint64_t state_seq_ = 0;  // authorisation updates seen
  uint64_t next_extra_ = 1;
  std::map<uint64_t, std::optional<json>> answers_;
  std::map<int64_t, SendOutcome> sends_;  // by the temporary id of a message being sent
};

// The number of TDLib instances of this process that hold `session_dir` (0 or 1; tests).
int folder_holders(const fs::path& session_dir);

// The default factory of the source: a client on the shared hub.
telegram::ClientFactory factory(Params params);

// ---- parsing of TDLib objects (public for tests) ----

telegram::AuthState parse_auth_state(const json& state);
telegram::User parse_user(const json& user);
// kind "secret" for secret chats, which the source does not list.
telegram::ChatInfo parse_chat(const json& chat);
// The text of a formattedText with its entities written as Markdown (through the library's
// getMarkdownText when `hub` is given and there are entities); the plain text otherwise.
std::string markdown(const json& formatted_text, Hub* hub);
// nullopt for a message that is not on the server yet (a local or failed one).
std::optional<telegram::Msg> parse_message(const json& message, Hub* hub = nullptr);
// The error object as ApiError, or SessionLocked for a session held elsewhere.
[[noreturn]] void throw_error(const json& error);

}  // namespace kelvory::tdjson
