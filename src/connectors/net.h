#pragma once
// What the business connectors share: the user agent they announce, the wait between retries
// (replaceable by tests), Base64 for basic authorisation, the rule that credentials travel over
// https only (loopback excepted) and the Retry-After reading.
#include <functional>
#include <string>
#include <string_view>

#include "core/util/http.h"

namespace kelvory::connectors::net {

inline constexpr const char* USER_AGENT = "KelvoryAssistant (read-only)";

// Waits `seconds`. Tests install a recorder instead of sleeping; an empty function restores the
// real wait. Safe to call from any thread.
using Sleeper = std::function<void(double seconds)>;
void set_sleeper(Sleeper s);
void sleep(double seconds);

std::string base64(std::string_view bytes);

// Throws ValueError naming `what` when `url` is not https and its host is not a loopback address
// (credentials never go out in the clear), or when it is not an http(s) address at all.
void require_secure(const std::string& url, std::string_view what);

// Seconds of the Retry-After header (a number of seconds); `def` when absent or not a number.
double retry_after(const http::Response& r, double def);

// `base` followed by "?" and the encoded parameters (values of any JSON type written as text;
// null values skipped). `params` null or empty: `base` unchanged.
std::string with_query(const std::string& base, const json& params);

// A JSON value as query text: strings as they are, numbers and booleans as JSON writes them.
std::string param_text(const json& v);

}  // namespace kelvory::connectors::net
