#pragma once
// Our client of the Responses API (the model provider or the back-end's compatible endpoint):
// streamed requests read as server-sent events, plain requests, one retry before the first byte,
// a bearer passed with each request, and a stream handle that another thread can close.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/costs.h"
#include "core/config.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"

namespace kelvory::responses {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.openai.com/v1";
// A plain request's whole time, and a stream's longest silence (a stream that keeps sending
// is never cut, however long it lasts), seconds.
inline constexpr double TIMEOUT = 150;
inline constexpr double CONNECT_TIMEOUT = 10;   // seconds
inline constexpr int MAX_RETRIES = 1;
inline constexpr double RETRY_DELAY = 0.5;      // seconds before the retry
inline constexpr std::string_view CHEAP_MODEL = "gpt-5.6-luna";

// Dialects of a model server: the Responses API, Chat Completions, or found out on first use
// (GET /models once, then /responses, falling back to /chat/completions on 404 or 405; the
// answer is remembered per server address for the life of the process, and a remembered
// dialect that later answers 404 or 405 is swapped for the other one the same way).
inline constexpr std::string_view API_RESPONSES = "responses";
inline constexpr std::string_view API_CHAT = "chat";
inline constexpr std::string_view API_AUTO = "auto";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The model API answered with an error event, a failed response or an unusable stream.
class ApiError : public Error {
 public:
  using Error::Error;
  const char* type() const noexcept override { return "APIError"; }
};

// The provider's address: the setting OPENAI_BASE_URL, else DEFAULT_BASE_URL; no trailing "/".
std::string provider_url(const config::Env& env);

struct Options {
  std::string base_url;              // ".../v1"; "/responses" is appended
  std::string api_key;               // the text "none" when empty
  double timeout = TIMEOUT;          // plain: whole request; streamed: longest silence
  double connect_timeout = CONNECT_TIMEOUT;
  int max_retries = MAX_RETRIES;
  double retry_delay = RETRY_DELAY;
  Headers default_headers;           // sent with every request (X-App-Version)
  std::string api = std::string(API_RESPONSES);  // API_RESPONSES, API_CHAT or API_AUTO
  // An empty key sends no Authorization at all (the user's own server without a key).
  bool keyless = false;
  // The key may go over plain http to base_url when it is a private-network address (a server
  // the user typed); see http_private.h.
  bool private_http = false;
};

// One request: the JSON body, extra headers and the bearer for this request only (empty = the
// client's key). Nothing in the client changes per request, so one client serves many threads.
struct Call {
  json body = json::object();
  Headers headers;
  std::string bearer;
  std::string raw_body;   // when set, sent instead of `body` (already serialised JSON)
};

// Handle of one open streamed response. close() may be called from any thread: the read ends
// within about 20 ms, even while the server is silent.
class Stream {
 public:
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
};

// Incremental server-sent event parser: bytes in any pieces, one callback per complete event
// (its `event:` name and the joined `data:` lines). An event cut off at the end is never seen.
class SseParser {
 public:
  using Sink = std::function<void(std::string_view event, std::string_view data)>;
  void feed(std::string_view chunk, const Sink& sink);

 private:
  void line(std::string_view l, const Sink& sink);
  std::string buf_, event_, data_;
  bool has_data_ = false;
};

class Client {
 public:
  explicit Client(Options o);
  const Options& options() const { return o_; }

  // POST {base}/responses and the parsed response object. Network failures and statuses 408,
  // 409, 429 and 5xx are retried once; other error statuses throw HttpError.
  json create(const Call& call, const std::function<bool()>& cancelled = {}) const;

  // Streamed POST {base}/responses ("stream": true is the caller's): every event object (its
  // "type" set) goes to `on_event` as soon as it is complete; false from it stops reading. A
  // failure is retried once, and only before the first byte of the event stream (a retry after
  // partial output would repeat text). The stream has no overall time limit: it fails with
  // Timeout only when nothing arrives for `timeout` seconds. Closing `handle` throws Cancelled.
  // An exception thrown by `on_event` ends the read and propagates.
  //
  // Both calls take and give the Responses form whatever the dialect: in the Chat Completions
  // dialect the request is translated and the answer comes back as Responses events and objects
  // (see chat_api.h). `reasoning_effort` goes to a Chat Completions server until it refuses a
  // request carrying it (status 400 naming it); that request is sent again without it, and the
  // server is remembered as one that does not take it.
  void stream(const Call& call, Stream& handle, const std::function<bool(const json&)>& on_event) const;

  // The dialect in use: API_RESPONSES or API_CHAT; API_AUTO until the first call found it out.
  std::string api() const;

 private:
  struct Prepared;
  Prepared prepare(const Call& call, bool streaming, const std::string& url, std::string body) const;
  json _create(const Call& call, const std::function<bool()>& cancelled, bool chat) const;
  void _stream(const Call& call, Stream& handle, const std::function<bool(const json&)>& on_event, bool chat) const;
  std::string _chat_body(const Call& call, bool streaming) const;
  void _remember(bool chat) const;
  void _ask_models_once(const std::function<bool()>& cancelled) const;
  Options o_;
  std::string url_, chat_url_;
};

// Forgets what was learnt about servers (dialect, GET /models asked, effort refused): tests.
void forget_dialects();

// The user's own model server, from the settings: MODEL_SERVER_URL (set = it is used instead of
// the provider and the back-end for every model call), MODEL_SERVER_KEY (may be empty),
// MODEL_SERVER_API ("auto" when unset or unknown).
// The secret under which the page keeps MODEL_SERVER_KEY (config::env() reads it back).
inline constexpr const char* MODEL_SERVER_KEY_SECRET = "model_server_key";
struct OwnServer {
  std::string url;   // without a trailing "/"
  std::string key;
  std::string api;
};
std::optional<OwnServer> own_server(const config::Env& env);
// Client options for the user's own server: its key only (never the back-end's bearer), no key
// sent when none is set, plain http with the key only to private addresses.
Options own_options(const OwnServer& o);

// The text of a response: every output_text part of its message items, in order.
std::string output_text(const json& response);

// An output item as it goes back into the history: the `status` field removed and fields
// holding null left out.
json clean_item(const json& item);

// The cheap one-shot model call of background jobs (watch, facts extraction, alias stitching,
// narration scripts): one request to CHEAP_MODEL without history or tools, optionally under a
// back-end role. Safe to use from several threads. With MODEL_SERVER_URL set the call goes to
// the user's own server instead, to its summary model (BREVANT_SUMMARY_MODEL, else BREVANT_MODEL),
// with its key and never the bearer.
class CheapModel {
 public:
  struct Settings {
    config::Env env;                                  // BREVANT_BASE_URL / OPENAI_BASE_URL
    std::function<std::string()> bearer;              // the current bearer, asked before every call
    std::function<void(costs::Cents)> on_cost;        // the cost of each priced call
  };
  explicit CheapModel(Settings s);

  // The answer text. Request errors propagate.
  std::string ask(const std::string& instructions, const std::string& input,
                  const std::optional<std::string>& role = std::nullopt);

 private:
  Settings s_;
  std::mutex mu_;
  std::optional<Client> client_;   // created on first use
  bool via_backend_ = false;
};

}  // namespace kelvory::responses
