#pragma once
// Read-only client of the user's Pipedrive CRM (API v1): the signed-in user, a search over deals,
// organisations and persons, one deal with notes and activities, and the open pipeline with the
// deals stalled in their stage. The API token travels as the `api_token` query parameter, as that
// API requires; it never appears in an error.
//
// Address: https://<domain>.pipedrive.com, or the PIPEDRIVE_BASE_URL setting in its place (API =
// it + "/api/v1"). Stage labels are cached per company for 600 s under a lock; otherwise no
// shared state. Safe from any thread.
#include <map>
#include <string>

#include "core/util/json_store.h"

namespace kelvory::connectors::pipedrive {

inline constexpr double STAGES_TTL = 600;
inline constexpr int PAGE = 100;
inline constexpr int MAX_DEALS = 500;
inline constexpr double WAIT_MAX = 30;

struct Creds {
  std::string domain, token;
};

// The API v1 base of the company.
std::string api_base(const Creds& c);

// GET base + path with the parameters; returns the answer's `data`. 429/503 on any but the last
// of 4 attempts waits Retry-After or 2 × the attempt (at most 30 s); >= 400 raises HttpError
// "pipedrive HTTP <status>".
json get(const Creds& c, const std::string& path, const json& params = nullptr);

// {ok: true, detail: name, else e-mail, else the domain}.
json status(const Creds& c);
// {deals, organizations, persons}; the query cut to 100 characters.
json search(const Creds& c, const std::string& query, int limit = 12);
// The deal row with `notes` and `activities`, or {"error": "deal <id> not found"}.
json deal(const Creds& c, long long id);
// {open_total, by_stage, stalled (20 longest, with days_in_stage), stalled_total, threshold_days}.
json pipeline(const Creds& c, int stalled_days = 30);

// stage id -> "pipeline · stage" ("?" for an unknown pipeline), cached 600 s per company.
std::map<long long, std::string> stage_labels(const Creds& c);
// A deal as the model reads it (see the CRM part of the business tools).
json deal_row(const json& deal, const std::map<long long, std::string>& labels);
// Drops the cached stage labels (tests).
void clear_stage_cache();

}  // namespace kelvory::connectors::pipedrive
