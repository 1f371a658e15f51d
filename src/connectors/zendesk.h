#pragma once
// Read-only client of the user's Zendesk Support account (REST API v2): the signed-in agent, a
// search in Zendesk's own syntax, the stale backlog and one ticket with its latest comments.
// Tickets reach the model as compact rows. No function changes anything in Zendesk.
//
// Addresses: https://<subdomain>.zendesk.com, or the ZENDESK_BASE_URL setting in its place (API =
// it + "/api/v2", ticket pages = it + "/agent/tickets"). Waits between retries go through
// connectors::net::sleep. Safe from any thread (no shared state).
#include <string>
#include <utility>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::connectors::zendesk {

inline constexpr int PAGE_MAX = 20;          // pages followed by default
inline constexpr int STALE_PAGES = 5;
inline constexpr size_t STALE_ENRICH = 300;  // rows of the stale report enriched at most
inline constexpr double WAIT_MAX = 60;       // longest wait on a 429
inline constexpr double WAIT_DEFAULT = 10;   // a 429 without Retry-After
inline constexpr size_t NAMES_BATCH = 100;
inline constexpr const char* UNASSIGNED = "не назначен";

struct Creds {
  std::string subdomain, email, token;
  bool oauth = false;
  std::string base;       // API v2 base, empty without a subdomain
  std::string agent_url;  // ticket pages of the agent interface, empty without a subdomain
};

// Secrets zendesk_subdomain/_email/_token/_oauth, each falling back to ZENDESK_SUBDOMAIN,
// ZENDESK_EMAIL, ZENDESK_TOKEN, ZENDESK_OAUTH of the process environment; trimmed.
Creds creds();
// `base` and `token` set, and `email` set or `oauth`.
bool configured(const Creds& c);

// One GET relative to the API base (or a full next-page link). 429 on any but the last attempt
// waits Retry-After (10 when absent, at most 60) and tries again; a status >= 400 raises
// HttpError "zendesk HTTP <status>: <first 300 characters of the body>" (scrubbed).
json zget(const Creds& c, const std::string& path, const json& params = nullptr, double timeout = 60, int tries = 4);

// First page with `params`, then `next_page` links (only on the API base's own origin) for at
// most `max_pages` pages. Returns the rows under `key` and whether a page remained unread.
std::pair<std::vector<json>, bool> paginate(const Creds& c, const std::string& path, const json& params,
                                            const std::string& key, int max_pages = PAGE_MAX);

json me(const Creds& c);
// {ok: false, detail: "zendesk_not_configured"} or {ok: true, host, agent, email, role}.
json status(const Creds& c);
// Ticket rows of a search (max(1, limit / 100 + 1) pages).
json search(const Creds& c, const std::string& query, int limit = 40);
// {open_total, flagged, tickets (with severity), thresholds}.
json stale(const Creds& c, int idle = 30, int limit = 40, int new_max_age = 14);
// The ticket's row with `description` and its last `comments` comments.
json ticket(const Creds& c, long long id, int comments = 6);

// Rows of tickets (at most `limit`), with names of assignees and requesters fetched in batches
// of 100 and the groups read once.
json enrich(const Creds& c, const std::vector<json>& tickets, size_t limit);

}  // namespace kelvory::connectors::zendesk
