#include "core/backend.h"

#include "core/version.h"

namespace kelvory::backend {

std::string base_url(const config::Env& env) {
  std::string b = config::get(env, "BREVANT_BASE_URL");
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

bool available(const config::Env& env) { return !base_url(env).empty(); }

std::string url(const config::Env& env, const std::string& path) {
  std::string b = base_url(env);
  if (b.empty()) throw NotFound("backend_not_configured");
  return b + path;
}

std::string bearer(const config::Env& env, const std::string& ms_id_token) {
  if (!ms_id_token.empty()) return ms_id_token;
  std::string k = config::get(env, "BREVANT_API_KEY");
  if (!k.empty()) return k;
  return config::get(env, "OPENAI_API_KEY");
}

std::vector<std::pair<std::string, std::string>> version_headers() {
  return {{"X-App-Version", std::string(APP_VERSION)}};
}

}  // namespace kelvory::backend
