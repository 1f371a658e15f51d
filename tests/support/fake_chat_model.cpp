/*
 * Serves scripted Chat Completions answers over a FakeHttpServer. script() queues ChatTurn values
 * built with the fluent setters. handle() checks each POST body, takes the next queued turn (or
 * asks the on_request callback once the queue is empty), and renders it either as one JSON
 * completion or as a server-sent event stream. The queue, callback, model list, effort switch and
 * sequence counter are shared under mu_, while rendering runs on the picked turn outside the lock.
 * The whole stream is built first and then handed out seven bytes per provider call, so a client
 * sees events, JSON and multi-byte characters split across reads.
 */
#include "support/fake_chat_model.h"

#include <algorithm>
#include <memory>
#include <set>

namespace kelvory::testkit {

using ojson = nlohmann::ordered_json;

namespace {

// `s` cut into up to `n` pieces of nearly equal length, never inside a UTF-8 character (each
// piece travels as a JSON string).
std::vector<std::string> split(const std::string& s, int n) {
  // Example: "list_chats" with n = 3 gives k = 3 and the ends 3, 6 and 10, so the pieces are
  // "lis", "t_c" and "hats".
  std::vector<std::string> out;
  // An empty or one-byte string, or n of 1 or less, stays one piece, so an empty argument string
  // still yields one (empty) piece.
  if (n <= 1 || s.size() < 2) return {s};
  // Capping k at the length keeps every piece at least one byte long.
  size_t k = std::min<size_t>(size_t(n), s.size());
  size_t at = 0;
  for (size_t i = 0; i < k && at < s.size(); ++i) {
    // The last piece takes the rest. The others take an even share of what remains, and the loop
    // below then pushes the end past UTF-8 continuation bytes (10xxxxxx). Because of that push,
    // fewer than k pieces can come out.
    size_t end = i + 1 == k ? s.size() : at + std::max<size_t>(1, (s.size() - at) / (k - i));
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    out.push_back(s.substr(at, end - at));
    at = end;
  }
  return out;
}

void json_error(httplib::Response& res, int status, const std::string& message) {
  // The error shape Chat Completions clients parse: an `error` object with message, type and a
  // null code.
  ojson e = {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"code", nullptr}}}};
  res.status = status;
  res.set_content(e.dump(), "application/json");
}

// The servers' own check: a tool message answers a call an earlier assistant message announced.
std::string unannounced(const ojson& messages) {
  // Returns the first tool_call_id that no earlier assistant message announced, or empty when all
  // match. Only calls seen before the tool message count, because ids grows as the walk goes on.
  std::set<std::string> ids;
  // A non-array `messages` passes this check; handle() only requires the key to exist.
  if (!messages.is_array()) return {};
  for (const ojson& m : messages) {
    if (!m.is_object()) continue;
    if (m.value("role", "") == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array())
      for (const ojson& c : m["tool_calls"]) ids.insert(c.value("id", ""));
    // A missing tool_call_id is looked up as "" and reported as "?", so the result stays non-empty
    // and the request is refused.
    if (m.value("role", "") == "tool" && !ids.count(m.value("tool_call_id", ""))) return m.value("tool_call_id", "?");
  }
  return {};
}

}  // namespace

ChatTurn& ChatTurn::text(std::initializer_list<std::string> pieces) {
  // Appends, so repeated text() calls add pieces after the ones already set.
  text_pieces.insert(text_pieces.end(), pieces.begin(), pieces.end());
  return *this;
}

ChatTurn& ChatTurn::call(const std::string& name, const std::string& arguments, const std::string& id, int name_pieces,
                         int arg_pieces) {
  calls.push_back({name, arguments, id, name_pieces, arg_pieces});
  return *this;
}

ChatTurn& ChatTurn::interleave() {
  interleaved = true;
  return *this;
}

ChatTurn& ChatTurn::finish(const std::string& reason) {
  finish_reason = reason;
  return *this;
}

ChatTurn& ChatTurn::usage(long long prompt, long long completion, long long cached) {
  // Example: usage(100, 20) gives total_tokens 120. A cached count of 0 leaves
  // prompt_tokens_details out.
  usage_ = {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
  if (cached) usage_["prompt_tokens_details"] = {{"cached_tokens", cached}};
  return *this;
}

ChatTurn& ChatTurn::status(int s, const std::string& m) {
  // A non-zero status makes handle() send a JSON error with this message instead of any content.
  http_status = s;
  message = m;
  return *this;
}

ChatTurn& ChatTurn::cut() {
  cut_ = true;
  return *this;
}

FakeChatModel::FakeChatModel() {
  // Paths are regexes, so any prefix before /chat/completions or /models is accepted, not just
  // /v1.
  http_.on("POST", ".*/chat/completions", [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); });
  http_.on("GET", ".*/models", [this](const httplib::Request&, httplib::Response& r) {
    ojson data = ojson::array();
    {
      std::lock_guard lock(mu_);
      for (auto& id : models_) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "local"}});
    }
    r.set_content(ojson({{"object", "list"}, {"data", data}}).dump(), "application/json");
  });
  http_.on("POST", ".*/responses", [](const httplib::Request&, httplib::Response& r) {
    r.status = 404;
    r.set_content(R"({"detail":"Not Found"})", "application/json");
  });
}

// Stops the server explicitly at the start of destruction, because the route handlers capture
// this.
FakeChatModel::~FakeChatModel() { http_.stop(); }

void FakeChatModel::script(std::vector<ChatTurn> turns) {
  std::lock_guard lock(mu_);
  // Turns are appended, so several script() calls form one FIFO queue.
  for (auto& t : turns) queue_.push_back(std::move(t));
}

void FakeChatModel::on_request(std::function<ChatTurn(const ojson&)> f) {
  std::lock_guard lock(mu_);
  // Replaces any earlier callback. It is consulted only when the queue is empty.
  dynamic_ = std::move(f);
}

void FakeChatModel::models(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  models_ = std::move(ids);
}

void FakeChatModel::refuse_effort(bool on) {
  std::lock_guard lock(mu_);
  refuse_effort_ = on;
}

std::vector<ojson> FakeChatModel::bodies() const {
  std::vector<ojson> out;
  for (auto& r : http_.requests("POST", ".*/chat/completions")) out.push_back(r.json());
  return out;
}

void FakeChatModel::handle(const httplib::Request& req, httplib::Response& res) {
  // Parsing without exceptions turns a malformed body into a discarded value, which is answered
  // with 400.
  ojson body = ojson::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("model") || !body.contains("messages")) {
    json_error(res, 400, "model and messages are required");
    return;
  }
  // This check and the reasoning_effort refusal run before a turn is taken, so a refused request
  // leaves the script intact.
  if (std::string id = unannounced(body["messages"]); !id.empty()) {
    json_error(res, 400, "tool message with unknown tool_call_id " + id);
    return;
  }
  std::optional<ChatTurn> picked;
  std::function<ChatTurn(const ojson&)> dyn;
  int n;
  {
    std::lock_guard lock(mu_);
    if (refuse_effort_ && body.contains("reasoning_effort")) {
      json_error(res, 400, "Unrecognized request argument supplied: reasoning_effort");
      return;
    }
    if (!queue_.empty()) {
      picked = std::move(queue_.front());
      queue_.pop_front();
    } else {
      // The callback is copied and run after the lock is released, so it may call script() or
      // other locking members without deadlocking on mu_.
      dyn = dynamic_;
    }
    // Counts every request that got this far, including one that finds no turn. Example: the third
    // request gets id "chatcmpl-3", and its second unnamed call gets "call_3_1".
    n = ++seq_;
  }
  if (!picked && dyn) picked = dyn(body);
  if (!picked) {
    json_error(res, 500, "fake chat model: no scripted turn left");
    return;
  }
  const ChatTurn t = std::move(*picked);
  if (t.http_status) {
    json_error(res, t.http_status, t.message);
    return;
  }
  const std::string id = "chatcmpl-" + std::to_string(n);
  const std::string model = body.value("model", "");
  // An explicit finish() wins; otherwise it is "tool_calls" when the turn has calls and "stop"
  // when it has none.
  const std::string finish = !t.finish_reason.empty() ? t.finish_reason : (t.calls.empty() ? "stop" : "tool_calls");
  std::string call_id_base = "call_" + std::to_string(n) + "_";

  // Anything other than `"stream": true`, including a missing key, gets the single JSON answer.
  if (body.value("stream", false) != true) {
    std::string whole;
    for (auto& p : t.text_pieces) whole += p;
    // Content is null only when there is no text and there are calls; a turn with neither sends
    // "".
    ojson msg = {{"role", "assistant"}, {"content", whole.empty() && !t.calls.empty() ? ojson(nullptr) : ojson(whole)}};
    if (!t.calls.empty()) {
      msg["tool_calls"] = ojson::array();
      for (size_t i = 0; i < t.calls.size(); ++i)
        msg["tool_calls"].push_back({{"id", t.calls[i].id.empty() ? call_id_base + std::to_string(i) : t.calls[i].id},
                                     {"type", "function"},
                                     {"function", {{"name", t.calls[i].name}, {"arguments", t.calls[i].arguments}}}});
    }
    ojson out = {{"id", id}, {"object", "chat.completion"}, {"created", 1741944600}, {"model", model},
                 {"choices", ojson::array({{{"index", 0}, {"message", msg}, {"finish_reason", finish}}})}};
    if (!t.usage_.is_null()) out["usage"] = t.usage_;
    res.set_content(out.dump(), "application/json");
    return;
  }

  std::vector<ojson> chunks;
  auto chunk = [&](const ojson& delta, const ojson& fin = nullptr) {
    chunks.push_back({{"id", id}, {"object", "chat.completion.chunk"}, {"created", 1741944600}, {"model", model},
                      {"choices", ojson::array({{{"index", 0}, {"delta", delta}, {"finish_reason", fin}}})}});
  };
  // The opening delta announces the assistant role with empty content before any text or call
  // pieces.
  chunk({{"role", "assistant"}, {"content", ""}});
  for (auto& p : t.text_pieces) chunk({{"content", p}});
  // Every call as its pieces: the first carries the id and type, names and arguments follow.
  std::vector<std::vector<ojson>> per_call;
  for (size_t i = 0; i < t.calls.size(); ++i) {
    const auto& c = t.calls[i];
    std::vector<ojson> pieces;
    auto names = split(c.name, c.name_pieces);
    auto args = split(c.arguments, c.arg_pieces);
    for (size_t k = 0; k < names.size(); ++k) {
      ojson tc = {{"index", i}, {"function", {{"name", names[k]}}}};
      // Only a call's first name piece carries id, type and an empty arguments string. Later
      // pieces carry only the index, which a client must use to join them.
      if (k == 0) {
        tc["id"] = c.id.empty() ? call_id_base + std::to_string(i) : c.id;
        tc["type"] = "function";
        tc["function"]["arguments"] = "";
      }
      pieces.push_back(tc);
    }
    for (auto& a : args) pieces.push_back({{"index", i}, {"function", {{"arguments", a}}}});
    per_call.push_back(std::move(pieces));
  }
  if (t.interleaved) {
    // Round k emits each call's k-th piece. Example: call A with 2 pieces and call B with 3 go out
    // as A0, B0, A1, B1, B2.
    for (size_t k = 0;; ++k) {
      bool any = false;
      for (auto& pcs : per_call)
        if (k < pcs.size()) {
          chunk({{"tool_calls", ojson::array({pcs[k]})}});
          any = true;
        }
      if (!any) break;
    }
  } else {
    for (auto& pcs : per_call)
      for (auto& p : pcs) chunk({{"tool_calls", ojson::array({p})}});
  }
  std::string stream;
  for (auto& c : chunks) stream += "data: " + c.dump() + "\n\n";
  // A cut turn ends right after the pieces: no finish chunk, usage chunk or [DONE].
  if (!t.cut_) {
    // The chunk helper pushes onto chunks, so the list is emptied to build the final finish chunk
    // with an empty delta.
    chunks.clear();
    chunk(ojson::object(), finish);
    stream += "data: " + chunks.back().dump() + "\n\n";
    // The usage chunk, with an empty choices array, is sent only when the request sets
    // stream_options.include_usage and the turn has usage.
    bool include = body.contains("stream_options") && body["stream_options"].is_object() &&
                   body["stream_options"].value("include_usage", false);
    if (include && !t.usage_.is_null()) {
      ojson u = {{"id", id}, {"object", "chat.completion.chunk"}, {"created", 1741944600}, {"model", model},
                 {"choices", ojson::array()}, {"usage", t.usage_}};
      stream += "data: " + u.dump() + "\n\n";
    }
    stream += "data: [DONE]\n\n";
  }
  // Written in pieces of 7 bytes: events, JSON and UTF-8 cut anywhere.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(stream), 0);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream", [state](size_t, httplib::DataSink& sink) -> bool {
    auto& [data, at] = *state;
    // Once every byte is out, the sink is closed and the response ends.
    if (at >= data.size()) {
      sink.done();
      return true;
    }
    size_t len = std::min<size_t>(7, data.size() - at);
    // A failed write makes the provider return false, which ends the response.
    bool ok = sink.write(data.data() + at, len);
    at += len;
    return ok;
  });
}

}  // namespace kelvory::testkit
