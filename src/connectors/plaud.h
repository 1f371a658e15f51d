#pragma once
// The voice recorder's cloud: sign-in in the user's browser (OAuth with PKCE, a one-shot local
// listener for the redirect), the stored tokens and their refresh, and a small client of the
// cloud's MCP server (JSON-RPC 2.0 over POST, plain JSON or event-stream answers). Read only:
// nothing here changes a recording.
//
// Addresses: the service's web, platform and MCP hosts, or the PLAUD_BASE_URL setting (an origin)
// in place of each of them; the paths are fixed. The client id is PLAUD_CLIENT_ID of the process
// environment, else the built-in one; no client secret exists. The redirect listener's port is
// PLAUD_CALLBACK_PORT (default 8199).
//
// Threads: every function may be called from any thread. The sign-in flow record is process-wide
// under one lock (endpoint workers and the listener thread); a token refresh runs under its own
// lock, so two callers that find the token due refresh it once. Tokens, codes and verifiers are
// never logged nor put into an error text.
#include <functional>
#include <string>
#include <string_view>

#include "core/util/json_store.h"

namespace kelvory::plaud {

inline constexpr int CALLBACK_PORT = 8199;
inline constexpr const char* CALLBACK_PATH = "/auth/callback";
inline constexpr double LOGIN_WAIT_S = 600;
inline constexpr double TOKEN_TIMEOUT_S = 30;
inline constexpr double MCP_TIMEOUT_S = 60;
inline constexpr double REFRESH_MARGIN_S = 60;
inline constexpr int PAGE_SIZE = 50;
inline constexpr int MAX_PAGES = 50;
inline constexpr int MAX_SEGMENTS = 20000;
inline constexpr size_t DETAIL_MAX = 300;
inline constexpr size_t SHORT_TEXT = 200;   // a longer non-JSON tool text would be content
inline constexpr int STRUCTURE_DEPTH = 6;
inline constexpr const char* PROTOCOL_VERSION = "2025-03-26";
inline constexpr const char* CLIENT_NAME = "kelvory-assistant";
inline constexpr const char* SECRET_KEY = "plaud_tokens";
inline constexpr const char* BUILTIN_CLIENT_ID = "kelvory-assistant-desktop";
inline constexpr const char* PAGE_OK = "<h3>Kelvory Assistant: готово, вкладку можно закрыть.</h3>";

struct Endpoints {
  std::string authorize;  // web host + /platform/oauth
  std::string token;      // platform host + /developer/api/oauth/third-party/access-token
  std::string refresh;    // token + /refresh
  std::string mcp;        // MCP host + /mcp
};
// Read from the effective environment at each call (a changed .env takes effect at once).
Endpoints endpoints();
std::string client_id();
int callback_port();
std::string redirect_uri();  // "http://localhost:<port>/auth/callback"

// PKCE pieces: unpadded URL-safe Base64; the verifier of 32 random bytes (43 characters), the
// state of 16 (22 characters), the S256 challenge of a verifier's ASCII text.
std::string b64url(std::string_view bytes);
std::string new_verifier();
std::string new_state();
std::string challenge(std::string_view verifier);

// The browser opener of the sign-in (default: `open`/`xdg-open` from an argument vector). Tests
// install a recorder; an empty function restores the default.
void set_url_opener(std::function<void(const std::string& url)> f);
// How long the listener waits for the browser (default LOGIN_WAIT_S); tests shorten it.
void set_login_wait(double seconds);

// {ok: true}, or {ok: true, already: true} while a sign-in is pending (no second tab). Starts the
// listener on 127.0.0.1 (and ::1 where the machine has it) and opens the authorisation page.
// Throws Error "port <port> busy" when the port is taken (the flow is then `error`).
json login_start();
// {state: idle|pending|done|error, detail}; a pending flow older than the wait reads as an error.
json login_status();
// Forgets the tokens and resets the flow (a waiting listener is closed).
void logout();
// Completes the sign-in with the redirect's `code` and `state` (the listener calls it). Throws on
// any failure, with the flow set to `error`.
void complete_login(const std::string& code, const std::string& received_state);

// The stored token answer (with `obtained_at`), or null.
json stored_tokens();
// First non-empty access token / refresh token of a token answer (top level, then `data`).
std::string access_token_of(const json& tokens);
std::string refresh_token_of(const json& tokens);
// Stored tokens hold an access token.
bool connected();
// A current access token, refreshed REFRESH_MARGIN_S before the stated expiry; throws Error
// "plaud_login_required" when none is stored.
std::string bearer();
// Token and refresh values of the stored answer (for the credential scrubber); empty when none.
std::vector<std::string> secret_values();

// An MCP session: the access token, the session id once the server gave one, the request counter.
struct Session {
  std::string token;
  std::string session_id;
  long long counter = 0;
};
// One JSON-RPC call. A notification returns null and its status is not checked; an error status
// throws HttpError "plaud mcp HTTP <status>" (the body kept in the error); an event-stream
// answer yields the JSON of its last "data:" line.
json mcp_call(Session& s, const std::string& method, const json& params = nullptr, bool notification = false);
// A session with `initialize` done and `notifications/initialized` sent.
Session open_mcp();
// The payload of a `tools/call` answer (structuredContent, else the JSON of content[0].text, a
// short non-JSON text as {"_text": text}, a long one as {"_text": "str(<length>)"}).
json payload_of(const json& answer);
json tool(Session& s, const std::string& name, const json& arguments);

// Every recording record of the list tool, paged by PAGE_SIZE; a short non-JSON first page is
// retried without `page_size`; a second such answer throws.
json list_files_all(Session& s, int max_pages = MAX_PAGES);
// "[MM:SS] speaker: content" lines of the transcript, following the cursor. Start times are
// milliseconds when any is above 86400 or past the recording's length (`duration_s`, when known),
// seconds otherwise.
std::string fetch_transcript(Session& s, const std::string& file_id, int max_segments = MAX_SEGMENTS,
                             double duration_s = 0);
std::string fetch_note(Session& s, const std::string& file_id);
// "[MM:SS]" of a start time: milliseconds above 86400, seconds otherwise; or in the given unit.
// A transcript takes one unit for all its segments: milliseconds when any start is above 86400.
std::string time_code(double start);
std::string time_code(double start, bool millis);

// The structure of a payload (field names, types, lengths; never the values).
json structure(const json& v, int depth = 0);
// Each protocol step with the structure of its answer, one line each; no recording content.
std::string diagnostics();

}  // namespace kelvory::plaud
