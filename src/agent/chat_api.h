#pragma once
// The Chat Completions dialect of the model client. The agent keeps its history in Responses
// item form whatever server it talks to; these functions translate a Responses request into a
// Chat Completions one and the server's answer (a streamed chunk sequence or one JSON object)
// back into Responses events and objects, so the loop sees one protocol.
//
// Requests: the instructions become the system message; user and assistant messages keep their
// text; an assistant message followed by function calls becomes one assistant message with
// `tool_calls` (`id` = call_id, `function.name`, `function.arguments`); a function call output
// becomes a `role: tool` message with its `tool_call_id`; reasoning items (another provider's
// encrypted state) are left out. Fields only the back-end knows (x_*) and storage flags are not
// sent; an empty tool list sends no `tools` at all.
//
// Answers: `delta.content` pieces stream as response.output_text.delta events; `delta.tool_calls`
// pieces are assembled by their index (id, name and arguments may each come in several pieces,
// calls may interleave); the end gives response.completed, or response.incomplete when
// `finish_reason` is "length" (reason "max_output_tokens") or "content_filter" (reason
// "content_filter"). Usage is passed on in Responses terms when the server reports it, else the
// response carries none (the call counts as unpriced).
#include <map>
#include <string>
#include <string_view>

#include "core/util/json_store.h"

namespace kelvory::chat_api {

// The Chat Completions body for a Responses body. `effort`: send `reasoning_effort` when the
// Responses body asks for an effort.
json request(const json& responses_body, bool effort = true);

// A usage object of a Chat Completions answer in Responses terms; null for anything else.
json usage(const json& chat_usage);

// The Responses reason of an incomplete answer for a finish_reason; "" for a whole answer.
std::string_view incomplete_reason(std::string_view finish_reason);

// A plain (not streamed) Chat Completions answer as a Responses response object.
json response(const json& chat_response);

// Assembles one streamed answer. Feed every chunk (the parsed `data:` object) in order; text
// deltas and errors go to `emit` at once, the rest is kept until final().
class Assembler {
 public:
  template <typename Emit>
  void chunk(const json& c, Emit&& emit) {
    json ev = _chunk(c);
    if (!ev.is_null()) emit(ev);
  }
  // The "data: [DONE]" marker.
  void done() { done_ = true; }
  // The stream said it ended (a finish_reason or [DONE]).
  bool finished() const { return done_ || !finish_.empty(); }
  // response.completed or response.incomplete with the assembled output and the usage.
  json final() const;

 private:
  json _chunk(const json& c);
  struct Call {
    std::string id, name, arguments;
  };
  std::string text_, finish_, model_, id_;
  std::map<long, Call> calls_;
  json usage_;
  bool done_ = false;
};

}  // namespace kelvory::chat_api
