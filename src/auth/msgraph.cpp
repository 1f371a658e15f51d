/*
 * Talks to the identity platform and to Graph over HTTP. The helpers build Graph URLs that can
 * only reach the configured Graph origin, retry GETs on 429/503 after Retry-After, decode base64
 * and JWT payloads, and turn HTML bodies into plain text. GraphAuth keeps the signed-in account's
 * tokens in a JSON cache stored as a secret. _init_locked loads it lazily under mu_, and
 * _persist_locked writes it back only when changed_ is set. token() and id_token() serve cached
 * tokens or refresh them through _silent, one caller at a time under acquire_mu_. login_start runs
 * a device-code sign-in on a polling thread, which stores the new account and drops any other.
 * gen_ is bumped on logout and on sign-in so that refreshes still in flight are discarded.
 */
#include "auth/msgraph.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/config.h"
#include "core/i18n.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory {
namespace msgraph {

namespace {

// When set through set_sleeper, g_sleeper replaces the real sleep in retry waits. Both are guarded
// by g_sleep_mu.
std::mutex g_sleep_mu;
std::function<void(double)> g_sleeper;

// Copies the function under the lock and calls it outside, so a slow sleeper never holds the
// mutex. Without a sleeper, seconds ≤ 0 do not sleep at all.
void _sleep(double seconds) {
  std::function<void(double)> s;
  {
    std::lock_guard lock(g_sleep_mu);
    s = g_sleeper;
  }
  if (s) s(seconds);
  else if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string _trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The value from the effective environment is stripped; if empty, the default is used. Trailing
// slashes are trimmed in either case.
std::string _setting(const char* name, const char* def) {
  std::string v = text::strip(config::get(config::effective_env(), name));
  return _trim_slash(v.empty() ? std::string(def) : v);
}

// Seconds to wait for a 429/503 answer.
double _retry_after(const http::Response& r) {
  // A non-numeric value, an HTTP date for example, falls back to the default. Negative values
  // become 0 and large ones are capped: "7" waits 7 seconds.
  std::string v = text::strip(r.header("retry-after"));
  if (v.empty()) return RETRY_AFTER_DEFAULT;
  long long n = 0;
  if (!text::parse_int(v, n)) return RETRY_AFTER_DEFAULT;  // an HTTP date is not used by Graph
  if (n < 0) n = 0;
  return std::min<double>(double(n), RETRY_AFTER_CAP);
}

// The message is "HTTP <status>", plus ": <error.code>" when the body is Graph's error object. A
// body that is not JSON keeps the bare status. The raw body travels with the error.
HttpError _status_error(const http::Response& r) {
  std::string what = "HTTP " + std::to_string(r.status);
  try {
    json j = json::parse(r.body);
    if (j.is_object() && j.contains("error") && j["error"].is_object()) {
      auto code = j["error"].value("code", "");
      if (!code.empty()) what += ": " + code;
    }
  } catch (const json::exception&) {
  }
  return HttpError(r.status, what, r.body);
}

// Keys and values are escaped, but a leading "$" stays literal. For example,
// {"$select","displayName"} becomes "?$select=displayName", joined with '&' when the URL already
// has a query.
std::string _with_query(std::string url, const Params& params) {
  if (params.empty()) return url;
  std::string q;
  for (auto& [k, v] : params) {
    if (!q.empty()) q += '&';
    // OData system options keep their "$".
    if (!k.empty() && k[0] == '$') q += "$" + http::escape(std::string_view(k).substr(1));
    else q += http::escape(k);
    q += '=';
    q += http::escape(v);
  }
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + q;
}

// Returns -1 for anything that is not a hex digit.
int _hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code point 0 is written as U+FFFD.
void _append_utf8(std::string& out, uint32_t cp) {
  text::append_utf8(out, cp == 0 ? char32_t(0xFFFD) : char32_t(cp));
}

// A static map from named HTML entities to code points. std::less<> lets a string_view name be
// looked up without building a string.
const std::map<std::string, uint32_t, std::less<>>& _entities() {
  static const std::map<std::string, uint32_t, std::less<>> m = {
      {"amp", '&'},      {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
      {"nbsp", 0xA0},    {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200C},
      {"zwj", 0x200D},   {"lrm", 0x200E},    {"rlm", 0x200F},    {"shy", 0xAD},      {"ndash", 0x2013},
      {"mdash", 0x2014}, {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},
      {"rdquo", 0x201D}, {"bdquo", 0x201E},  {"laquo", 0xAB},    {"raquo", 0xBB},    {"hellip", 0x2026},
      {"bull", 0x2022},  {"middot", 0xB7},   {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},
      {"euro", 0x20AC},  {"pound", 0xA3},    {"yen", 0xA5},      {"cent", 0xA2},     {"sect", 0xA7},
      {"para", 0xB6},    {"deg", 0xB0},      {"plusmn", 0xB1},   {"times", 0xD7},    {"divide", 0xF7},
      {"iexcl", 0xA1},   {"iquest", 0xBF},   {"larr", 0x2190},   {"rarr", 0x2192},   {"uarr", 0x2191},
      {"darr", 0x2193},  {"minus", 0x2212},  {"num", '#'},       {"auml", 0xE4},     {"ouml", 0xF6},
      {"uuml", 0xFC},    {"Auml", 0xC4},     {"Ouml", 0xD6},     {"Uuml", 0xDC},     {"szlig", 0xDF},
      {"aacute", 0xE1},  {"agrave", 0xE0},   {"acirc", 0xE2},    {"atilde", 0xE3},   {"aring", 0xE5},
      {"ccedil", 0xE7},  {"eacute", 0xE9},   {"egrave", 0xE8},   {"ecirc", 0xEA},    {"euml", 0xEB},
      {"iacute", 0xED},  {"igrave", 0xEC},   {"icirc", 0xEE},    {"iuml", 0xEF},     {"ntilde", 0xF1},
      {"oacute", 0xF3},  {"ograve", 0xF2},   {"ocirc", 0xF4},    {"otilde", 0xF5},   {"oslash", 0xF8},
      {"uacute", 0xFA},  {"ugrave", 0xF9},   {"ucirc", 0xFB},    {"yacute", 0xFD},   {"Aacute", 0xC1},
      {"Eacute", 0xC9},  {"Ccedil", 0xC7},   {"Ntilde", 0xD1},   {"Oacute", 0xD3},   {"Uacute", 0xDA},
  };
  return m;
}

// Case-insensitive prefix test at offset at; word must already be lower case, and at must not
// exceed s.size().
bool _ieq_prefix(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(s[at + k])) != word[k]) return false;
  return true;
}

// Position just after the closing tag `</name ...>` searched from `from`; npos when absent.
size_t _after_close(std::string_view s, size_t from, std::string_view name) {
  for (size_t i = from; i < s.size(); ++i) {
    // Matches "</name" in any case. A closing tag with no '>' extends to the end of the string.
    if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/' && _ieq_prefix(s, i + 2, name)) {
      size_t gt = s.find('>', i);
      return gt == std::string_view::npos ? s.size() : gt + 1;
    }
  }
  return std::string_view::npos;
}

std::string _norm_scope(std::string s) {
  constexpr std::string_view prefix = "https://graph.microsoft.com/";
  if (s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0) s = s.substr(prefix.size());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The scopes that matter for matching: lower case, without the reserved ones.
std::set<std::string> _scope_set(const std::vector<std::string>& scopes) {
  std::set<std::string> out;
  for (auto& s : scopes) {
    auto n = _norm_scope(s);
    // The reserved sign-in scopes are dropped, so requested and granted scope lists compare equal
    // whether or not they include them.
    if (n.empty() || n == "openid" || n == "profile" || n == "offline_access" || n == "email") continue;
    out.insert(n);
  }
  return out;
}

// Splits on single spaces and drops the empty pieces that repeated spaces produce.
std::vector<std::string> _split_scopes(std::string_view s) {
  std::vector<std::string> out;
  for (auto& p : text::split(s, ' '))
    if (!p.empty()) out.push_back(p);
  return out;
}

std::string _lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string _str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Accepts a JSON number or a string holding an integer, such as "3599" as some answers send it.
// Anything else gives def.
double _num(const json& j, const char* key, double def) {
  auto it = j.find(key);
  if (it == j.end()) return def;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    long long n;
    if (text::parse_int(it->get<std::string>(), n)) return double(n);
  }
  return def;
}

std::string _join(const std::vector<std::string>& v, std::string_view sep) { return text::join(v, sep); }

}  // namespace

std::string authority_host() { return _setting("MS_AUTHORITY_HOST", DEFAULT_AUTHORITY_HOST); }
std::string graph_base() { return _setting("GRAPH_BASE_URL", DEFAULT_GRAPH_BASE); }

// A path such as "/me" is joined to the Graph base. An absolute URL passes only when it has the
// same origin as the base. Any other URL throws a ValueError naming its host, so the bearer token
// is never sent elsewhere.
std::string graph_url(std::string_view url) {
  std::string base = graph_base();
  if (!url.empty() && url[0] == '/') return base + std::string(url);
  if (!http::same_origin(url, base)) {
    auto host = http::parse_url(url).host;
    throw ValueError("refusing to send the Graph token to " + (host.empty() ? std::string("?") : host));
  }
  return std::string(url);
}

void set_sleeper(std::function<void(double)> sleeper) {
  std::lock_guard lock(g_sleep_mu);
  g_sleeper = std::move(sleeper);
}

// Makes at least one attempt. A 429 or 503 waits for Retry-After and retries until tries attempts
// are used, and cancellation is checked after each wait. The last answer, if its status is ≥ 400,
// is thrown as an HttpError.
json get(const std::string& token, std::string_view url, const Params& params, double timeout, int tries,
         const CancelFn& cancelled) {
  http::Request req;
  req.url = _with_query(graph_url(url), params);
  req.bearer = token;
  req.timeout = timeout;
  req.cancelled = cancelled;
  req.headers.emplace_back("Accept", "application/json");
  if (tries < 1) tries = 1;
  for (int attempt = 1;; ++attempt) {
    http::Response r = http::send(req);
    if ((r.status == 429 || r.status == 503) && attempt < tries) {
      _sleep(_retry_after(r));
      if (cancelled && cancelled()) throw Cancelled();
      continue;
    }
    if (r.status >= 400) throw _status_error(r);
    return r.json_body();
  }
}

// One attempt with no retry. A success with an empty or non-JSON body gives an empty object.
json post(const std::string& token, std::string_view url, const json& body, double timeout) {
  http::Request req;
  req.method = "POST";
  req.url = graph_url(url);
  req.bearer = token;
  req.timeout = timeout;
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json_store::dump(body);
  http::Response r = http::send(req);
  if (r.status >= 400) throw _status_error(r);
  if (text::strip(r.body).empty()) return json::object();
  try {
    return json::parse(r.body);
  } catch (const json::exception&) {
    return json::object();
  }
}

std::string segment(std::string_view id, std::string_view what) {
  // Rejects an empty or overlong id, "." and "..", and any byte outside printable ASCII
  // 0x21..0x7E, so spaces, control bytes and non-ASCII bytes all fail. The id is then escaped with
  // ':' and '@' kept literal.
  bool ok = !id.empty() && id.size() <= MAX_ID_LEN && id != "." && id != "..";
  for (unsigned char c : id)
    if (c < 0x21 || c > 0x7E) ok = false;
  if (!ok) throw ValueError("invalid " + std::string(what));
  return http::escape(id, ":@");
}

std::string unescape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // A ';' must appear within 12 characters after the '&'; otherwise the '&' is copied as text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
      uint32_t cp = 0;
      // Numeric references come in decimal or hex form: "&#233;" and "&#xE9;" both give é.
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string_view digits = name.substr(hex ? 2 : 1);
      bool good = !digits.empty();
      for (char c : digits) {
        int v = hex ? _hexval(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (v < 0) {
          good = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + uint32_t(v);
        // Once the value passes 0x10FFFF it is pinned at 0x110000, so further digits cannot
        // overflow the uint32.
        if (cp > 0x10FFFF) cp = 0x110000;
      }
      if (good) {
        _append_utf8(out, cp);
        i = semi + 1;
        continue;
      }
    } else {
      auto it = _entities().find(name);
      if (it != _entities().end()) {
        _append_utf8(out, it->second);
        i = semi + 1;
        continue;
      }
    }
    // An unknown name or bad digits leave the '&' as text; scanning resumes at the next character.
    out.push_back(s[i++]);
  }
  return out;
}

// Each tag or comment becomes a space. Entities are decoded only after tags are removed, so
// "&lt;b&gt;" stays as the text "<b>". Runs of whitespace are then collapsed.
std::string html_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '<') {
      out.push_back(s[i++]);
      continue;
    }
    // A comment with no "-->" swallows the rest of the input.
    if (s.substr(i, 4) == "<!--") {
      size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      out.push_back(' ');
      continue;
    }
    size_t gt = s.find('>', i);
    if (gt == std::string_view::npos) {  // not a tag: kept as text
      out.append(s.substr(i));
      break;
    }
    // An opening style or script tag followed by '>' or whitespace has its content skipped through
    // the matching closing tag. If no closing tag exists, everything up to the end is dropped.
    for (std::string_view block : {"style", "script"}) {
      size_t after = i + 1 + block.size();
      if (_ieq_prefix(s, i + 1, block) && after < s.size() &&
          (s[after] == '>' || s[after] == ' ' || s[after] == '\t' || s[after] == '\n' || s[after] == '\r')) {
        size_t close = _after_close(s, gt + 1, block);
        // gt is set to the last character of the closing tag, so i = gt + 1 lands just after it.
        gt = close == std::string_view::npos ? s.size() - 1 : close - 1;
        break;
      }
    }
    out.push_back(' ');
    i = gt + 1;
  }
  return text::collapse_ws(unescape_html(out));
}

// Accepts both the standard and the URL-safe alphabet, ignores CR and LF, and does not require
// padding. Any other character, or data after '=', gives nullopt.
std::optional<std::string> b64decode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else if (c == '\r' || c == '\n') {
      continue;
    } else {
      return std::nullopt;
    }
    if (pad) return std::nullopt;  // data after padding
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // Every 6 bits are added to acc, and a byte is emitted as soon as 8 are pending. Only the low
    // bits are read, so high bits falling off acc do not matter. For example, "QUJD" gives "ABC".
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // Six or more leftover bits means a lone character in a final group, as in "QUJDR", and that is
  // rejected. So is more than two '=' characters.
  if (bits >= 6 || pad > 2) return std::nullopt;
  return out;
}

// URL-safe base64 without padding. For example, "ABC" gives "QUJD" and the single byte "A" gives
// "QQ".
std::string b64url_encode(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  // The remaining 2 or 4 bits are shifted to the top of one last character.
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

// Decodes the middle part of the token without checking the signature. A token without a dot, bad
// base64, or a payload that is not an object gives an empty object.
json jwt_claims(std::string_view token) {
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return json::object();
  auto dot2 = token.find('.', dot1 + 1);
  auto payload = token.substr(dot1 + 1, dot2 == std::string_view::npos ? std::string_view::npos : dot2 - dot1 - 1);
  auto raw = b64decode(payload);
  if (!raw) return json::object();
  try {
    json j = json::parse(*raw);
    return j.is_object() ? j : json::object();
  } catch (const json::exception&) {
    return json::object();
  }
}

}  // namespace msgraph

// ---------------------------------------------------------------------------------------------
// GraphAuth
//
// The token cache keeps the identity client's unified layout: sections "Account", "IdToken",
// "AccessToken", "RefreshToken" and "AppMetadata", keyed by home account id, environment,
// credential type, client id, realm and target, so a cache written by another client of the
// identity platform reads as well.

using namespace msgraph;

namespace {

// After _init_locked, every one of these keys in cache_ holds an object.
const char* SECTIONS[] = {"Account", "IdToken", "AccessToken", "RefreshToken", "AppMetadata"};

std::string _scopes_text(const std::vector<std::string>& scopes) { return _join(scopes, " "); }

// The reserved scopes are added only to the requests sent to the token and devicecode endpoints.
std::vector<std::string> _with_reserved(std::vector<std::string> scopes) {
  for (auto& r : SCOPES_RESERVED) scopes.push_back(r);
  return scopes;
}

// Read only when the secret store has no cache. The directory must be relative to HOME without
// ".." parts; an absolute directory or an unset HOME gives nullopt.
std::optional<std::string> _legacy_cache() {
  std::string dir = text::strip(config::get(config::effective_env(), LEGACY_DIR_SETTING));
  const char* home = std::getenv("HOME");
  if (dir.empty() || !home || !*home) return std::nullopt;
  std::filesystem::path rel(dir);
  if (rel.is_absolute()) return std::nullopt;
  for (auto& part : rel)
    if (part == "..") return std::nullopt;
  return json_store::read_text(std::filesystem::path(home) / rel / LEGACY_CACHE_FILE);
}

}  // namespace

// Explicit arguments take precedence over the environment. The authority and its host, used as the
// cache "environment", are fixed for the object's lifetime.
GraphAuth::GraphAuth(std::optional<std::string> client_id, std::optional<std::string> tenant) {
  auto e = config::env();
  client_id_ = text::strip(client_id ? *client_id : config::get(e, "AZURE_CLIENT_ID"));
  tenant_ = text::strip(tenant ? *tenant : config::get(e, "AZURE_TENANT_ID"));
  authority_ = authority_host();
  environment_ = http::parse_url(authority_).host;
}

GraphAuth::~GraphAuth() { _stop_flow(); }

// Builds authority/<tenant>/oauth2/v2.0/<name>, with the tenant checked and escaped by segment().
std::string GraphAuth::_endpoint(std::string_view name) const {
  auto u = http::parse_url(authority_);
  // Refresh tokens and device codes travel in these requests: https only, loopback excepted.
  if (u.host.empty() || (u.scheme != "https" && !(u.scheme == "http" && http::is_loopback_host(u.host))))
    throw ValueError("MS_AUTHORITY_HOST must be an https origin");
  return authority_ + "/" + segment(tenant_, "tenant id") + "/oauth2/v2.0/" + std::string(name);
}

void GraphAuth::_init_locked() {
  // The configuration check runs on every call, before the inited_ shortcut, so missing ids throw
  // even after a successful load.
  if (client_id_.empty() || tenant_.empty())
    throw AuthError("teams_not_configured: " + i18n::t("ms_not_configured"));
  if (inited_) return;
  cache_ = json::object();
  std::optional<std::string> text = config::secret_get(CACHE_SECRET);
  // A secret that is missing or empty falls back to the legacy file. Cache text that does not
  // parse is logged and replaced by an empty cache.
  if (!text || text->empty()) text = _legacy_cache();
  if (text) {
    try {
      json j = json::parse(*text);
      if (j.is_object()) cache_ = j;
    } catch (const json::exception&) {
      log::warn("msgraph: stored token cache does not parse, starting empty");
    }
  }
  for (const char* s : SECTIONS)
    if (!cache_.contains(s) || !cache_[s].is_object()) cache_[s] = json::object();
  changed_ = false;
  inited_ = true;
}

// changed_ is cleared only after a successful write, so a failed write is tried again at the next
// persist.
void GraphAuth::_persist_locked() {
  if (!changed_) return;
  try {
    config::secret_set(CACHE_SECRET, json_store::dump(cache_));
    changed_ = false;
  } catch (const std::exception& e) {
    log::failure("msgraph cache", e);
  }
}

// Returns the first account, in the JSON object's key order, that matches this environment
// regardless of case and has a home account id.
std::optional<json> GraphAuth::_account_locked() const {
  for (auto& [key, acc] : cache_["Account"].items()) {
    if (!acc.is_object()) continue;
    if (_lower(_str(acc, "environment")) != _lower(environment_)) continue;
    if (_str(acc, "home_account_id").empty()) continue;
    return acc;
  }
  return std::nullopt;
}

json GraphAuth::_token_request(const std::vector<std::pair<std::string, std::string>>& form, bool device_flow) {
  http::Request req;
  req.method = "POST";
  req.url = _endpoint("token");
  req.timeout = 30;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Accept", "application/json");
  req.body = http::form_encode(form);
  if (device_flow) req.cancelled = [this] { return flow_stop_.load(); };
  http::Response r = http::send(req);
  json j;
  try {
    j = json::parse(r.body);
  } catch (const json::exception&) {
    j = nullptr;
  }
  if (r.status >= 400) {
    // A refusal of the identity platform is an answer ({error, error_description}); anything
    // else is a failed request.
    if (j.is_object() && j.contains("error")) return j;
    throw HttpError(r.status, "identity platform: HTTP " + std::to_string(r.status));
  }
  if (!j.is_object()) throw HttpError(r.status, "identity platform: answer is not JSON");
  return j;
}

// The home account id comes from client_info as uid.utid, else from the ID token claims as
// oid.tid, else from the stored account, else from sub. If none is found, an AuthError is thrown
// and nothing is stored.
std::string GraphAuth::_store_locked(const json& answer, const std::vector<std::string>& requested) {
  double now = timefmt::now();
  std::string id_token = _str(answer, "id_token");
  json claims = id_token.empty() ? json::object() : jwt_claims(id_token);

  std::string home;
  if (auto ci = b64decode(_str(answer, "client_info"))) {
    try {
      json info = json::parse(*ci);
      if (info.is_object() && !_str(info, "uid").empty())
        home = _str(info, "uid") + "." + _str(info, "utid");
    } catch (const json::exception&) {
    }
  }
  if (home.empty() && !_str(claims, "oid").empty()) home = _str(claims, "oid") + "." + _str(claims, "tid");
  if (home.empty()) {
    if (auto acc = _account_locked()) home = _str(*acc, "home_account_id");
  }
  if (home.empty()) home = _str(claims, "sub");
  if (home.empty()) throw AuthError("teams_not_connected: " + i18n::t("ms_expired"));

  const std::string env = _lower(environment_);
  const std::string realm = tenant_;
  // Keys are the parts joined with '-' and lowercased. For example, home "u.t", environment "h",
  // client "c", realm "r" and target "" give "u.t-h-idtoken-c-r-".
  auto key = [&](std::initializer_list<std::string> parts) {
    return _lower(_join(std::vector<std::string>(parts), "-"));
  };

  // The account and ID token entries are written only when the answer carried an ID token with
  // readable claims.
  if (!claims.empty()) {
    std::string acc_realm = _str(claims, "tid").empty() ? realm : _str(claims, "tid");
    std::string username = _str(claims, "preferred_username");
    if (username.empty()) username = _str(claims, "upn");
    if (username.empty()) username = _str(claims, "email");
    json acc = {{"home_account_id", home},
                {"environment", env},
                {"realm", acc_realm},
                {"local_account_id", _str(claims, "oid")},
                {"username", username},
                {"name", _str(claims, "name")},
                {"authority_type", "MSSTS"}};
    cache_["Account"][key({home, env, acc_realm})] = acc;
    cache_["IdToken"][key({home, env, "idtoken", client_id_, realm, ""})] =
        json{{"credential_type", "IdToken"}, {"secret", id_token}, {"home_account_id", home},
             {"environment", env},           {"realm", realm},    {"client_id", client_id_}};
  }

  std::string at = _str(answer, "access_token");
  if (!at.empty()) {
    std::string target = _str(answer, "scope");
    if (target.empty()) target = _scopes_text(requested);
    auto new_set = _scope_set(_split_scopes(target));
    // Access tokens whose scopes overlap the new one are replaced by it.
    auto& ats = cache_["AccessToken"];
    for (auto it = ats.begin(); it != ats.end();) {
      const json& old = it.value();
      bool same_owner = _str(old, "home_account_id") == home && _lower(_str(old, "environment")) == env &&
                        _str(old, "client_id") == client_id_;
      bool overlap = false;
      for (auto& s : _scope_set(_split_scopes(_str(old, "target"))))
        if (new_set.count(s)) overlap = true;
      if (same_owner && overlap) it = ats.erase(it);
      else ++it;
    }
    // expires_in defaults to 3600. For example, now = 1000 and expires_in = 3599 store expires_on
    // "4599"; times are whole seconds kept as strings.
    double expires_in = _num(answer, "expires_in", 3600);
    double ext = _num(answer, "ext_expires_in", expires_in);
    ats[key({home, env, "accesstoken", client_id_, realm, target})] =
        json{{"credential_type", "AccessToken"},
             {"secret", at},
             {"home_account_id", home},
             {"environment", env},
             {"client_id", client_id_},
             {"target", target},
             {"realm", realm},
             {"token_type", _str(answer, "token_type").empty() ? "Bearer" : _str(answer, "token_type")},
             {"cached_at", std::to_string(int64_t(now))},
             {"expires_on", std::to_string(int64_t(now + expires_in))},
             {"extended_expires_on", std::to_string(int64_t(now + ext))}};
  }
  std::string rt = _str(answer, "refresh_token");
  if (!rt.empty()) {
    // One refresh token per home, environment and client; each new answer overwrites it.
    cache_["RefreshToken"][key({home, env, "refreshtoken", client_id_, "", ""})] =
        json{{"credential_type", "RefreshToken"},
             {"secret", rt},
             {"home_account_id", home},
             {"environment", env},
             {"client_id", client_id_},
             {"last_modification_time", std::to_string(int64_t(now))}};
  }
  // This only marks the cache dirty; the caller must run _persist_locked.
  changed_ = true;
  return home;
}

GraphAuth::Acquired GraphAuth::_silent(const std::vector<std::string>& scopes, bool force_refresh) {
  // Called with acquire_mu_ held (one refresh at a time) and never with mu_: the token request
  // runs without the cache lock, so a slow identity host does not hold up readers of the cache.
  Acquired out;
  std::string rt;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    _init_locked();
    auto account = _account_locked();
    if (!account) {
      out.signed_in = false;
      return out;
    }
    const std::string home = _str(*account, "home_account_id");
    const std::string env = _lower(environment_);
    auto want = _scope_set(scopes);
    // A credential belongs to the current account when its home id, environment (ignoring case)
    // and client id all match.
    auto owned = [&](const json& c) {
      return c.is_object() && _str(c, "home_account_id") == home && _lower(_str(c, "environment")) == env &&
             _str(c, "client_id") == client_id_;
    };
    if (!force_refresh) {
      double now = timefmt::now();
      for (auto& [k, at] : cache_["AccessToken"].items()) {
        if (!owned(at)) continue;
        double exp = _num(at, "expires_on", 0);
        // A token within ACCESS_TOKEN_MARGIN seconds of expiry is skipped. Its normalised scopes
        // must contain every wanted scope; std::includes relies on both sets being sorted.
        if (exp - now <= ACCESS_TOKEN_MARGIN) continue;
        auto have = _scope_set(_split_scopes(_str(at, "target")));
        if (!std::includes(have.begin(), have.end(), want.begin(), want.end())) continue;
        out.access_token = _str(at, "secret");
        // A cache hit brings no ID token, only its claims.
        for (auto& [k2, idt] : cache_["IdToken"].items())
          if (owned(idt)) out.id_claims = jwt_claims(_str(idt, "secret"));
        return out;
      }
    }
    for (auto& [k, r] : cache_["RefreshToken"].items())
      if (owned(r)) rt = _str(r, "secret");
    // gen_ is captured here so that a logout or new sign-in during the unlocked request can be
    // detected afterwards.
    gen = gen_;
  }
  // Without a refresh token, the function returns without a token, which callers report as
  // expired.
  if (rt.empty()) return out;

  json answer = _token_request({{"client_id", client_id_},
                                {"grant_type", "refresh_token"},
                                {"refresh_token", rt},
                                {"scope", _scopes_text(_with_reserved(scopes))},
                                {"client_info", "1"}},
                               /*device_flow=*/false);
  std::lock_guard lock(mu_);
  if (gen != gen_) {
    // Signed out (or another account signed in) while the request ran: its answer is dropped.
    out.signed_in = _account_locked().has_value();
    return out;
  }
  // A refusal from the identity platform is returned as {error, error_description}; the cache is
  // left untouched.
  if (_str(answer, "access_token").empty()) {
    out.error = json{{"error", _str(answer, "error")}, {"error_description", _str(answer, "error_description")}};
    return out;
  }
  _store_locked(answer, scopes);
  _persist_locked();
  out.access_token = _str(answer, "access_token");
  out.id_token = _str(answer, "id_token");
  if (!out.id_token.empty()) {
    out.id_claims = jwt_claims(out.id_token);
    // Only an ID token that came with the base scopes is remembered for id_token(). Without an exp
    // claim, its life defaults to ID_TOKEN_DEFAULT_LIFE.
    if (scopes == SCOPES_BASE) {
      double exp = _num(out.id_claims, "exp", 0);
      remembered_id_token_ = out.id_token;
      remembered_id_exp_ = exp > 0 ? exp : timefmt::now() + ID_TOKEN_DEFAULT_LIFE;
    }
  }
  return out;
}

GraphAuth::Acquired GraphAuth::_acquire_base(bool force_refresh) {
  Acquired r = _silent(SCOPES_BASE, force_refresh);
  if (!r.signed_in) throw AuthError("teams_not_connected: " + i18n::t("ms_sign_in"));
  if (r.access_token.empty()) throw AuthError("teams_not_connected: " + i18n::t("ms_expired"));
  return r;
}

std::string GraphAuth::token(const std::optional<std::vector<std::string>>& scopes) {
  std::lock_guard acquiring(acquire_mu_);
  // Scopes that differ from the base set after normalisation go straight to _silent. A missing
  // list, or one equal to the base set, uses the base token.
  if (scopes && _scope_set(*scopes) != _scope_set(SCOPES_BASE)) {
    Acquired r = _silent(*scopes, false);
    // Nobody signed in is said as such, not as a missing permission.
    if (!r.signed_in) throw AuthError("teams_not_connected: " + i18n::t("ms_sign_in"));
    // When the user is signed in but no token covers the requested scopes, the error is
    // scope_not_granted listing them.
    if (r.access_token.empty()) throw AuthError("scope_not_granted: " + _join(*scopes, " "));
    return r.access_token;
  }
  return _acquire_base(false).access_token;
}

std::string GraphAuth::id_token() {
  std::lock_guard acquiring(acquire_mu_);
  {
    std::lock_guard lock(mu_);
    _init_locked();
    // The remembered token is reused while more than ID_TOKEN_MARGIN seconds are left. A cache hit
    // gives claims but no ID token, so a forced refresh is tried next.
    if (!remembered_id_token_.empty() && remembered_id_exp_ - timefmt::now() > ID_TOKEN_MARGIN)
      return remembered_id_token_;
  }
  Acquired r = _acquire_base(false);
  if (r.id_token.empty()) r = _acquire_base(true);
  if (r.id_token.empty()) throw AuthError("teams_not_connected: " + i18n::t("ms_expired"));
  return r.id_token;
}

std::optional<std::string> GraphAuth::account_name() {
  std::lock_guard lock(mu_);
  _init_locked();
  auto acc = _account_locked();
  if (!acc) return std::nullopt;
  std::string u = _str(*acc, "username");
  return u.empty() ? std::nullopt : std::optional<std::string>(u);
}

std::optional<std::string> GraphAuth::account_id() {
  std::lock_guard lock(mu_);
  _init_locked();
  auto acc = _account_locked();
  if (!acc) return std::nullopt;
  std::string id = _str(*acc, "local_account_id");
  return id.empty() ? std::nullopt : std::optional<std::string>(id);
}

bool GraphAuth::signed_in() noexcept {
  try {
    auto n = account_name();
    return n && !n->empty();
  } catch (const std::exception&) {
    return false;
  }
}

// Returns name_ once it is known. Otherwise it uses the "name" claim, then /me's displayName. mu_
// is released before acquire_mu_ is taken, and any failure gives nullopt.
std::optional<std::string> GraphAuth::display_name() {
  try {
    Acquired r;
    {
      std::lock_guard lock(mu_);
      if (name_) return name_;
      _init_locked();
    }
    {
      std::lock_guard acquiring(acquire_mu_);
      r = _acquire_base(false);
    }
    std::string name = _str(r.id_claims, "name");
    if (name.empty()) {
      json me = get(r.access_token, "/me", {{"$select", "displayName"}});
      name = _str(me, "displayName");
    }
    if (name.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    name_ = name;
    return name;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Gets the base token and reads /me; the text of any exception becomes the detail.
SourceStatus GraphAuth::check() {
  SourceStatus st;
  try {
    std::string t = token();
    json me = get(t, "/me");
    st.ok = true;
    st.detail = i18n::t("signed_in_as", {{"who", _str(me, "displayName")}});
  } catch (const std::exception& e) {
    st.ok = false;
    st.detail = e.what();
  }
  return st;
}

// Clears every section except AppMetadata and bumps gen_ so refreshes in flight are dropped. The
// cache is rewritten only if something was actually cleared. A polling thread is stopped but not
// joined here.
void GraphAuth::logout() {
  {
    // A pending device sign-in is abandoned: a code completed after this signs nobody in.
    std::lock_guard lock(flow_mu_);
    flow_stop_ = true;
    flow_started_ = false;
    flow_result_.reset();
  }
  flow_cv_.notify_all();
  {
    std::lock_guard lock(mu_);
    ++gen_;
    _init_locked();
    for (const char* s : SECTIONS) {
      if (std::string_view(s) == "AppMetadata") continue;
      if (!cache_[s].empty()) changed_ = true;
      cache_[s] = json::object();
    }
    remembered_id_token_.clear();
    remembered_id_exp_ = 0;
    name_.reset();
    _persist_locked();
  }
}

// While a flow is running, its code is returned again. A finished thread is joined outside
// flow_mu_, because the thread takes that lock at its end.
json GraphAuth::login_start() {
  std::unique_lock lock(flow_mu_);
  if (flow_running_)
    return json{{"user_code", _str(flow_, "user_code")}, {"verification_uri", _str(flow_, "verification_uri")}};
  if (flow_thread_.joinable()) {
    lock.unlock();
    flow_thread_.join();
    lock.lock();
    if (flow_running_)  // another caller started one meanwhile
      return json{{"user_code", _str(flow_, "user_code")}, {"verification_uri", _str(flow_, "verification_uri")}};
  }
  {
    std::lock_guard l(mu_);
    _init_locked();
  }
  flow_stop_ = false;
  // Sign-in asks for the base scopes plus the chat-send and mail-send scopes in one consent.
  std::vector<std::string> scopes = SCOPES_BASE;
  for (auto& s : SCOPES_CHAT_SEND) scopes.push_back(s);
  for (auto& s : SCOPES_MAIL_SEND) scopes.push_back(s);

  http::Request req;
  req.method = "POST";
  req.url = _endpoint("devicecode");
  req.timeout = 30;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Accept", "application/json");
  req.body = http::form_encode({{"client_id", client_id_}, {"scope", _scopes_text(_with_reserved(scopes))}});
  http::Response r = http::send(req);
  json flow;
  try {
    flow = json::parse(r.body);
  } catch (const json::exception&) {
    flow = json::object();
  }
  // The failure reason is error_description, else the answer with device_code removed, else the
  // HTTP status.
  if (!flow.is_object() || _str(flow, "user_code").empty()) {
    std::string why = flow.is_object() ? _str(flow, "error_description") : "";
    if (why.empty() && flow.is_object() && !flow.empty()) {
      json shown = flow;
      shown.erase("device_code");
      why = json_store::dump(shown);
    }
    if (why.empty()) why = "HTTP " + std::to_string(r.status);
    throw AuthError("device flow: " + why);
  }
  // Only user_code and verification_uri are kept and returned; the device code reaches only the
  // polling thread.
  flow_ = json{{"user_code", _str(flow, "user_code")}, {"verification_uri", _str(flow, "verification_uri")}};
  flow_result_.reset();
  flow_started_ = true;
  flow_running_ = true;
  flow_thread_ = std::thread(&GraphAuth::_poll_flow, this, std::move(flow));
  return flow_;
}

// Polls every interval seconds, never less than DEVICE_POLL_MIN, and wakes early when flow_stop_
// is set. The deadline comes from expires_in, 900 seconds by default.
void GraphAuth::_poll_flow(json flow) {
  pthread_setname_np(pthread_self(), "ms-signin");
  double interval = _num(flow, "interval", DEVICE_POLL_DEFAULT);
  double expires_in = _num(flow, "expires_in", 900);
  const std::string device_code = _str(flow, "device_code");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(expires_in);
  json result = json::object();  // {ok, name} or {error, error_description}; never a token
  for (;;) {
    {
      std::unique_lock lock(flow_mu_);
      flow_cv_.wait_for(lock, std::chrono::duration<double>(std::max(interval, DEVICE_POLL_MIN)),
                        [this] { return flow_stop_.load(); });
      if (flow_stop_) break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      result = json{{"error", "expired_token"}};
      break;
    }
    json answer;
    try {
      // device_flow defaults here to the cancellable request, so a stop aborts it with Cancelled
      // and ends the loop.
      answer = _token_request({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                               {"client_id", client_id_},
                               {"device_code", device_code},
                               {"client_info", "1"}});
    } catch (const Cancelled&) {
      break;
    } catch (const std::exception& e) {
      log::failure("ms sign-in poll", e);  // a network hiccup: poll again
      continue;
    }
    if (!_str(answer, "access_token").empty()) {
      try {
        std::lock_guard lock(mu_);
        _init_locked();
        if (flow_stop_) {  // signed out (or shut down) while the answer was on its way
          result = json{{"error", "cancelled"}, {"error_description", i18n::t("cancelled")}};
          break;
        }
        ++gen_;  // refreshes of the previous account that are still running are dropped
        std::string home = _store_locked(answer, SCOPES_BASE);
        // One user per application: a new sign-in replaces any other account.
        for (const char* s : SECTIONS) {
          auto& sec = cache_[s];
          for (auto it = sec.begin(); it != sec.end();) {
            if (it->is_object() && it->contains("home_account_id") && _str(*it, "home_account_id") != home)
              it = sec.erase(it);
            else
              ++it;
          }
        }
        std::string idt = _str(answer, "id_token");
        json claims = jwt_claims(idt);
        if (!idt.empty()) {
          double exp = _num(claims, "exp", 0);
          remembered_id_token_ = idt;
          remembered_id_exp_ = exp > 0 ? exp : timefmt::now() + ID_TOKEN_DEFAULT_LIFE;
        }
        name_.reset();
        _persist_locked();
        result = json{{"ok", true}};
        if (!_str(claims, "name").empty()) result["name"] = _str(claims, "name");
      } catch (const std::exception& e) {
        result = json{{"error", error_type(e)}, {"error_description", e.what()}};
      }
      break;
    }
    std::string err = _str(answer, "error");
    // authorization_pending polls again. slow_down adds 5 seconds to the interval, as the
    // device-code grant specifies. Any other error ends the flow.
    if (err == "authorization_pending") continue;
    if (err == "slow_down") {
      interval += 5;
      continue;
    }
    result = json{{"error", err}, {"error_description", _str(answer, "error_description")}};
    log::warn("ms sign-in: {}", err.empty() ? "failed" : err);
    break;
  }
  std::lock_guard lock(flow_mu_);
  // Publishes the result under flow_mu_, which is where login_status reads it.
  flow_result_ = result;
  flow_running_ = false;
}

// Reports idle before any start, pending while polling, done with the name or null, or error with
// a detail. The detail falls back to the error code and then to "cancelled".
json GraphAuth::login_status() {
  std::lock_guard lock(flow_mu_);
  if (!flow_started_) return json{{"state", "idle"}};
  if (flow_running_) return json{{"state", "pending"}};
  const json r = flow_result_.value_or(json::object());
  if (r.value("ok", false)) {
    json out = {{"state", "done"}};
    out["name"] = r.contains("name") ? r["name"] : json(nullptr);
    return out;
  }
  std::string detail = _str(r, "error_description");
  if (detail.empty()) detail = _str(r, "error");
  if (detail.empty()) detail = i18n::t("cancelled");
  return json{{"state", "error"}, {"detail", detail}};
}

// Sets the stop flag, wakes the poller and joins it; the destructor relies on this.
void GraphAuth::_stop_flow() {
  {
    std::lock_guard lock(flow_mu_);
    flow_stop_ = true;
  }
  flow_cv_.notify_all();
  if (flow_thread_.joinable()) flow_thread_.join();
}

}  // namespace kelvory
