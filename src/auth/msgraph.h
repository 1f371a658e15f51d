#pragma once
// Microsoft sign-in and Graph requests. One `GraphAuth` serves the whole application: the
// device-code sign-in, a serialisable token cache kept in the secrets file (`msal_cache`),
// silent acquisition of Graph access tokens through the refresh-token grant, and the user's ID
// token, which is the back-end bearer while the user is signed in. The plain functions `get` and
// `post` call Graph with an access token.
//
// The identity host and the Graph base are settings (MS_AUTHORITY_HOST, GRAPH_BASE_URL); the
// application registration (AZURE_CLIENT_ID, AZURE_TENANT_ID) comes from config::env().
// A Graph token is sent only to the Graph base's origin (also when following @odata.nextLink)
// and only over https, loopback excepted. Tokens and codes are never logged.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory {

namespace msgraph {

inline constexpr const char* DEFAULT_AUTHORITY_HOST = "https://login.microsoftonline.com";
inline constexpr const char* DEFAULT_GRAPH_BASE = "https://graph.microsoft.com/v1.0";
inline constexpr const char* CACHE_SECRET = "msal_cache";
// Legacy cache seed: the folder (under the user's home) named by this setting holds
// `.token_cache.json`; no default, so no seed unless the setting is given.
inline constexpr const char* LEGACY_DIR_SETTING = "MS_LEGACY_CACHE_DIR";
inline constexpr const char* LEGACY_CACHE_FILE = ".token_cache.json";

// Permission sets (delegated scopes).
inline const std::vector<std::string> SCOPES_BASE = {"User.Read", "Chat.Read", "ChannelMessage.Read.All"};
inline const std::vector<std::string> SCOPES_CHAT_SEND = {"Chat.ReadWrite"};
inline const std::vector<std::string> SCOPES_MAIL_SEND = {"Mail.Send"};
inline const std::vector<std::string> SCOPES_MAIL_READ = {"Mail.Read"};
inline const std::vector<std::string> SCOPES_CALENDAR_READ = {"Calendars.Read"};
// Always added to identity requests: ID token, profile claims, refresh token.
inline const std::vector<std::string> SCOPES_RESERVED = {"openid", "profile", "offline_access"};

inline constexpr double ID_TOKEN_MARGIN = 120;       // an ID token is reused until 2 minutes before expiry
inline constexpr double ID_TOKEN_DEFAULT_LIFE = 3000; // when the token has no exp claim
inline constexpr double ACCESS_TOKEN_MARGIN = 300;   // a cached access token is used until 5 minutes before expiry
inline constexpr double RETRY_AFTER_CAP = 30;        // seconds
inline constexpr double RETRY_AFTER_DEFAULT = 5;     // seconds, header missing or empty
inline constexpr double DEFAULT_TIMEOUT = 60;
inline constexpr int DEFAULT_TRIES = 3;
inline constexpr double DEVICE_POLL_DEFAULT = 5;     // seconds, when the flow gives no interval
inline constexpr double DEVICE_POLL_MIN = 0.05;
inline constexpr size_t MAX_ID_LEN = 1024;

// A sign-in failure. The text starts with a code callers match: "teams_not_configured",
// "teams_not_connected", "scope_not_granted", "device flow".
class AuthError : public Error {
 public:
  using Error::Error;
  const char* type() const noexcept override { return "AuthError"; }
};

using Params = std::vector<std::pair<std::string, std::string>>;

// The identity platform origin (MS_AUTHORITY_HOST, no trailing "/") and the Graph base
// (GRAPH_BASE_URL, no trailing "/"), from the effective environment.
std::string authority_host();
std::string graph_base();

// A path beginning with "/" is appended to the Graph base; any other URL must have the Graph
// base's origin (ValueError otherwise: the token never leaves for another host).
std::string graph_url(std::string_view url_or_path);

// GET with the bearer and the query parameters. 429 and 503 are retried (`tries` attempts in
// all) after the Retry-After seconds (5 when missing or empty, at most 30). Any other error
// status, or 429/503 on the last attempt, throws HttpError with the status. Returns the decoded
// JSON body (an empty object for an empty body).
json get(const std::string& token, std::string_view url, const Params& params = {},
         double timeout = DEFAULT_TIMEOUT, int tries = DEFAULT_TRIES, const CancelFn& cancelled = {});

// POST `body` as JSON with the bearer. An error status throws HttpError; returns the decoded JSON,
// or an empty object when the body is empty or not JSON (201/202 answers).
json post(const std::string& token, std::string_view url, const json& body, double timeout = DEFAULT_TIMEOUT);

// The sleeper used between retries; tests install one that records instead of waiting.
// An empty function restores the real sleep.
void set_sleeper(std::function<void(double)> sleeper);

// One path segment built from an outside identifier (chat, team, channel, message id):
// printable ASCII, 1..1024 bytes, not "." or ".."; percent-encoded except unreserved
// characters, ":" and "@". ValueError naming `what` otherwise.
std::string segment(std::string_view id, std::string_view what);

// Text of an HTML (or plain) Graph body: <style>/<script> blocks and comments dropped, every tag
// replaced by a space, character references decoded, white space collapsed and trimmed.
std::string html_text(std::string_view html);
// Character references (&amp; &#39; &#x41; and the common named ones) decoded.
std::string unescape_html(std::string_view s);

// Base64, standard or URL-safe alphabet, padding optional; nullopt when malformed.
std::optional<std::string> b64decode(std::string_view s);
std::string b64url_encode(std::string_view bytes);

// The claims of a JWT (payload only, no signature check); empty object when malformed.
json jwt_claims(std::string_view token);

}  // namespace msgraph

// The Microsoft sign-in shared by every thread. Acquisitions are serialised by one lock, so two
// threads never refresh at once; the token cache has a lock of its own that is never held across
// a request to the identity platform, so reading who is signed in never waits for a slow host.
// A sign-out (or a new account) while a refresh runs drops that refresh's answer.
class GraphAuth {
 public:
  // Missing values come from config::env() (client id, tenant) and the effective environment
  // (authority host).
  explicit GraphAuth(std::optional<std::string> client_id = std::nullopt,
                     std::optional<std::string> tenant = std::nullopt);
  ~GraphAuth();
  GraphAuth(const GraphAuth&) = delete;
  GraphAuth& operator=(const GraphAuth&) = delete;

  // A Graph access token for the base set, or for exactly `scopes` when they differ from it.
  std::string token(const std::optional<std::vector<std::string>>& scopes = std::nullopt);
  // The user's ID token, valid for at least 2 more minutes when taken from memory.
  std::string id_token();
  // The signed-in account's user name (sign-in e-mail form); nullopt when nobody is signed in.
  std::optional<std::string> account_name();
  // The account's Azure object id (Graph user id); nullopt when nobody is signed in.
  std::optional<std::string> account_id();
  // The user's human name; never throws.
  std::optional<std::string> display_name();
  // Connection status for the Teams connector; never throws.
  SourceStatus check();
  // Forgets every account (and the remembered ID token and name).
  void logout();
  // Starts (or repeats, while one is waiting) the device-code sign-in: {user_code, verification_uri}.
  json login_start();
  // {state: idle|pending|done|error, name?, detail?}
  json login_status();

  // For the server: true when an account is in the cache; never throws.
  bool signed_in() noexcept;

  const std::string& client_id() const { return client_id_; }
  const std::string& tenant() const { return tenant_; }

 private:
  struct Acquired {
    std::string access_token;
    std::string id_token;
    json id_claims = json::object();
    json error = json::object();  // {error, error_description} from the identity platform
    bool signed_in = true;        // false: no account in the cache
  };

  void _init_locked();
  void _persist_locked();
  std::optional<json> _account_locked() const;
  // With acquire_mu_ held, without mu_.
  Acquired _silent(const std::vector<std::string>& scopes, bool force_refresh);
  Acquired _acquire_base(bool force_refresh);
  // Token endpoint POST: the decoded answer (errors come back as {error, error_description}).
  // A device-flow poll is cancelled by a sign-out.
  json _token_request(const std::vector<std::pair<std::string, std::string>>& form, bool device_flow = true);
  // Stores a successful token answer; returns the account key.
  std::string _store_locked(const json& answer, const std::vector<std::string>& requested);
  std::string _endpoint(std::string_view name) const;
  void _poll_flow(json flow);
  void _stop_flow();

  std::string client_id_;
  std::string tenant_;
  std::string authority_;   // origin of the identity platform
  std::string environment_; // host part of the authority, as the cache keys it

  std::mutex acquire_mu_;   // one acquisition at a time (held across its token request)
  std::mutex mu_;           // cache, remembered tokens; never held across a request
  uint64_t gen_ = 0;        // under mu_: bumped by a sign-out and by a new sign-in
  bool inited_ = false;
  json cache_;
  bool changed_ = false;
  std::string remembered_id_token_;
  double remembered_id_exp_ = 0;
  std::optional<std::string> name_;

  std::mutex flow_mu_;      // device flow state
  std::condition_variable flow_cv_;
  std::thread flow_thread_;
  std::atomic<bool> flow_running_{false};
  std::atomic<bool> flow_stop_{false};
  bool flow_started_ = false;
  json flow_ = json::object();
  std::optional<json> flow_result_;
};

}  // namespace kelvory
