/*
 * Implements the model client: setting readers for the provider and the user's own server, an
 * incremental SSE parser, a Client that posts in the Responses or Chat Completions dialect, and
 * CheapModel for one-shot calls. create and stream choose the dialect from Options.api, or in auto
 * mode from what a process-wide Memo has learnt per base URL. They then hand off to _create and
 * _stream, which build the request with prepare, send it with http::send and retry within the
 * limits. Chat bodies go through chat_api::request, and answers come back through
 * chat_api::response or its Assembler, so callers only see the Responses form.
 */
#include "agent/responses.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <thread>

#include "agent/chat_api.h"

#include "core/backend.h"
#include "core/util/http.h"
#include "core/util/http_private.h"
#include "core/util/text.h"

namespace kelvory::responses {
namespace {

// Cap on the error body kept from a streamed error answer (64 KiB), since that body arrives
// through on_data.
constexpr size_t MAX_ERROR_BODY = 64 * 1024;

// Request timeout, conflict, rate limit and every 5xx may be retried; any other status of 400 or
// above is final.
bool _retryable_status(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

// Waits before a retry; false when the wait was cut short by the cancel flag.
bool _pause(double seconds, const std::function<bool()>& cancelled) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (cancelled && cancelled()) return false;
    // Polling every 10 ms lets a cancel end the wait within about that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A cancel that arrives during the last sleep still reports false.
  return !(cancelled && cancelled());
}

// "model API error 400: <the error's message>" from an error answer.
HttpError _status_error(int status, const std::string& body) {
  std::string msg;
  json j = json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    // The message comes from error.message, from error as a string, or from a top-level "message".
    // Example: status 400 with {"error":{"message":"bad model"}} gives "model API error 400: bad
    // model".
    const json& e = j.contains("error") ? j["error"] : j;
    if (e.is_object() && e.contains("message") && e["message"].is_string()) msg = e["message"].get<std::string>();
    else if (e.is_string()) msg = e.get<std::string>();
  }
  // When the body is not JSON or holds no message, the stripped raw body serves as the message.
  if (msg.empty()) msg = text::strip(body);
  std::string what = "model API error " + std::to_string(status);
  if (!msg.empty()) what += ": " + text::cut(msg, 300);
  return HttpError(status, what, text::cut(body, 2000));
}

}  // namespace

std::string provider_url(const config::Env& env) {
  std::string b = config::get(env, "OPENAI_BASE_URL", std::string(DEFAULT_BASE_URL));
  // A setting that is only whitespace falls back to the default address.
  if (text::strip(b).empty()) b = DEFAULT_BASE_URL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::optional<OwnServer> own_server(const config::Env& env) {
  std::string url = text::strip(config::get(env, "MODEL_SERVER_URL"));
  if (url.empty()) return std::nullopt;
  while (!url.empty() && url.back() == '/') url.pop_back();
  OwnServer o;
  o.url = url;
  o.key = text::strip(config::get(env, "MODEL_SERVER_KEY"));
  o.api = text::strip(config::get(env, "MODEL_SERVER_API", std::string(API_AUTO)));
  // An unknown MODEL_SERVER_API value becomes auto.
  if (o.api != API_RESPONSES && o.api != API_CHAT) o.api = std::string(API_AUTO);
  return o;
}

Options own_options(const OwnServer& s) {
  Options o;
  o.base_url = s.url;
  o.api_key = s.key;
  // An empty key then sends no Authorization header, and plain http is allowed to private
  // addresses.
  o.keyless = true;
  o.private_http = true;
  o.api = s.api;
  return o;
}

// ---- server-sent events ----

void SseParser::feed(std::string_view chunk, const Sink& sink) {
  // Bytes after the last newline stay in buf_ until a later chunk completes the line.
  buf_.append(chunk);
  size_t pos = 0;
  for (;;) {
    size_t nl = buf_.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string_view l(buf_.data() + pos, nl - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l, sink);
    pos = nl + 1;
  }
  // The consumed lines are erased once after the loop, not once per line.
  buf_.erase(0, pos);
}

void SseParser::line(std::string_view l, const Sink& sink) {
  if (l.empty()) {
    // A blank line ends the event: an event with no data line is dropped, and the name is reset
    // either way.
    if (has_data_) sink(event_, data_);
    event_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (l[0] == ':') return;  // comment (keep-alive)
  auto colon = l.find(':');
  // A line with no colon becomes a field name with an empty value, so a bare "data" line adds an
  // empty data line.
  std::string_view field = l.substr(0, colon), value;
  if (colon != std::string_view::npos) {
    value = l.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    // Several data lines are joined with newlines: "data: a" then "data: b" gives "a\nb".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
  // "id" and "retry" mean nothing for a one-shot response stream.
}

// ---- client ----

namespace {

// What was learnt about each server address in this process.
struct Memo {
  // Guards all three fields.
  std::mutex mu;
  std::map<std::string, std::string> dialect;   // base URL -> API_RESPONSES / API_CHAT
  std::set<std::string> models_asked;           // auto: GET /models went out once
  std::set<std::string> no_effort;              // refused reasoning_effort
};
Memo& _memo() {
  // Shared by every Client in the process and keyed by base URL after trailing slashes are
  // stripped, so two clients of one server share what was learnt.
  static Memo m;
  return m;
}

bool _effort_refused(const HttpError& e) {
  return e.status() == 400 && (e.body().find("reasoning_effort") != std::string::npos ||
                               std::string_view(e.what()).find("reasoning_effort") != std::string_view::npos);
}

}  // namespace

struct Client::Prepared {
  http::Request req;
};

Client::Client(Options o) : o_(std::move(o)) {
  while (!o_.base_url.empty() && o_.base_url.back() == '/') o_.base_url.pop_back();
  // Without keyless, an empty key becomes "none", so a bearer is still sent.
  if (o_.api_key.empty() && !o_.keyless) o_.api_key = "none";
  // Any value other than chat or auto becomes responses.
  if (o_.api != API_CHAT && o_.api != API_AUTO) o_.api = std::string(API_RESPONSES);
  if (o_.private_http) http::allow_private_origin(o_.base_url);
  url_ = o_.base_url + "/responses";
  chat_url_ = o_.base_url + "/chat/completions";
}

std::string Client::api() const {
  if (o_.api != API_AUTO) return o_.api;
  auto& m = _memo();
  std::lock_guard lock(m.mu);
  auto it = m.dialect.find(o_.base_url);
  return it == m.dialect.end() ? std::string(API_AUTO) : it->second;
}

Client::Prepared Client::prepare(const Call& call, bool streaming, const std::string& url, std::string body) const {
  Prepared p;
  http::Request& r = p.req;
  r.method = "POST";
  r.url = url;
  if (streaming) {
    // A stream has no overall limit; o_.timeout becomes the longest allowed silence instead.
    r.timeout = 0;
    r.idle_timeout = o_.timeout;
  } else {
    r.timeout = o_.timeout;
  }
  r.connect_timeout = o_.connect_timeout;
  // A per-call bearer overrides the client's key for this request only.
  r.bearer = call.bearer.empty() ? o_.api_key : call.bearer;
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Accept", streaming ? "text/event-stream" : "application/json");
  for (auto& h : o_.default_headers) r.headers.push_back(h);
  for (auto& h : call.headers) r.headers.push_back(h);
  r.body = std::move(body);
  return p;
}

std::string Client::_chat_body(const Call& call, bool streaming) const {
  json parsed;
  if (!call.raw_body.empty()) parsed = json::parse(call.raw_body, nullptr, false);
  const json& b = call.raw_body.empty() ? call.body : parsed;
  if (b.is_discarded() || !b.is_object()) throw ApiError("model API: the request is not a JSON object");
  // Example: stream() with a body lacking "stream": true throws here, before any request is sent.
  if (streaming != (b.value("stream", false) == true)) throw ApiError("model API: stream flag does not match the call");
  bool effort;
  {
    auto& m = _memo();
    std::lock_guard lock(m.mu);
    effort = !m.no_effort.count(o_.base_url);
  }
  return json_store::dump(chat_api::request(b, effort));
}

void Client::_ask_models_once(const std::function<bool()>& cancelled) const {
  {
    auto& m = _memo();
    std::lock_guard lock(m.mu);
    // insert fails when the URL is already present, so only the first caller per base URL sends
    // the GET, across threads too. A failing GET is not repeated.
    if (!m.models_asked.insert(o_.base_url).second) return;
  }
  http::Request r;
  r.url = o_.base_url + "/models";
  r.timeout = std::min(o_.timeout, 10.0);
  r.connect_timeout = o_.connect_timeout;
  r.bearer = o_.api_key;
  r.cancelled = cancelled;
  for (auto& h : o_.default_headers) r.headers.push_back(h);
  // The answer is ignored. Only Cancelled propagates; every other Error is swallowed.
  try {
    http::send(r);  // a server that lists nothing still gets its dialect tried below
  } catch (const Cancelled&) {
    throw;
  } catch (const Error&) {
  }
}

json Client::create(const Call& call, const std::function<bool()>& cancelled) const {
  // A fixed dialect gets no GET, no fallback and no memo entry.
  if (o_.api != API_AUTO) return _create(call, cancelled, o_.api == API_CHAT);
  _ask_models_once(cancelled);
  // Before anything is learnt, api() returns auto, which is not chat, so Responses is tried first.
  bool chat = api() == API_CHAT;
  try {
    json r = _create(call, cancelled, chat);
    _remember(chat);
    return r;
  } catch (const HttpError& e) {
    // Only 404 and 405 mean the endpoint is missing; any other error propagates without switching
    // dialect.
    if (e.status() != 404 && e.status() != 405) throw;
  }
  // The dialect tried (or remembered) is not there: the other one, remembered when it answers.
  json r = _create(call, cancelled, !chat);
  _remember(!chat);
  return r;
}

void Client::stream(const Call& call, Stream& handle, const std::function<bool(const json&)>& on_event) const {
  if (o_.api != API_AUTO) return _stream(call, handle, on_event, o_.api == API_CHAT);
  // The GET is cancelled by the same handle as the stream.
  _ask_models_once([&handle] { return handle.closed(); });
  bool chat = api() == API_CHAT;
  bool answered = false;  // an event came: the endpoint is there, whatever follows
  try {
    _stream(call, handle, [&](const json& ev) {
      answered = true;
      return on_event(ev);
    }, chat);
    _remember(chat);
    return;
  } catch (const HttpError& e) {
    // Once an event has reached on_event, even a 404 is rethrown: the other dialect would deliver
    // the answer a second time.
    if (answered || (e.status() != 404 && e.status() != 405)) throw;
  }
  _stream(call, handle, on_event, !chat);
  _remember(!chat);
}

void Client::_remember(bool chat) const {
  auto& m = _memo();
  std::lock_guard lock(m.mu);
  // Overwrites any earlier entry, so a remembered dialect that stops answering is replaced by the
  // one that worked.
  m.dialect[o_.base_url] = std::string(chat ? API_CHAT : API_RESPONSES);
}

void forget_dialects() {
  auto& m = _memo();
  std::lock_guard lock(m.mu);
  m.dialect.clear();
  m.models_asked.clear();
  m.no_effort.clear();
}

json Client::_create(const Call& call, const std::function<bool()>& cancelled, bool chat) const {
  // The body is built once before the loop, so a retry sends the same bytes.
  Prepared p = prepare(call, false, chat ? chat_url_ : url_,
                       chat ? _chat_body(call, false)
                            : (call.raw_body.empty() ? json_store::dump(call.body) : call.raw_body));
  p.req.cancelled = cancelled;
  for (int attempt = 0;; ++attempt) {
    // With max_retries 1, attempt 0 may retry and attempt 1 may not, so there are at most two
    // sends.
    bool may_retry = attempt < o_.max_retries;
    http::Response r;
    try {
      r = http::send(p.req);
    } catch (const Cancelled&) {
      throw;
    } catch (const Timeout&) {
      if (!may_retry || !_pause(o_.retry_delay, cancelled)) throw;
      continue;
    } catch (const HttpError& e) {
      // An HttpError with status 0 is treated like a network failure and may be retried; one
      // carrying a status is rethrown.
      if (e.status() != 0 || !may_retry || !_pause(o_.retry_delay, cancelled)) throw;
      continue;
    }
    if (r.status >= 400) {
      if (_retryable_status(r.status) && may_retry && _pause(o_.retry_delay, cancelled)) continue;
      HttpError err = _status_error(r.status, r.body);
      // The recursive call rebuilds the body with effort off for this base URL. Checking that the
      // sent body named reasoning_effort keeps a body without it from being resent. The recursion
      // also restarts the retry count.
      if (chat && _effort_refused(err) && p.req.body.find("\"reasoning_effort\"") != std::string::npos) {
        {
          auto& m = _memo();
          std::lock_guard lock(m.mu);
          m.no_effort.insert(o_.base_url);
        }
        return _create(call, cancelled, chat);
      }
      throw err;
    }
    json j = json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw ApiError("model API: the answer is not a JSON object");
    // A chat answer is converted into a Responses object.
    return chat ? chat_api::response(j) : j;
  }
}

void Client::_stream(const Call& call, Stream& handle, const std::function<bool(const json&)>& on_event,
                     bool chat) const {
  Prepared p = prepare(call, true, chat ? chat_url_ : url_,
                       chat ? _chat_body(call, true)
                            : (call.raw_body.empty() ? json_store::dump(call.body) : call.raw_body));
  // The handle's closed flag cancels both the transfer and the pauses between retries.
  auto cancelled = [&handle] { return handle.closed(); };
  p.req.cancelled = cancelled;
  for (int attempt = 0;; ++attempt) {
    bool may_retry = attempt < o_.max_retries;
    int status = 0;
    bool got_bytes = false;   // a byte of the event stream reached the parser
    bool stopped = false;
    std::string err_body;
    std::exception_ptr failure;  // thrown by on_event or a bad event; kept out of libcurl's frames
    SseParser parser;
    chat_api::Assembler assembler;
    auto sink = [&](std::string_view name, std::string_view data) {
      // After on_event returns false, the rest of the events in the same chunk are parsed but not
      // delivered.
      if (stopped) return;
      // "[DONE]" is the chat stream's end marker: it only tells the assembler the stream ended.
      if (data == "[DONE]") {
        assembler.done();
        return;
      }
      json ev = json::parse(data, nullptr, false);
      if (ev.is_discarded() || !ev.is_object()) throw ApiError("model API: an event that is not a JSON object");
      if (chat) {
        assembler.chunk(ev, [&](const json& out) {
          if (!stopped && !on_event(out)) stopped = true;
        });
        return;
      }
      // A Responses event without a "type" takes its SSE event name.
      if (!ev.contains("type") && !name.empty()) ev["type"] = std::string(name);
      if (!on_event(ev)) stopped = true;
    };
    p.req.on_headers = [&](int s) { status = s; };
    p.req.on_data = [&](std::string_view chunk) -> bool {
      // An error answer is collected up to MAX_ERROR_BODY and not parsed. Returning true keeps
      // reading so the whole error arrives.
      if (status >= 400) {
        if (err_body.size() < MAX_ERROR_BODY) err_body.append(chunk.substr(0, MAX_ERROR_BODY - err_body.size()));
        return true;
      }
      // got_bytes is set only under a success status; after that no failure is retried, so no text
      // is repeated.
      got_bytes = true;
      try {
        parser.feed(chunk, sink);
      } catch (...) {
        failure = std::current_exception();
        // Returning false aborts the transfer; the stored exception is rethrown once send returns
        // or throws.
        return false;
      }
      return !stopped;
    };
    http::Response r;
    try {
      r = http::send(p.req);
    } catch (const Cancelled&) {
      throw;
    } catch (const Timeout&) {
      // The stored exception is rethrown first, since the transport error may just come from the
      // abort it caused.
      if (failure) std::rethrow_exception(failure);
      if (got_bytes || !may_retry || !_pause(o_.retry_delay, cancelled)) throw;
      continue;
    } catch (const HttpError& e) {
      if (failure) std::rethrow_exception(failure);
      if (e.status() != 0 || got_bytes || !may_retry || !_pause(o_.retry_delay, cancelled)) throw;
      continue;
    }
    if (failure) std::rethrow_exception(failure);
    if (r.status >= 400) {
      if (_retryable_status(r.status) && may_retry && _pause(o_.retry_delay, cancelled)) continue;
      // err_body is used because the error body reached only on_data.
      HttpError err = _status_error(r.status, err_body);
      if (chat && _effort_refused(err) && p.req.body.find("\"reasoning_effort\"") != std::string::npos) {
        {
          auto& m = _memo();
          std::lock_guard lock(m.mu);
          m.no_effort.insert(o_.base_url);
        }
        return _stream(call, handle, on_event, chat);
      }
      throw err;
    }
    // The end of a chat stream: the assembled answer, when the server said it ended (a stream
    // cut off without a finish reason or [DONE] gives no completion, as with Responses).
    if (chat && !stopped && assembler.finished()) on_event(assembler.final());
    return;
  }
}

// ---- helpers ----

std::string output_text(const json& response) {
  std::string out;
  auto it = response.find("output");
  // A missing or non-array "output" gives the empty string.
  if (it == response.end() || !it->is_array()) return out;
  for (auto& item : *it) {
    if (!item.is_object() || item.value("type", "") != "message") continue;
    auto c = item.find("content");
    if (c == item.end() || !c->is_array()) continue;
    for (auto& part : *c)
      if (part.is_object() && part.value("type", "") == "output_text" && part.contains("text") &&
          part["text"].is_string())
        out += part["text"].get<std::string>();
  }
  return out;
}

namespace {
// Removes null members of objects at any depth. A null array element is kept, because the array
// branch pushes every element.
json _drop_nulls(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!it.value().is_null()) out[it.key()] = _drop_nulls(it.value());
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (auto& e : v) out.push_back(_drop_nulls(e));
    return out;
  }
  return v;
}
}  // namespace

json clean_item(const json& item) {
  json out = _drop_nulls(item);
  // Only the top-level "status" is removed.
  if (out.is_object()) out.erase("status");
  return out;
}

// ---- cheap call ----

CheapModel::CheapModel(Settings s) : s_(std::move(s)) {}

std::string CheapModel::ask(const std::string& instructions, const std::string& input,
                            const std::optional<std::string>& role) {
  const Client* client;
  bool via_backend;
  std::string model(CHEAP_MODEL);
  // The settings are read on every call, while the client below is fixed at the first call.
  auto own = own_server(s_.env);
  if (own) {
    model = config::get(s_.env, "BREVANT_SUMMARY_MODEL", config::get(s_.env, "BREVANT_MODEL"));
    // When both model settings are empty, the call fails before any client is built.
    if (model.empty()) throw ValueError("MODEL_SERVER_URL is set but no model is chosen (BREVANT_SUMMARY_MODEL)");
  }
  {
    std::lock_guard lock(mu_);
    // The first ask decides the target: the own server, then the back-end when backend::base_url
    // is non-empty, else the provider.
    if (!client_ && own) {
      via_backend_ = false;
      client_.emplace(own_options(*own));
    } else if (!client_) {
      std::string backend = backend::base_url(s_.env);
      via_backend_ = !backend.empty();
      Options o;
      o.base_url = via_backend_ ? backend : provider_url(s_.env);
      o.default_headers = backend::version_headers();
      client_.emplace(std::move(o));
    }
    // The client is used outside the lock: Client calls are const, and per-request data lives in
    // the Call.
    client = &*client_;
    via_backend = via_backend_;
  }
  Call c;
  c.body["model"] = model;
  c.body["store"] = false;
  c.body["instructions"] = instructions;
  c.body["input"] = input;
  if (via_backend) {
    // The server-prompt flag and X-Role go only to the back-end.
    c.body["x_use_server_prompt"] = false;
    if (role && !role->empty()) c.headers.emplace_back("X-Role", *role);
  }
  if (s_.bearer && !own) c.bearer = s_.bearer();  // the back-end's bearer never goes to the user's server
  json r = client->create(c);
  costs::Usage u;
  // A cost is reported only when the callback is set, the model has a price, and usage parses.
  if (s_.on_cost && costs::has_price(model) && costs::usage_from_response(r.value("usage", json()), u))
    s_.on_cost(costs::cost_cents(model, u));
  return output_text(r);
}

}  // namespace kelvory::responses
