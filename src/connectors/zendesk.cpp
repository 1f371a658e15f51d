#include "connectors/zendesk.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "connectors/net.h"
#include "connectors/registry.h"
#include "core/config.h"
#include "core/util/errors.h"
#include "core/util/http.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::connectors::zendesk {

namespace {

std::string secret_or_env(const char* key, const char* env) {
  if (auto v = config::secret_get(key)) {
    std::string s = text::strip(*v);
    if (!s.empty()) return s;
  }
  const char* e = std::getenv(env);
  return e ? text::strip(e) : std::string();
}

std::string id_text(const json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return v.dump();
  if (v.is_string()) return v.get<std::string>();
  return {};
}

std::string str(const json& o, const char* k, const std::string& def = "") {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : def;
}

json days_since(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return nullptr;
  auto t = timefmt::parse_iso(it->get<std::string>());
  if (!t) return nullptr;
  return static_cast<long long>(std::floor((timefmt::now() - *t) / 86400.0));
}

using Names = std::map<std::string, std::string>;

Names user_names(const Creds& c, const std::set<std::string>& ids) {
  Names out;
  std::vector<std::string> list;
  for (const auto& id : ids)
    if (!id.empty()) list.push_back(id);
  for (size_t i = 0; i < list.size(); i += NAMES_BATCH) {
    std::vector<std::string> batch(list.begin() + i, list.begin() + std::min(list.size(), i + NAMES_BATCH));
    json j = zget(c, "users/show_many.json", {{"ids", text::join(batch, ",")}});
    if (j.contains("users") && j["users"].is_array())
      for (const auto& u : j["users"])
        if (u.is_object()) out[id_text(u.value("id", json()))] = str(u, "name");
  }
  return out;
}

Names group_names(const Creds& c) {
  Names out;
  json j = zget(c, "groups.json");
  if (j.contains("groups") && j["groups"].is_array())
    for (const auto& g : j["groups"])
      if (g.is_object()) out[id_text(g.value("id", json()))] = str(g, "name");
  return out;
}

std::string lookup(const Names& n, const json& id, const std::string& def) {
  std::string k = id_text(id);
  if (k.empty()) return def;
  auto it = n.find(k);
  return it != n.end() && !it->second.empty() ? it->second : def;
}

json row(const Creds& c, const json& t, const Names& users, const Names& groups) {
  json r = json::object();
  r["id"] = t.value("id", json());
  r["subject"] = text::cut(str(t, "subject"), 160, "");
  r["status"] = t.value("status", json());
  r["priority"] = t.value("priority", json());
  r["age_days"] = days_since(t, "created_at");
  r["idle_days"] = days_since(t, "updated_at");
  r["assignee"] = lookup(users, t.value("assignee_id", json()), UNASSIGNED);
  r["requester"] = lookup(users, t.value("requester_id", json()), "?");
  r["group"] = lookup(groups, t.value("group_id", json()), "—");
  json tags = json::array();
  if (t.contains("tags") && t["tags"].is_array())
    for (const auto& tag : t["tags"]) {
      if (tags.size() >= 6) break;
      tags.push_back(tag);
    }
  r["tags"] = tags;
  std::string id = id_text(t.value("id", json()));
  r["url"] = c.agent_url.empty() || id.empty() ? json(nullptr) : json(c.agent_url + "/" + id);
  return r;
}

std::string auth_header(const Creds& c) {
  if (c.oauth) return "Bearer " + c.token;
  return "Basic " + net::base64(c.email + "/token:" + c.token);
}

long long num(const json& v) { return v.is_number() ? v.get<long long>() : 0; }

}  // namespace

Creds creds() {
  Creds c;
  c.subdomain = secret_or_env("zendesk_subdomain", "ZENDESK_SUBDOMAIN");
  c.email = secret_or_env("zendesk_email", "ZENDESK_EMAIL");
  c.token = secret_or_env("zendesk_token", "ZENDESK_TOKEN");
  std::string o = text::lower(secret_or_env("zendesk_oauth", "ZENDESK_OAUTH"));
  c.oauth = o == "1" || o == "true" || o == "yes";
  if (!c.subdomain.empty()) {
    std::string origin = text::strip(config::get(config::effective_env(), "ZENDESK_BASE_URL"));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    if (origin.empty()) origin = "https://" + c.subdomain + ".zendesk.com";
    c.base = origin + "/api/v2";
    c.agent_url = origin + "/agent/tickets";
  }
  return c;
}

bool configured(const Creds& c) { return !c.base.empty() && !c.token.empty() && (!c.email.empty() || c.oauth); }

json zget(const Creds& c, const std::string& path, const json& params, double timeout, int tries) {
  if (!configured(c)) throw ValueError("zendesk_not_configured");
  std::string url;
  if (text::starts_with(path, "http")) {
    url = path;
  } else {
    std::string p = path;
    while (!p.empty() && p.front() == '/') p.erase(p.begin());
    url = net::with_query(c.base + "/" + p, params);
  }
  net::require_secure(url, "zendesk");
  http::Request rq;
  rq.url = url;
  rq.timeout = timeout;
  rq.headers = {{"Authorization", auth_header(c)}, {"Accept", "application/json"}, {"User-Agent", net::USER_AGENT}};
  for (int attempt = 1;; ++attempt) {
    http::Response r = http::send(rq);
    if (r.status == 429 && attempt < tries) {
      net::sleep(std::min(net::retry_after(r, WAIT_DEFAULT), WAIT_MAX));
      continue;
    }
    if (r.status >= 400)
      throw HttpError(r.status, sanitize("zendesk HTTP " + std::to_string(r.status) + ": " + text::cut(r.body, 300, "")));
    return r.json_body();
  }
}

std::pair<std::vector<json>, bool> paginate(const Creds& c, const std::string& path, const json& params,
                                            const std::string& key, int max_pages) {
  std::vector<json> rows;
  json page = zget(c, path, params);
  int pages = 1;
  while (true) {
    if (page.contains(key) && page[key].is_array())
      for (auto& r : page[key]) rows.push_back(std::move(r));
    std::string next = page.contains("next_page") && page["next_page"].is_string() ? page["next_page"].get<std::string>() : "";
    if (next.empty()) return {std::move(rows), false};
    // A next-page link elsewhere than the account's own API would receive the key: never followed.
    if (!text::starts_with(next, "http") || !http::same_origin(next, c.base)) return {std::move(rows), true};
    if (pages >= max_pages) return {std::move(rows), true};
    page = zget(c, next);
    ++pages;
  }
}

json me(const Creds& c) {
  json j = zget(c, "users/me.json");
  return j.contains("user") && j["user"].is_object() ? j["user"] : json::object();
}

json status(const Creds& c) {
  if (!configured(c)) return {{"ok", false}, {"detail", "zendesk_not_configured"}};
  json u = me(c);
  return {{"ok", true}, {"host", c.base}, {"agent", u.value("name", json(""))}, {"email", u.value("email", json(""))},
          {"role", u.value("role", json(""))}};
}

json enrich(const Creds& c, const std::vector<json>& tickets, size_t limit) {
  size_t n = std::min(limit, tickets.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    ids.insert(id_text(tickets[i].value("assignee_id", json())));
    ids.insert(id_text(tickets[i].value("requester_id", json())));
  }
  Names users = user_names(c, ids);
  Names groups = n ? group_names(c) : Names{};
  json rows = json::array();
  for (size_t i = 0; i < n; ++i) rows.push_back(row(c, tickets[i], users, groups));
  return rows;
}

json search(const Creds& c, const std::string& query, int limit) {
  int pages = std::max(1, limit / 100 + 1);
  auto [results, more] = paginate(c, "search.json", {{"query", query}}, "results", pages);
  std::vector<json> kept;
  for (auto& r : results)
    if (r.is_object() && r.contains("id") && !r["id"].is_null()) kept.push_back(std::move(r));
  return enrich(c, kept, size_t(std::max(0, limit)));
}

json stale(const Creds& c, int idle, int limit, int new_max_age) {
  auto [results, more] =
      paginate(c, "search.json", {{"query", "type:ticket status<solved order_by:updated_at sort:asc"}}, "results", STALE_PAGES);
  std::vector<json> kept;
  for (auto& r : results)
    if (r.is_object() && r.contains("id") && !r["id"].is_null()) kept.push_back(std::move(r));
  bool cut = more || kept.size() > STALE_ENRICH;
  json rows = enrich(c, kept, STALE_ENRICH);
  std::vector<json> flagged;
  for (auto& r : rows) {
    bool has_idle = r["idle_days"].is_number(), has_age = r["age_days"].is_number();
    long long idle_d = has_idle ? r["idle_days"].get<long long>() : 0;
    long long age_d = has_age ? r["age_days"].get<long long>() : 0;
    bool is_new = r["status"] == "new";
    bool flag = (has_idle && idle_d >= idle) || (is_new && has_age && age_d >= new_max_age);
    if (!flag) continue;
    bool critical = (has_idle && idle_d >= 2LL * idle) ||
                    (is_new && r["assignee"] == UNASSIGNED && has_age && age_d >= new_max_age);
    r["severity"] = critical ? "critical" : "high";
    flagged.push_back(r);
  }
  std::stable_sort(flagged.begin(), flagged.end(), [](const json& a, const json& b) {
    return num(a["idle_days"]) > num(b["idle_days"]);
  });
  json tickets = json::array();
  for (size_t i = 0; i < flagged.size() && i < size_t(std::max(0, limit)); ++i) tickets.push_back(flagged[i]);
  return {{"open_total", std::to_string(rows.size()) + (cut ? "+" : "")},
          {"flagged", flagged.size()},
          {"tickets", tickets},
          {"thresholds", {{"idle_days", idle}, {"new_max_age_days", new_max_age}}}};
}

json ticket(const Creds& c, long long id, int comments) {
  std::string sid = std::to_string(id);
  json j = zget(c, "tickets/" + sid + ".json");
  json t = j.contains("ticket") && j["ticket"].is_object() ? j["ticket"] : json::object();
  json cj = zget(c, "tickets/" + sid + "/comments.json");
  std::vector<json> list;
  if (cj.contains("comments") && cj["comments"].is_array())
    for (const auto& x : cj["comments"])
      if (x.is_object()) list.push_back(x);
  size_t from = list.size() > size_t(std::max(0, comments)) ? list.size() - size_t(std::max(0, comments)) : 0;
  std::set<std::string> ids = {id_text(t.value("assignee_id", json())), id_text(t.value("requester_id", json()))};
  for (size_t i = from; i < list.size(); ++i) ids.insert(id_text(list[i].value("author_id", json())));
  Names users = user_names(c, ids);
  Names groups = group_names(c);
  json r = row(c, t, users, groups);
  r["description"] = text::cut(str(t, "description"), 2000, "");
  json out = json::array();
  for (size_t i = from; i < list.size(); ++i) {
    const json& x = list[i];
    std::string body = str(x, "plain_body", str(x, "body"));
    out.push_back({{"at", x.value("created_at", json())},
                   {"author", lookup(users, x.value("author_id", json()), "?")},
                   {"public", x.value("public", json())},
                   {"text", text::cut(body, 1200, "")}});
  }
  r["comments"] = out;
  return r;
}

}  // namespace kelvory::connectors::zendesk
