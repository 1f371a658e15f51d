/*
 * Describes the fixed set of business connections, reads their credentials from the secrets file,
 * checks them with a live request and caches each check per connection. Credentials come from a
 * fresh read of secrets.json through creds_from on every call; save and forget write through
 * config::secret_set and then drop that connection's cache entry, so the next status checks again.
 * status consults g_cache under g_cache_mu, runs check with the lock released, scrubs the detail
 * with sanitize and stores the record with its time. capabilities and listing build on status and
 * the cache.
 */
#include "connectors/registry.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "connectors/engine.h"
#include "connectors/jira.h"
#include "connectors/pipedrive.h"
#include "connectors/plaud.h"
#include "connectors/zendesk.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::connectors {

namespace {

// The secrets key is the connection and field names joined by an underscore: zendesk and token
// give zendesk_token.
Field fld(std::string conn, std::string name, bool secret, bool required) {
  std::string key = conn + "_" + name;
  return Field{std::move(name), secret, required, std::move(key)};
}

// Engine's token is not required, so engine counts as configured with only its url; zendesk_oauth
// is removed together with zendesk by forget.
std::vector<Connection> build_connections() {
  return {
      {"zendesk", "helpdesk",
       {fld("zendesk", "subdomain", false, true), fld("zendesk", "email", false, true),
        fld("zendesk", "token", true, true)},
       {"zendesk_oauth"}},
      {"pipedrive", "crm", {fld("pipedrive", "domain", false, true), fld("pipedrive", "token", true, true)}, {}},
      {"jira", "tracker",
       {fld("jira", "base_url", false, true), fld("jira", "email", false, true), fld("jira", "token", true, true)},
       {}},
      {"engine", "database", {fld("engine", "url", false, true), fld("engine", "token", true, false)}, {}},
  };
}

// A check record and the timefmt::now() seconds when it was made, compared by status against TTL
// and TTL_FAIL.
struct Cached {
  double at = 0;
  json record;
};
std::mutex g_cache_mu;
// Keyed by connection name and touched only while g_cache_mu is held.
std::map<std::string, Cached, std::less<>> g_cache;

json rec(json ok, const std::string& detail) { return {{"ok", std::move(ok)}, {"detail", detail}}; }

// The whole secrets file at once (empty when missing or unreadable).
json read_secrets() {
  auto text = json_store::read_text(paths::DATA / "secrets.json");
  if (!text) return json::object();
  try {
    json j = json::parse(*text);
    // A file whose top level is not an object is treated as empty.
    return j.is_object() ? j : json::object();
  } catch (const json::exception&) {
    return json::object();
  }
}

Creds creds_from(const Connection& s, const json& secrets) {
  Creds out;
  for (const auto& f : s.fields) {
    auto it = secrets.find(f.key);
    // Non-string values count as missing, and values are trimmed, so one made only of spaces is
    // empty.
    out[f.name] = it != secrets.end() && it->is_string() ? text::strip(it->get<std::string>()) : "";
  }
  return out;
}

bool configured_from(const Connection& s, const Creds& c) {
  for (const auto& f : s.fields)
    if (f.required && c.at(f.name).empty()) return false;
  return true;
}

json public_from(const Connection& s, const Creds& c) {
  json out = json::object();
  for (const auto& f : s.fields) {
    // Secret values never leave this function; only whether one is stored.
    if (f.secret) out[f.name] = !c.at(f.name).empty();
    else out[f.name] = c.at(f.name);
  }
  return out;
}

// Case-insensitive match of `word` at position i of s. Only s is lowered, so `word` must be
// lowercase to ever match.
bool ieq_at(std::string_view s, size_t i, std::string_view word) {
  // Every caller passes i no greater than s.size(); the length check then keeps the comparison
  // inside s.
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
  return true;
}

std::string strip_host(std::string_view value, std::string_view suffix) {
  std::string v = text::strip(value);
  // At most one scheme is removed, in any case.
  for (std::string_view scheme : {"https://", "http://"})
    if (ieq_at(v, 0, scheme)) {
      v = v.substr(scheme.size());
      break;
    }
  while (!v.empty() && v.front() == '/') v.erase(v.begin());
  // What follows the host (a pasted page address) is not part of the account name.
  if (auto slash = v.find_first_of("/?#"); slash != std::string::npos) v.resize(slash);
  if (v.size() >= suffix.size() && ieq_at(v, v.size() - suffix.size(), suffix)) v.resize(v.size() - suffix.size());
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// Zendesk takes its credentials from zendesk::creds and reports the agent on success; the other
// three pass their registry fields in order. Exceptions from the services reach status, which
// turns them into failed records.
json check(const std::string& name, const TokenProvider& token) {
  if (name == "zendesk") {
    zendesk::Creds c = zendesk::creds();
    json st = zendesk::status(c);
    if (st.value("ok", false)) return rec(true, st.value("agent", ""));
    return rec(false, st.value("detail", ""));
  }
  Creds c = creds(name);
  if (name == "pipedrive") {
    json st = pipedrive::status({c["domain"], c["token"]});
    return rec(st.value("ok", false), st.value("detail", ""));
  }
  if (name == "jira") {
    json st = jira::status({c["base_url"], c["email"], c["token"]});
    return rec(st.value("ok", false), st.value("detail", ""));
  }
  if (name == "engine") {
    json st = engine::status({c["url"], c["token"]}, token);
    return rec(st.value("ok", false), st.value("detail", ""));
  }
  throw NotFound("unknown integration: " + name);
}

}  // namespace

// Built once on first use; initialising a function-local static is thread-safe in C++.
const std::vector<Connection>& CONNECTIONS() {
  static const std::vector<Connection> s = build_connections();
  return s;
}

const std::vector<std::string>& ORDER() {
  static const std::vector<std::string> o = {"zendesk", "pipedrive", "jira", "engine"};
  return o;
}

// capabilities looks types up with at(), so every type used in CONNECTIONS must be listed here.
const std::map<std::string, std::string>& CAPABILITY_OF_TYPE() {
  static const std::map<std::string, std::string> m = {
      {"helpdesk", "support"}, {"crm", "crm"}, {"tracker", "jira"}, {"database", "velto"}};
  return m;
}

// A linear search over the fixed list; an unknown name gives nullptr.
const Connection* connection(std::string_view name) {
  for (const auto& s : CONNECTIONS())
    if (s.name == name) return &s;
  return nullptr;
}

Creds creds(std::string_view name) {
  const Connection* s = connection(name);
  if (!s) return {};
  return creds_from(*s, read_secrets());
}

// Reads the secrets file on each call.
bool configured(std::string_view name) {
  const Connection* s = connection(name);
  return s && configured_from(*s, creds_from(*s, read_secrets()));
}

std::string normalize(std::string_view field, std::string_view value) {
  std::string v = text::strip(value);
  if (field == "subdomain") return strip_host(v, ".zendesk.com");
  if (field == "domain") return strip_host(v, ".pipedrive.com");
  if (field == "base_url" || field == "url") {
    while (!v.empty() && v.back() == '/') v.pop_back();
    if (!v.empty() && !ieq_at(v, 0, "http://") && !ieq_at(v, 0, "https://")) v = "https://" + v;
    return v;
  }
  return v;
}

void save(std::string_view name, const json& values) {
  const Connection* s = connection(name);
  if (!s) throw NotFound("unknown integration: " + std::string(name));
  if (values.is_object()) {
    for (const auto& f : s->fields) {
      auto it = values.find(f.name);
      if (it == values.end()) continue;
      // Non-string values are stored as their JSON text (a number 5 becomes "5"); null clears like
      // an empty string.
      std::string raw = it->is_string() ? it->get<std::string>() : it->is_null() ? "" : it->dump();
      std::string v = normalize(f.name, raw);
      if (f.secret && v.empty()) continue;  // the form was saved without retyping the key
      config::secret_set(f.key, v.empty() ? std::nullopt : std::optional<std::string>(v));
    }
  }
  // The cache entry is dropped even when `values` is not an object, so the next status checks
  // again.
  std::lock_guard lock(g_cache_mu);
  g_cache.erase(std::string(name));
}

void forget(std::string_view name) {
  const Connection* s = connection(name);
  if (!s) throw NotFound("unknown integration: " + std::string(name));
  for (const auto& f : s->fields) config::secret_set(f.key, std::nullopt);
  for (const auto& k : s->extra_keys) config::secret_set(k, std::nullopt);
  std::lock_guard lock(g_cache_mu);
  g_cache.erase(std::string(name));
}

void clear_cache() {
  std::lock_guard lock(g_cache_mu);
  g_cache.clear();
}

std::string sanitize(std::string_view in) {
  static constexpr std::string_view KEYS[] = {"api_token=", "password=", "secret=", "token=", "key="};
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  // A value runs until whitespace, "&" or a quote: "token=abc&x=1" becomes "token=***&x=1".
  auto value_char = [](char c) {
    return !(std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == '"' || c == '\'');
  };
  auto auth_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' || c == '+' ||
           c == '/' || c == '=' || c == '-';
  };
  while (i < in.size()) {
    bool hit = false;
    for (std::string_view k : KEYS) {
      // Keys match at any position in any case, so "X_TOKEN=abc" is masked too.
      if (!ieq_at(in, i, k)) continue;
      out.append(in.substr(i, k.size()));
      i += k.size();
      size_t j = i;
      while (j < in.size() && value_char(in[j])) ++j;
      // An empty value, as in "key= ", is copied unchanged.
      if (j > i) out += "***";
      i = j;
      hit = true;
      break;
    }
    if (!hit) {
      for (std::string_view k : {std::string_view("bearer"), std::string_view("basic")}) {
        if (!ieq_at(in, i, k)) continue;
        // The keyword must start a word: in "xbearer abcdefgh" nothing is masked.
        if (i > 0 && std::isalnum(static_cast<unsigned char>(in[i - 1]))) continue;
        size_t j = i + k.size();
        // At least one space or tab must follow the keyword; the keyword and that spacing are
        // kept, and only the value becomes "***".
        if (j >= in.size() || (in[j] != ' ' && in[j] != '\t')) continue;
        while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
        size_t e = j;
        while (e < in.size() && auth_char(in[e])) ++e;
        if (e - j < 8) continue;  // a plain word ("basic plan"), not a credential
        out.append(in.substr(i, j - i));
        out += "***";
        i = e;
        hit = true;
        break;
      }
    }
    if (!hit) out += in[i++];
  }
  // Stored secret values of the connections, wherever they appear.
  json secrets = read_secrets();
  std::vector<std::string> values;
  for (const auto& s : CONNECTIONS())
    for (const auto& f : s.fields)
      if (f.secret) {
        auto it = secrets.find(f.key);
        if (it != secrets.end() && it->is_string()) {
          std::string v = text::strip(it->get<std::string>());
          // Stored secrets shorter than 8 characters are not searched for.
          if (v.size() >= 8) values.push_back(v);
        }
      }
  // The voice recorder's stored tokens.
  for (auto& v : plaud::secret_values()) values.push_back(std::move(v));
  // Longest first, so a secret that contains another shorter one is replaced whole before the
  // shorter replacement could split it.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& v : values) out = text::replace_all(out, v, "***");
  return out;
}

json public_values(std::string_view name) {
  const Connection* s = connection(name);
  if (!s) return json::object();
  return public_from(*s, creds_from(*s, read_secrets()));
}

json status(std::string_view name_v, bool fresh, const TokenProvider& token, bool cached_only) {
  std::string name(name_v);
  // Unconfigured connections return here, without reading or writing the cache.
  if (!configured(name)) return rec(false, "not_configured");
  {
    std::lock_guard lock(g_cache_mu);
    auto it = g_cache.find(name);
    if (cached_only) return it != g_cache.end() ? it->second.record : rec(nullptr, "checking");
    if (it != g_cache.end() && !fresh) {
      // Only an ok of exactly true counts as success: a success is reused for 300 s, a failure for
      // 30 s, so a failure recorded at time 100 is checked again from 130.
      bool ok = it->second.record.value("ok", json(false)) == true;
      if (timefmt::now() - it->second.at < (ok ? TTL : TTL_FAIL)) return it->second.record;
    }
  }
  json record;
  try {
    record = check(name, token);
    // A detail that is not a string makes get throw, and the catch below turns that into a failed
    // record.
    record["detail"] = sanitize(record["detail"].get<std::string>());
  } catch (const std::exception& e) {
    // Only the first 120 characters of the message are kept, and the result is scrubbed like any
    // detail.
    record = rec(false, sanitize(std::string(error_type(e)) + ": " + text::cut(e.what(), 120, "")));
  }
  std::lock_guard lock(g_cache_mu);
  // Stored with the current time even when `fresh` forced the check, so later calls within the TTL
  // reuse it.
  g_cache[name] = Cached{timefmt::now(), record};
  return record;
}

void merge_capability(json& caps, const std::string& capability, const std::string& via, json record) {
  // `via` is set before the choice, so the record kept names the connection that produced it.
  record["via"] = via;
  if (!caps.contains(capability) || (record["ok"] == true && caps[capability]["ok"] != true))
    caps[capability] = std::move(record);
}

// Each configured connection may trigger a network check through status; an unconfigured one gets
// its record without reading the cache.
json capabilities(const TokenProvider& token) {
  json out = json::object();
  for (const auto& s : CONNECTIONS())
    merge_capability(out, CAPABILITY_OF_TYPE().at(s.type), s.name,
                     configured(s.name) ? status(s.name, false, token) : rec(false, "not_configured"));
  return out;
}

json listing() {
  // One read of the secrets file serves every connection in the listing.
  json secrets = read_secrets();
  json items = json::array();
  for (const auto& s : CONNECTIONS()) {
    Creds c = creds_from(s, secrets);
    bool conf = configured_from(s, c);
    json fields = json::array();
    for (const auto& f : s.fields) fields.push_back({{"name", f.name}, {"secret", f.secret}, {"required", f.required}});
    // Null for unconfigured connections; a configured one with no cache entry shows ok null and
    // "checking", so listing never starts a check.
    json st = nullptr;
    if (conf) {
      std::lock_guard lock(g_cache_mu);
      auto it = g_cache.find(s.name);
      st = it != g_cache.end() ? it->second.record : rec(nullptr, "checking");
    }
    items.push_back({{"name", s.name},
                     {"type", s.type},
                     {"fields", fields},
                     {"values", public_from(s, c)},
                     {"configured", conf},
                     {"status", st}});
  }
  return items;
}

}  // namespace kelvory::connectors
