// The business tools: the helpdesk (Zendesk), the CRM (Pipedrive), the tracker (Jira) and the
// analytics engine. Each reads the user's own connection; none changes anything there. Ids that
// come from the model are checked before any request, and every error text is scrubbed of keys.
#include <algorithm>
#include <cctype>

#include "agent/daa.h"
#include "agent/tools.h"
#include "connectors/jira.h"
#include "connectors/pipedrive.h"
#include "connectors/registry.h"
#include "connectors/zendesk.h"
#include "core/i18n.h"
#include "core/util/errors.h"
#include "core/util/text.h"

namespace kelvory {

using namespace tools;

namespace {

constexpr size_t VELTO_MAX_CHARS = MAX_OUTPUT_CHARS;

// An integer argument: a number or numeric text; `def` otherwise.
long long int_arg(const json& a, const char* key, long long def) {
  if (!a.contains(key)) return def;
  const json& v = a[key];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  long long n;
  if (v.is_string() && text::parse_int(text::strip(v.get<std::string>()), n)) return n;
  return def;
}

// A ticket or deal number as the model sent it: digits only (an integer or digit text).
std::optional<long long> id_arg(const json& a, const char* key) {
  if (!a.contains(key)) return std::nullopt;
  const json& v = a[key];
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0)) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = text::strip(v.get<std::string>());
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return std::nullopt;
  return std::stoll(s);
}

std::string str_arg(const json& a, const char* key) {
  return a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
}

std::string not_configured(const char* error, const char* where) {
  return json_store::dump_spaced(json{{"error", error}, {"hint", std::string("Settings → Integrations → ") + where}});
}

connectors::pipedrive::Creds crm_creds() {
  auto c = connectors::creds("pipedrive");
  return {c["domain"], c["token"]};
}

connectors::jira::Creds jira_creds() {
  auto c = connectors::creds("jira");
  return {c["base_url"], c["email"], c["token"]};
}

std::string error_json(const std::string& text) { return err(connectors::sanitize(text)); }

}  // namespace

std::string Toolbox::t_support_tickets(const json& a) {
  std::string mode = str_arg(a, "mode");
  // The status label is picked from mode before the credentials are checked, so it is shown even
  // when the connector is not set up.
  progress(i18n::t(mode == "stale" ? "st_zd_stale" : mode == "ticket" ? "st_zd_ticket" : "st_zd_search"));
  // The limit defaults to 40 and is clamped to 1..100, so 0 becomes 1 and 500 becomes 100.
  int limit = static_cast<int>(std::clamp<long long>(int_arg(a, "limit", 40), 1, 100));
  long long idle_raw = int_arg(a, "idle", 30);
  // An idle of 0 counts as not given and becomes 30; other values are clamped to 1..365, so -5
  // gives 1 and 1000 gives 365.
  int idle = static_cast<int>(std::clamp<long long>(idle_raw == 0 ? 30 : idle_raw, 1, 365));
  auto c = connectors::zendesk::creds();
  if (!connectors::zendesk::configured(c)) return not_configured("zendesk_not_configured", "Zendesk");
  try {
    if (mode == "search") {
      // The query is stripped and cut to 300 characters before the emptiness check, so a query of
      // only spaces is refused.
      std::string q = text::cut(text::strip(str_arg(a, "query")), 300, "");
      if (q.empty()) return err("query is required for mode=search");
      return dump(json{{"tickets", connectors::zendesk::search(c, q, limit)}});
    }
    if (mode == "ticket") {
      auto id = id_arg(a, "id");
      if (!id) return err("id must be the ticket number (digits only)");
      return dump(connectors::zendesk::ticket(c, *id));
    }
    // Any mode other than "search" or "ticket", including a missing one, falls through to the
    // stale listing with idle and limit.
    return dump(connectors::zendesk::stale(c, idle, limit));
  } catch (const Cancelled&) {
    // Cancellation is rethrown so a user stop reaches the caller instead of becoming an error
    // reply.
    throw;
  } catch (const std::exception& e) {
    // The message is built from the exception's type and text, then passed through error_json so
    // it is sanitized.
    return error_json("zendesk: " + std::string(error_type(e)) + ": " + e.what());
  }
}

std::string Toolbox::t_crm_search(const json& a) {
  progress(i18n::t("st_crm"));
  if (!connectors::configured("pipedrive")) return not_configured("crm_not_configured", "Pipedrive");
  try {
    // The query is stripped and cut to 100 characters; unlike the helpdesk search, an empty query
    // is passed on as it is.
    return dump(connectors::pipedrive::search(crm_creds(), text::cut(text::strip(str_arg(a, "query")), 100, "")));
  } catch (const std::exception& e) {
    return err(safe_err("crm", e));
  }
}

std::string Toolbox::t_crm_deal(const json& a) {
  progress(i18n::t("st_crm"));
  if (!connectors::configured("pipedrive")) return not_configured("crm_not_configured", "Pipedrive");
  // The id is checked only after the configuration check, so an unconfigured CRM reports that
  // first.
  auto id = id_arg(a, "id");
  if (!id) return err("id must be the deal number (digits only)");
  try {
    return dump(connectors::pipedrive::deal(crm_creds(), *id));
  } catch (const std::exception& e) {
    return err(safe_err("crm", e));
  }
}

std::string Toolbox::t_crm_pipeline(const json& a) {
  progress(i18n::t("st_crm"));
  if (!connectors::configured("pipedrive")) return not_configured("crm_not_configured", "Pipedrive");
  long long days = int_arg(a, "stalled_days", 30);
  // Zero or a negative value means 30. The cap of 3650 below keeps the int cast in range, so 5000
  // becomes 3650.
  if (days <= 0) days = 30;
  try {
    return dump(connectors::pipedrive::pipeline(crm_creds(), static_cast<int>(std::min<long long>(days, 3650))));
  } catch (const std::exception& e) {
    return err(safe_err("crm", e));
  }
}

std::string Toolbox::t_jira_issues(const json& a) {
  progress(i18n::t("st_jira"));
  if (!connectors::configured("jira")) return not_configured("jira_not_configured", "Jira");
  std::vector<std::string> keys;
  // keys may be one string or an array. Non-string array items are kept as their JSON text, so 123
  // becomes "123".
  const json& k = a.contains("keys") ? a["keys"] : json(nullptr);
  if (k.is_string()) keys.push_back(k.get<std::string>());
  else if (k.is_array())
    for (const auto& x : k) keys.push_back(x.is_string() ? x.get<std::string>() : x.dump());
  // A missing key, an empty array or any other type leaves keys empty and is refused before any
  // request.
  if (keys.empty()) return err("keys: give one or more issue keys such as ABC-123");
  try {
    return dump(connectors::jira::issues(jira_creds(), keys));
  } catch (const std::exception& e) {
    return err(safe_err("jira", e));
  }
}

std::string Toolbox::t_jira_search(const json& a) {
  progress(i18n::t("st_jira"));
  if (!connectors::configured("jira")) return not_configured("jira_not_configured", "Jira");
  // The JQL is stripped and cut to 500 characters, then refused if nothing is left.
  std::string jql = text::cut(text::strip(str_arg(a, "jql")), 500, "");
  if (jql.empty()) return err("jql is required");
  try {
    // The limit defaults to 20 and is handed to the connector as given.
    return dump(connectors::jira::search(jira_creds(), jql, static_cast<int>(int_arg(a, "limit", 20))));
  } catch (const std::exception& e) {
    return err(safe_err("jira", e));
  }
}

std::string Toolbox::t_velto_query(const json& a) {
  // Without an analytics engine in the options, both analytics tools reply with the not-configured
  // hint.
  if (!opt_.analytics)
    return not_configured("analytics_not_configured", "Analytics engine (database)");
  std::string name = text::strip(str_arg(a, "name"));
  progress(i18n::t("st_velto", {{"name", name}}));
  // params that are missing or not an object are replaced by an empty object.
  json params = a.contains("params") && a["params"].is_object() ? a["params"] : json::object();
  json result;
  try {
    result = opt_.analytics->query(name, params);
  } catch (const std::exception& e) {
    // The exception text is cut to 200 characters before sanitizing.
    return error_json("velto: " + std::string(error_type(e)) + ": " + text::cut(e.what(), 200, ""));
  }
  std::string s = json_store::dump_spaced(result);
  // A result over the budget is cut, and a note is appended that asks for narrower limit/days
  // parameters.
  if (text::length(s) > VELTO_MAX_CHARS)
    s = text::cut(s, VELTO_MAX_CHARS, "") + " …\"(обрезано — сузь параметры limit/days)\"";
  return s;
}

std::string Toolbox::t_velto_ask(const json& a) {
  if (!opt_.analytics)
    return not_configured("analytics_not_configured", "Analytics engine (database)");
  std::string question = str_arg(a, "question");
  progress(i18n::t("st_analyst_ask"));
  json ans;
  try {
    // ask gets the question, a callback that forwards each status line to progress, the timeout
    // daa::ASK_TIMEOUT_S and a stop check so a user stop can end the wait.
    ans = opt_.analytics->ask(
        question, [this](const std::string& st) { progress(st); }, daa::ASK_TIMEOUT_S, [this] { return stopped(); });
  } catch (const std::exception& e) {
    return error_json("velto: " + std::string(error_type(e)) + ": " + text::cut(e.what(), 200, ""));
  }
  // An answer with an error key goes back to the model as JSON, without rendering.
  if (ans.contains("error")) return dump(ans);
  std::string url = ans.value("report_url", "");
  // When the answer has no blocks, operator[] adds a null entry, which then fails the is_array
  // check below.
  const json& blocks = ans["blocks"];
  // Blocks go to the UI, tagged as the analyst's answer, only when they form a non-empty array and
  // a listener is set.
  if (blocks.is_array() && !blocks.empty() && opt_.on_blocks)
    opt_.on_blocks(json{{"employee", "analyst"}, {"question", question}, {"blocks", blocks}, {"report_url", url}});
  std::string out = ans.value("text", "");
  std::string md = daa::blocks_to_markdown(blocks);
  if (!md.empty()) out += "\n\n" + md;
  // The report link is appended even when report_url is empty.
  out += "\n\n[Отчёт аналитика](" + url + ")";
  return out;
}

}  // namespace kelvory
