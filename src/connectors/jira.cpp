/*
 * Reads an issue tracker's REST API 3. Every request goes through get, which builds the query
 * address, sends Basic credentials made from the e-mail and token, and retries rate-limited
 * answers before raising on an error status. status, issue, issues and search each call get and
 * reshape the answer into small flat objects. They read fields through str, sub and date10, so a
 * missing or wrongly typed field becomes "" or null rather than an exception. issue validates its
 * key with clean_key, issues calls issue once per key, and adf_text flattens comment bodies into
 * plain text.
 */
#include "connectors/jira.h"

#include <algorithm>
#include <cctype>

#include "connectors/net.h"
#include "core/util/errors.h"
#include "core/util/http.h"
#include "core/util/text.h"

namespace kelvory::connectors::jira {

namespace {

// Sent as one comma-separated `fields` query value, so the answer carries only these fields.
// `comment` is what brings back the comment list that issue trims to its last four entries.
const char* ISSUE_FIELDS = "summary,status,assignee,reporter,priority,resolution,created,updated,comment";

// Gives "" unless `o` is an object holding a string at `k`. Numbers, nulls and nested objects all
// give "", so callers only need to test for emptiness.
std::string str(const json& o, const char* k) {
  if (!o.is_object()) return {};
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The `field` of a nested object ({"name": ...}) or null.
json sub(const json& fields, const char* obj, const char* field) {
  // Any missing level gives null: `fields` not an object, no `obj`, or `obj` not an object. An
  // empty string also gives null, so {"status": {"name": ""}} reads as null.
  if (!fields.is_object() || !fields.contains(obj) || !fields[obj].is_object()) return nullptr;
  std::string v = str(fields[obj], field);
  return v.empty() ? json(nullptr) : json(v);
}

// Keeps the first ten characters, the YYYY-MM-DD part of an ISO timestamp. An absent or non-string
// field gives null instead of "".
json date10(const json& fields, const char* k) {
  std::string v = str(fields, k);
  return v.empty() ? json(nullptr) : json(v.substr(0, 10));
}

}  // namespace

json get(const Creds& c, const std::string& path, const json& params) {
  // Checked before any request, so an unconfigured connection fails with ValueError rather than an
  // HTTP attempt. require_secure then refuses plain http to a non-loopback host before the
  // credentials are encoded.
  if (c.base_url.empty() || c.token.empty()) throw ValueError("jira_not_configured");
  net::require_secure(c.base_url, "jira");
  http::Request rq;
  rq.url = net::with_query(c.base_url + path, params);
  rq.timeout = 30;
  // The header is "Basic " followed by the Base64 of "email:token".
  rq.headers = {{"Authorization", "Basic " + net::base64(c.email + ":" + c.token)},
                {"Accept", "application/json"},
                {"User-Agent", net::USER_AGENT}};
  // Attempts 1 to 3 that get 429 or 503 sleep and try again. The fourth attempt falls through, so
  // a fourth 429 raises HttpError. Each wait is Retry-After when readable, else 2, 4 and 6 s,
  // capped at WAIT_MAX (30).
  for (int attempt = 1;; ++attempt) {
    http::Response r = http::send(rq);
    if ((r.status == 429 || r.status == 503) && attempt < 4) {
      net::sleep(std::min(net::retry_after(r, 2.0 * attempt), WAIT_MAX));
      continue;
    }
    // Only the status goes into the message; the body of an error answer is not read.
    if (r.status >= 400) throw HttpError(r.status, "jira HTTP " + std::to_string(r.status));
    return r.json_body();
  }
}

// Any failure from get propagates. A successful answer gives ok: true even when both names are
// missing, with detail "".
json status(const Creds& c) {
  json me = get(c, "/rest/api/3/myself");
  std::string who = str(me, "displayName");
  if (who.empty()) who = str(me, "emailAddress");
  return {{"ok", true}, {"detail", who}};
}

std::string clean_key(const std::string& key) {
  std::string k = text::strip(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::toupper(ch); });
  // ^[A-Z][A-Z0-9_]*-\d+$
  size_t dash = k.rfind('-');
  // Traced cases: " proj-42 " becomes "PROJ-42". "PROJ-" fails because nothing follows the dash.
  // "-12" fails because the dash is first. "A-B-1" fails because rfind picks the last dash and the
  // prefix "A-B" contains a dash. "1AB-3" fails because its first character is a digit.
  if (k.empty() || dash == std::string::npos || dash == 0 || dash + 1 >= k.size()) return {};
  if (!(k[0] >= 'A' && k[0] <= 'Z')) return {};
  for (size_t i = 1; i < dash; ++i)
    if (!((k[i] >= 'A' && k[i] <= 'Z') || (k[i] >= '0' && k[i] <= '9') || k[i] == '_')) return {};
  for (size_t i = dash + 1; i < k.size(); ++i)
    if (!(k[i] >= '0' && k[i] <= '9')) return {};
  return k;
}

json issue(const Creds& c, const std::string& raw_key) {
  std::string key = clean_key(raw_key);
  if (key.empty()) throw ValueError("invalid key");
  // The key is escaped even though clean_key lets through only letters, digits, underscore and one
  // trailing dash group.
  json j = get(c, "/rest/api/3/issue/" + http::escape(key), {{"fields", ISSUE_FIELDS}});
  // A missing or non-object `fields` becomes an empty object, so every lookup below yields null
  // instead of throwing.
  json f = j.contains("fields") && j["fields"].is_object() ? j["fields"] : json::object();
  json comments = json::array();
  if (f.contains("comment") && f["comment"].is_object() && f["comment"].contains("comments") &&
      f["comment"]["comments"].is_array()) {
    const json& all = f["comment"]["comments"];
    // Takes only the last four comments in list order. With 10 comments `from` is 6, giving
    // indices 6 to 9; with 3 comments `from` is 0.
    size_t from = all.size() > 4 ? all.size() - 4 : 0;
    for (size_t i = from; i < all.size(); ++i) {
      const json& cm = all[i];
      // `created` is cut to 16 characters: date, 'T', hours and minutes. The body is flattened,
      // trimmed and cut to 800 characters.
      comments.push_back({{"at", str(cm, "created").substr(0, 16)},
                          {"by", sub(cm, "author", "displayName")},
                          {"text", text::cut(text::strip(adf_text(cm.value("body", json()))), 800, "")}});
    }
  }
  // Falls back to the cleaned key when the answer carries no `key`.
  return {{"key", j.value("key", json(key))},
          {"summary", f.value("summary", json())},
          {"status", sub(f, "status", "name")},
          {"resolution", sub(f, "resolution", "name")},
          {"assignee", sub(f, "assignee", "displayName")},
          {"priority", sub(f, "priority", "name")},
          {"updated", date10(f, "updated")},
          {"comments", comments}};
}

json issues(const Creds& c, const std::vector<std::string>& keys) {
  json out = json::array();
  // Keys beyond MAX_KEYS (10) are dropped silently and get no error entry.
  for (size_t i = 0; i < keys.size() && i < MAX_KEYS; ++i) {
    std::string key = clean_key(keys[i]);
    if (key.empty()) {
      // The rejected input is echoed back trimmed and cut to 40 characters, so one long value
      // cannot bloat the list.
      out.push_back({{"key", text::cut(text::strip(keys[i]), 40, "")}, {"error", "invalid key"}});
      continue;
    }
    try {
      out.push_back(issue(c, key));
    } catch (const HttpError& e) {
      // An HttpError with status 0 is rethrown and ends the whole call. Any real status is
      // recorded against this key and the loop goes on. Other exception types, such as the
      // not-configured ValueError from get, also propagate.
      if (e.status() == 0) throw;
      out.push_back({{"key", key}, {"error", "HTTP " + std::to_string(e.status())}});
    }
  }
  return out;
}

json search(const Creds& c, const std::string& jql, int limit) {
  // limit is clamped, so 0 becomes 1 and 200 becomes 50. The JQL is cut to 500 characters before
  // encoding.
  json j = get(c, "/rest/api/3/search",
               {{"jql", text::cut(jql, 500, "")}, {"maxResults", std::clamp(limit, 1, 50)}, {"fields", "summary,status,assignee,updated"}});
  json list = json::array();
  if (j.contains("issues") && j["issues"].is_array())
    for (const auto& is : j["issues"]) {
      json f = is.contains("fields") && is["fields"].is_object() ? is["fields"] : json::object();
      list.push_back({{"key", is.value("key", json())},
                      {"summary", f.value("summary", json())},
                      {"status", sub(f, "status", "name")},
                      {"assignee", sub(f, "assignee", "displayName")},
                      {"updated", date10(f, "updated")}});
    }
  // `total` comes from the answer when present, else it is the number of issues listed here.
  return {{"total", j.value("total", json(list.size()))}, {"issues", list}};
}

// Recursive walk. A string is returned as is and an array is concatenated. For an object, a text
// node adds its `text`, hardBreak adds a newline, the `content` children are walked, and
// paragraph, heading and listItem end with a newline. Example: a doc of two paragraphs "a" and "b"
// gives "a\nb\n". Numbers, booleans and unknown shapes give "".
std::string adf_text(const json& node) {
  if (node.is_null()) return {};
  if (node.is_string()) return node.get<std::string>();
  if (node.is_array()) {
    std::string out;
    for (const auto& n : node) out += adf_text(n);
    return out;
  }
  if (!node.is_object()) return {};
  std::string type = str(node, "type");
  std::string out;
  if (type == "text") out += str(node, "text");
  if (type == "hardBreak") out += "\n";
  if (node.contains("content") && node["content"].is_array())
    for (const auto& n : node["content"]) out += adf_text(n);
  if (type == "paragraph" || type == "heading" || type == "listItem") out += "\n";
  return out;
}

}  // namespace kelvory::connectors::jira
