// A fake TDLib JSON library for the browser tests: the four C functions of the real one, behind
// which one scripted Telegram account answers (the server loads it through TDJSON_PATH).
//
//   phone +79990000001 → code 12345 → two-step password "secret" (hint "кот") → signed in as
//   @anna_tg; phone +70000000000 is refused as invalid, +79990000099 is told to wait 42 s; a
//   wrong code or password is refused as Telegram does. Two chats, no history; sending succeeds.
//
// The sign-in is kept in a file "fake_session" in the session folder, so a closed and reopened
// client (a switch off and on) stays signed in; logOut removes it. Built only as its own shared
// library (the KELVORY_FAKE_TDJSON definition); inside other targets this file is empty.
#ifdef KELVORY_FAKE_TDJSON

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const char* PHONE = "+79990000001";
const char* CODE = "12345";
const char* PASSWORD = "secret";
const char* HINT = "кот";

struct Client {
  std::string state = "authorizationStateWaitTdlibParameters";
  fs::path dir;
  bool closed = false;
};

std::mutex mu;
std::condition_variable cv;
std::deque<std::string> queue;
std::map<int, Client> clients;
int next_id = 1;
thread_local std::string last;  // what td_receive/td_execute returned last, kept until the next call

void push(int id, json obj) {
  obj["@client_id"] = id;
  queue.push_back(obj.dump());
  cv.notify_all();
}

json error(int code, const std::string& message) { return {{"@type", "error"}, {"code", code}, {"message", message}}; }

void set_state(int id, Client& c, const std::string& state, json extra = json::object()) {
  c.state = state;
  json st = {{"@type", state}};
  for (auto& [k, v] : extra.items()) st[k] = v;
  push(id, {{"@type", "updateAuthorizationState"}, {"authorization_state", st}});
}

json chat(int64_t id) {
  json type;
  std::string title;
  if (id == 1002) {
    type = {{"@type", "chatTypePrivate"}, {"user_id", 1002}};
    title = "Мария Иванова";
  } else if (id == -1001234567890) {
    type = {{"@type", "chatTypeSupergroup"}, {"supergroup_id", 1234567890}, {"is_channel", false}};
    title = "Команда проекта";
  } else {
    return error(400, "Chat not found");
  }
  double now = double(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return {{"@type", "chat"},
          {"id", id},
          {"title", title},
          {"type", type},
          {"last_message", {{"@type", "message"}, {"id", 1 << 20}, {"chat_id", id}, {"date", int64_t(now) - 3600}}}};
}

// The answer to one request (its "@extra" added by the caller), with updates pushed on the way.
json answer(int id, Client& c, const json& req) {
  const std::string type = req.value("@type", "");
  const fs::path session = c.dir / "fake_session";
  if (type == "setTdlibParameters") {
    c.dir = req.value("database_directory", "");
    if (fs::exists(c.dir / "fake_session")) set_state(id, c, "authorizationStateReady");
    else set_state(id, c, "authorizationStateWaitPhoneNumber");
    return {{"@type", "ok"}};
  }
  if (type == "setOption") return {{"@type", "ok"}};
  if (type == "setAuthenticationPhoneNumber") {
    std::string phone = req.value("phone_number", "");
    if (phone == "+79990000099") return error(429, "Too Many Requests: retry after 42");
    if (phone != PHONE) return error(400, "PHONE_NUMBER_INVALID");
    set_state(id, c, "authorizationStateWaitCode");
    return {{"@type", "ok"}};
  }
  if (type == "checkAuthenticationCode") {
    if (c.state != "authorizationStateWaitCode") return error(400, "Call to checkAuthenticationCode unexpected");
    if (req.value("code", "") != CODE) return error(400, "PHONE_CODE_INVALID");
    json out = {{"@type", "ok"}};
    set_state(id, c, "authorizationStateWaitPassword", {{"password_hint", HINT}, {"has_recovery_email_address", false}});
    return out;
  }
  if (type == "checkAuthenticationPassword") {
    if (c.state != "authorizationStateWaitPassword") return error(400, "Call to checkAuthenticationPassword unexpected");
    if (req.value("password", "") != PASSWORD) return error(400, "PASSWORD_HASH_INVALID");
    std::ofstream(session) << "ready\n";
    set_state(id, c, "authorizationStateReady");
    return {{"@type", "ok"}};
  }
  if (type == "getMe") {
    if (c.state != "authorizationStateReady") return error(401, "Unauthorized");
    return {{"@type", "user"},
            {"id", 1001},
            {"first_name", "Анна"},
            {"last_name", "Смирнова"},
            {"usernames", {{"@type", "usernames"}, {"active_usernames", {"anna_tg"}}, {"disabled_usernames", json::array()}, {"editable_username", "anna_tg"}}}};
  }
  if (type == "getChats") {
    if (req["chat_list"].value("@type", "") != "chatListMain") return {{"@type", "chats"}, {"total_count", 0}, {"chat_ids", json::array()}};
    return {{"@type", "chats"}, {"total_count", 2}, {"chat_ids", {-1001234567890, 1002}}};
  }
  if (type == "getChat") return chat(req.value("chat_id", int64_t(0)));
  if (type == "getChatHistory") return {{"@type", "messages"}, {"total_count", 0}, {"messages", json::array()}};
  if (type == "sendMessage") {
    return {{"@type", "message"}, {"id", 7 << 20}, {"chat_id", req.value("chat_id", int64_t(0))}, {"date", 0}};
  }
  if (type == "logOut" || type == "close") {
    // As the library does: the answer first, then the instance reports closing and closed.
    if (type == "logOut") {
      std::error_code ec;
      fs::remove(session, ec);
    }
    c.closed = true;
    return {{"@type", "ok"}, {"@then_close", type == "logOut" ? "authorizationStateLoggingOut" : "authorizationStateClosing"}};
  }
  return error(400, "unsupported in the fake: " + type);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int td_create_client_id() {
  std::lock_guard lock(mu);
  int id = next_id++;
  clients[id] = Client{};
  return id;
}

__attribute__((visibility("default"))) void td_send(int client_id, const char* request) {
  json req = json::parse(request ? request : "", nullptr, false);
  if (!req.is_object()) return;
  std::lock_guard lock(mu);
  auto it = clients.find(client_id);
  if (it == clients.end()) return;
  json out = it->second.closed ? error(500, "Request aborted") : answer(client_id, it->second, req);
  std::string then = out.value("@then_close", "");
  out.erase("@then_close");
  if (req.contains("@extra")) out["@extra"] = req["@extra"];
  push(client_id, out);
  if (!then.empty()) {
    set_state(client_id, it->second, then);
    set_state(client_id, it->second, "authorizationStateClosed");
  }
}

__attribute__((visibility("default"))) const char* td_receive(double timeout) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::duration<double>(timeout), [] { return !queue.empty(); })) return nullptr;
  last = std::move(queue.front());
  queue.pop_front();
  return last.c_str();
}

__attribute__((visibility("default"))) const char* td_execute(const char* request) {
  json req = json::parse(request ? request : "", nullptr, false);
  std::string type = req.is_object() ? req.value("@type", "") : "";
  last = (type == "setLogVerbosityLevel" ? json{{"@type", "ok"}} : error(400, "unsupported")).dump();
  return last.c_str();
}

}  // extern "C"

#endif  // KELVORY_FAKE_TDJSON
