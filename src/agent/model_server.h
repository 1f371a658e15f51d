#pragma once
// The user's own model server as the Settings screen sees it: the models it reports, whether
// its address is safe to send a key to, and a short tool-use probe. The calls themselves go
// through the model client (responses.h) in the server's dialect.
#include <string>
#include <vector>

#include "agent/responses.h"
#include "core/util/json_store.h"

namespace kelvory::model_server {

inline constexpr double LIST_TIMEOUT = 10;    // seconds
inline constexpr double PROBE_TIMEOUT = 60;   // seconds: a local model may load on first use
// The probe: a question with no user data in it and one tool the model must call.
inline constexpr std::string_view PROBE_INSTRUCTIONS =
    "You are being tested. Answer only by calling the provided tool.";
inline constexpr std::string_view PROBE_QUESTION = "What is 17 plus 25? Call the tool add with a=17 and b=25.";

// The address checked as the user typed it: an http(s) URL with a host. Throws ValueError
// ("model_server_url_invalid") otherwise. Returns "http_public" when it is plain http to an
// address that is neither loopback nor private (the page warns; no key goes there), else "".
std::string check_url(const std::string& url);

// GET {url}/models: the model ids in the server's order. Errors propagate (HttpError, Timeout).
std::vector<std::string> list_models(const responses::OwnServer& s);

// The tool-use probe with `model`: {ok, tools, detail, ms}. ok: the server answered; tools: the
// model called the tool (with the right arguments or not; detail says). Never throws for a
// server failure: ok false and the error's text in detail.
json probe(const responses::OwnServer& s, const std::string& model);

}  // namespace kelvory::model_server
