#pragma once
// A model server on loopback that speaks only Chat Completions, as the common local servers do:
// POST /v1/chat/completions streamed as server-sent "data:" chunks ending with "data: [DONE]" (or
// one JSON answer), GET /v1/models with a list, and 404 on /v1/responses. Each answer is scripted;
// pieces are written as their own chunks and every chunk reaches the socket in two writes cut in
// the middle, so a client that assumes whole events per read fails here.
//
//   FakeChatModel model;
//   model.script({chat_turn().call("list_chats", R"({"source":"all"})", "c1", 3, 10),
//                 chat_turn().text({"Hel", "lo"}).usage(100, 20)});
//   ... MODEL_SERVER_URL = model.base_url() ...
//
// Like the real servers it refuses (400) a `tool` message whose tool_call_id no earlier
// assistant message announced, and (when told) a request carrying `reasoning_effort`.
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.h"

namespace kelvory::testkit {

class ChatTurn {
 public:
  ChatTurn& text(std::initializer_list<std::string> pieces);
  ChatTurn& text(const std::string& whole) { return text({whole}); }
  // A tool call: its name sent in `name_pieces` pieces, its arguments in `arg_pieces` pieces.
  ChatTurn& call(const std::string& name, const std::string& arguments, const std::string& id = "",
                 int name_pieces = 1, int arg_pieces = 1);
  // The calls' pieces sent round-robin (call 0 piece 1, call 1 piece 1, call 0 piece 2, ...).
  ChatTurn& interleave();
  // finish_reason; default "tool_calls" with calls, else "stop".
  ChatTurn& finish(const std::string& reason);
  // Reported in a last chunk when the request asks for it (stream_options.include_usage).
  ChatTurn& usage(long long prompt, long long completion, long long cached = 0);
  // An HTTP error status with a JSON error body instead of an answer.
  ChatTurn& status(int http_status, const std::string& message = "scripted failure");
  // The body ends after the pieces, without a finish reason or [DONE].
  ChatTurn& cut();

  struct Call {
    std::string name, arguments, id;
    int name_pieces = 1, arg_pieces = 1;
  };
  std::vector<std::string> text_pieces;
  std::vector<Call> calls;
  bool interleaved = false, cut_ = false;
  std::string finish_reason;
  nlohmann::ordered_json usage_ = nullptr;
  int http_status = 0;
  std::string message;
};

inline ChatTurn chat_turn() { return ChatTurn(); }

class FakeChatModel {
 public:
  FakeChatModel();
  ~FakeChatModel();
  FakeChatModel(const FakeChatModel&) = delete;
  FakeChatModel& operator=(const FakeChatModel&) = delete;

  // "http://127.0.0.1:<port>/v1": what MODEL_SERVER_URL is set to.
  std::string base_url() const { return http_.url("/v1"); }

  void script(std::vector<ChatTurn> turns);
  // Computes the answer when the script is empty.
  void on_request(std::function<ChatTurn(const nlohmann::ordered_json& body)> f);
  // The ids GET /v1/models lists (default: {"qwen-local", "llama-small"}).
  void models(std::vector<std::string> ids);
  // Refuse (400) requests that carry reasoning_effort, as some servers do.
  void refuse_effort(bool on);

  // Bodies of POST .../chat/completions in arrival order; every request to the server.
  std::vector<nlohmann::ordered_json> bodies() const;
  std::vector<Recorded> requests() const { return http_.requests(); }
  size_t count(const std::string& method, const std::string& path_regex) const {
    return http_.count(method, path_regex);
  }
  FakeHttpServer& http() { return http_; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mu_;
  std::deque<ChatTurn> queue_;
  std::function<ChatTurn(const nlohmann::ordered_json&)> dynamic_;
  std::vector<std::string> models_{"qwen-local", "llama-small"};
  bool refuse_effort_ = false;
  int seq_ = 0;
  FakeHttpServer http_;  // last: stopped first
};

}  // namespace kelvory::testkit
