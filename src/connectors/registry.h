#pragma once
// The registry of the user's own business connections (helpdesk, CRM, tracker, analytics
// engine): which fields each one has, where its keys live in the secrets file, whether it is
// configured, whether it works (checked by a real request, with a short cache) and which
// capability it gives. The settings screen and the capability cards read it; the business tools
// take their credentials from it.
//
// Threads: every function may be called from any thread. The status cache has one lock, held
// only while the cache is read or written, never during a network check: two simultaneous checks
// of one connection may both run, and the later record wins.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::connectors {

inline constexpr double TTL = 300;       // a successful check is reused this long (seconds)
inline constexpr double TTL_FAIL = 30;   // a failed one this long

struct Field {
  std::string name;
  bool secret = false;
  bool required = true;
  std::string key;   // its key in the secrets file
};

struct Connection {
  std::string name;   // zendesk, pipedrive, jira, engine
  std::string type;   // helpdesk, crm, tracker, database
  std::vector<Field> fields;
  std::vector<std::string> extra_keys;  // also forgotten with the connection
};

// In registry order (ORDER): zendesk, pipedrive, jira, engine.
const std::vector<Connection>& CONNECTIONS();
const std::vector<std::string>& ORDER();
// helpdesk -> support, crm -> crm, tracker -> jira, database -> velto.
const std::map<std::string, std::string>& CAPABILITY_OF_TYPE();
const Connection* connection(std::string_view name);

using Creds = std::map<std::string, std::string>;
// The bearer of the Microsoft sign-in; the server passes one only while the user is signed in.
using TokenProvider = std::function<std::string()>;

// Every field of the connection from the secrets file, trimmed; missing ones empty. An unknown
// name gives an empty map.
Creds creds(std::string_view name);
// Every required field is non-empty.
bool configured(std::string_view name);
// A typed value in its stored form: trimmed; `subdomain` and `domain` reduced to the bare
// account name (scheme, the service's own host suffix, a path and slashes removed); `base_url`
// and `url` without trailing "/" and with "https://" added when no scheme is given.
std::string normalize(std::string_view field, std::string_view value);
// Stores the registry fields present in `values` (an object), in registry order: a secret field
// with an empty value keeps the stored secret; any other empty value removes the key. Drops the
// connection's cached status.
void save(std::string_view name, const json& values);
// Removes every secret key of the connection (extra keys included) and its cached status.
void forget(std::string_view name);
// Drops every cached status.
void clear_cache();

// Masks credentials in a text before it is shown, logged or returned to the model:
// `api_token=`, `token=`, `key=`, `password=`, `secret=` values (any case) become "***";
// "Bearer"/"Basic" authorisation values become "***"; and every stored secret value of the
// connections (8 characters or more) is replaced by "***" wherever it appears.
std::string sanitize(std::string_view text);

// The settings form's view: non-secret fields with their values, secret fields as true/false.
json public_values(std::string_view name);

// {ok, detail}: "not_configured" without required fields (no network); a cached record within
// TTL/TTL_FAIL unless `fresh`; with `cached_only` the cached record of any age or
// {ok: null, detail: "checking"}, never the network. Otherwise a real check whose failures become
// {ok: false, detail: "<Type>: <first 120 characters>"} (scrubbed), cached with the time (timefmt::now, which tests replace).
json status(std::string_view name, bool fresh = false, const TokenProvider& token = nullptr,
            bool cached_only = false);
// Adds one connection's record to a capability map: the first connection of a capability sets it
// (with `via`); a later one replaces it only when it works and the earlier one does not.
void merge_capability(json& caps, const std::string& capability, const std::string& via, json record);
// capability -> {ok, detail, via}: the first connection of a capability sets it; a later one
// replaces it only when it works and the earlier one does not.
json capabilities(const TokenProvider& token = nullptr);
// One entry per connection in registry order: {name, type, fields: [{name, secret, required}],
// values: public_values, configured, status: cached (no network) or null when not configured}.
json listing();

}  // namespace kelvory::connectors
