/*
 * Reads a CRM's API v1. get puts the token into the query as api_token, retries 429 and 503, and
 * returns only the answer's `data`. stage_labels joins /pipelines and /stages into "pipeline ·
 * stage" labels, kept per API base for STAGES_TTL seconds behind g_stage_mu. search, deal and
 * pipeline use those labels, and deal_row flattens a raw deal into the short row that deal and
 * pipeline return. pipeline pages through open deals up to MAX_DEALS, counts them by stage and
 * ranks those that have stayed in their stage at least stalled_days.
 */
#include "connectors/pipedrive.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "connectors/net.h"
#include "core/config.h"
#include "core/util/errors.h"
#include "core/util/http.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::connectors::pipedrive {

namespace {

// `at` is the timefmt::now() reading taken when the entry was filled; it is compared with
// STAGES_TTL.
struct StageCache {
  double at = 0;
  std::map<long long, std::string> labels;
};
std::mutex g_stage_mu;
// Keyed by the full API base, so different domains, or a PIPEDRIVE_BASE_URL override, each get
// their own entry.
std::map<std::string, StageCache> g_stages;  // by API base (one per company)

std::string str(const json& o, const char* k) {
  if (!o.is_object()) return {};
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Traced cases: 7 gives 7, 7.9 gives 7 by truncation, {"id": 7} gives 7 through the recursion, and
// "7" or null gives -1. Callers treat a negative result as no id.
long long id_of(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_object() && v.contains("id")) return id_of(v["id"]);
  return -1;
}

// Precondition: `v` is a number, and deal_row checks is_number first. Whole values below 1e15
// print without a fraction, so 1500.0 becomes "1500". 12.5 goes through dump and gives "12.5".
std::string number_text(const json& v) {
  double d = v.get<double>();
  if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return v.dump();
}

// Name from a nested object ({"name": ...}), else from the flat field.
std::string nested_name(const json& deal, const char* obj, const char* flat) {
  if (deal.contains(obj) && deal[obj].is_object()) {
    std::string n = str(deal[obj], "name");
    if (!n.empty()) return n;
  }
  return str(deal, flat);
}

// Empty values are left out, so a row carries only the fields that have content.
void put(json& out, const char* k, const std::string& v) {
  if (!v.empty()) out[k] = v;
}

// Each tag is replaced by one space, so "a<br>b" gives "a b". A '>' outside a tag is kept as text.
std::string strip_tags(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (char ch : html) {
    if (ch == '<') {
      in_tag = true;
      out += ' ';
    } else if (ch == '>' && in_tag) {
      in_tag = false;
    } else if (!in_tag) {
      out += ch;
    }
  }
  return text::collapse_ws(out);
}

// Non-array `data`, such as null or an error-shaped answer, becomes an empty list, so the loops
// below simply do nothing.
json as_list(const json& data) { return data.is_array() ? data : json::array(); }

// 500 with `cut` set gives "500+"; otherwise just the number.
std::string days_text(size_t n, bool cut) { return std::to_string(n) + (cut ? "+" : ""); }

}  // namespace

std::string api_base(const Creds& c) {
  // The setting replaces the whole origin. Trailing slashes are removed so that appending
  // "/api/v1" never produces a double slash.
  std::string origin = text::strip(config::get(config::effective_env(), "PIPEDRIVE_BASE_URL"));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) origin = "https://" + c.domain + ".pipedrive.com";
  return origin + "/api/v1";
}

json get(const Creds& c, const std::string& path, const json& params) {
  if (c.domain.empty() || c.token.empty()) throw ValueError("crm_not_configured");
  std::string base = api_base(c);
  net::require_secure(base, "pipedrive");
  json q = params.is_object() ? params : json::object();
  // Set after copying the caller's params, so it overrides any caller value of the same name.
  q["api_token"] = c.token;
  http::Request rq;
  rq.url = net::with_query(base + path, q);
  rq.timeout = 30;
  rq.headers = {{"Accept", "application/json"}, {"User-Agent", net::USER_AGENT}};
  for (int attempt = 1;; ++attempt) {
    http::Response r = http::send(rq);
    if ((r.status == 429 || r.status == 503) && attempt < 4) {
      net::sleep(std::min(net::retry_after(r, 2.0 * attempt), WAIT_MAX));
      continue;
    }
    // The address carries the token: only the status goes into the error.
    if (r.status >= 400) throw HttpError(r.status, "pipedrive HTTP " + std::to_string(r.status));
    json body = r.json_body();
    // Only `data` is returned. A non-object answer, or one without `data`, gives null, which
    // callers turn into empty lists or "not found".
    return body.is_object() && body.contains("data") ? body["data"] : json(nullptr);
  }
}

json status(const Creds& c) {
  json me = get(c, "/users/me");
  std::string who = str(me, "name");
  if (who.empty()) who = str(me, "email");
  // Falls back to the configured domain, so detail is never empty when the domain is set.
  if (who.empty()) who = c.domain;
  return {{"ok", true}, {"detail", who}};
}

std::map<long long, std::string> stage_labels(const Creds& c) {
  std::string key = api_base(c);
  {
    std::lock_guard lock(g_stage_mu);
    auto it = g_stages.find(key);
    // A fresh hit returns a copy taken under the lock. On a miss the lock is released for the two
    // requests, so concurrent callers may each fetch and the last write wins. A failed request
    // propagates and leaves the cache as it was.
    if (it != g_stages.end() && timefmt::now() - it->second.at < STAGES_TTL) return it->second.labels;
  }
  std::map<long long, std::string> pipes;
  for (const auto& p : as_list(get(c, "/pipelines"))) pipes[id_of(p.value("id", json()))] = str(p, "name");
  std::map<long long, std::string> labels;
  for (const auto& s : as_list(get(c, "/stages"))) {
    auto pit = pipes.find(id_of(s.value("pipeline_id", json())));
    // A stage whose pipeline is absent from /pipelines is labelled with "?" in place of the
    // pipeline name.
    labels[id_of(s.value("id", json()))] = (pit != pipes.end() ? pit->second : "?") + " · " + str(s, "name");
  }
  std::lock_guard lock(g_stage_mu);
  g_stages[key] = StageCache{timefmt::now(), labels};
  return labels;
}

void clear_stage_cache() {
  std::lock_guard lock(g_stage_mu);
  g_stages.clear();
}

// Builds the row by omission: stage becomes the label, or the numeric id as text when unknown.
// value is "1500 USD" for 1500 in USD and "0 USD" when only a currency is set; with neither, it is
// absent. Dates are cut to YYYY-MM-DD.
json deal_row(const json& d, const std::map<long long, std::string>& labels) {
  json out = json::object();
  if (d.contains("id") && !d["id"].is_null()) out["id"] = d["id"];
  put(out, "title", str(d, "title"));
  put(out, "status", str(d, "status"));
  long long stage = id_of(d.value("stage_id", json()));
  if (stage >= 0) {
    auto it = labels.find(stage);
    out["stage"] = it != labels.end() ? it->second : std::to_string(stage);
  }
  bool has_amount = d.contains("value") && d["value"].is_number() && d["value"].get<double>() != 0;
  std::string currency = str(d, "currency");
  if (has_amount || !currency.empty())
    out["value"] = (has_amount ? number_text(d["value"]) : "0") + (currency.empty() ? "" : " " + currency);
  if (d.contains("user_id") && d["user_id"].is_object()) put(out, "owner", str(d["user_id"], "name"));
  put(out, "org", nested_name(d, "org_id", "org_name"));
  put(out, "person", nested_name(d, "person_id", "person_name"));
  std::string added = str(d, "add_time").substr(0, 10);
  put(out, "added", added);
  std::string since = str(d, "stage_change_time").substr(0, 10);
  // A deal that never changed stage reports its added date as stage_since.
  put(out, "stage_since", since.empty() ? added : since);
  put(out, "last_activity", str(d, "last_activity_date"));
  put(out, "next_activity", str(d, "next_activity_date"));
  // Keys of exactly 40 characters are copied as custom fields, named "field_" plus their first six
  // characters. Strings are cut to 200 characters; empty strings, zero numbers and other types are
  // skipped.
  for (auto it = d.begin(); it != d.end(); ++it) {
    if (it.key().size() != 40) continue;
    const json& v = it.value();
    if (v.is_string() && !v.get<std::string>().empty())
      out["field_" + it.key().substr(0, 6)] = text::cut(v.get<std::string>(), 200, "");
    else if (v.is_number() && v.get<double>() != 0)
      out["field_" + it.key().substr(0, 6)] = v;
  }
  return out;
}

json search(const Creds& c, const std::string& query, int limit) {
  // The term is cut to 100 characters. Deals use the caller's limit, while organisations and
  // persons are capped at 6 each.
  std::string term = text::cut(query, 100, "");
  // Loaded first, so a failure of either label request aborts the search before any search
  // request.
  auto labels = stage_labels(c);
  json deals = json::array(), orgs = json::array(), persons = json::array();
  json d = get(c, "/deals/search", {{"term", term}, {"limit", limit}});
  if (d.is_object())
    for (const auto& it : as_list(d.value("items", json()))) {
      // An item may wrap its record in `item` or be the record itself; both shapes are read.
      const json& x = it.contains("item") ? it["item"] : it;
      json row = json::object();
      if (x.contains("id")) row["id"] = x["id"];
      put(row, "title", str(x, "title"));
      long long sid = id_of(x.value("stage", json()));
      if (sid >= 0) {
        auto lt = labels.find(sid);
        // A stage id absent from the labels falls back to the stage name carried in the search
        // answer.
        put(row, "stage", lt != labels.end() ? lt->second : str(x["stage"], "name"));
      }
      put(row, "status", str(x, "status"));
      if (x.contains("organization")) put(row, "org", str(x["organization"], "name"));
      if (x.contains("owner")) put(row, "owner", str(x["owner"], "name"));
      deals.push_back(row);
    }
  json o = get(c, "/organizations/search", {{"term", term}, {"limit", 6}});
  if (o.is_object())
    for (const auto& it : as_list(o.value("items", json()))) {
      const json& x = it.contains("item") ? it["item"] : it;
      json row = json::object();
      if (x.contains("id")) row["id"] = x["id"];
      put(row, "name", str(x, "name"));
      orgs.push_back(row);
    }
  json p = get(c, "/persons/search", {{"term", term}, {"limit", 6}});
  if (p.is_object())
    for (const auto& it : as_list(p.value("items", json()))) {
      const json& x = it.contains("item") ? it["item"] : it;
      json row = json::object();
      if (x.contains("id")) row["id"] = x["id"];
      put(row, "name", str(x, "name"));
      if (x.contains("organization")) put(row, "org", str(x["organization"], "name"));
      persons.push_back(row);
    }
  return {{"deals", deals}, {"organizations", orgs}, {"persons", persons}};
}

json deal(const Creds& c, long long id) {
  std::string sid = std::to_string(id);
  json d;
  try {
    d = get(c, "/deals/" + sid);
  } catch (const HttpError& e) {
    // Only 404 counts as not found; every other status propagates.
    if (e.status() != 404) throw;
    d = nullptr;
  }
  // A null `data` on a 200 answer is also reported as not found.
  if (!d.is_object()) return {{"error", "deal " + sid + " not found"}};
  json row = deal_row(d, stage_labels(c));
  json notes = json::array();
  // The five newest notes by add_time. Each is stripped of tags and cut to 600 characters, and the
  // author is null when no `user` object is present.
  for (const auto& n : as_list(get(c, "/notes", {{"deal_id", id}, {"limit", 5}, {"sort", "add_time DESC"}}))) {
    json by = nullptr;
    if (n.contains("user") && n["user"].is_object()) by = str(n["user"], "name");
    notes.push_back({{"at", str(n, "add_time").substr(0, 16)},
                     {"by", by},
                     {"text", text::cut(strip_tags(str(n, "content")), 600, "")}});
  }
  row["notes"] = notes;
  json acts = json::array();
  // Only done activities, at most five. The time is marked_as_done_time, else due_date, cut to 16
  // characters.
  for (const auto& a : as_list(get(c, "/deals/" + sid + "/activities", {{"limit", 5}, {"done", "1"}}))) {
    std::string at = str(a, "marked_as_done_time");
    if (at.empty()) at = str(a, "due_date");
    acts.push_back({{"at", at.substr(0, 16)}, {"type", str(a, "type")}, {"subject", text::cut(str(a, "subject"), 120, "")}});
  }
  row["activities"] = acts;
  return row;
}

json pipeline(const Creds& c, int stalled_days) {
  std::vector<json> deals;
  bool cut = false;
  // Pages start at 0, 100, 200 and so on. A page shorter than PAGE ends the loop. After five full
  // pages `start` reaches MAX_DEALS and `cut` is set, so both totals then read "500+".
  for (int start = 0;; start += PAGE) {
    if (start >= MAX_DEALS) {
      cut = true;
      break;
    }
    json page = as_list(get(c, "/deals", {{"status", "open"}, {"limit", PAGE}, {"start", start}}));
    size_t n = page.size();
    for (auto& d : page) deals.push_back(std::move(d));
    if (n < size_t(PAGE)) break;
  }
  auto labels = stage_labels(c);
  json by_stage = json::object();
  struct Stalled {
    long long days;
    size_t index;
  };
  std::vector<Stalled> stalled;
  // Each distinct date is converted to local midnight once. A conversion failure is stored as -1.
  std::map<std::string, double> midnights;  // one zone conversion per distinct date
  double now = timefmt::now();
  for (size_t i = 0; i < deals.size(); ++i) {
    const json& d = deals[i];
    long long sid = id_of(d.value("stage_id", json()));
    auto it = labels.find(sid);
    std::string label = it != labels.end() ? it->second : "?";
    // Deals whose stage id has no label are all counted together under "?".
    by_stage[label] = by_stage.value(label, 0) + 1;
    std::string date = str(d, "stage_change_time").substr(0, 10);
    // With no stage change time the add date is used, matching deal_row's stage_since.
    if (date.empty()) date = str(d, "add_time").substr(0, 10);
    long long days = 0;
    auto mt = midnights.find(date);
    if (mt == midnights.end()) mt = midnights.emplace(date, timefmt::local_midnight(date).value_or(-1)).first;
    // days = floor((now − local midnight of the date) / 86400); a midnight 36 hours ago gives 1.
    // With no usable date days stays 0, which counts as stalled only when stalled_days ≤ 0.
    if (mt->second >= 0) days = static_cast<long long>(std::floor((now - mt->second) / 86400.0));
    if (days >= stalled_days) stalled.push_back({days, i});
  }
  // Longest first; the stable sort keeps API order among equal day counts.
  std::stable_sort(stalled.begin(), stalled.end(), [](const Stalled& a, const Stalled& b) { return a.days > b.days; });
  json top = json::array();
  // Only the first 20 become full rows, while stalled_total counts them all.
  for (size_t i = 0; i < stalled.size() && i < 20; ++i) {
    json row = deal_row(deals[stalled[i].index], labels);
    row["days_in_stage"] = stalled[i].days;
    top.push_back(row);
  }
  return {{"open_total", days_text(deals.size(), cut)},
          {"by_stage", by_stage},
          {"stalled", top},
          {"stalled_total", days_text(stalled.size(), cut)},
          {"threshold_days", stalled_days}};
}

}  // namespace kelvory::connectors::pipedrive
