#pragma once
// Telegram for tests, two ways:
//
// FakeTgAccount: an account in memory behind the source's narrow client interface
// (telegram::Client), so the source's own logic runs against it:
//
//   auto tg = std::make_shared<testkit::FakeTgAccount>();
//   tg->signed_in = true;
//   tg->add_chat({-1001234567890, "Команда", "channel", {}});
//   tg->add_message(msg);                 // appended to its chat, oldest first
//   TelegramSource::Options o; o.factory = tg->factory();
//
// FakeTdJson: a scripted TDLib JSON library (the four calls of its C interface) for the TDLib
// adapter: each request type gets a handler that returns the objects the library would emit
// (the first object that is not an update is the answer and carries the request's "@extra").
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/util/json_store.h"
#include "sources/tdjson.h"
#include "sources/telegram.h"

namespace kelvory::testkit {

class FakeTgAccount : public std::enable_shared_from_this<FakeTgAccount> {
 public:
  // Each call creates a new client on this account.
  telegram::ClientFactory factory();

  // Account. Fields are read under `mu` by the clients; set them before the source runs.
  std::string code = "12345";
  std::optional<std::string> password;  // two-step verification
  std::string password_hint;            // shown while the password is asked for
  bool signed_in = false;
  telegram::User user{1001, "Анна", "Смирнова", "anna"};
  int lock_failures = 0;                // next connects that fail as a held session

  void add_chat(telegram::ChatInfo chat);
  void add_message(telegram::Msg m);
  std::map<int64_t, telegram::Peer> peers;  // lookups of other ids fail
  std::set<int64_t> unreachable;            // chats that cannot be resolved
  std::map<int64_t, std::string> files;     // file id -> content
  std::function<void()> on_send;            // runs inside send, before it is recorded

  struct Sent {
    int64_t chat = 0;
    std::string text;
    std::optional<int64_t> reply_to;
  };

  // What the clients were asked.
  std::mutex mu;
  int clients = 0, connects = 0, closes = 0, history_calls = 0, downloads = 0, logouts = 0;
  std::map<int64_t, int> peer_lookups;
  std::vector<std::string> phones;
  std::vector<Sent> sent;

  int lookups(int64_t peer);
  size_t sent_count();

  // Used by the clients.
  telegram::AuthState auth = telegram::AuthState::WaitPhone;
  std::vector<telegram::ChatInfo> chats;
  std::map<int64_t, std::vector<telegram::Msg>> history;
};

class FakeTdJson : public tdjson::Api {
 public:
  using Handler = std::function<std::vector<json>(const json& request)>;

  // Objects emitted for a request type (default: one {"@type":"ok"} answer; for "close" the
  // answer followed by the closing and closed authorisation states).
  void on(const std::string& type, Handler h);
  // Requests of this type are never answered.
  void silent(const std::string& type);
  // Answers of td_execute for a request type (default: an error object).
  void on_execute(const std::string& type, std::function<json(const json&)> h);
  // An object from the library to `client_id` (an update, or an answer with its "@extra").
  void push(int client_id, json obj);

  // Requests sent so far (of one type when given).
  std::vector<json> requests(const std::string& type = {});
  // Waits until `n` requests of `type` were sent; false after `seconds`.
  bool wait_requests(const std::string& type, size_t n, double seconds);

  int create_client_id() override;
  void send(int client_id, const std::string& request) override;
  std::optional<std::string> receive(double timeout) override;
  std::string execute(const std::string& request) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::function<json(const json&)>> exec_;
  std::set<std::string> silent_;
  std::vector<json> log_;
  int next_id_ = 1;
};

// {"@type": "updateAuthorizationState", "authorization_state": {"@type": state}}
json auth_update(const std::string& state);

}  // namespace kelvory::testkit
