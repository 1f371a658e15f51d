// The user's own business connections on the Connections screen: the listing, saving a card
// (verified at once by a real request), forgetting it, and the capability cards they give.
#include "connectors/registry.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

const char* BUSINESS_CAPS[] = {"support", "crm", "jira", "velto"};

// Applies one settings card: {"forget": true} or field values. `body` may be any JSON value (a
// value that is not an object counts as an empty one).
json apply_integration(State& s, const std::string& name, const json& body_in) {
  // A body that is not an object becomes empty, so it neither forgets nor saves and goes straight
  // to the configured check.
  json body = body_in.is_object() ? body_in : json::object();
  const connectors::Connection* conn = connectors::connection(name);
  if (!conn) throw ApiError(404, "unknown integration: " + name);
  // Forgetting happens only when "forget" is exactly true; the agent is dropped so the next chat
  // builds one from the connections now in place, and capabilities are rechecked on another
  // thread.
  if (body.contains("forget") && body["forget"] == true) {
    connectors::forget(name);
    s.drop_agent();
    s.spawn("caps", [&s] { s.check_capabilities(); });
    log::info("integration {}: forgotten", name);
    return {{"ok", true}};
  }
  // Settings are saved only if the body holds at least one field of this connection's card; a body
  // with none just re-checks what is already saved.
  bool has_field = false;
  for (const auto& f : conn->fields) has_field = has_field || body.contains(f.name);
  if (has_field) {
    connectors::save(name, body);
    s.drop_agent();
  }
  if (!connectors::configured(name)) return {{"ok", false}, {"detail", "not_configured"}};
  // The status is asked for with the token provider, and the reply counts as ok only when its ok
  // is exactly JSON true.
  json st = connectors::status(name, true, integration_token(s));
  s.spawn("caps", [&s] { s.check_capabilities(); });
  bool ok = st.value("ok", json(false)) == true;
  log::info("integration {}: {}", name, ok ? "ok" : "fail");
  std::string detail = st.contains("detail") && st["detail"].is_string() ? st["detail"].get<std::string>() : "";
  return {{"ok", ok}, {"detail", detail}};
}

json parse_body(const httplib::Request& req) {
  try {
    // An empty or whitespace-only body and JSON that fails to parse both become the same 400.
    if (text::strip(req.body).empty()) throw ValueError("empty");
    return json_store::parse(req.body);
  } catch (const std::exception&) {
    throw ApiError(400, "expected a JSON body");
  }
}

}  // namespace

connectors::TokenProvider integration_token(State& s) {
  // Signed out, no provider is given; signed in, the lambda reads the bearer at each call, so a
  // later token is used, and it holds State by reference.
  if (!s.signed_in()) return nullptr;
  return [&s] { return s.bearer(); };
}

json business_capabilities(State& s) {
  // The reply always has exactly the four keys of BUSINESS_CAPS; a key the connectors do not
  // report counts as not configured.
  json caps = connectors::capabilities(integration_token(s));
  json out = json::object();
  for (const char* key : BUSINESS_CAPS) {
    json r = caps.contains(key) ? caps[key] : json{{"ok", false}, {"detail", "not_configured"}};
    bool ok = r.value("ok", json(false)) == true;
    std::string d = r.contains("detail") && r["detail"].is_string() ? r["detail"].get<std::string>() : "";
    std::string shown = d;
    // not_configured and needs_token become hints whatever ok is; for a working velto the detail
    // fills n, for a working support it fills who, with "—" when empty; other details show as
    // given.
    if (d == "not_configured") shown = i18n::t("cap_connect_hint");
    else if (d == "needs_token") shown = i18n::t("cap_needs_token");
    else if (ok && std::string(key) == "velto") shown = i18n::t("cap_velto_detail", {{"n", d}});
    else if (ok && std::string(key) == "support") shown = i18n::t("cap_support_detail", {{"who", d.empty() ? "—" : d}});
    // ok is copied as reported, or false when absent.
    json c = {{"ok", r.contains("ok") ? r["ok"] : json(false)}, {"detail", shown}};
    if (r.contains("via")) c["via"] = r["via"];
    out[key] = c;
  }
  return out;
}

void install_integration_routes(State& s, httplib::Server& svr) {
  svr.Get("/api/integrations", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, {{"items", connectors::listing()}});
  });
  // Only names of letters, digits, underscore and hyphen reach apply_integration; others match no
  // route.
  svr.Post(R"(/api/integrations/([A-Za-z0-9_\-]+))", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
    reply_json(res, apply_integration(s, req.matches[1].str(), body));
  });
  // POST /api/connectors/zendesk: the helpdesk card through the connector actions.
  s.connector_actions["zendesk"] = [&s](const json& body, const httplib::Request&) -> std::optional<json> {
    return apply_integration(s, "zendesk", body);
  };
}

}  // namespace kelvory::server
