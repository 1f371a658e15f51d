#include "support/fake_telegram.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/util/errors.h"

namespace kelvory::testkit {

using telegram::ApiError;
namespace fs = std::filesystem;
using telegram::AuthState;

namespace {

class FakeClient : public telegram::Client {
 public:
  explicit FakeClient(std::shared_ptr<FakeTgAccount> tg) : tg_(std::move(tg)) {}

  void connect(double) override {
    std::lock_guard lock(tg_->mu);
    ++tg_->connects;
    if (closed_) throw Error("the Telegram client is closed");
    if (tg_->lock_failures > 0) {
      --tg_->lock_failures;
      throw telegram::SessionLocked(
          "Can't lock file \"/data/tg/td.binlog\", because it is already in use; check for another program instance "
          "running");
    }
    if (tg_->signed_in) tg_->auth = AuthState::Ready;
  }

  AuthState auth_state() override {
    std::lock_guard lock(tg_->mu);
    return closed_ ? AuthState::Closed : tg_->auth;
  }

  AuthState send_code(const std::string& phone, double) override {
    std::lock_guard lock(tg_->mu);
    tg_->phones.push_back(phone);
    tg_->auth = AuthState::WaitCode;
    return tg_->auth;
  }

  AuthState check_code(const std::string& code, double) override {
    std::lock_guard lock(tg_->mu);
    if (tg_->auth != AuthState::WaitCode) throw ApiError(400, "Call to checkAuthenticationCode unexpected");
    if (code != tg_->code) throw ApiError(400, "PHONE_CODE_INVALID");
    tg_->auth = tg_->password ? AuthState::WaitPassword : AuthState::Ready;
    tg_->signed_in = tg_->auth == AuthState::Ready;
    return tg_->auth;
  }

  AuthState check_password(const std::string& password, double) override {
    std::lock_guard lock(tg_->mu);
    if (tg_->auth != AuthState::WaitPassword) throw ApiError(400, "Call to checkAuthenticationPassword unexpected");
    if (!tg_->password || password != *tg_->password) throw ApiError(400, "PASSWORD_HASH_INVALID");
    tg_->auth = AuthState::Ready;
    tg_->signed_in = true;
    return tg_->auth;
  }

  telegram::User me() override {
    std::lock_guard lock(tg_->mu);
    if (tg_->auth != AuthState::Ready) throw ApiError(401, "Unauthorized");
    return tg_->user;
  }

  std::vector<telegram::ChatInfo> chats() override {
    std::lock_guard lock(tg_->mu);
    return tg_->chats;
  }

  telegram::ChatInfo chat(int64_t id) override {
    std::lock_guard lock(tg_->mu);
    if (!tg_->unreachable.count(id))
      for (const auto& c : tg_->chats)
        if (c.id == id) return c;
    throw ApiError(400, "Chat not found");
  }

  std::vector<telegram::Msg> history(int64_t chat_id, double since, const CancelFn&) override {
    std::lock_guard lock(tg_->mu);
    ++tg_->history_calls;
    std::vector<telegram::Msg> out;
    for (const auto& m : tg_->history[chat_id])
      if (!m.date || *m.date > since) out.push_back(m);
    return out;
  }

  std::optional<telegram::Msg> message(int64_t chat_id, int64_t msg_id) override {
    std::lock_guard lock(tg_->mu);
    for (const auto& m : tg_->history[chat_id])
      if (m.id == msg_id) return m;
    return std::nullopt;
  }

  telegram::Peer peer(int64_t id) override {
    std::lock_guard lock(tg_->mu);
    ++tg_->peer_lookups[id];
    auto it = tg_->peers.find(id);
    if (it == tg_->peers.end()) throw ApiError(400, "User not found");
    return it->second;
  }

  bool download(int64_t file_id, const fs::path& dest, double) override {
    std::string data;
    {
      std::lock_guard lock(tg_->mu);
      ++tg_->downloads;
      auto it = tg_->files.find(file_id);
      if (it == tg_->files.end()) return false;
      data = it->second;
    }
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) throw IoError("cannot create " + dest.string());
    bool ok = ::write(fd, data.data(), data.size()) == ssize_t(data.size());
    ::close(fd);
    if (!ok) throw IoError("short write");
    return true;
  }

  void send(int64_t chat_id, const std::string& text, std::optional<int64_t> reply_to, double) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(tg_->mu);
      hook = tg_->on_send;
    }
    if (hook) hook();
    std::lock_guard lock(tg_->mu);
    tg_->sent.push_back({chat_id, text, reply_to});
  }

  void close(double) override {
    std::lock_guard lock(tg_->mu);
    ++tg_->closes;
    closed_ = true;
  }

  std::string password_hint() override {
    std::lock_guard lock(tg_->mu);
    return tg_->auth == AuthState::WaitPassword ? tg_->password_hint : std::string();
  }

  void log_out(double) override {
    std::lock_guard lock(tg_->mu);
    ++tg_->logouts;
    tg_->signed_in = false;
    tg_->auth = AuthState::WaitPhone;
    closed_ = true;
  }

 private:
  std::shared_ptr<FakeTgAccount> tg_;
  bool closed_ = false;  // under tg_->mu
};

}  // namespace

telegram::ClientFactory FakeTgAccount::factory() {
  auto self = shared_from_this();
  return [self]() -> std::shared_ptr<telegram::Client> {
    {
      std::lock_guard lock(self->mu);
      ++self->clients;
    }
    return std::make_shared<FakeClient>(self);
  };
}

void FakeTgAccount::add_chat(telegram::ChatInfo chat) {
  std::lock_guard lock(mu);
  chats.push_back(std::move(chat));
}

void FakeTgAccount::add_message(telegram::Msg m) {
  std::lock_guard lock(mu);
  history[m.chat_id].push_back(std::move(m));
}

int FakeTgAccount::lookups(int64_t peer) {
  std::lock_guard lock(mu);
  auto it = peer_lookups.find(peer);
  return it == peer_lookups.end() ? 0 : it->second;
}

size_t FakeTgAccount::sent_count() {
  std::lock_guard lock(mu);
  return sent.size();
}

// ---- scripted library ----

void FakeTdJson::on(const std::string& type, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[type] = std::move(h);
  silent_.erase(type);
}

void FakeTdJson::silent(const std::string& type) {
  std::lock_guard lock(mu_);
  silent_.insert(type);
}

void FakeTdJson::on_execute(const std::string& type, std::function<json(const json&)> h) {
  std::lock_guard lock(mu_);
  exec_[type] = std::move(h);
}

void FakeTdJson::push(int client_id, json obj) {
  obj["@client_id"] = client_id;
  std::lock_guard lock(mu_);
  queue_.push_back(obj.dump());
  cv_.notify_all();
}

std::vector<json> FakeTdJson::requests(const std::string& type) {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const auto& r : log_)
    if (type.empty() || r.value("@type", "") == type) out.push_back(r);
  return out;
}

bool FakeTdJson::wait_requests(const std::string& type, size_t n, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
  while (std::chrono::steady_clock::now() < until) {
    if (requests(type).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int FakeTdJson::create_client_id() {
  std::lock_guard lock(mu_);
  return next_id_++;
}

void FakeTdJson::send(int client_id, const std::string& request) {
  json req = json::parse(request);
  const std::string type = req.value("@type", "");
  Handler h;
  {
    std::lock_guard lock(mu_);
    log_.push_back(req);
    if (silent_.count(type)) return;
    if (auto it = handlers_.find(type); it != handlers_.end()) h = it->second;
  }
  std::vector<json> objs;
  if (h) objs = h(req);
  else if (type == "close")  // as the library does: the answer, then the instance reports closed
    objs = {json{{"@type", "ok"}}, auth_update("authorizationStateClosing"), auth_update("authorizationStateClosed")};
  else objs = {json{{"@type", "ok"}}};
  bool answered = false;
  for (auto& o : objs) {
    const std::string t = o.value("@type", "");
    if (!answered && t.rfind("update", 0) != 0) {
      if (req.contains("@extra")) o["@extra"] = req["@extra"];
      answered = true;
    }
    push(client_id, std::move(o));
  }
}

std::optional<std::string> FakeTdJson::receive(double timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return !queue_.empty(); }))
    return std::nullopt;
  std::string s = std::move(queue_.front());
  queue_.pop_front();
  return s;
}

std::string FakeTdJson::execute(const std::string& request) {
  json req = json::parse(request);
  std::function<json(const json&)> h;
  {
    std::lock_guard lock(mu_);
    if (auto it = exec_.find(req.value("@type", "")); it != exec_.end()) h = it->second;
  }
  if (!h) return json{{"@type", "error"}, {"code", 400}, {"message", "unsupported"}}.dump();
  return h(req).dump();
}

json auth_update(const std::string& state) {
  return json{{"@type", "updateAuthorizationState"}, {"authorization_state", {{"@type", state}}}};
}

}  // namespace kelvory::testkit
