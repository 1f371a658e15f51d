#pragma once
// Read-only client of the user's Jira Cloud site (REST API 3): the signed-in user, issues by key
// with their latest comments, and a JQL search. Basic authorisation with the e-mail and API
// token, over https only (loopback excepted). Safe from any thread (no shared state).
#include <string>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::connectors::jira {

inline constexpr size_t MAX_KEYS = 10;
inline constexpr double WAIT_MAX = 30;

struct Creds {
  std::string base_url, email, token;
};

// GET base_url + path (query values encoded). 429/503 on any but the last of 4 attempts waits as
// the CRM client does; other error statuses raise HttpError "jira HTTP <status>".
json get(const Creds& c, const std::string& path, const json& params = nullptr);

// {ok: true, detail: display name, else e-mail, else ""}.
json status(const Creds& c);
// A key as sent: trimmed, upper-cased; empty when it is not PROJECT-123.
std::string clean_key(const std::string& key);
// {key, summary, status, resolution, assignee, priority, updated, comments (last 4)}.
json issue(const Creds& c, const std::string& key);
// The first 10 keys; a key that is malformed or answers with an error status gets
// {key, error} ("invalid key" or "HTTP <status>") and the others still load.
json issues(const Creds& c, const std::vector<std::string>& keys);
// {total, issues: [{key, summary, status, assignee, updated}]}; JQL cut to 500, limit 1..50.
json search(const Creds& c, const std::string& jql, int limit = 20);
// Plain text of an Atlassian Document Format node.
std::string adf_text(const json& node);

}  // namespace kelvory::connectors::jira
