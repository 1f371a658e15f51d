#pragma once
// A fake Microsoft identity platform and Microsoft Graph v1.0 on loopback.
//
// Identity: POST /{tenant}/oauth2/v2.0/devicecode and /token (device-code and refresh-token
// grants, `authorization_pending`, consent per scope, ID tokens as JWTs with `exp`, client_info).
// Graph: /me, /me/chats (members and lastMessagePreview expansion, ordering by the last message,
// filter by lastUpdatedDateTime), chat messages (last-modified order by default, created order
// with `$orderby=createdDateTime desc`), chat members, sending into a chat, channel messages and
// replies, mail folders (filter, order, expanded attachments), attachments, mail reply.
// Every list pages with @odata.nextLink. Every Graph call checks the bearer and its scopes.
// Switches: refused ordering / filter, a scope the tenant has not granted, 429 with or without
// Retry-After, failing and slow chats, failing replies, next links on a foreign origin.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.h"
#include "support/temp_home.h"

namespace kelvory {
class GraphAuth;
}

namespace kelvory::testkit {

using ojson = nlohmann::ordered_json;

class FakeGraph {
 public:
  struct User {
    std::string id = "u-anna";
    std::string name = "Анна Петрова";
    std::string upn = "anna@contoso.example";
  };

  FakeGraph();
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  FakeHttpServer http;
  const std::string client_id = "client-7f3a";
  const std::string tenant = "tenant-42";

  std::string authority() const { return http.url(); }
  std::string graph_base() const { return http.url("/v1.0"); }
  // The .env lines that point the application at this fake.
  std::string env_text() const;

  // ---- identity ----
  void set_user(User u);
  User user() const;
  // A tenant-wide administrator grant (e.g. "Mail.Read"); without it such a scope is refused.
  void grant_admin(const std::string& scope);
  // The user completes / declines every waiting device sign-in.
  void approve();
  void decline();
  // Every refresh token issued so far stops working.
  void revoke_refresh_tokens();
  void set_id_token_life(double seconds);
  void set_poll_interval(int seconds);
  // Token endpoint calls with this grant_type ("refresh_token", device-code grant, ...).
  size_t token_calls(const std::string& grant_type) const;
  size_t devicecode_calls() const;
  // Scopes (lower case) of an access token the fake issued; empty when unknown.
  std::set<std::string> token_scopes(const std::string& access_token) const;

  // ---- Graph data ----
  void add_chat(ojson chat);
  void add_chat_message(const std::string& chat_id, ojson msg);
  void add_channel_message(const std::string& team, const std::string& channel, ojson msg);
  void add_reply(const std::string& team, const std::string& channel, const std::string& root_id, ojson reply);
  // A mail message of "inbox" or "sentitems"; its "attachments" carry contentBytes, which only
  // the attachments request returns.
  void add_mail(const std::string& folder, ojson msg);
  // An event of the user's calendar (Graph event shape, start/end in UTC); /me/calendarView
  // lists those that overlap the asked window, ordered by start.
  void add_calendar_event(ojson ev);
  // Query parameters of every calendarView request (next links included), in order.
  std::vector<std::map<std::string, std::string>> calendar_requests() const;

  // ---- switches ----
  void set_page_size(int n);
  void refuse_chat_order(bool on);
  void refuse_chat_filter(bool on);
  void fail_chat(const std::string& chat_id, int status);
  void delay_chat(const std::string& chat_id, double seconds);
  void fail_replies(const std::string& root_id, int status);
  // The next `n` Graph requests answer `status` (429 by default) with Retry-After when given.
  void throttle(int n, std::optional<std::string> retry_after, int status = 429);
  // Next links point at this origin instead of the fake's own.
  void set_next_link_origin(std::string origin);
  // The most chat-message requests that were in flight at once.
  int max_parallel_chat_reads() const;
  void reset_max_parallel_chat_reads();

 private:
  struct Flow {
    std::set<std::string> scopes;
    std::string state = "pending";  // pending, approved, declined, used
  };
  struct Issued {
    std::set<std::string> scopes;
  };

  void install();
  bool _authorize(const httplib::Request& req, httplib::Response& res, std::initializer_list<const char*> any_of);
  bool _throttled(httplib::Response& res);
  void _page(const httplib::Request& req, httplib::Response& res, const std::vector<ojson>& items);
  ojson _issue(const std::set<std::string>& scopes, const std::set<std::string>& requested_raw);

  mutable std::mutex mu_;
  User user_;
  std::set<std::string> admin_granted_;
  std::set<std::string> consented_;
  std::map<std::string, Flow> flows_;
  std::map<std::string, Issued> access_;
  std::set<std::string> refresh_;
  double id_life_ = 3600;
  int poll_interval_ = 0;
  int counter_ = 0;

  std::vector<ojson> chats_;
  std::map<std::string, std::vector<ojson>> chat_msgs_;
  std::map<std::string, std::vector<ojson>> channel_msgs_;  // "team/channel"
  std::map<std::string, std::vector<ojson>> replies_;       // root id
  std::map<std::string, std::vector<ojson>> mail_;          // folder
  std::vector<ojson> calendar_;
  std::vector<std::map<std::string, std::string>> calendar_requests_;
  int page_size_ = 50;
  bool refuse_order_ = false, refuse_filter_ = false;
  std::map<std::string, int> failing_chats_;
  std::map<std::string, double> chat_delay_;
  std::map<std::string, int> failing_replies_;
  int throttle_left_ = 0;
  int throttle_status_ = 429;
  std::optional<std::string> throttle_retry_;
  std::string next_origin_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// Signs `auth` in through the fake's device flow and waits for "done".
void sign_in(GraphAuth& auth, FakeGraph& fake);

// A data home whose settings point at a running fake, with a Microsoft sign-in done through it
// and Graph retry sleeps skipped (restored when the session ends). Fixtures hold one.
struct GraphSession {
  GraphSession();
  ~GraphSession();
  TempHome home;
  FakeGraph fake;
  std::shared_ptr<GraphAuth> auth;
};

// Builders of Graph records.
namespace graph {
// ISO time `seconds` before now (UTC, milliseconds, "Z").
std::string ago(double seconds);
ojson member(const std::string& user_id, const std::string& name);
ojson chat(const std::string& id, const std::string& topic, const std::string& type, std::vector<ojson> members,
           std::optional<std::string> last_message_at);
// A chat or channel message; `modified` defaults to `created`.
ojson message(const std::string& id, const std::string& created, const std::string& from_id,
              const std::string& from_name, const std::string& html, std::optional<std::string> modified = std::nullopt);
ojson mention(const std::string& user_id, const std::string& text);
ojson call_ended(const std::string& id, const std::string& created, const std::string& duration,
                 const std::string& initiator = "");
ojson mail(const std::string& id, const std::string& received, const std::string& subject,
           const std::string& from_name, const std::string& html, bool is_read = true);
// A calendar event; times are UTC "YYYY-MM-DDTHH:MM:SS" (Graph adds ".0000000").
ojson calendar_event(const std::string& id, const std::string& start, const std::string& end,
                     const std::string& subject, bool all_day = false);
ojson file_attachment(const std::string& name, const std::string& content, const std::string& type,
                      bool inline_ = false);
}  // namespace graph

}  // namespace kelvory::testkit
