#pragma once
// A model server on loopback that speaks the Responses API: streamed answers as server-sent
// events (response.created … response.completed) and plain JSON answers, scripted per request,
// with every request recorded so that tests can assert on the exact bodies and headers.
//
//   FakeModel model;
//   model.script({turn().text("Hello").done(usage(100, 20)),
//                 turn().call("list_chats", R"({"source":"all"})").done()});
//   ... point the client at model.base_url() ...
//   model.bodies()[1]["input"]
//
// Like the real service it rejects (400) an input whose function call has no output.
#include <atomic>
#include <condition_variable>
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

using ojson = nlohmann::ordered_json;

// A usage object as the service reports it (input_tokens_details.cached_tokens included).
ojson usage(long long input, long long output, long long cached = 0);

// One scripted answer. Items come out in the order they are added; the end decides how the
// stream finishes.
class Turn {
 public:
  // An assistant message streamed as one delta per piece.
  Turn& text(const std::string& s);
  Turn& text(std::initializer_list<std::string> pieces) { return deltas(pieces); }
  Turn& deltas(const std::vector<std::string>& pieces);
  // A function call; the arguments text is streamed as given (it may be invalid JSON).
  Turn& call(const std::string& name, const std::string& arguments, const std::string& call_id = "");
  // A reasoning item carrying encrypted content (auto-made when empty).
  Turn& reasoning(const std::string& encrypted = "");
  // A pause before the next event.
  Turn& wait(double seconds);
  // Events of kinds a client does not know or need (response.queued, a reasoning summary
  // delta, a kind invented for the test), as a real service adds them over time.
  Turn& noise();

  // Ends: response.completed (with usage unless null); an "error" event; response.failed; the
  // body closed cleanly without response.completed; the connection dropped; silence for up
  // to `seconds` (the connection held open, released when the fake stops); an HTTP error
  // status with a JSON error body instead of any stream.
  Turn& done(const ojson& usage = nullptr);
  Turn& error(const std::string& code, const std::string& message);
  Turn& failed(const std::string& code, const std::string& message);
  // An "error" event followed by response.failed, as the service ends a failed stream.
  Turn& error_failed(const std::string& code, const std::string& message);
  // response.incomplete with incomplete_details.reason (e.g. "max_output_tokens",
  // "content_filter") and the usage; the last output item has status "incomplete".
  Turn& incomplete(const std::string& reason, const ojson& usage = nullptr);
  Turn& cut();
  Turn& drop();
  // The connection closed after the headers, before any event (a reset before the first byte).
  Turn& reset();
  Turn& stall(double seconds = 30);
  Turn& status(int http_status, const std::string& message = "scripted failure");

  // The model name reported in the response (default: the request's).
  Turn& model(const std::string& m);

  struct Item {
    enum Kind { Text, Call, Reasoning, Wait, Noise } kind;
    std::vector<std::string> pieces;
    std::string name, arguments, call_id;
    double seconds = 0;
  };
  enum class End { Done, Error, Failed, ErrorFailed, Incomplete, Cut, Drop, Reset, Stall, Status };

  std::vector<Item> items;
  End end = End::Done;
  ojson usage_ = nullptr;
  std::string code, message, reason;
  int http_status = 0;
  double stall_seconds = 0;
  std::optional<std::string> model_;
};

inline Turn turn() { return Turn(); }

class FakeModel {
 public:
  FakeModel();
  ~FakeModel();
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  // "http://127.0.0.1:<port>/v1": what OPENAI_BASE_URL or BREVANT_BASE_URL is set to.
  std::string base_url() const { return http_.url("/v1"); }

  // Appends answers, one per request, in order.
  void script(std::vector<Turn> turns);
  // Computes the answer from the request when the script is empty (e.g. "always call a tool").
  void on_request(std::function<Turn(const Recorded&, const ojson& body)> f);
  // Scripted answers not yet used. With none left and no on_request, a request gets HTTP 500.
  size_t pending() const;
  // Off: accept any input (no pairing check of function calls and outputs).
  void strict(bool on) { strict_ = on; }
  // Ends every stall now.
  void release();

  // POST .../responses requests in arrival order, and their parsed bodies.
  std::vector<Recorded> requests() const;
  std::vector<ojson> bodies() const;
  size_t count() const { return requests().size(); }
  void clear();

  FakeHttpServer& http() { return http_; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  ojson response_object(const Turn& t, const ojson& body, const std::string& rid, const ojson& output,
                        const std::string& status) const;

  mutable std::mutex mu_;
  std::deque<Turn> queue_;
  std::function<Turn(const Recorded&, const ojson&)> dynamic_;
  std::atomic<bool> strict_{true};
  std::atomic<int> seq_{0};
  std::shared_ptr<struct StallGate> gate_;
  FakeHttpServer http_;  // last: stopped first, while the members above still live
};

}  // namespace kelvory::testkit
