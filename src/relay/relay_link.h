#pragma once
// The relay link: one outgoing WebSocket connection from this computer to the back-end's relay
// while a phone is paired. Phone requests arrive sealed, are answered by the local server through
// the reverse proxy (relay.h) and go back sealed; the same connection carries sealed pushes.
//
// One object per process, created by the shared state. `start()` runs the link thread "relay"
// with its own event loop for the life of the object; everything on the socket happens there.
// Every public method may be called from any thread: work for the socket is posted to the loop.
// Phone requests run as tasks of their own (one thread each, off the loop), at most
// MAX_RUNNING_PER_PHONE per phone connection; a phone that goes away cancels its tasks.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/util/json_store.h"
#include "relay/relay.h"

namespace kelvory::relay {

inline constexpr double IDLE_WAIT_S = 15;      // no secret or no back-end address
inline constexpr double TOKEN_WAIT_S = 30;     // no bearer yet
inline constexpr double BACKOFF_MAX_S = 60;
inline constexpr double LONG_CONNECTION_S = 60;  // a connection that lasted longer resets the back-off
inline constexpr size_t MAX_MESSAGE = 4194304;
inline constexpr size_t MAX_RUNNING_PER_PHONE = 16;
inline constexpr size_t CARRY_PUSHES = 20;     // queued pushes kept across a broken connection
inline constexpr double CONNECT_TIMEOUT_S = 15;

class RelayLink {
 public:
  struct Options {
    std::string token;                                   // the local server's access token
    std::function<int()> local_port;                     // the local server's port
    std::function<std::string()> bearer;                 // the back-end bearer; may throw
    std::function<config::Env()> env;                    // BREVANT_BASE_URL
    std::function<std::string()> mac_id;                 // the Mac identifier ("" when missing)
    std::function<std::optional<std::string>()> secret = [] { return get_secret(); };
    // Every wait of the link loop goes through here (seconds); returns early when woken. Tests
    // record the waits and return at once.
    std::function<void(double seconds)> wait;
    std::function<double()> random01;                    // the back-off's random extra, [0, 1)
    bool allow_plain_remote = false;                     // ws:// beyond loopback (never in the product)
    double time_scale = 1.0;                             // real waits are seconds * time_scale (tests)
  };

  explicit RelayLink(Options opt);
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  void start();
  // Stops the loop and joins the thread (the destructor does the same).
  void stop();

  // Sends a push of type "watch" for the findings; dropped silently when not connected.
  void push_watch(const json& items);
  // Sends a push of type "digest" with {conversation_id, story_id, seconds, ts, requested}.
  void push_digest(const json& details);
  // Any push (type "watch" or "digest"); the two above call it.
  void push(const std::string& type, const json& items, const json& extra = json::object());
  // Closes the current connection, if any. After unpairing: also drops pushes carried over.
  void kick(bool unpaired = false);
  // Wakes an idle wait at once (after pairing).
  void wake();
  // {connected, phones, last_seen, last_error, last_error_at}
  json status() const;
  bool connected() const { return connected_.load(); }

  struct Conn;  // one connection's loop, socket, queue and tasks (relay_link.cpp)

 private:
  void loop();
  void run_connection();
  void sleep_for(double seconds);
  void fail(const std::string& type, const std::string& what);

  Options opt_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  bool woken_ = false;

  std::atomic<bool> connected_{false};
  std::atomic<int> phones_{0};
  std::atomic<double> last_seen_{0};
  std::atomic<double> last_error_at_{0};
  mutable std::mutex err_mu_;
  std::string last_error_;

  mutable std::mutex conn_mu_;
  std::shared_ptr<Conn> conn_;           // present while a connection is up
  std::shared_ptr<Conn> pending_;        // the connection being made or run (kick reaches it)
  std::vector<std::string> carried_;     // push frames left in a broken connection's queue
  std::string carried_secret_;
  NonceWindow nonces_;
};

// The process's running link (the last one started and not stopped): for callers below the
// server (the watch tick, the scheduler's digest) that have no state at hand. No-ops without one.
void push_watch(const json& items);
void push_digest(const json& details);

}  // namespace kelvory::relay
