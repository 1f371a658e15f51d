#pragma once
// How the product's back-end service is addressed: base URL, bearer and the version header.
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"

namespace kelvory::backend {

// BREVANT_BASE_URL without a trailing "/"; empty when unset (the model is then called directly
// and the back-end features are unavailable).
std::string base_url(const config::Env& env);
bool available(const config::Env& env);

// base_url + path ("/features"); throws NotFound("backend_not_configured") when unset.
std::string url(const config::Env& env, const std::string& path);

// The bearer: the Microsoft ID token when the user is signed in (non-empty `ms_id_token`),
// else BREVANT_API_KEY, else OPENAI_API_KEY; empty when none.
std::string bearer(const config::Env& env, const std::string& ms_id_token = {});

// Headers every versioned call carries: X-App-Version.
std::vector<std::pair<std::string, std::string>> version_headers();

}  // namespace kelvory::backend
