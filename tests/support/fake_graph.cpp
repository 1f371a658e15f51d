/*
 * Emulates the Microsoft identity platform's device-code and refresh-token endpoints plus a set of
 * Graph v1.0 routes, all on one FakeHttpServer whose handlers install() registers. _issue records
 * each issued access token in access_ together with its scopes. Every Graph route first passes
 * _authorize, which uses up any scripted throttling, then checks the bearer token and requires one
 * of the listed scopes. Test-facing setters and route handlers share state under mu_. Most list
 * routes copy their data under the lock and then filter, sort and page the copy through _page
 * outside it. GraphSession wires the fake into a test home and signs in through sign_in. The graph
 * namespace builds sample chats, messages, mail, events and attachments.
 */
#include "support/fake_graph.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "auth/msgraph.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::testkit {

namespace {

std::string lower(std::string s) {
  // Lowercases byte by byte in the C locale sense, so non-ASCII scope text is left as it is.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::set<std::string> scope_set(const std::string& text, bool keep_reserved = false) {
  std::set<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    std::string s = lower(text.substr(i, j - i));
    const std::string prefix = "https://graph.microsoft.com/";
    if (s.rfind(prefix, 0) == 0) s = s.substr(prefix.size());
    // The OpenID Connect scopes are dropped by default, so consent and token scopes hold only
    // Graph permissions.
    bool reserved = s == "openid" || s == "profile" || s == "offline_access" || s == "email";
    if (!s.empty() && (keep_reserved || !reserved)) out.insert(s);
    i = j + 1;
  }
  return out;
}

std::string b64(const std::string& bytes, bool url) {
  // The URL-safe alphabet differs only in its last two characters; that variant also omits
  // padding, as JWT segments need.
  const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full three-byte group is packed into 24 bits and emitted as four 6-bit indices.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = bytes.size() - i;
  // Leftover bytes: one byte yields two characters (plus "==" when not URL-safe), and two bytes
  // yield three characters (plus "=").
  if (rest) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    if (!url) out += rest == 2 ? "=" : "==";
  }
  return out;
}

// Percent-encodes every byte except letters, digits, "-_.~" and "$", using uppercase hex. "$" is
// kept so names like $skiptoken stay readable in next links, while a space becomes %20.
std::string enc(const std::string& s) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hexd[c >> 4]);
      out.push_back(hexd[c & 15]);
    }
  }
  return out;
}

// Graph's own content type (which also keeps the test server from compressing large bodies).
void send_json(httplib::Response& res, int status, const ojson& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; odata.metadata=minimal; odata.streaming=true; charset=utf-8");
}

void graph_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  send_json(res, status, ojson{{"error", {{"code", code}, {"message", message}}}});
}

double when(const ojson& m, const char* key) {
  // Returns 0 for a missing, non-string or unparseable time. Such items therefore sort last in the
  // descending sorts and are dropped by the time filters.
  if (!m.is_object() || !m.contains(key) || !m[key].is_string()) return 0;
  return timefmt::parse_iso(m[key].get<std::string>()).value_or(0);
}

std::vector<std::string> captures(const std::string& path, const std::string& re) {
  std::smatch m;
  std::regex rx(re);
  std::vector<std::string> out;
  // regex_match must cover the whole string, so any extra text yields an empty vector.
  if (std::regex_match(path, m, rx))
    for (size_t i = 1; i < m.size(); ++i) out.push_back(m[i]);
  return out;
}

}  // namespace

FakeGraph::FakeGraph() { install(); }

// One KEY=value line per setting, pointing the client at this fake for both sign-in and Graph
// calls.
std::string FakeGraph::env_text() const {
  return "AZURE_CLIENT_ID=" + client_id + "\nAZURE_TENANT_ID=" + tenant + "\nMS_AUTHORITY_HOST=" + authority() +
         "\nGRAPH_BASE_URL=" + graph_base() + "\n";
}

void FakeGraph::set_user(User u) {
  std::lock_guard lock(mu_);
  user_ = std::move(u);
}
FakeGraph::User FakeGraph::user() const {
  std::lock_guard lock(mu_);
  return user_;
}
void FakeGraph::grant_admin(const std::string& scope) {
  std::lock_guard lock(mu_);
  admin_granted_.insert(lower(scope));
}
void FakeGraph::approve() {
  std::lock_guard lock(mu_);
  // Only flows already started are approved; a device code requested afterwards stays pending
  // until the next approve().
  for (auto& [k, f] : flows_)
    if (f.state == "pending") f.state = "approved";
}
void FakeGraph::decline() {
  std::lock_guard lock(mu_);
  for (auto& [k, f] : flows_)
    if (f.state == "pending") f.state = "declined";
}
// Only refresh tokens are forgotten; access tokens issued earlier keep working with their scopes.
void FakeGraph::revoke_refresh_tokens() {
  std::lock_guard lock(mu_);
  refresh_.clear();
}
void FakeGraph::set_id_token_life(double s) {
  std::lock_guard lock(mu_);
  id_life_ = s;
}
void FakeGraph::set_poll_interval(int s) {
  std::lock_guard lock(mu_);
  poll_interval_ = s;
}
size_t FakeGraph::token_calls(const std::string& grant_type) const {
  size_t n = 0;
  // Counted from the request log by the grant_type form parameter, so refused token requests count
  // too.
  for (auto& r : http.requests("POST", ".*/oauth2/v2.0/token"))
    if (r.param("grant_type") == grant_type) ++n;
  return n;
}
size_t FakeGraph::devicecode_calls() const { return http.count("POST", ".*/oauth2/v2.0/devicecode"); }
std::set<std::string> FakeGraph::token_scopes(const std::string& at) const {
  std::lock_guard lock(mu_);
  auto it = access_.find(at);
  // An unknown access token yields an empty set rather than an error.
  return it == access_.end() ? std::set<std::string>{} : it->second.scopes;
}

void FakeGraph::add_chat(ojson chat) {
  std::lock_guard lock(mu_);
  chats_.push_back(std::move(chat));
}
void FakeGraph::add_chat_message(const std::string& chat_id, ojson msg) {
  std::lock_guard lock(mu_);
  chat_msgs_[chat_id].push_back(std::move(msg));
}
void FakeGraph::add_channel_message(const std::string& team, const std::string& channel, ojson msg) {
  std::lock_guard lock(mu_);
  channel_msgs_[team + "/" + channel].push_back(std::move(msg));
}
// Team and channel are ignored: replies are keyed by root message id alone, and the replies route
// looks them up the same way.
void FakeGraph::add_reply(const std::string&, const std::string&, const std::string& root_id, ojson reply) {
  std::lock_guard lock(mu_);
  replies_[root_id].push_back(std::move(reply));
}
void FakeGraph::add_mail(const std::string& folder, ojson msg) {
  std::lock_guard lock(mu_);
  mail_[folder].push_back(std::move(msg));
}
void FakeGraph::add_calendar_event(ojson ev) {
  std::lock_guard lock(mu_);
  calendar_.push_back(std::move(ev));
}
std::vector<std::map<std::string, std::string>> FakeGraph::calendar_requests() const {
  std::lock_guard lock(mu_);
  return calendar_requests_;
}
void FakeGraph::set_page_size(int n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}
void FakeGraph::refuse_chat_order(bool on) {
  std::lock_guard lock(mu_);
  refuse_order_ = on;
}
void FakeGraph::refuse_chat_filter(bool on) {
  std::lock_guard lock(mu_);
  refuse_filter_ = on;
}
void FakeGraph::fail_chat(const std::string& id, int status) {
  std::lock_guard lock(mu_);
  failing_chats_[id] = status;
}
void FakeGraph::delay_chat(const std::string& id, double s) {
  std::lock_guard lock(mu_);
  chat_delay_[id] = s;
}
void FakeGraph::fail_replies(const std::string& root_id, int status) {
  std::lock_guard lock(mu_);
  failing_replies_[root_id] = status;
}
// The next n Graph requests that reach _authorize are answered with `status` and, when given, a
// Retry-After header.
void FakeGraph::throttle(int n, std::optional<std::string> retry_after, int status) {
  std::lock_guard lock(mu_);
  throttle_left_ = n;
  throttle_retry_ = std::move(retry_after);
  throttle_status_ = status;
}
// A high-water mark of simultaneous chat-message reads, kept until
// reset_max_parallel_chat_reads().
int FakeGraph::max_parallel_chat_reads() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}
void FakeGraph::reset_max_parallel_chat_reads() {
  std::lock_guard lock(mu_);
  max_in_flight_ = 0;
}
void FakeGraph::set_next_link_origin(std::string origin) {
  std::lock_guard lock(mu_);
  next_origin_ = std::move(origin);
}

// ---- helpers used by the routes (called with mu_ held unless said otherwise) ----

ojson FakeGraph::_issue(const std::set<std::string>& scopes, const std::set<std::string>& requested_raw) {
  // counter_ is shared with device codes and posted message ids, so each number is used once.
  // Example: counter_ at 4 and user id "u1" give "at-5-u1" and "rt-5".
  int n = ++counter_;
  std::string at = "at-" + std::to_string(n) + "-" + user_.id;
  std::string rt = "rt-" + std::to_string(n);
  access_[at] = Issued{scopes};
  refresh_.insert(rt);
  std::string scope_text;
  for (auto& s : scopes) scope_text += (scope_text.empty() ? "" : " ") + s;
  // The OpenID scopes are always appended to the reported scope text, even though they are not
  // stored with the token.
  scope_text += " openid profile email";
  ojson out = {{"token_type", "Bearer"},
               {"scope", scope_text},
               {"expires_in", 3599},
               {"ext_expires_in", 3599},
               {"access_token", at},
               {"refresh_token", rt}};
  // An id_token is added only when openid was requested. The device-code grant always passes it; a
  // refresh passes the scopes it was asked for.
  if (requested_raw.count("openid")) {
    double now = timefmt::now();
    ojson claims = {{"aud", client_id},
                    {"iss", "https://login.microsoftonline.com/" + tenant + "/v2.0"},
                    {"iat", int64_t(now)},
                    {"exp", int64_t(now + id_life_)},
                    {"name", user_.name},
                    {"oid", user_.id},
                    {"preferred_username", user_.upn},
                    {"sub", "sub-" + user_.id},
                    {"tid", tenant},
                    {"ver", "2.0"}};
    // An unsigned token: a header with alg "none", the claims, and a placeholder third segment
    // "sig<n>", all base64url without padding. Its lifetime comes from set_id_token_life().
    out["id_token"] = b64(R"({"typ":"JWT","alg":"none"})", true) + "." + b64(claims.dump(), true) + ".sig" +
                      std::to_string(n);
  }
  out["client_info"] = b64(ojson{{"uid", user_.id}, {"utid", tenant}}.dump(), true);
  return out;
}

bool FakeGraph::_throttled(httplib::Response& res) {
  // Takes mu_ itself, so callers must not hold it; std::mutex does not allow relocking.
  std::lock_guard lock(mu_);
  if (throttle_left_ <= 0) return false;
  --throttle_left_;
  if (throttle_retry_) res.set_header("Retry-After", *throttle_retry_);
  graph_error(res, throttle_status_, "TooManyRequests", "throttled");
  return true;
}

bool FakeGraph::_authorize(const httplib::Request& req, httplib::Response& res,
                           std::initializer_list<const char*> any_of) {
  // Throttling comes before the token check, so a throttled request uses up the budget even when
  // its token is bad.
  if (_throttled(res)) return false;
  std::string h = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  std::lock_guard lock(mu_);
  // The header must start with exactly "Bearer ". Anything else, or an unknown token, gets 401.
  auto it = h.rfind(prefix, 0) == 0 ? access_.find(h.substr(prefix.size())) : access_.end();
  if (it == access_.end()) {
    graph_error(res, 401, "InvalidAuthenticationToken", "Access token is empty or invalid.");
    return false;
  }
  // Stored scopes are lowercase, so any_of must list lowercase names. A valid token without any of
  // them gets 403.
  for (const char* s : any_of)
    if (it->second.scopes.count(s)) return true;
  graph_error(res, 403, "Forbidden", "Missing scope permissions on the request.");
  return false;
}

void FakeGraph::_page(const httplib::Request& req, httplib::Response& res, const std::vector<ojson>& items) {
  size_t offset = 0;
  // $skiptoken is the plain item offset that this function wrote into the previous next link.
  if (req.has_param("$skiptoken")) offset = std::stoul(req.get_param_value("$skiptoken"));
  size_t size;
  std::string origin;
  {
    std::lock_guard lock(mu_);
    size = size_t(page_size_);
    // set_next_link_origin() can move next links to another origin; by default they point back at
    // this server.
    origin = next_origin_.empty() ? http.url() : next_origin_;
  }
  // $top can only shrink the configured page size. Example: 5 items at size 2 give items 0–1 with
  // $skiptoken=2, then 2–3 with $skiptoken=4, then item 4 with no next link.
  if (req.has_param("$top")) size = std::min<size_t>(size, std::stoul(req.get_param_value("$top")));
  ojson value = ojson::array();
  for (size_t i = offset; i < items.size() && i < offset + size; ++i) value.push_back(items[i]);
  ojson body = {{"@odata.context", http.url(req.path) + "/$metadata"}, {"value", value}};
  if (offset + size < items.size()) {
    std::string q;
    // All other query parameters are carried into the next link re-encoded, so filters, ordering
    // and $top hold on every page.
    for (auto& [k, v] : req.params) {
      if (k == "$skiptoken") continue;
      q += (q.empty() ? "" : "&") + enc(k) + "=" + enc(v);
    }
    q += (q.empty() ? "" : "&") + std::string("$skiptoken=") + std::to_string(offset + size);
    std::string path;
    // Path characters outside the listed set are percent-encoded one by one.
    for (char c : req.path) path += (c == ':' || c == '@' || c == '/' || std::isalnum((unsigned char)c) || c == '-' || c == '.' || c == '_') ? std::string(1, c) : enc(std::string(1, c));
    body["@odata.nextLink"] = origin + path + "?" + q;
  }
  send_json(res, 200, body);
}

void FakeGraph::install() {
  using Req = httplib::Request;
  using Res = httplib::Response;

  // ---------------- identity ----------------
  http.on("POST", "/[^/]+/oauth2/v2.0/devicecode", [this](const Req& req, Res& res) {
    // The tenant in the path and the client_id form field must both match, or an
    // unknown-application error comes back.
    auto tenant_in = captures(req.path, "/([^/]+)/oauth2/v2.0/devicecode");
    std::lock_guard lock(mu_);
    if (tenant_in.empty() || tenant_in[0] != tenant || req.get_param_value("client_id") != client_id) {
      send_json(res, 400,
                ojson{{"error", "unauthorized_client"},
                      {"error_description", "AADSTS700016: Application with identifier '" +
                                                req.get_param_value("client_id") + "' was not found in the directory."}});
      return;
    }
    // The user code is derived from the same counter, e.g. n = 3 gives "dc-3" and "KLV1003". The
    // flow stores the requested scopes minus the OpenID ones.
    int n = ++counter_;
    std::string dc = "dc-" + std::to_string(n);
    flows_[dc] = Flow{scope_set(req.get_param_value("scope"))};
    send_json(res, 200,
              ojson{{"device_code", dc},
                    {"user_code", "KLV" + std::to_string(1000 + n)},
                    {"verification_uri", "https://microsoft.com/devicelogin"},
                    {"expires_in", 900},
                    {"interval", poll_interval_},
                    {"message", "To sign in, use a web browser to open the page https://microsoft.com/devicelogin."}});
  });

  http.on("POST", "/[^/]+/oauth2/v2.0/token", [this](const Req& req, Res& res) {
    // The lock is held for the whole handler because _issue expects mu_ to be held.
    std::lock_guard lock(mu_);
    if (req.get_param_value("client_id") != client_id) {
      send_json(res, 400, ojson{{"error", "unauthorized_client"}, {"error_description", "AADSTS700016: unknown client"}});
      return;
    }
    std::string grant = req.get_param_value("grant_type");
    // A device code moves from pending to approved or declined through approve() and decline(). An
    // approved code redeems exactly once and is then marked used, and later polls get
    // expired_token.
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
      auto it = flows_.find(req.get_param_value("device_code"));
      if (it == flows_.end()) {
        send_json(res, 400, ojson{{"error", "bad_verification_code"}, {"error_description", "AADSTS70019: unknown code"}});
      } else if (it->second.state == "pending") {
        send_json(res, 400,
                  ojson{{"error", "authorization_pending"},
                        {"error_description", "AADSTS70016: OAuth 2.0 device flow error. Authorization is pending."}});
      } else if (it->second.state == "declined") {
        send_json(res, 400,
                  ojson{{"error", "authorization_declined"},
                        {"error_description", "AADSTS70000: The user declined the sign-in."}});
      } else if (it->second.state == "used") {
        send_json(res, 400, ojson{{"error", "expired_token"}, {"error_description", "AADSTS70020: code used"}});
      } else {
        it->second.state = "used";
        // Scopes approved through the device flow join consented_, which later refresh requests
        // are checked against.
        consented_.insert(it->second.scopes.begin(), it->second.scopes.end());
        send_json(res, 200, _issue(it->second.scopes, {"openid", "profile", "offline_access"}));
      }
      return;
    }
    if (grant == "refresh_token") {
      // The presented refresh token stays in refresh_ after use, so it can be redeemed again until
      // revoke_refresh_tokens().
      if (!refresh_.count(req.get_param_value("refresh_token"))) {
        send_json(res, 400,
                  ojson{{"error", "invalid_grant"},
                        {"error_description", "AADSTS700082: The refresh token has expired due to inactivity."}});
        return;
      }
      auto requested = scope_set(req.get_param_value("scope"));
      // Every requested scope must be consented or admin-granted; the first one that is neither
      // fails the whole request with consent_required.
      for (auto& s : requested) {
        if (!consented_.count(s) && !admin_granted_.count(s)) {
          send_json(res, 400,
                    ojson{{"error", "invalid_grant"},
                          {"error_description",
                           "AADSTS65001: The user or administrator has not consented to use the application with ID '" +
                               client_id + "'. Send an interactive authorization request for this user and resource."},
                          {"error_codes", {65001}},
                          {"suberror", "consent_required"}});
          return;
        }
      }
      // The new token gets the requested scopes plus everything consented. Example: consented
      // {chat.read, user.read} and an admin-granted Mail.Read request give {chat.read, mail.read,
      // user.read}.
      std::set<std::string> scopes = requested;
      scopes.insert(consented_.begin(), consented_.end());
      send_json(res, 200, _issue(scopes, scope_set(req.get_param_value("scope"), true)));
      return;
    }
    // Any other grant type, such as client credentials, is refused.
    send_json(res, 400, ojson{{"error", "unsupported_grant_type"}, {"error_description", "AADSTS70003"}});
  });

  // ---------------- Graph ----------------
  http.on("GET", "/v1.0/me", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"user.read"})) return;
    User u = user();
    ojson me = {{"id", u.id}, {"displayName", u.name}, {"userPrincipalName", u.upn}, {"mail", u.upn}};
    // A field is kept when its name occurs anywhere in the $select text, not only as an exact list
    // entry.
    if (req.has_param("$select")) {
      ojson sel = ojson::object();
      for (auto& f : {"id", "displayName", "userPrincipalName", "mail"})
        if (req.get_param_value("$select").find(f) != std::string::npos) sel[f] = me[f];
      me = sel;
    }
    send_json(res, 200, me);
  });

  http.on("GET", "/v1.0/me/chats", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"chat.read", "chat.readwrite"})) return;
    std::vector<ojson> items;
    bool refuse_order, refuse_filter;
    {
      std::lock_guard lock(mu_);
      items = chats_;
      refuse_order = refuse_order_;
      refuse_filter = refuse_filter_;
    }
    std::string expand = req.get_param_value("$expand");
    for (auto& c : items) {
      // members and lastMessagePreview are sent only when named in $expand, as Graph omits them
      // otherwise.
      if (expand.find("members") == std::string::npos) c.erase("members");
      if (expand.find("lastMessagePreview") == std::string::npos) c.erase("lastMessagePreview");
    }
    if (req.has_param("$orderby")) {
      // Only this exact ordering is accepted, and refuse_chat_order() refuses even that. Chats
      // without a preview sort last.
      if (refuse_order || req.get_param_value("$orderby") != "lastMessagePreview/createdDateTime desc") {
        graph_error(res, 400, "BadRequest", "OrderBy not supported.");
        return;
      }
      std::stable_sort(items.begin(), items.end(), [](const ojson& a, const ojson& b) {
        return when(a.value("lastMessagePreview", ojson::object()), "createdDateTime") >
               when(b.value("lastMessagePreview", ojson::object()), "createdDateTime");
      });
    }
    if (req.has_param("$filter")) {
      // The whole $filter must be "lastUpdatedDateTime gt <time>". The comparison is strict, so a
      // chat updated exactly at that time is dropped.
      auto f = captures(req.get_param_value("$filter"), "lastUpdatedDateTime gt (\\S+)");
      if (refuse_filter || f.empty()) {
        graph_error(res, 400, "BadRequest", "Filter not supported.");
        return;
      }
      double t = timefmt::parse_iso(f[0]).value_or(0);
      std::erase_if(items, [&](const ojson& c) { return when(c, "lastUpdatedDateTime") <= t; });
    }
    _page(req, res, items);
  });

  http.on("GET", "/v1.0/me/chats/[^/]+/members", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"chat.read", "chat.readwrite"})) return;
    auto id = captures(req.path, "/v1.0/me/chats/([^/]+)/members");
    std::lock_guard lock(mu_);
    // The stored members are returned whether or not the chat list was expanded.
    for (auto& c : chats_)
      if (c["id"] == id.at(0)) {
        send_json(res, 200, ojson{{"value", c.value("members", ojson::array())}});
        return;
      }
    graph_error(res, 404, "NotFound", "chat not found");
  });

  http.on("GET", "/v1.0/me/chats/[^/]+/messages", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"chat.read", "chat.readwrite"})) return;
    std::string id = captures(req.path, "/v1.0/me/chats/([^/]+)/messages").at(0);
    std::vector<ojson> items;
    int fail = 0;
    double delay = 0;
    {
      std::lock_guard lock(mu_);
      items = chat_msgs_[id];
      if (auto it = failing_chats_.find(id); it != failing_chats_.end()) fail = it->second;
      if (auto it = chat_delay_.find(id); it != chat_delay_.end()) delay = it->second;
      // Entering the read raises in_flight_ and the high-water mark; the delay then keeps the read
      // counted while overlapping reads arrive.
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    // A scripted failure is answered only after the delay, so a failing chat still counts as in
    // flight.
    if (fail) {
      graph_error(res, fail, "InternalServerError", "chat failed");
      return;
    }
    // Default order: last modified first. createdDateTime order only when asked for.
    std::string order = req.get_param_value("$orderby");
    const char* key = "lastModifiedDateTime";
    if (order == "createdDateTime desc") key = "createdDateTime";
    else if (!order.empty() && order != "lastModifiedDateTime desc") {
      graph_error(res, 400, "BadRequest", "unsupported $orderby");
      return;
    }
    std::stable_sort(items.begin(), items.end(),
                     [key](const ojson& a, const ojson& b) { return when(a, key) > when(b, key); });
    _page(req, res, items);
  });

  http.on("POST", "/v1.0/me/chats/[^/]+/messages", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"chat.readwrite"})) return;
    std::string id = captures(req.path, "/v1.0/me/chats/([^/]+)/messages").at(0);
    // The posted message is only echoed back; it is not added to chat_msgs_, so later reads of the
    // chat do not show it.
    ojson body = ojson::parse(req.body, nullptr, false);
    ojson msg = {{"id", std::to_string(1700000000000LL + ++counter_)},
                 {"chatId", id},
                 {"messageType", "message"},
                 {"createdDateTime", graph::ago(0)},
                 {"body", body.is_object() ? body.value("body", ojson::object()) : ojson::object()}};
    send_json(res, 201, msg);
  });

  http.on("GET", "/v1.0/teams/[^/]+/channels/[^/]+/messages", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"channelmessage.read.all"})) return;
    auto c = captures(req.path, "/v1.0/teams/([^/]+)/channels/([^/]+)/messages");
    // Any $orderby is refused here, so a client must accept the default last-modified-first order.
    if (req.has_param("$orderby")) {
      graph_error(res, 400, "BadRequest", "$orderby is not supported for channel messages");
      return;
    }
    std::vector<ojson> items;
    {
      std::lock_guard lock(mu_);
      items = channel_msgs_[c.at(0) + "/" + c.at(1)];
    }
    std::stable_sort(items.begin(), items.end(), [](const ojson& a, const ojson& b) {
      return when(a, "lastModifiedDateTime") > when(b, "lastModifiedDateTime");
    });
    _page(req, res, items);
  });

  http.on("GET", "/v1.0/teams/[^/]+/channels/[^/]+/messages/[^/]+/replies", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"channelmessage.read.all"})) return;
    auto c = captures(req.path, "/v1.0/teams/([^/]+)/channels/([^/]+)/messages/([^/]+)/replies");
    std::vector<ojson> items;
    int fail = 0;
    {
      std::lock_guard lock(mu_);
      // The third path capture (the root message id) selects the replies and any scripted failure.
      items = replies_[c.at(2)];
      if (auto it = failing_replies_.find(c.at(2)); it != failing_replies_.end()) fail = it->second;
    }
    if (fail) {
      graph_error(res, fail, "ServiceUnavailable", "replies failed");
      return;
    }
    std::stable_sort(items.begin(), items.end(), [](const ojson& a, const ojson& b) {
      return when(a, "lastModifiedDateTime") > when(b, "lastModifiedDateTime");
    });
    _page(req, res, items);
  });

  http.on("GET", "/v1.0/me/mailFolders/[^/]+/messages", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"mail.read"})) return;
    std::string folder = captures(req.path, "/v1.0/me/mailFolders/([^/]+)/messages").at(0);
    std::vector<ojson> items;
    {
      std::lock_guard lock(mu_);
      items = mail_[folder];
    }
    if (req.has_param("$filter")) {
      // Only "receivedDateTime ge <time>" is understood. The comparison is inclusive, unlike the
      // strict chat filter.
      auto f = captures(req.get_param_value("$filter"), "receivedDateTime ge (\\S+)");
      if (f.empty()) {
        graph_error(res, 400, "BadRequest", "Invalid filter clause");
        return;
      }
      double t = timefmt::parse_iso(f[0]).value_or(0);
      std::erase_if(items, [&](const ojson& m) { return when(m, "receivedDateTime") < t; });
    }
    // Sorting happens only for this exact ordering; otherwise messages keep the order in which
    // they were added.
    if (req.get_param_value("$orderby") == "receivedDateTime desc")
      std::stable_sort(items.begin(), items.end(), [](const ojson& a, const ojson& b) {
        return when(a, "receivedDateTime") > when(b, "receivedDateTime");
      });
    // With $expand starting with "attachments", attachment metadata is kept but contentBytes is
    // stripped; otherwise attachments are removed.
    bool expand = req.get_param_value("$expand").rfind("attachments", 0) == 0;
    for (auto& m : items) {
      if (!expand || !m.contains("attachments")) {
        m.erase("attachments");
        continue;
      }
      for (auto& a : m["attachments"]) a.erase("contentBytes");
    }
    // $select=id reduces every message to its id, the shape used for cheap existence checks.
    if (req.get_param_value("$select") == "id")
      for (auto& m : items) m = ojson{{"id", m["id"]}};
    _page(req, res, items);
  });

  http.on("GET", "/v1.0/me/calendarView", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"calendars.read", "calendars.readwrite"})) return;
    std::map<std::string, std::string> params;
    for (auto& [k, v] : req.params) params[k] = v;
    std::vector<ojson> items;
    {
      std::lock_guard lock(mu_);
      // Parameters are recorded before validation, so calendar_requests() also shows requests that
      // get refused.
      calendar_requests_.push_back(params);
      items = calendar_;
    }
    auto t0 = timefmt::parse_iso(req.get_param_value("startDateTime"));
    auto t1 = timefmt::parse_iso(req.get_param_value("endDateTime"));
    if (!t0 || !t1) {
      graph_error(res, 400, "ErrorInvalidParameter", "This request requires a time window specified by the query "
                                                     "string parameters StartDateTime and EndDateTime.");
      return;
    }
    auto at = [](const ojson& ev, const char* key) {
      std::string v = ev.contains(key) ? ev[key].value("dateTime", "") : "";
      // Graph event times carry seven fractional digits. Cutting at 26 characters leaves six
      // before parsing; a missing start or end counts as time 0.
      return timefmt::parse_iso(v.substr(0, std::min<size_t>(26, v.size()))).value_or(0);
    };
    // An event is kept when it overlaps the window: it starts before the window's end and ends
    // after its start.
    std::erase_if(items, [&](const ojson& ev) { return !(at(ev, "start") < *t1 && at(ev, "end") > *t0); });
    std::stable_sort(items.begin(), items.end(),
                     [&](const ojson& a, const ojson& b) { return at(a, "start") < at(b, "start"); });
    if (req.has_param("$select")) {
      // id and @odata.etag are always kept, as Graph returns them under any $select.
      std::set<std::string> keep = {"id", "@odata.etag"};
      for (const std::string& f : kelvory::text::split(req.get_param_value("$select"), ',')) keep.insert(f);
      for (auto& ev : items) {
        ojson sel = ojson::object();
        for (auto it = ev.begin(); it != ev.end(); ++it)
          if (keep.count(it.key())) sel[it.key()] = it.value();
        ev = sel;
      }
    }
    _page(req, res, items);
  });

  // The list carries every attachment's bytes unless $select leaves contentBytes out (as Graph
  // does); one attachment by id always carries them.
  http.on("GET", "/v1.0/me/messages/[^/]+/attachments", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"mail.read"})) return;
    std::string id = captures(req.path, "/v1.0/me/messages/([^/]+)/attachments").at(0);
    std::string select = req.get_param_value("$select");
    std::lock_guard lock(mu_);
    for (auto& [folder, list] : mail_)
      for (auto& m : list)
        if (m["id"] == id) {
          ojson atts = m.value("attachments", ojson::array());
          // Bytes are removed only when a non-empty $select leaves contentBytes out.
          if (!select.empty() && select.find("contentBytes") == std::string::npos)
            for (auto& a : atts) a.erase("contentBytes");
          send_json(res, 200, ojson{{"value", atts}});
          return;
        }
    graph_error(res, 404, "ErrorItemNotFound", "The specified object was not found in the store.");
  });

  http.on("GET", "/v1.0/me/messages/[^/]+/attachments/[^/]+", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"mail.read"})) return;
    auto ids = captures(req.path, "/v1.0/me/messages/([^/]+)/attachments/([^/]+)");
    std::lock_guard lock(mu_);
    for (auto& [folder, list] : mail_)
      for (auto& m : list)
        if (m["id"] == ids.at(0))
          for (auto& a : m.value("attachments", ojson::array()))
            if (a.value("id", "") == ids.at(1)) {
              send_json(res, 200, a);
              return;
            }
    graph_error(res, 404, "ErrorItemNotFound", "The specified object was not found in the store.");
  });

  http.on("POST", "/v1.0/me/messages/[^/]+/reply", [this](const Req& req, Res& res) {
    if (!_authorize(req, res, {"mail.send"})) return;
    // Any matching message id is accepted; the reply is neither checked against stored mail nor
    // recorded.
    res.status = 202;  // Accepted, no body
  });
}

GraphSession::GraphSession() {
  // The .env file is written before the GraphAuth is created.
  home.write(".env", fake.env_text());
  // A no-op sleeper makes the client's waits, such as poll intervals and Retry-After pauses,
  // return at once during tests.
  msgraph::set_sleeper([](double) {});
  auth = std::make_shared<GraphAuth>();
  sign_in(*auth, fake);
}

// An empty function is passed back to msgraph::set_sleeper when the session ends.
GraphSession::~GraphSession() { msgraph::set_sleeper({}); }

void sign_in(GraphAuth& auth, FakeGraph& fake) {
  // The flow must be started before approve(), which only approves flows already pending.
  auth.login_start();
  fake.approve();
  // Polls up to 500 times at 10 ms (about five seconds); any state other than pending or done
  // throws with the whole status.
  for (int i = 0; i < 500; ++i) {
    auto st = auth.login_status();
    if (st["state"] != "pending") {
      if (st["state"] != "done") throw std::runtime_error("sign-in failed: " + st.dump());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("sign-in did not finish");
}

namespace graph {

// Now minus `seconds`, formatted as UTC ISO text; e.g. ago(86400) is the same moment one day ago.
std::string ago(double seconds) { return timefmt::iso_utc(timefmt::now() - seconds, true); }

ojson member(const std::string& user_id, const std::string& name) {
  return ojson{{"@odata.type", "#microsoft.graph.aadUserConversationMember"},
               {"id", "m-" + user_id},
               {"displayName", name.empty() ? ojson(nullptr) : ojson(name)},
               {"userId", user_id},
               {"roles", ojson::array({"owner"})}};
}

ojson chat(const std::string& id, const std::string& topic, const std::string& type, std::vector<ojson> members,
           std::optional<std::string> last_message_at) {
  // Created 90 days ago. Without last_message_at, the chat was last updated 60 days ago and has a
  // null preview, so it sorts last when the chat list is ordered by preview time.
  ojson c = {{"id", id},
             {"topic", topic.empty() ? ojson(nullptr) : ojson(topic)},
             {"createdDateTime", ago(90 * 86400)},
             {"lastUpdatedDateTime", last_message_at ? ojson(*last_message_at) : ojson(ago(60 * 86400))},
             {"chatType", type},
             {"webUrl", "https://teams.microsoft.com/l/chat/" + id + "/0"},
             {"members", members}};
  c["lastMessagePreview"] = last_message_at
                                ? ojson{{"id", "p-" + id}, {"createdDateTime", *last_message_at}, {"isDeleted", false}}
                                : ojson(nullptr);
  return c;
}

ojson message(const std::string& id, const std::string& created, const std::string& from_id,
              const std::string& from_name, const std::string& html, std::optional<std::string> modified) {
  return ojson{{"id", id},
               {"replyToId", nullptr},
               {"messageType", "message"},
               {"createdDateTime", created},
               {"lastModifiedDateTime", modified ? *modified : created},
               {"deletedDateTime", nullptr},
               {"webUrl", nullptr},
               {"from", {{"application", nullptr}, {"device", nullptr}, {"user", {{"id", from_id}, {"displayName", from_name}, {"userIdentityType", "aadUser"}}}}},
               {"body", {{"contentType", "html"}, {"content", html}}},
               {"attachments", ojson::array()},
               {"mentions", ojson::array()},
               {"reactions", ojson::array()}};
}

ojson mention(const std::string& user_id, const std::string& text) {
  return ojson{{"id", 0},
               {"mentionText", text},
               {"mentioned", {{"application", nullptr}, {"user", {{"id", user_id}, {"displayName", text}}}}}};
}

ojson call_ended(const std::string& id, const std::string& created, const std::string& duration,
                 const std::string& initiator) {
  // A system event has no sender: `from` is null, and the call details go into eventDetail.
  ojson m = message(id, created, "", "", "<systemEventMessage/>");
  m["messageType"] = "systemEventMessage";
  m["from"] = nullptr;
  ojson detail = {{"@odata.type", "#microsoft.graph.callEndedEventMessageDetail"},
                  {"callId", "call-" + id},
                  {"callDuration", duration},
                  {"callEventType", "call"}};
  detail["initiator"] = initiator.empty()
                            ? ojson(nullptr)
                            : ojson{{"user", {{"id", "u-" + initiator}, {"displayName", initiator}}}};
  m["eventDetail"] = detail;
  return m;
}

ojson mail(const std::string& id, const std::string& received, const std::string& subject,
           const std::string& from_name, const std::string& html, bool is_read) {
  return ojson{{"id", id},
               {"receivedDateTime", received},
               {"subject", subject},
               {"bodyPreview", ""},
               {"isRead", is_read},
               {"hasAttachments", false},
               {"webLink", "https://outlook.office365.com/owa/?ItemID=" + id},
               {"body", {{"contentType", "html"}, {"content", html}}},
               {"from", {{"emailAddress", {{"name", from_name}, {"address", "sender@contoso.example"}}}}},
               {"toRecipients", ojson::array()}};
}

ojson calendar_event(const std::string& id, const std::string& start, const std::string& end,
                     const std::string& subject, bool all_day) {
  return ojson{{"id", id},
               {"subject", subject},
               {"start", {{"dateTime", start + ".0000000"}, {"timeZone", "UTC"}}},
               {"end", {{"dateTime", end + ".0000000"}, {"timeZone", "UTC"}}},
               {"isAllDay", all_day},
               {"isCancelled", false},
               {"sensitivity", "normal"},
               {"organizer", {{"emailAddress", {{"name", "Анна Петрова"}, {"address", "anna@contoso.example"}}}}},
               {"attendees", ojson::array()},
               {"location", {{"displayName", ""}}},
               {"onlineMeeting", nullptr},
               {"responseStatus", {{"response", "accepted"}, {"time", "0001-01-01T00:00:00Z"}}},
               {"bodyPreview", "not selected"}};
}

ojson file_attachment(const std::string& name, const std::string& content, const std::string& type, bool inline_) {
  return ojson{{"@odata.type", "#microsoft.graph.fileAttachment"},
               {"id", "att-" + name},
               {"name", name},
               {"contentType", type},
               {"size", content.size()},
               {"isInline", inline_},
               {"contentBytes", b64(content, false)}};
}

}  // namespace graph

}  // namespace kelvory::testkit
