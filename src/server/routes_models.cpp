// The user's own model server: its settings, the models it reports and the tool-use check.
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "agent/costs.h"
#include "agent/model_server.h"
#include "agent/responses.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "ops/metrics.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

constexpr double MODELS_TTL_S = 600;   // the server's list is asked again after ten minutes
constexpr size_t MAX_NAME = 200;       // a model name longer than this is refused
// Reported as via in the state whenever an own server is configured.
constexpr const char* OWN_SERVER_VIA = "own server";

// Product metrics for this file go through metrics::track, with empty properties by default.
void metric(const char* name, const json& props = json::object()) { metrics::track(name, props); }

// A process-wide memory of the last model list fetched. key ties it to one url and key, so a
// change of either misses the cache; mu guards all fields.
struct ModelsCache {
  std::mutex mu;
  std::string key;                     // url + "\n" + key hash of the cached list
  std::vector<std::string> models;
  // Set whenever a list is stored; a never-stored cache still misses because its key is empty.
  std::chrono::steady_clock::time_point at;
};
ModelsCache& cache() {
  static ModelsCache c;
  return c;
}
// cache_key always contains a newline, so an empty key can never match and the next /api/models
// fetches again.
void forget_models() {
  std::lock_guard lock(cache().mu);
  cache().key.clear();
  cache().models.clear();
}

// Only a hash of the key is kept, so the key's text is not stored in the cache.
std::string cache_key(const responses::OwnServer& s) {
  return s.url + "\n" + std::to_string(std::hash<std::string>{}(s.key));
}

// Answers 400 with a localized message when the environment names no own server.
responses::OwnServer require_server(State& s) {
  auto own = responses::own_server(s.env());
  if (!own) throw ApiError(400, i18n::t("model_server_not_set"));
  return *own;
}

// A model name as typed or picked: stripped, printable, not too long.
std::string model_name(const json& v) {
  // Non-text values are refused outright, which includes null; callers that accept null check for
  // it first.
  if (!v.is_string()) throw ApiError(400, "model name: expected text");
  std::string m = text::strip(v.get<std::string>());
  // The limit counts bytes after stripping, not characters.
  if (m.size() > MAX_NAME) throw ApiError(400, "model name: too long");
  for (unsigned char c : m)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') throw ApiError(400, "model name: not allowed characters");
  return m;
}

// A variable that is set but empty counts as not set.
bool fixed_by_process(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

// Fills the model_server block for the state reply, plus the top-level model, via and priced when
// an own server exists.
void add_model_server_state(const std::map<std::string, std::string>& env, json& out) {
  auto own = responses::own_server(env);
  json ms = json::object();
  ms["url"] = own ? own->url : "";
  ms["api"] = own ? own->api : std::string(responses::API_AUTO);
  ms["has_key"] = own && !own->key.empty();  // the key itself never leaves the server
  ms["model"] = config::get(env, "BREVANT_MODEL");
  ms["summary_model"] = config::get(env, "BREVANT_SUMMARY_MODEL");
  ms["employee_model"] = config::get(env, "BREVANT_EMPLOYEE_MODEL");
  std::string warning;
  if (own) {
    try {
      // check_url yields warning text, or an empty string that becomes null below; a ValueError
      // turns into the warning "invalid".
      warning = model_server::check_url(own->url);
    } catch (const ValueError&) {
      warning = "invalid";
    }
  }
  ms["warning"] = warning.empty() ? json(nullptr) : json(warning);
  // Tells the page that the URL comes from the process environment, so save_model_server will
  // refuse to change it.
  ms["fixed"] = fixed_by_process("MODEL_SERVER_URL");
  out["model_server"] = ms;
  if (own) {
    std::string model = config::get(env, "BREVANT_MODEL");
    out["model"] = model;
    out["via"] = OWN_SERVER_VIA;
    // false when no model is named or costs has no price for it.
    out["priced"] = !model.empty() && costs::has_price(model);
  } else {
    // Without an own server priced is always reported as true.
    out["priced"] = true;
  }
}

// Validates every field present in the body first and writes afterwards, so a bad field leaves all
// settings as they were. Fields absent from the body stay untouched.
void save_model_server(State& s, const json& body) {
  if (!body.is_object()) throw ApiError(400, "model_server: expected an object");
  // Everything is checked before anything is stored.
  std::optional<std::string> url, key, api;
  std::map<std::string, std::string> models;
  if (body.contains("url")) {
    // null is accepted and means an empty URL, which turns the own server off.
    if (!body["url"].is_string() && !body["url"].is_null()) throw ApiError(400, i18n::t("model_server_url_invalid"));
    url = body["url"].is_string() ? text::strip(body["url"].get<std::string>()) : "";
    while (!url->empty() && url->back() == '/') url->pop_back();
    if (!url->empty()) {
      // Over 2000 characters is refused before check_url is tried.
      if (url->size() > 2000) throw ApiError(400, i18n::t("model_server_url_invalid"));
      try {
        model_server::check_url(*url);
      } catch (const ValueError&) {
        throw ApiError(400, i18n::t("model_server_url_invalid"));
      }
    }
    // This comes after validation, so a malformed URL gets 400 even when the URL is fixed, while a
    // valid or empty one gets 409.
    if (fixed_by_process("MODEL_SERVER_URL")) throw ApiError(409, i18n::t("model_server_fixed"));
  }
  if (body.contains("key")) {
    if (!body["key"].is_string() && !body["key"].is_null()) throw ApiError(400, "key: expected text");
    // null or an empty string clears the key; the secret is removed on write.
    key = body["key"].is_string() ? text::strip(body["key"].get<std::string>()) : "";
    // Bytes up to and including space, and DEL, are refused, so a key cannot contain whitespace.
    for (unsigned char c : *key)
      if (c < 0x21 || c == 0x7f) throw ApiError(400, "key: not allowed characters");
  }
  if (body.contains("api")) {
    // A non-string api becomes "" and fails the check below with 400.
    std::string a = body["api"].is_string() ? body["api"].get<std::string>() : "";
    if (a != responses::API_AUTO && a != responses::API_RESPONSES && a != responses::API_CHAT)
      throw ApiError(400, "api: expected auto, responses or chat");
    api = a;
  }
  // Each model field may be null, which clears it, or a name checked by model_name.
  for (auto [field, name] : {std::pair{"model", "BREVANT_MODEL"},
                             std::pair{"summary_model", "BREVANT_SUMMARY_MODEL"},
                             std::pair{"employee_model", "BREVANT_EMPLOYEE_MODEL"}})
    if (body.contains(field)) models[name] = body[field].is_null() ? "" : model_name(body[field]);

  // Turning the own server off drops the names of its models too: they mean nothing to the
  // provider or the back-end, which go back to their defaults.
  if (url && url->empty())
    for (const char* name : {"BREVANT_MODEL", "BREVANT_SUMMARY_MODEL", "BREVANT_EMPLOYEE_MODEL"})
      models.try_emplace(name, "");
  // Each setting is written only when its field was present in the body.
  if (url) write_dotenv_value("MODEL_SERVER_URL", *url);
  if (key) config::secret_set(responses::MODEL_SERVER_KEY_SECRET, key->empty() ? std::nullopt : std::optional(*key));
  if (api) write_dotenv_value("MODEL_SERVER_API", *api);
  for (auto& [name, value] : models) write_dotenv_value(name, value);
  // rebuild_env comes first so that drop_agent and later reads see the new values; forget_models
  // makes the next list request fetch again.
  s.rebuild_env();
  s.drop_agent();   // the next question runs on what was just chosen; the watch model follows env()
  forget_models();
  // Logged and tracked only when the body touched the URL.
  if (url) {
    log::info("model server: {}", url->empty() ? "off" : "set");
    metric("model_server_set", {{"on", !url->empty()}});
  }
}

void install_model_routes(State& s, httplib::Server& svr) {
  svr.Get("/api/models", [&s](const httplib::Request& req, httplib::Response& res) {
    responses::OwnServer own = require_server(s);
    const std::string ck = cache_key(own);
    // refresh=1 skips the cached copy, but the fetched list is still stored.
    bool fresh = req.has_param("refresh") && req.get_param_value("refresh") == "1";
    {
      std::lock_guard lock(cache().mu);
      // Seconds since the list was stored, measured on the steady clock so wall-clock changes do
      // not matter.
      auto age = std::chrono::duration<double>(std::chrono::steady_clock::now() - cache().at).count();
      // A hit needs the same url and key hash and an age under 600 seconds.
      if (!fresh && cache().key == ck && age < MODELS_TTL_S) {
        reply_json(res, {{"models", cache().models}, {"cached", true}});
        return;
      }
    }
    std::vector<std::string> models;
    // The lock is not held during the network call; concurrent misses each fetch and each store
    // their result.
    try {
      models = model_server::list_models(own);
    } catch (const std::exception& e) {
      // Any failure to list models becomes 502, with the error text cut to 200 characters.
      throw ApiError(502, i18n::t("model_server_unreachable", {{"e", text::cut(e.what(), 200)}}));
    }
    {
      std::lock_guard lock(cache().mu);
      cache().key = ck;
      cache().models = models;
      cache().at = std::chrono::steady_clock::now();
    }
    reply_json(res, {{"models", models}, {"cached", false}});
  });

  svr.Post("/api/models/check", [&s](const httplib::Request& req, httplib::Response& res) {
    responses::OwnServer own = require_server(s);
    json body = body_json(req);
    // A model named in the body is validated; otherwise the configured BREVANT_MODEL is tested.
    std::string model = body.contains("model") ? model_name(body["model"]) : config::get(s.env(), "BREVANT_MODEL");
    if (model.empty()) throw ApiError(400, i18n::t("model_server_no_model"));
    // The probe's result is returned as is; the metric copies its ok and tools fields.
    json out = model_server::probe(own, model);
    metric("model_server_check", {{"ok", out["ok"]}, {"tools", out["tools"]}});
    reply_json(res, out);
  });
}

}  // namespace kelvory::server
