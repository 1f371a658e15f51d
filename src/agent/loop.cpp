/*
 * Runs one user question as a loop. ask() adds the user message to the history. Each _step() then
 * streams one model response built from the whole history, appends the response's items and
 * returns its function calls, which _run_calls() answers through the toolbox before the next step.
 * The history, the spend total and the current stream each have their own mutex, because stop(),
 * history_copy() and the toolbox's summarize callback can come from other threads while the worker
 * runs ask(). When the budget is spent with calls still pending, one last step runs without tools
 * to wrap up.
 */
#include "agent/loop.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <iostream>

#include "core/backend.h"
#include "core/config.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::loop {
namespace {

std::string _arg_value(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json_store::dump(v);
}

// "→ name(a=1, b=text)"
std::string _call_line(const std::string& name, const json& args) {
  // Strings appear without quotes, so {"q":"x","n":2} shows as → search(q=x, n=2).
  std::string s = "→ " + name + "(";
  bool first = true;
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (!first) s += ", ";
      first = false;
      s += it.key() + "=" + _arg_value(it.value());
    }
  }
  return s + ")";
}

// The history item that answers a function call; it is matched to its call by call_id.
json _output(const std::string& call_id, std::string output) {
  json o = json::object();
  o["type"] = "function_call_output";
  o["call_id"] = call_id;
  o["output"] = std::move(output);
  return o;
}

// Empty for a missing key or a non-string value, so callers need not check types.
std::string _str(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "OpenAI: <error>" from an error event or a failed response.
std::string _event_error(const json& ev) {
  // For response.failed the error sits under response.error; for other events it is under "error",
  // or is the event itself. Code and message give "code: message" and either one alone gives
  // itself; with neither, the result is the error's JSON, or "unknown error" when it is null. For
  // example {"error":{"code":"rate_limit","message":"slow down"}} gives "OpenAI: rate_limit: slow
  // down".
  json err;
  if (ev.value("type", "") == "response.failed") {
    if (ev.contains("response") && ev["response"].is_object()) err = ev["response"].value("error", json());
  } else {
    err = ev.contains("error") ? ev["error"] : ev;
  }
  std::string code = err.is_object() ? _str(err, "code") : "";
  std::string msg = err.is_object() ? _str(err, "message") : (err.is_string() ? err.get<std::string>() : "");
  std::string text;
  if (!code.empty() && !msg.empty()) text = code + ": " + msg;
  else if (!msg.empty() || !code.empty()) text = msg.empty() ? code : msg;
  else text = err.is_null() ? "unknown error" : json_store::dump(err);
  return "OpenAI: " + text;
}

}  // namespace

std::optional<json> repair_arguments(std::string_view raw) {
  std::string_view t = raw;
  auto trim = [](std::string_view& v) {
    while (!v.empty() && std::isspace((unsigned char)v.front())) v.remove_prefix(1);
    while (!v.empty() && std::isspace((unsigned char)v.back())) v.remove_suffix(1);
  };
  trim(t);
  // A fence needs at least six characters to hold both ``` marks. A first line with no "{" or "[",
  // such as a language tag, is dropped.
  if (t.size() >= 6 && t.substr(0, 3) == "```" && t.substr(t.size() - 3) == "```") {
    t = t.substr(3, t.size() - 6);
    size_t nl = t.find('\n');
    if (nl != std::string_view::npos && t.substr(0, nl).find_first_of("{[") == std::string_view::npos) t.remove_prefix(nl + 1);
    trim(t);
  }
  std::string out;
  out.reserve(t.size() + 8);
  // A single pass copies the text and tracks only strings. Double-quoted strings pass through with
  // their escapes, so commas and quotes inside them are left alone.
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {  // a proper string: copied as it is
      out += c;
      for (++i; i < t.size(); ++i) {
        out += t[i];
        if (t[i] == '\\' && i + 1 < t.size()) out += t[++i];
        else if (t[i] == '"') break;
      }
    } else if (c == '\'') {  // a string in single quotes
      // A single-quoted string is rewritten with double quotes: an escaped \' becomes a plain '
      // and a bare " is escaped, so 'say "hi"' becomes "say \"hi\"".
      out += '"';
      for (++i; i < t.size() && t[i] != '\''; ++i) {
        if (t[i] == '\\' && i + 1 < t.size()) {
          if (t[i + 1] == '\'') out += '\'';
          else (out += '\\') += t[i + 1];
          ++i;
        } else if (t[i] == '"') {
          out += "\\\"";
        } else {
          out += t[i];
        }
      }
      out += '"';
    } else if (c == ',') {
      // A comma whose next non-space character is } or ] is dropped, so {"a":1,} becomes {"a":1}.
      size_t j = i + 1;
      while (j < t.size() && std::isspace((unsigned char)t[j])) ++j;
      if (j < t.size() && (t[j] == '}' || t[j] == ']')) continue;  // a trailing comma
      out += c;
    } else {
      out += c;
    }
  }
  // Parsed without exceptions. Text that still fails, or that parses to a non-object such as an
  // array, gives nullopt.
  json j = json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string_view incomplete_key(std::string_view reason) {
  if (reason == "content_filter") return "answer_cut_filter";
  if (reason == INCOMPLETE_STREAM) return "answer_cut_stream";
  return "answer_cut_length";
}

Agent::Agent(std::shared_ptr<ToolHost> toolbox, Options o)
    : toolbox_(std::move(toolbox)),
      instructions_(std::move(o.instructions)),
      client_([&] {
        // An own server takes its options from own_options, with only the timeout overridden;
        // base_url, provider_url, api_key and the version headers go unused.
        if (o.own_server) {
          responses::Options co = responses::own_options(*o.own_server);
          co.timeout = o.timeout;
          return responses::Client(std::move(co));
        }
        responses::Options co;
        if (o.base_url) {
          co.base_url = *o.base_url;
        } else {
          // Without base_url the provider is reached directly, at provider_url or else at the
          // address derived from the effective environment.
          co.base_url = o.provider_url.empty() ? responses::provider_url(config::effective_env()) : o.provider_url;
        }
        co.api_key = o.api_key;
        co.timeout = o.timeout;
        co.default_headers = backend::version_headers();
        return responses::Client(std::move(co));
      }()),
      via_proxy_(o.base_url.has_value() && !o.own_server),
      own_server_(o.own_server.has_value()),
      user_context_(std::move(o.user_context)),
      role_(std::move(o.role)),
      roles_(std::move(o.roles)),
      model_(std::move(o.model)),
      on_text_(std::move(o.on_text)),
      on_status_(std::move(o.on_status)),
      token_provider_(std::move(o.token_provider)) {
  // A nullopt summary_model falls back to the main model.
  summary_model_ = o.summary_model ? *o.summary_model : model_;
  tools_ = o.tools ? *o.tools : toolbox_->tool_schemas();
  // A tools value that is not an array is replaced by an empty list, so the request always carries
  // an array.
  if (!tools_.is_array()) tools_ = json::array();
  if (!on_text_) on_text_ = [](const std::string& s) { std::cout << s << std::flush; };
  if (!on_status_) on_status_ = [tb = toolbox_.get()](const std::string& line) { tb->progress(line); };
  if (own_server_) token_provider_ = nullptr;  // the back-end's bearer never goes to the user's server
  // The toolbox reaches the agent through this shared pointer, not through `this`. The destructor
  // stores null in it, so a toolbox that outlives the agent gets an Error from summarize and
  // reports itself as cancelled.
  self_ = std::make_shared<std::atomic<Agent*>>(this);
  toolbox_->connect(
      [self = self_](const std::string& text, const std::string& q) {
        Agent* a = self->load();
        if (!a) throw Error("the agent of this toolbox is gone");
        return a->summarize(text, q);
      },
      [self = self_] {
        Agent* a = self->load();
        return !a || a->cancelled();
      });
}

Agent::~Agent() { self_->store(nullptr); }

costs::Cents Agent::spent_cents() const {
  std::lock_guard lock(spend_mu_);
  return spent_;
}

void Agent::reset_spent() {
  std::lock_guard lock(spend_mu_);
  spent_ = {};
}

// The flag is set before the stream is closed. _step checks the flag after publishing its stream,
// so a stop that arrives in between is still caught.
void Agent::stop() {
  cancelled_.store(true);
  std::lock_guard lock(stream_mu_);
  if (current_) current_->close();
}

// An empty token from the provider is treated the same as having no provider.
std::string Agent::_bearer() const {
  if (token_provider_) {
    std::string t = token_provider_();
    if (!t.empty()) return t;
  }
  return {};  // the client's key
}

// Cost is added only when the usage parses and the model has a price, and an Error from cost_cents
// adds nothing. The lock is held only for the addition.
void Agent::_account(const std::string& model, const json& usage) {
  costs::Usage u;
  if (!costs::usage_from_response(usage, u)) return;
  if (!costs::has_price(model)) return;
  costs::Cents c;
  try {
    c = costs::cost_cents(model, u);
  } catch (const Error&) {
    return;  // an unpriceable call adds nothing
  }
  std::lock_guard lock(spend_mu_);
  spent_ += c;
}

void Agent::collapse_old_outputs() {
  std::lock_guard lock(history_mu_);
  // Only function_call_output items with a string output are touched. A folded output becomes a
  // short note giving its character count (5000 characters become a note naming 5000), and that
  // note stays under the limit, so later folds leave it alone.
  for (auto& item : history_) {
    if (!item.is_object() || _str(item, "type") != "function_call_output") continue;
    auto it = item.find("output");
    if (it == item.end() || !it->is_string()) continue;
    if (it->get_ref<const std::string&>().size() <= COLLAPSE_OVER) continue;  // bytes >= characters
    size_t n = text::length(it->get_ref<const std::string&>());
    if (n <= COLLAPSE_OVER) continue;
    *it = "[результат свёрнут: " + std::to_string(n) +
          " символов; использован в ответе выше — при необходимости вызови инструмент снова]";
  }
}

std::vector<json> Agent::history_copy() const {
  std::lock_guard lock(history_mu_);
  return history_;
}

size_t Agent::history_size() const {
  std::lock_guard lock(history_mu_);
  return history_.size();
}

void Agent::add_history(json item) {
  std::lock_guard lock(history_mu_);
  history_.push_back(std::move(item));
}

responses::Call Agent::request_kwargs() const { return _request(true); }

// The request without or with `input`, which comes last so that a step can append the history
// to the serialised rest without copying it.
responses::Call Agent::_request(bool with_input) const {
  responses::Call c;
  json& b = c.body;
  b["model"] = model_;
  // Through the proxy without a role, the back-end supplies the prompt. Instructions are therefore
  // sent only when direct, on an own server, or for a role.
  if (!via_proxy_ || role_) b["instructions"] = instructions_;
  // The empty tools list is what keeps the wrap-up step from calling tools.
  b["tools"] = tools_allowed_ ? tools_ : json::array();
  b["store"] = false;
  // With store false, encrypted reasoning content is requested so reasoning items can be sent back
  // in later inputs; it is not requested from an own server.
  if (!own_server_) b["include"] = json::array({"reasoning.encrypted_content"});
  b["stream"] = true;
  if (effort_) b["reasoning"] = json{{"effort", *effort_}};
  if (via_proxy_ && !role_) {
    b["x_use_server_prompt"] = true;
    b["x_user_context"] = user_context_;
    if (!roles_.empty()) {
      // Roles are sorted so the same set always gives the same header: [sales, admin] gives
      // "admin,sales".
      std::vector<std::string> sorted = roles_;
      std::sort(sorted.begin(), sorted.end());
      c.headers.emplace_back("X-Roles", text::join(sorted, ","));
    }
  } else if (via_proxy_ && role_) {
    b["x_use_server_prompt"] = false;
    c.headers.emplace_back("X-Role", *role_);
  }
  // The history is copied under its lock for request_kwargs(); _step builds the input itself.
  if (with_input) {
    std::lock_guard lock(history_mu_);
    json input = json::array();
    input.get_ref<json::array_t&>().reserve(history_.size());
    for (auto& item : history_) input.push_back(item);
    b["input"] = std::move(input);
  }
  return c;
}

// Each fragment goes to the whole answer, to the running step's text, and to last_fragment_, which
// _step uses to decide whether a newline is needed before tool status lines.
void Agent::_text(const std::string& fragment) {
  answer_ += fragment;
  step_text_ += fragment;
  last_fragment_ = fragment;
  on_text_(fragment);
}

std::vector<json> Agent::_step() {
  // Same request as request_kwargs(), serialised straight from the history.
  responses::Call call = _request(false);
  // The chat dialect gets the items as JSON for the client to translate. Otherwise the body is
  // serialised once and the history items are appended as text, with invalid UTF-8 replaced
  // instead of throwing.
  if (client_.api() == responses::API_CHAT) {
    // Translated by the client from the items themselves: no text to parse back.
    json input = json::array();
    input.get_ref<json::array_t&>().reserve(history_.size());
    for (auto& item : history_) input.push_back(item);
    call.body["input"] = std::move(input);
  } else {
    // Since "input" was left out, dropping the closing brace and appending ,"input":[...]} yields
    // one valid object: {"model":"m"} becomes {"model":"m","input":[...]}.
    call.raw_body = json_store::dump(call.body);
    call.raw_body.pop_back();  // the closing "}"
    call.raw_body += ",\"input\":[";
    for (size_t i = 0; i < history_.size(); ++i) {
      if (i) call.raw_body += ',';
      call.raw_body += history_[i].dump(-1, ' ', false, json::error_handler_t::replace);
    }
    call.raw_body += "]}";
  }
  call.bearer = _bearer();
  // The handle is published under stream_mu_ so stop() can close it from another thread.
  auto handle = std::make_shared<responses::Stream>();
  {
    std::lock_guard lock(stream_mu_);
    current_ = handle;
  }
  if (cancelled_.load()) handle->close();  // a stop that came before the stream was visible
  auto clear = [&] {
    std::lock_guard lock(stream_mu_);
    current_.reset();
  };

  json final_response;
  bool completed = false, aborted = false;
  std::string cut_reason;    // set by response.incomplete
  std::string model_error;   // the first "error" event; response.failed usually follows it
  step_text_.clear();
  try {
    // Returning false ends the stream. A cancel seen at any event closes the stream and marks the
    // step aborted.
    client_.stream(call, *handle, [&](const json& ev) -> bool {
      if (cancelled_.load()) {
        handle->close();
        aborted = true;
        return false;
      }
      const std::string type = _str(ev, "type");
      if (type == "response.output_text.delta") {
        _text(_str(ev, "delta"));
      } else if (type == "response.completed" || type == "response.incomplete") {
        // Both completed and incomplete end the step; an incomplete one records its reason, or
        // "unknown" when none is given.
        final_response = ev.value("response", json::object());
        if (!final_response.is_object()) final_response = json::object();
        completed = true;
        if (type == "response.incomplete") {
          const json details = final_response.value("incomplete_details", json());
          cut_reason = details.is_object() ? _str(details, "reason") : "";
          if (cut_reason.empty()) cut_reason = "unknown";
        }
      } else if (type == "error") {
        // One failure, one error: the failed response that follows says the same thing.
        if (model_error.empty()) model_error = _event_error(ev);
      } else if (type == "response.failed") {
        throw responses::ApiError(model_error.empty() ? _event_error(ev) : model_error);
      }
      // Every other event (created, in_progress, part and item events, reasoning summaries, new
      // kinds the service adds) carries nothing the turn needs.
      return true;
    });
  } catch (...) {
    // On any exception the handle is cleared. If a stop was requested the step ends quietly with
    // no calls; otherwise the exception propagates to ask().
    clear();
    if (cancelled_.load()) return {};
    throw;
  }
  clear();
  // The checks run in this order: an abort returns nothing, an error event throws even if a
  // completed event followed, and a stream with neither throws.
  if (aborted) return {};
  if (!model_error.empty()) throw responses::ApiError(model_error);
  if (!completed) throw responses::ApiError("stream ended without response.completed");

  // Spend is counted only for a step that completed.
  _account(model_, final_response.value("usage", json()));

  std::vector<json> items;
  if (auto out = final_response.find("output"); out != final_response.end() && out->is_array())
    for (auto& item : *out) items.push_back(responses::clean_item(item));
  std::vector<json> calls;
  // Calls are collected only from a whole response. Its items enter the history before the calls
  // run, so each output lands after its call.
  if (cut_reason.empty()) {
    for (auto& item : items)
      if (item.is_object() && _str(item, "type") == "function_call") calls.push_back(item);
    std::lock_guard lock(history_mu_);
    for (auto& item : items) history_.push_back(std::move(item));
  } else {
    // A cut response ends the question: its items are kept, a call in it is answered without
    // being run, and a reasoning item with nothing after it (the cut came while reasoning) is
    // left out, as the service refuses such an item without the one it leads to.
    while (!items.empty() && _str(items.back(), "type") == "reasoning") items.pop_back();
    // No calls are returned in this branch, so ask() stops after this step.
    incomplete_ = cut_reason;
    std::lock_guard lock(history_mu_);
    for (auto& item : items) {
      bool call = _str(item, "type") == "function_call";
      std::string call_id = _str(item, "call_id");
      history_.push_back(std::move(item));
      // Each call of a cut response gets CUT_CALL_OUTPUT right after it, so no call in the history
      // stays unanswered.
      if (call) history_.push_back(_output(call_id, std::string(CUT_CALL_OUTPUT)));
    }
  }
  // When the step ends mid-line and tools will run, a newline keeps the next status line off the
  // streamed text.
  if (!answer_.empty() && !text::ends_with(last_fragment_, "\n") && !calls.empty()) on_text_("\n");
  return calls;
}

void Agent::_run_calls(const std::vector<json>& calls) {
  for (size_t i = 0; i < calls.size(); ++i) {
    const json& call = calls[i];
    const std::string call_id = _str(call, "call_id");
    // On cancel, the remaining calls, this one included, get CANCELLED_OUTPUT, so every call in
    // the history has an output.
    if (cancelled_.load()) {
      for (size_t k = i; k < calls.size(); ++k)
        add_history(_output(_str(calls[k], "call_id"), std::string(CANCELLED_OUTPUT)));
      return;
    }
    const std::string name = _str(call, "name");
    const std::string raw = _str(call, "arguments");
    json args = json::object();
    // Empty or blank arguments run the tool with {}.
    if (!text::strip(raw).empty()) {
      // Arguments that do not parse still get an answer, so that the history stays valid for
      // every later request; the model sees the error and can call again.
      std::string problem;
      try {
        // Input such as "[1]" parses but is not an object, so it counts as a problem and goes to
        // repair_arguments.
        args = json::parse(raw);
        if (!args.is_object()) problem = "the arguments must be a JSON object";
      } catch (const json::exception& e) {
        problem = e.what();
      }
      // Small models slip on the syntax; a mechanical slip is mended once, anything else refused.
      if (!problem.empty())
        if (auto fixed = repair_arguments(raw)) {
          args = std::move(*fixed);
          problem.clear();
        }
      if (!problem.empty()) {
        // The problem is sent as a JSON string inside an error object, e.g. {"error":
        // "bad_arguments: the arguments must be a JSON object"}.
        add_history(_output(call_id, "{\"error\": " + json_store::dump(json("bad_arguments: " + problem)) + "}"));
        continue;
      }
    }
    on_status_(_call_line(name, args));
    auto t0 = std::chrono::steady_clock::now();
    std::string result = toolbox_->dispatch(name, args);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Only calls lasting 2 seconds or more get a completion line, with seconds rounded to a whole
    // number: 2.6 s shows as 3.
    if (secs >= 2) on_status_("✓ " + name + " · " + std::to_string(long(std::nearbyint(secs))) + " с");
    add_history(_output(call_id, std::move(result)));
  }
}

std::string Agent::ask(const std::string& user_text, std::optional<int> max_turns,
                       std::optional<std::string> effort) {
  // The stop flag is reset here, so a stop() made before this question does not carry over.
  cancelled_.store(false);
  effort_ = std::move(effort);
  tools_allowed_ = true;
  const int budget = max_turns.value_or(MAX_TOOL_TURNS);
  // The toolbox gets 1 for the digest budget and 2 for any other budget.
  toolbox_->start_question(budget == DIGEST_TOOL_TURNS ? 1 : 2);
  // Old outputs are folded before the new message, so this question's own tool outputs stay whole
  // while it runs.
  collapse_old_outputs();

  json user = json::object();
  user["role"] = "user";
  // The user text is prefixed with a bracketed line giving the current local time.
  user["content"] = "[сейчас " + timefmt::local(timefmt::now(), "%Y-%m-%d %H:%M %a") + "]\n" + user_text;
  add_history(std::move(user));
  answer_.clear();
  last_fragment_.clear();
  incomplete_.clear();

  try {
    // budget_spent stays true only if every turn returned calls and none was cancelled. In that
    // case a user message is added and one more step runs with tools off.
    bool budget_spent = true;  // every step ended with tool calls
    for (int turn = 0; turn < budget; ++turn) {
      if (cancelled_.load()) {
        budget_spent = false;
        break;
      }
      std::vector<json> calls = _step();
      if (calls.empty()) {
        budget_spent = false;
        break;
      }
      _run_calls(calls);
    }
    if (budget_spent) {
      on_status_(std::string(LIMIT_STATUS));
      if (!cancelled_.load()) {
        json wrap = json::object();
        wrap["role"] = "user";
        wrap["content"] = std::string(WRAP_UP);
        add_history(std::move(wrap));
        tools_allowed_ = false;
        _step();
        tools_allowed_ = true;
      }
    }
  } catch (...) {
    // tools_allowed_ is restored so that a failure during the wrap-up does not leave tools off for
    // the next question.
    tools_allowed_ = true;
    // The user has read what streamed before the break: it stays the answer so far, and the
    // next question sees it as the assistant's words.
    if (!answer_.empty()) {
      incomplete_ = std::string(INCOMPLETE_STREAM);
      // Only the current step's text is saved as an assistant message, since earlier completed
      // steps already put their output items in the history.
      if (!step_text_.empty()) add_history(json{{"role", "assistant"}, {"content", step_text_}});
    }
    throw;
  }
  return answer_;
}

// A single non-streamed request to the summary model, with fixed instructions and the question
// plus the transcript as input. create() is given the stop flag so a stop can end it, and the cost
// goes to the same total as the steps.
std::string Agent::summarize(const std::string& text, const std::string& question) {
  responses::Call c;
  c.body["model"] = summary_model_;
  c.body["store"] = false;
  c.body["instructions"] = std::string(SUMMARY_INSTRUCTIONS);
  c.body["input"] = "Вопрос: " + question + "\n\nПереписка:\n" + text;
  if (via_proxy_) c.body["x_use_server_prompt"] = false;
  c.bearer = _bearer();
  json r = client_.create(c, [this] { return cancelled_.load(); });
  _account(summary_model_, r.value("usage", json()));
  return responses::output_text(r);
}

}  // namespace kelvory::loop
