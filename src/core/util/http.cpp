#include "core/util/http.h"
#include "core/util/http_private.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include "core/util/text.h"

namespace kelvory::http {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

void global_init() {
  static CurlGlobal g;
  (void)g;
}

struct Transfer {
  const Request* req;
  Response* resp;
  CURL* easy = nullptr;
  bool headers_done = false;
  bool stopped_by_reader = false;
  bool too_large = false;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

size_t on_header(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (text::starts_with(line, "HTTP/")) {
    // A new response (after 100-continue or a redirect): the earlier one's headers are kept apart.
    for (auto& h : t->resp->headers) t->resp->redirect_headers.push_back(std::move(h));
    t->resp->headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = text::strip(line.substr(colon + 1));
    t->resp->headers.emplace_back(std::move(name), std::move(value));
  }
  return len;
}

size_t on_body(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->last_byte = std::chrono::steady_clock::now();
  if (!t->headers_done) {
    t->headers_done = true;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->resp->status = int(code);
    if (t->req->on_headers) t->req->on_headers(int(code));
    if (t->req->on_head) t->req->on_head(*t->resp);
  }
  if (t->req->on_data) {
    if (!t->req->on_data(std::string_view(buf, len))) {
      t->stopped_by_reader = true;
      return 0;
    }
    return len;
  }
  if (t->resp->body.size() + len > t->req->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp->body.append(buf, len);
  return len;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  std::string lname(name);
  std::transform(lname.begin(), lname.end(), lname.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto& [k, v] : headers)
    if (k == lname) return v;
  return {};
}

json Response::json_body() const {
  if (text::strip(body).empty()) return json::object();
  return json_store::parse(body);
}

Url parse_url(std::string_view url) {
  Url u;
  auto se = url.find("://");
  if (se == std::string_view::npos) return u;
  u.scheme = std::string(url.substr(0, se));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto rest = url.substr(se + 3);
  auto slash = rest.find_first_of("/?#");
  auto authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    u.host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      u.port = std::string(authority.substr(close + 2));
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  std::transform(u.host.begin(), u.host.end(), u.host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (u.port.empty()) u.port = u.scheme == "https" || u.scheme == "wss" ? "443" : "80";
  return u;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || text::starts_with(host, "127.");
}

namespace {
std::mutex g_private_mu;
std::set<std::string> g_private_origins;  // "http://host:port" the user's own settings named

bool _private_allowed(const Url& u) {
  if (!is_private_host(u.host)) return false;
  std::lock_guard lock(g_private_mu);
  return g_private_origins.count(u.scheme + "://" + u.host + ":" + u.port) > 0;
}
}  // namespace

bool allow_private_origin(std::string_view url) {
  Url u;
  try {
    u = parse_url(url);
  } catch (const std::exception&) {
    return false;
  }
  if (u.scheme != "http" || !is_private_host(u.host)) return false;
  std::lock_guard lock(g_private_mu);
  g_private_origins.insert(u.scheme + "://" + u.host + ":" + u.port);
  return true;
}

bool is_private_host(std::string_view host) {
  if (is_loopback_host(host)) return true;
  std::string h(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 && d < 256)
    return a == 10 || (a == 172 && b >= 16 && b < 32) || (a == 192 && b == 168) || (a == 169 && b == 254);
  if (h.find(':') != std::string::npos && h.size() >= 4) {
    std::string p = h.substr(0, 4);
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return p[0] == 'f' && (p[1] == 'c' || p[1] == 'd' || (p[1] == 'e' && p[2] >= '8' && p[2] <= 'b'));
  }
  return false;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto ua = parse_url(a), ub = parse_url(b);
  return !ua.host.empty() && ua.scheme == ub.scheme && ua.host == ub.host && ua.port == ub.port;
}

std::string escape(std::string_view s, std::string_view keep) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || keep.find(char(c)) != std::string_view::npos) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hexd[c >> 4]);
      out.push_back(hexd[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

Response send(const Request& req) {
  global_init();
  Url u = parse_url(req.url);
  if (u.scheme != "http" && u.scheme != "https") throw ValueError("unsupported URL scheme");
  if (!req.bearer.empty() && u.scheme != "https" && !is_loopback_host(u.host) && !_private_allowed(u))
    throw ValueError("refusing to send a bearer token over plain http to " + u.host);

  Response resp;
  Transfer tr{&req, &resp};
  CURL* c = curl_easy_init();
  if (!c) throw HttpError(0, "curl_easy_init failed");
  tr.easy = c;
  curl_slist* hdrs = nullptr;
  for (auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  if (!req.bearer.empty()) {
    // Bearer through curl's own auth: it is never forwarded to another host on a redirect.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, req.bearer.c_str());
  }
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(req.connect_timeout * 1000));
  if (req.timeout > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(req.timeout * 1000));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &tr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &tr);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }

  CURLM* m = curl_multi_init();
  curl_multi_add_handle(m, c);
  bool cancelled = false, silent = false;
  CURLcode result = CURLE_OK;
  const auto idle = std::chrono::duration<double>(req.idle_timeout);
  tr.last_byte = std::chrono::steady_clock::now();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    if (req.cancelled && req.cancelled()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 20, nullptr);
    if (req.cancelled && req.cancelled()) {
      cancelled = true;
      break;
    }
    if (req.idle_timeout > 0 && std::chrono::steady_clock::now() - tr.last_byte > idle) {
      silent = true;
      break;
    }
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  resp.status = int(code);
  curl_multi_remove_handle(m, c);
  curl_easy_cleanup(c);
  curl_multi_cleanup(m);
  curl_slist_free_all(hdrs);

  if (cancelled) throw Cancelled();
  if (silent) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", req.idle_timeout);
    throw Timeout(std::string("no data for ") + secs + " s: " + u.host);
  }
  if (!tr.headers_done && resp.status > 0) {
    if (req.on_headers) req.on_headers(resp.status);
    if (req.on_head) req.on_head(resp);
  }
  if (tr.too_large) throw HttpError(resp.status, "response body too large");
  if (result == CURLE_WRITE_ERROR && tr.stopped_by_reader) return resp;
  if (result == CURLE_OPERATION_TIMEDOUT) throw Timeout("request timed out: " + u.host);
  if (result != CURLE_OK)
    throw HttpError(0, std::string("request failed (") + u.host + "): " + curl_easy_strerror(result));
  return resp;
}

namespace {
json json_call(Request req) {
  req.headers.emplace_back("Accept", "application/json");
  Response r = send(req);
  if (r.status >= 400) throw HttpError(r.status, "HTTP " + std::to_string(r.status), r.body);
  return r.json_body();
}
}  // namespace

json get_json(const std::string& url, const std::string& bearer,
              const std::vector<std::pair<std::string, std::string>>& headers, double timeout) {
  Request req;
  req.url = url;
  req.bearer = bearer;
  req.headers = headers;
  req.timeout = timeout;
  return json_call(std::move(req));
}

json post_json(const std::string& url, const json& body, const std::string& bearer,
               const std::vector<std::pair<std::string, std::string>>& headers, double timeout) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.bearer = bearer;
  req.headers = headers;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json_store::dump(body);
  req.timeout = timeout;
  return json_call(std::move(req));
}

}  // namespace kelvory::http
