/*
 * Signs the user in to a recording service with OAuth authorisation code and PKCE, keeps the
 * tokens in the secret store, and calls the service's MCP tools over JSON-RPC. login_start records
 * a pending Flow under g_flow_mu, binds a loopback listener on the callback port and opens the
 * browser. The listener hands the returned code to complete_login, which exchanges it for tokens
 * and marks the flow done or error, while a timer thread stops the listener after the login wait.
 * bearer reads the stored tokens and refreshes them under g_refresh_mu when near expiry; open_mcp
 * uses it to start a Session whose counter and session id mcp_call, tool and the fetch helpers
 * share. diagnostics runs the same steps one by one and reports each outcome as text.
 */
#include "connectors/plaud.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connectors/net.h"
#include "connectors/registry.h"
#include "core/config.h"
#include "core/util/errors.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "core/util/timefmt.h"
#include "core/version.h"

namespace kelvory::plaud {

namespace {

// Used when PLAUD_BASE_URL is empty; a non-empty setting replaces all three origins at once.
const char* DEFAULT_WEB = "https://web.plaud.ai";
const char* DEFAULT_PLATFORM = "https://platform.plaud.ai";
const char* DEFAULT_MCP = "https://mcp.plaud.ai";

// ---------------------------------------------------------------- the sign-in flow record

struct Flow {
  // States set in this file are "idle", "pending", "done" and "error". verifier and oauth_state
  // matter only while pending; `started` feeds login_status's timeout.
  std::string state = "idle";
  std::string verifier, oauth_state, detail;
  double started = 0;
};

std::mutex g_flow_mu;
Flow g_flow;

// Resets the whole record, so the verifier and state of a failed attempt can never be matched
// later. The detail is cut to DETAIL_MAX.
void set_flow_error(const std::string& detail) {
  std::lock_guard lock(g_flow_mu);
  g_flow = Flow{};
  g_flow.state = "error";
  g_flow.detail = text::cut(detail, DETAIL_MAX, "");
}

std::mutex g_hooks_mu;
std::function<void(const std::string&)> g_opener;
// Replaced through set_login_wait and read under g_hooks_mu by login_wait.
double g_wait_s = LOGIN_WAIT_S;

double login_wait() {
  std::lock_guard lock(g_hooks_mu);
  return g_wait_s;
}

// The hook is copied under the lock and called outside it. Without a hook the system opener is
// started detached and not waited for.
void open_url(const std::string& url) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(g_hooks_mu);
    f = g_opener;
  }
  if (f) {
    f(url);
    return;
  }
#ifdef __APPLE__
  process::spawn_detached({"open", url});
#else
  process::spawn_detached({"xdg-open", url});
#endif
}

// Escapes the five HTML-special characters, so error text from the service or the query cannot add
// markup to the answer page.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page_failed(std::string_view detail) { return "<h3>Не вышло: " + html_escape(detail) + "</h3>"; }

// ---------------------------------------------------------------- the redirect listener

// One listener per sign-in: a server on 127.0.0.1 and, where the machine has IPv6, one on ::1 (the
// redirect names "localhost", which a browser may resolve either way). It answers one callback
// and shuts itself down; a timer shuts it down after the wait.
struct Listener {
  std::string oauth_state;
  std::vector<std::unique_ptr<httplib::Server>> servers;
  // Counts servers whose listen loop has not yet returned. stop_all reads it to know that a server
  // may still be about to start.
  std::atomic<int> running{0};
  std::mutex mu;
  std::condition_variable cv;
  // Set under `mu` and used as the timer's wake-up condition, so the login-wait timer ends early
  // once stopping begins.
  bool stopping = false;
  int alive = 0;  // threads of this listener still running (under `mu`)

  void enter() {
    std::lock_guard lock(mu);
    ++alive;
  }
  void leave() {
    {
      std::lock_guard lock(mu);
      --alive;
    }
    cv.notify_all();
  }
  // Waits, at most `seconds`, until every thread of this listener has ended, so nothing of it
  // runs on after the sign-in is forgotten (or the process ends).
  void join(double seconds) {
    std::unique_lock lock(mu);
    // Returns after `seconds` even if threads remain. Those threads keep the Listener alive
    // through their own shared_ptr copies.
    cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return alive == 0; });
  }

  void stop_all() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    // Servers are stopped one after another. The wait inside is bounded at 400 × 5 ms = 2 s per
    // server and ends as soon as no loop can still start (running is 0).
    for (auto& s : servers) {
      // A server whose loop has not begun yet would miss the stop: wait for it briefly.
      for (int i = 0; i < 400 && !s->is_running() && running.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      s->stop();
    }
  }
};

std::mutex g_listener_mu;
// The single current listener, replaced by each login_start and emptied by stop_listener.
std::shared_ptr<Listener> g_listener;

// A thread of the listener `l`, counted until it ends.
void spawn_for(const std::shared_ptr<Listener>& l, const std::string& name, std::function<void()> fn) {
  // Counted before the thread exists, so a join cannot see alive at 0 in the gap before the thread
  // starts. The Leave destructor decrements even when fn throws.
  l->enter();
  threads::spawn(name, [l, fn = std::move(fn)] {
    struct Leave {
      Listener* l;
      ~Leave() { l->leave(); }
    } leave{l.get()};
    fn();
  });
}

void stop_listener() {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(g_listener_mu);
    // Taken out under the lock, so two concurrent callers cannot both stop the same listener.
    // g_listener is empty afterwards.
    l = std::move(g_listener);
  }
  if (!l) return;
  l->stop_all();
  l->join(5);
}

void handle_callback(const std::shared_ptr<Listener>& l, const httplib::Request& req, httplib::Response& res) {
  // The library's own mutable request: nothing is compressed on loopback.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  // Only the callback path is served; any other path gets 404 and leaves the listener running.
  if (req.path != CALLBACK_PATH) {
    res.status = 404;
    return;
  }
  const char* html = "text/html; charset=utf-8";
  if (req.has_param("error")) {
    // The user refused (or the service failed): the flow ends now, not after the wait.
    std::string detail = req.get_param_value("error");
    if (std::string d = req.get_param_value("error_description"); !d.empty()) detail += ": " + d;
    {
      std::lock_guard lock(g_flow_mu);
      // Ends only the flow that created this listener, so a late callback to an old listener
      // cannot touch a newer sign-in.
      if (g_flow.state == "pending" && g_flow.oauth_state == l->oauth_state) {
        g_flow = Flow{};
        g_flow.state = "error";
        g_flow.detail = text::cut(detail, DETAIL_MAX, "");
      }
    }
    res.status = 400;
    res.set_content(page_failed(detail), html);
    // Stopping runs on a separate counted thread, so this handler returns and its page is sent
    // before the server stops.
    spawn_for(l, "plaud-listen-end", [l] { l->stop_all(); });
    return;
  }
  // A request to the callback path with neither `error` nor `code` gets 404 and does not end the
  // listener.
  if (!req.has_param("code")) {
    res.status = 404;
    return;
  }
  try {
    // complete_login checks the state and has already recorded any failure in the flow; here only
    // the page and status are chosen.
    complete_login(req.get_param_value("code"), req.get_param_value("state"));
    res.status = 200;
    res.set_content(PAGE_OK, html);
  } catch (const std::exception& e) {
    res.status = 400;
    res.set_content(page_failed(e.what()), html);
  }
  // Either outcome ends the listener, so exactly one code is ever exchanged per listener.
  spawn_for(l, "plaud-listen-end", [l] { l->stop_all(); });
}

// Binds `host`:`port`; false with the system's reason when it cannot.
bool bind_server(httplib::Server& svr, const std::string& host, int port, std::string& why) {
  // SO_REUSEADDR lets the port be rebound while an earlier connection lingers in TIME_WAIT.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // no SO_REUSEPORT: a taken port stays taken
  });
  // Cleared so that a stale errno from earlier calls is not reported as the bind failure's reason.
  errno = 0;
  if (svr.bind_to_port(host, port)) return true;
  why = errno ? std::strerror(errno) : "bind failed";
  return false;
}

// ---------------------------------------------------------------- tokens

std::mutex g_refresh_mu;

// Returns the first non-empty string among `keys`, in the given order. {"access_token": "",
// "token": "x"} gives "x".
std::string first_string(const json& j, std::initializer_list<const char*> keys) {
  if (!j.is_object()) return {};
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return {};
}

// Traced cases: 3600 and " 3600 " give 3600, "3600s" gives nothing because not all characters were
// consumed, and null gives nothing.
std::optional<double> number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      size_t used = 0;
      std::string s = text::strip(v.get<std::string>());
      double d = std::stod(s, &used);
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Looked up at the top level first, then inside `data`. A value present but unreadable gives
// nothing.
std::optional<double> expires_in_of(const json& t) {
  if (t.contains("expires_in")) return number_of(t["expires_in"]);
  if (t.contains("data") && t["data"].is_object() && t["data"].contains("expires_in"))
    return number_of(t["data"]["expires_in"]);
  return std::nullopt;
}

bool due(const json& t) {
  auto exp = expires_in_of(t);
  if (!exp) return false;
  double obtained = t.contains("obtained_at") ? number_of(t["obtained_at"]).value_or(0) : 0;
  // Without expires_in a token is never due. A missing obtained_at counts as 0, making any token
  // with expires_in due at once. Example: obtained 1000 s ago with expires_in 3600 means due only
  // if REFRESH_MARGIN_S exceeds 2600.
  return timefmt::now() - obtained > *exp - REFRESH_MARGIN_S;
}

// Client id with an empty secret, as Base64 of "id:".
std::string basic_auth() { return "Basic " + connectors::net::base64(client_id() + ":"); }

http::Response post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
  connectors::net::require_secure(url, "plaud");
  http::Request rq;
  rq.method = "POST";
  rq.url = url;
  rq.headers = {{"Authorization", basic_auth()},
                {"Content-Type", "application/x-www-form-urlencoded"},
                {"Accept", "application/json"}};
  rq.body = http::form_encode(fields);
  rq.timeout = TOKEN_TIMEOUT_S;
  return http::send(rq);
}

void store_tokens(json t) {
  config::secret_set(SECRET_KEY, json_store::dump(t));
}

// Without a refresh token nothing is sent. Every failure is only logged, so bearer goes on with
// the old token.
void refresh(const json& old) {
  std::string rt = refresh_token_of(old);
  if (rt.empty()) return;
  try {
    http::Response r = post_form(endpoints().refresh, {{"refresh_token", rt}});
    if (r.status >= 400) throw HttpError(r.status, fmt::format("plaud refresh HTTP {}", r.status));
    json j = r.json_body();
    if (!j.is_object()) throw ValueError("plaud refresh: the answer is not an object");
    // An answer without an access token would sign the user out: the old tokens stay.
    if (access_token_of(j).empty()) throw ValueError("plaud refresh: no access token in the answer");
    // Stamped locally, because due() measures age from obtained_at. An answer without a refresh
    // token keeps the old one for the next refresh.
    j["obtained_at"] = timefmt::now();
    if (refresh_token_of(j).empty()) j["refresh_token"] = rt;
    store_tokens(std::move(j));
  } catch (const std::exception& e) {
    // The old token is used and the service decides.
    log::failure("plaud refresh", e);
  }
}

// ---------------------------------------------------------------- diagnostics helpers

std::string sorted_keys(const json& j) {
  // Lists only the key names, never the values, sorted for a stable diagnostic line.
  std::vector<std::string> keys;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return json_store::dump_spaced(json(keys));
}

// At least 6 characters, each a letter, digit, '_' or '-'.
bool id_like(const std::string& s) {
  if (s.size() < 6) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// The first `id`, `file_id` or `fileId` value of at least 6 id characters, in document order.
std::string sample_id(const json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "id" || k == "file_id" || k == "fileId") {
        // String ids are taken as they are and integer ids as their digits; floats and other types
        // are skipped.
        std::string s = it->is_string() ? it->get<std::string>() : it->is_number_integer() ? it->dump() : "";
        if (id_like(s)) return s;
      }
      // Every value is searched in turn, not only id keys, so a nested record's id is found too.
      if (std::string s = sample_id(*it); !s.empty()) return s;
    }
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (std::string s = sample_id(e); !s.empty()) return s;
  } else if (v.is_string()) {
    // A payload may carry its rows as JSON inside a text.
    const std::string& s = v.get<std::string>();
    if (!s.empty() && (s[0] == '{' || s[0] == '[')) {
      try {
        return sample_id(json_store::parse(s));
      } catch (const std::exception&) {
      }
    }
  }
  return {};
}

// Builds one line "name(args): …" from the payload's shape (types and lengths, not values). A
// short non-JSON text answer is shown in full. Any exception becomes an error line instead of
// propagating, and the payload is handed back through payload_out for later probes.
std::string probe_line(Session& s, const std::string& name, const json& args, json* payload_out = nullptr) {
  try {
    json p = tool(s, name, args);
    if (payload_out) *payload_out = p;
    std::string head = name + "(" + json_store::dump(args) + "): ";
    if (p.is_object() && p.size() == 1 && p.contains("_text") && p["_text"].is_string())
      return head + "не-JSON ответ: «" + p["_text"].get<std::string>() + "»";
    return head + json_store::dump(structure(p));
  } catch (const std::exception& e) {
    return name + ": ОШИБКА " + error_type(e) + ": " + e.what();
  }
}

}  // namespace

// ---------------------------------------------------------------- settings

Endpoints endpoints() {
  std::string base = text::strip(config::get(config::effective_env(), "PLAUD_BASE_URL"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string web = base.empty() ? DEFAULT_WEB : base;
  std::string platform = base.empty() ? DEFAULT_PLATFORM : base;
  std::string mcp = base.empty() ? DEFAULT_MCP : base;
  Endpoints e;
  e.authorize = web + "/platform/oauth";
  // Refresh is the token address plus "/refresh". The authorise, token and MCP addresses each take
  // their own default origin.
  e.token = platform + "/developer/api/oauth/third-party/access-token";
  e.refresh = e.token + "/refresh";
  e.mcp = mcp + "/mcp";
  return e;
}

std::string client_id() {
  // Read from the process environment directly, unlike the other settings, which go through
  // config::effective_env.
  const char* v = std::getenv("PLAUD_CLIENT_ID");
  std::string s = v ? text::strip(v) : "";
  return s.empty() ? BUILTIN_CLIENT_ID : s;
}

int callback_port() {
  std::string v = text::strip(config::get(config::effective_env(), "PLAUD_CALLBACK_PORT"));
  long long n = 0;
  // Accepted only in 1 to 65535; "0", "70000" or "abc" fall back to CALLBACK_PORT.
  if (!v.empty() && text::parse_int(v, n) && n > 0 && n < 65536) return int(n);
  return CALLBACK_PORT;
}

std::string redirect_uri() { return fmt::format("http://localhost:{}{}", callback_port(), CALLBACK_PATH); }

// ---------------------------------------------------------------- PKCE

std::string b64url(std::string_view bytes) {
  // URL-safe Base64 without padding: '=' removed, '+' becomes '-' and '/' becomes '_'. Thirty-two
  // bytes give 43 characters.
  std::string s = connectors::net::base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

namespace {
std::string random_b64url(size_t n) {
  std::string buf(n, '\0');
  // Throws rather than falling back to a weaker source.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), int(n)) != 1) throw Error("no secure random source");
  return b64url(buf);
}
}  // namespace

// 32 bytes give a 43-character verifier, inside PKCE's 43 to 128 range; 16 bytes give a
// 22-character state.
std::string new_verifier() { return random_b64url(32); }
std::string new_state() { return random_b64url(16); }

std::string challenge(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  // The S256 challenge is base64url(SHA-256(verifier)), always 43 characters.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return b64url(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

void set_url_opener(std::function<void(const std::string& url)> f) {
  std::lock_guard lock(g_hooks_mu);
  g_opener = std::move(f);
}

void set_login_wait(double seconds) {
  std::lock_guard lock(g_hooks_mu);
  // Zero or a negative value restores LOGIN_WAIT_S.
  g_wait_s = seconds > 0 ? seconds : LOGIN_WAIT_S;
}

// ---------------------------------------------------------------- sign-in

json login_start() {
  std::string verifier, oauth_state;
  {
    std::lock_guard lock(g_flow_mu);
    // A second start while one is pending returns `already` without a new listener or browser
    // window.
    if (g_flow.state == "pending") return {{"ok", true}, {"already", true}};
    // Generated before the record is replaced, so a random-source failure leaves the previous flow
    // untouched.
    verifier = new_verifier();
    oauth_state = new_state();
    g_flow = Flow{};
    g_flow.state = "pending";
    g_flow.verifier = verifier;
    g_flow.oauth_state = oauth_state;
    g_flow.started = timefmt::now();
  }
  Endpoints ep = endpoints();
  int port = callback_port();
  std::string url = ep.authorize + "?" +
                    http::form_encode({{"client_id", client_id()},
                                       {"redirect_uri", redirect_uri()},
                                       {"response_type", "code"},
                                       {"code_challenge", challenge(verifier)},
                                       {"code_challenge_method", "S256"},
                                       {"state", oauth_state}});

  stop_listener();  // a listener of an earlier, finished sign-in
  auto l = std::make_shared<Listener>();
  l->oauth_state = oauth_state;
  std::string why;
  {
    auto v4 = std::make_unique<httplib::Server>();
    // The IPv4 bind is required. Its failure ends the flow with an error naming the port and
    // throws. The IPv6 bind is attempted after it and dropped silently if it fails.
    if (!bind_server(*v4, "127.0.0.1", port, why)) {
      set_flow_error(fmt::format("порт {} занят ({})", port, why));
      throw Error(fmt::format("port {} busy", port));
    }
    l->servers.push_back(std::move(v4));
    auto v6 = std::make_unique<httplib::Server>();
    std::string why6;
    if (bind_server(*v6, "::1", port, why6)) l->servers.push_back(std::move(v6));
  }
  // The handlers hold only a weak reference, because the servers belong to the Listener; without
  // it the Listener would own handlers that own it. Once it is gone a request gets 404.
  std::weak_ptr<Listener> weak = l;
  for (auto& s : l->servers) {
    s->Get(".*", [weak](const httplib::Request& req, httplib::Response& res) {
      if (auto l = weak.lock()) handle_callback(l, req, res);
      else res.status = 404;
    });
  }
  {
    std::lock_guard lock(g_listener_mu);
    g_listener = l;
  }
  // Set before any loop thread starts, so stop_all never sees 0 while a server could still begin
  // listening.
  l->running = int(l->servers.size());
  for (auto& s : l->servers) {
    httplib::Server* raw = s.get();
    spawn_for(l, "plaud-listen", [l, raw] {
      raw->listen_after_bind();
      // The last loop to return marks stopping, which wakes the timer. If this listener's flow is
      // still pending, that flow ends as an error, which covers a stop by the timer or by logout.
      if (--l->running == 0) {
        {
          std::lock_guard lock(l->mu);
          l->stopping = true;
        }
        l->cv.notify_all();
        std::lock_guard lock(g_flow_mu);
        if (g_flow.state == "pending" && g_flow.oauth_state == l->oauth_state) {
          g_flow = Flow{};
          g_flow.state = "error";
          g_flow.detail = "вход не завершён";
        }
      }
    });
  }
  double wait = login_wait();
  spawn_for(l, "plaud-login-timer", [l, wait] {
    {
      std::unique_lock lock(l->mu);
      // Wakes either when the wait elapses or when stopping is set. stop_all runs in both cases.
      l->cv.wait_for(lock, std::chrono::duration<double>(wait), [&] { return l->stopping; });
    }
    l->stop_all();
  });
  try {
    // A browser failure is only logged: the call still succeeds and the listener keeps waiting.
    open_url(url);
  } catch (const std::exception& e) {
    log::failure("plaud sign-in: browser", e);
  }
  log::info("plaud sign-in: waiting for the browser on port {}", port);
  return {{"ok", true}};
}

void complete_login(const std::string& code, const std::string& received_state) {
  std::string verifier;
  {
    std::lock_guard lock(g_flow_mu);
    // An empty state on either side counts as a mismatch, so an idle flow, whose oauth_state is
    // empty, never accepts a code. A mismatch resets the flow and throws before any request.
    if (received_state.empty() || g_flow.oauth_state.empty() || received_state != g_flow.oauth_state) {
      g_flow = Flow{};
      g_flow.state = "error";
      g_flow.detail = "state не совпал";
      throw ValueError("state mismatch");
    }
    // Copied out so the token request runs without holding g_flow_mu.
    verifier = g_flow.verifier;
  }
  try {
    http::Response r = post_form(endpoints().token, {{"code", code},
                                                     {"redirect_uri", redirect_uri()},
                                                     {"code_verifier", verifier},
                                                     {"state", received_state}});
    if (r.status >= 400) throw HttpError(r.status, fmt::format("plaud token HTTP {}", r.status));
    json j = r.json_body();
    if (!j.is_object() || access_token_of(j).empty())
      throw ValueError("нет access_token в ответе: " + sorted_keys(j));
    j["obtained_at"] = timefmt::now();
    store_tokens(std::move(j));
    {
      std::lock_guard lock(g_flow_mu);
      g_flow = Flow{};
      g_flow.state = "done";
    }
    log::info("plaud sign-in: done");
  } catch (const std::exception& e) {
    // Any failure after the state check, whether HTTP, parsing or storing, marks the flow as an
    // error and is rethrown to the callback handler.
    set_flow_error(std::string(error_type(e)) + ": " + e.what());
    throw;
  }
}

json login_status() {
  std::lock_guard lock(g_flow_mu);
  // A pending flow older than the login wait is reported as an error without changing the record.
  if (g_flow.state == "pending" && timefmt::now() - g_flow.started > login_wait())
    return {{"state", "error"}, {"detail", "вход не завершён за 10 минут"}};
  return {{"state", g_flow.state}, {"detail", g_flow.detail}};
}

void logout() {
  // The listener is stopped before the tokens are erased and the record reset, so a callback
  // arriving meanwhile finds no listener.
  stop_listener();
  config::secret_set(SECRET_KEY, std::nullopt);
  std::lock_guard lock(g_flow_mu);
  g_flow = Flow{};
}

// ---------------------------------------------------------------- tokens

json stored_tokens() {
  auto text = config::secret_get(SECRET_KEY);
  // Missing, empty, unparsable or non-object text all give null.
  if (!text || text->empty()) return nullptr;
  try {
    json j = json_store::parse(*text);
    return j.is_object() ? j : json(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string access_token_of(const json& t) {
  // Searched in order: access_token, accessToken, token at the top level, then the first two
  // inside `data`.
  std::string s = first_string(t, {"access_token", "accessToken", "token"});
  if (s.empty() && t.is_object() && t.contains("data")) s = first_string(t["data"], {"access_token", "accessToken"});
  return s;
}

std::string refresh_token_of(const json& t) {
  std::string s = first_string(t, {"refresh_token", "refreshToken"});
  if (s.empty() && t.is_object() && t.contains("data")) s = first_string(t["data"], {"refresh_token"});
  return s;
}

// Tests only that an access token is stored, not whether it has expired.
bool connected() { return !access_token_of(stored_tokens()).empty(); }

std::string bearer() {
  json t = stored_tokens();
  if (access_token_of(t).empty()) throw Error("plaud_login_required");
  // Double-checked. due() is first tested without the lock; under the lock the tokens are read
  // again, since another caller may have refreshed them, and refresh runs only if they are still
  // due. If the refresh fails the old token is returned.
  if (due(t)) {
    std::lock_guard lock(g_refresh_mu);
    json now = stored_tokens();  // another caller may have refreshed meanwhile
    if (!access_token_of(now).empty()) t = now;
    if (due(t)) {
      refresh(t);
      json fresh = stored_tokens();
      if (!access_token_of(fresh).empty()) t = fresh;
    }
  }
  return access_token_of(t);
}

std::vector<std::string> secret_values() {
  std::vector<std::string> out;
  json t = stored_tokens();
  for (const std::string& v : {access_token_of(t), refresh_token_of(t)})
    if (v.size() >= 8) out.push_back(v);
  return out;
}

// ---------------------------------------------------------------- MCP

json mcp_call(Session& s, const std::string& method, const json& params, bool notification) {
  // Increased for every call, notifications included, so request ids are strictly increasing
  // within a Session.
  ++s.counter;
  json msg = json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  if (!params.is_null()) msg["params"] = params;
  if (!notification) msg["id"] = s.counter;
  std::string url = endpoints().mcp;
  connectors::net::require_secure(url, "plaud");
  http::Request rq;
  rq.method = "POST";
  rq.url = url;
  rq.bearer = s.token;
  rq.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (!s.session_id.empty()) rq.headers.emplace_back("Mcp-Session-Id", s.session_id);
  rq.body = json_store::dump(msg);
  rq.timeout = MCP_TIMEOUT_S;
  http::Response r = http::send(rq);
  // A session id from any answer, even an error, replaces the stored one and is sent on later
  // calls.
  if (std::string sid = r.header("mcp-session-id"); !sid.empty()) s.session_id = sid;
  // For a notification the answer, status included, is ignored.
  if (notification) return nullptr;
  if (r.status >= 400) throw HttpError(r.status, fmt::format("plaud mcp HTTP {}", r.status), r.body);
  // For an event stream only the last `data:` line is kept. "event: message\ndata: {…}" parses
  // {…}; data spread over several lines is not joined.
  if (r.header("content-type").find("text/event-stream") != std::string::npos) {
    std::string last;
    bool found = false;
    for (const std::string& raw : text::split(r.body, '\n')) {
      std::string line = raw;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (text::starts_with(line, "data:")) {
        last = text::strip(std::string_view(line).substr(5));
        found = true;
      }
    }
    if (!found) throw ValueError("plaud mcp: an event stream without data");
    return json_store::parse(last);
  }
  // An empty body reads as an empty object rather than a parse error.
  if (text::strip(r.body).empty()) return json::object();
  return r.json_body();
}

Session open_mcp() {
  Session s;
  s.token = bearer();
  // initialize must come before notifications/initialized; the session id it returns travels with
  // the notification and every later call. bearer throws before any request when no one is signed
  // in.
  mcp_call(s, "initialize",
           {{"protocolVersion", PROTOCOL_VERSION},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", CLIENT_NAME}, {"version", std::string(APP_VERSION)}}}});
  mcp_call(s, "notifications/initialized", nullptr, true);
  return s;
}

json payload_of(const json& answer) {
  json result = answer.is_object() && answer.contains("result") && answer["result"].is_object() ? answer["result"]
                                                                                                : json::object();
  // Preference order: structuredContent when it is an object or array; then the first content
  // item's text parsed as JSON; then the whole answer, which keeps a JSON-RPC error visible.
  if (result.contains("structuredContent") &&
      (result["structuredContent"].is_object() || result["structuredContent"].is_array()))
    return result["structuredContent"];
  const json* text = nullptr;
  if (result.contains("content") && result["content"].is_array() && !result["content"].empty() &&
      result["content"][0].is_object() && result["content"][0].contains("text") &&
      result["content"][0]["text"].is_string())
    text = &result["content"][0]["text"];
  if (!text) return answer;
  const std::string& t = text->get_ref<const std::string&>();
  try {
    return json_store::parse(t);
  } catch (const std::exception&) {
    size_t n = text::length(t);
    // Non-JSON text of at most SHORT_TEXT characters is kept. Longer text is replaced by its
    // length, as "str(n)".
    if (n <= SHORT_TEXT) return {{"_text", t}};
    return {{"_text", fmt::format("str({})", n)}};
  }
}

json tool(Session& s, const std::string& name, const json& arguments) {
  return payload_of(mcp_call(s, "tools/call", {{"name", name}, {"arguments", arguments}}));
}

json list_files_all(Session& s, int max_pages) {
  json out = json::array();
  bool with_size = true;
  for (int page = 1; page <= max_pages; ++page) {
    json args = {{"page", page}};
    if (with_size) args["page_size"] = PAGE_SIZE;
    json p = tool(s, "list_files", args);
    bool usable = p.is_object() && !p.contains("_text");
    // Only page 1 is retried without page_size, and with_size stays false for all later pages.
    if (!usable && page == 1 && p.is_object() && p.contains("_text") && with_size) {
      // Some versions of the tool take no page size: ask again without it, and keep leaving it out.
      with_size = false;
      p = tool(s, "list_files", {{"page", page}});
      usable = p.is_object() && !p.contains("_text");
    }
    if (!usable) {
      std::string what = p.is_object() && p.contains("_text") && p["_text"].is_string()
                             ? p["_text"].get<std::string>()
                             : text::cut(json_store::dump(p), 200, "…");
      // An unusable page aborts the whole listing with its text, or its dump cut to 200
      // characters.
      throw ValueError("list_files: " + what);
    }
    json data = p.contains("data") && p["data"].is_array() ? p["data"] : json::array();
    for (auto& row : data) out.push_back(row);
    double size = p.contains("page_size") ? number_of(p["page_size"]).value_or(PAGE_SIZE) : PAGE_SIZE;
    // A page holding fewer rows than the reported page size ends the loop. For example, page_size
    // 20 with 13 rows stops, while 20 rows asks for the next page up to max_pages.
    if (double(data.size()) < size) break;
  }
  return out;
}

std::string time_code(double start) {
  if (!(start > 0)) start = 0;
  // Guesses the unit from this value alone: 90 gives [01:30], and 90000 is read as milliseconds,
  // giving [01:30] as well.
  return time_code(start, start > 86400);
}

std::string time_code(double start, bool millis) {
  if (!(start > 0)) start = 0;
  double secs = millis ? start / 1000 : start;
  long long total = (long long)std::floor(secs);
  // Minutes are not folded into hours, so 3725 s gives [62:05]. A negative or NaN start becomes
  // [00:00].
  return fmt::format("[{:02}:{:02}]", total / 60, total % 60);
}

std::string fetch_transcript(Session& s, const std::string& file_id, int max_segments, double duration_s) {
  struct Seg {
    double start;
    std::string speaker, content;
  };
  std::vector<Seg> segs_read;
  std::string cursor;
  while ((int)segs_read.size() < max_segments) {
    json args = {{"file_id", file_id}};
    if (!cursor.empty()) args["cursor"] = cursor;
    json p = tool(s, "get_transcript", args);
    // A text payload, meaning an error or non-JSON answer, ends reading with the segments gathered
    // so far.
    if (!p.is_object() || p.contains("_text")) break;
    const json segs = p.contains("segments") && p["segments"].is_array() ? p["segments"] : json::array();
    for (const auto& seg : segs) {
      if ((int)segs_read.size() >= max_segments) break;
      Seg g;
      g.start = seg.is_object() && seg.contains("start_time") ? number_of(seg["start_time"]).value_or(0) : 0;
      g.speaker = seg.is_object() ? text::strip(first_string(seg, {"speaker"})) : "";
      // A segment without a speaker is shown as "?".
      if (g.speaker.empty()) g.speaker = "?";
      g.content = seg.is_object() && seg.contains("content") && seg["content"].is_string()
                      ? text::strip(seg["content"].get<std::string>())
                      : "";
      segs_read.push_back(std::move(g));
    }
    cursor.clear();
    if (p.contains("next_cursor")) {
      const json& c = p["next_cursor"];
      if (c.is_string()) cursor = c.get<std::string>();
      else if (c.is_number()) cursor = c.dump();
    }
    // Ends when a page is empty or gives no cursor. Numeric cursors are passed back as their
    // digits.
    if (segs.empty() || cursor.empty()) break;
  }
  // One unit for the whole transcript: milliseconds when any start is above a day's seconds, so
  // that the first 86 seconds of a millisecond transcript are not read as seconds.
  // A start past the recording's known length is milliseconds too (a short recording).
  bool millis = std::any_of(segs_read.begin(), segs_read.end(), [&](const Seg& g) {
    // Example: duration_s 300 with one start at 1500 exceeds 360, so every start in the transcript
    // is read as milliseconds.
    return g.start > 86400 || (duration_s > 0 && g.start > duration_s + 60);
  });
  std::string out;
  for (const Seg& g : segs_read) {
    if (!out.empty()) out += '\n';
    out += time_code(g.start, millis) + " " + g.speaker + ": " + g.content;
  }
  return out;
}

std::string fetch_note(Session& s, const std::string& file_id) {
  json p = tool(s, "get_note", {{"file_id", file_id}});
  auto text_of = [](const json& m) {
    std::string t = first_string(m, {"note"});
    if (t.empty()) t = first_string(m, {"content"});
    return t;
  };
  // An array answer joins each item's note, else its content, with blank lines between; empty
  // items are skipped.
  if (p.is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : p)
      if (item.is_object())
        if (std::string t = text::strip(text_of(item)); !t.empty()) parts.push_back(t);
    return text::strip(text::join(parts, "\n\n"));
  }
  if (p.is_object() && !p.contains("_text")) return text::strip(text_of(p));
  // A text payload or any other shape gives "".
  return {};
}

// ---------------------------------------------------------------- diagnostics

json structure(const json& v, int depth) {
  // Keeps the shape and hides the values. {"data":[{"id":"abc"}],"total":3} becomes
  // {"data":["×1",{"id":"str(3)"}],"total":"int"}. Arrays show their length and the first
  // element's shape; nesting past STRUCTURE_DEPTH becomes "…".
  if (depth >= STRUCTURE_DEPTH) return "…";
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = structure(*it, depth + 1);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    out.push_back(fmt::format("×{}", v.size()));
    if (!v.empty()) out.push_back(structure(v[0], depth + 1));
    return out;
  }
  if (v.is_string()) return fmt::format("str({})", text::length(v.get_ref<const std::string&>()));
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  return "null";
}

std::string diagnostics() {
  std::vector<std::string> lines;
  // Every return passes through connectors::sanitize. Each stage that fails adds its line and ends
  // the report early.
  auto done = [&] { return connectors::sanitize(text::join(lines, "\n")); };
  std::string cid = client_id();
  Endpoints ep = endpoints();
  lines.push_back("## Plaud diagnostics");
  // Only the last 12 characters of the client id are shown.
  lines.push_back("client_id: …" + (cid.size() > 12 ? cid.substr(cid.size() - 12) : cid));
  lines.push_back("endpoint: " + ep.mcp);
  json tokens = stored_tokens();
  if (tokens.is_null()) {
    lines.push_back("токены: НЕТ — нажмите «Войти в Plaud»");
    return done();
  }
  lines.push_back("токены: есть, поля " + sorted_keys(tokens));
  Session s;
  try {
    s.token = bearer();
  } catch (const std::exception&) {
    lines.push_back("access_token: НЕТ в сохранённом ответе — войдите заново");
    return done();
  }
  try {
    json init = mcp_call(s, "initialize",
                         {{"protocolVersion", PROTOCOL_VERSION},
                          {"capabilities", json::object()},
                          {"clientInfo", {{"name", CLIENT_NAME}, {"version", std::string(APP_VERSION)}}}});
    json info = init.is_object() && init.contains("result") && init["result"].is_object() &&
                        init["result"].contains("serverInfo") && init["result"]["serverInfo"].is_object()
                    ? init["result"]["serverInfo"]
                    : json::object();
    std::string name = first_string(info, {"name"});
    std::string version = info.contains("version") ? (info["version"].is_string() ? info["version"].get<std::string>()
                                                                                   : info["version"].dump())
                                                   : "";
    lines.push_back(fmt::format("initialize: ok · сервер {} {} · session {}", name.empty() ? "?" : name, version,
                                s.session_id.empty() ? "нет" : "есть"));
    mcp_call(s, "notifications/initialized", nullptr, true);
  } catch (const HttpError& e) {
    // 401 gets its own line, other statuses show up to 200 characters of the body, and status 0 is
    // reported as a plain error.
    if (e.status() == 401) lines.push_back("initialize: 401 — токен отклонён, войдите в Plaud заново");
    else if (e.status() > 0) lines.push_back(fmt::format("initialize: HTTP {}: {}", e.status(), text::cut(e.body(), 200, "")));
    else lines.push_back(std::string("initialize: ОШИБКА ") + error_type(e) + ": " + e.what());
    return done();
  } catch (const std::exception& e) {
    lines.push_back(std::string("initialize: ОШИБКА ") + error_type(e) + ": " + e.what());
    return done();
  }
  // Collected here to choose argument names for the probes below.
  std::map<std::string, json> schemas;  // tool name -> input schema
  try {
    json listed = mcp_call(s, "tools/list", json::object());
    json tools = listed.is_object() && listed.contains("result") && listed["result"].is_object() &&
                         listed["result"].contains("tools") && listed["result"]["tools"].is_array()
                     ? listed["result"]["tools"]
                     : json::array();
    for (const auto& t : tools) {
      if (!t.is_object()) continue;
      std::string name = first_string(t, {"name"});
      json schema = t.contains("inputSchema") && t["inputSchema"].is_object() ? t["inputSchema"] : json::object();
      schemas[name] = schema;
      std::set<std::string> required;
      if (schema.contains("required") && schema["required"].is_array())
        for (const auto& r : schema["required"])
          if (r.is_string()) required.insert(r.get<std::string>());
      std::vector<std::string> props;
      if (schema.contains("properties") && schema["properties"].is_object())
        for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it)
          props.push_back(it.key() + (required.count(it.key()) ? "*" : ""));
      lines.push_back("tool " + name + "(" + (props.empty() ? std::string("без аргументов") : text::join(props, ", ")) +
                      ")");
    }
  } catch (const std::exception& e) {
    lines.push_back(std::string("tools/list: ОШИБКА ") + error_type(e) + ": " + e.what());
    return done();
  }
  auto declares = [&](const std::string& tool_name, const char* prop) {
    auto it = schemas.find(tool_name);
    return it != schemas.end() && it->second.contains("properties") && it->second["properties"].is_object() &&
           it->second["properties"].contains(prop);
  };
  lines.push_back(probe_line(s, "get_current_user", json::object()));
  json args = json::object();
  if (declares("list_files", "page_size")) args["page_size"] = 3;
  if (declares("list_files", "limit")) args["limit"] = 3;
  json listed;
  lines.push_back(probe_line(s, "list_files", args, &listed));
  if (!args.empty() && listed.is_object() && listed.contains("_text"))
    lines.push_back(probe_line(s, "list_files", json::object(), &listed));
  std::string id = sample_id(listed);
  // Only whether an id was found is reported; the id itself is not printed.
  lines.push_back(id.empty() ? "id первой записи: НЕ найден" : "id первой записи: найден");
  if (!id.empty()) {
    for (const char* name : {"get_file", "get_note", "get_transcript"}) {
      std::string key = "file_id";
      // Uses the first of file_id, id and fileId that the tool declares, else file_id.
      for (const char* k : {"file_id", "id", "fileId"})
        if (declares(name, k)) {
          key = k;
          break;
        }
      lines.push_back(probe_line(s, name, {{key, id}}));
    }
  }
  return done();
}

}  // namespace kelvory::plaud
