/*
 * Runs in-process HTTP fakes of several business services for tests. Each class's constructor
 * registers route handlers on its own `http` server, and those handlers serve JSON built from
 * member state such as tickets, deals, issues and snapshots. Tests fill that state directly or
 * through add_ticket and add_issue. Every handler first checks credentials against member fields
 * and answers 401 with a service-shaped error body on a mismatch. Handlers and the add_ methods
 * lock the member mutex `mu`, so tests can seed data while a server is running.
 */
#include "support/fake_business.h"

#include <openssl/evp.h>

#include <ctime>
#include <memory>

namespace kelvory::testkit {

namespace {

// Base64-encodes with OpenSSL. The buffer holds four output chars for every three input bytes,
// rounded up, plus one for the NUL that EVP_EncodeBlock writes; e.g. 5 bytes give 8 chars in a
// 9-byte buffer.
std::string b64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          int(s.size()));
  // Trims to the returned length, which drops the trailing NUL.
  out.resize(size_t(n));
  return out;
}

void send(httplib::Response& res, const bjson& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Returns -1 instead of throwing on empty or non-numeric text, so callers can clamp the result
// with std::max or simply miss in a lookup.
long long to_ll(const std::string& s) {
  try {
    return std::stoll(s);
  } catch (...) {
    return -1;
  }
}

// A missing parameter reads as empty text, which to_ll later turns into -1.
std::string param(const httplib::Request& req, const char* k) { return req.has_param(k) ? req.get_param_value(k) : ""; }

}  // namespace

// Builds a UTC timestamp `days` before now; fractional days work, e.g. 0.5 means twelve hours ago.
std::string iso_days_ago(double days) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days * 86400);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// ---------------------------------------------------------------- Zendesk

FakeZendesk::FakeZendesk() {
  // Accepts a bearer token when `oauth` is set; otherwise it expects basic auth of
  // "email/token:token", base64-encoded.
  auto authed = [this](const httplib::Request& req) {
    std::lock_guard lock(mu);
    std::string a = req.get_header_value("Authorization");
    if (oauth) return a == "Bearer " + token;
    return a == "Basic " + b64(email + "/token:" + token);
  };
  // Runs fn only after authed passes. authed takes mu and releases it before fn runs, so fn can
  // lock mu again without deadlocking.
  auto guard = [authed](auto fn) {
    return [authed, fn](const httplib::Request& req, httplib::Response& res) {
      if (!authed(req)) return send(res, {{"error", "Couldn't authenticate you"}}, 401);
      fn(req, res);
    };
  };
  http.on("GET", "/api/v2/users/me.json", guard([this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu);
            send(res, {{"user", me}});
          }));
  http.on("GET", "/api/v2/users/show_many.json", guard([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            bjson list = bjson::array();
            std::string ids = param(req, "ids");
            size_t pos = 0;
            // Splits the comma-separated ids. Using `<=` lets an empty trailing piece be looked up
            // too; e.g. "1,,3" checks "1", "" and "3". The empty piece parses to -1 and matches no
            // user unless one has that id.
            while (pos <= ids.size()) {
              size_t comma = ids.find(',', pos);
              std::string one = ids.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
              if (auto it = users.find(to_ll(one)); it != users.end())
                list.push_back({{"id", it->first}, {"name", it->second}});
              if (comma == std::string::npos) break;
              pos = comma + 1;
            }
            send(res, {{"users", list}});
          }));
  http.on("GET", "/api/v2/groups.json", guard([this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu);
            bjson list = bjson::array();
            for (auto& [id, name] : groups) list.push_back({{"id", id}, {"name", name}});
            send(res, {{"groups", list}, {"next_page", nullptr}});
          }));
  http.on("GET", "/api/v2/search.json", guard([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            // Pages are 1-based, and a missing or bad page clamps to 1. E.g. with per_page 2, page
            // 3 serves tickets[4] and tickets[5].
            long long page = std::max(1LL, to_ll(param(req, "page")));
            size_t from = size_t(page - 1) * per_page;
            bjson results = bjson::array();
            for (size_t i = from; i < tickets.size() && i < from + per_page; ++i) results.push_back(tickets[i]);
            bjson next = nullptr;
            // next_page is a full URL only while tickets remain past this page. When next_origin
            // is set it replaces the server's own URL, and the query is re-encoded into the link.
            if (from + per_page < tickets.size()) {
              std::string origin = next_origin.empty() ? http.url("") : next_origin;
              next = origin + "/api/v2/search.json?page=" + std::to_string(page + 1) + "&query=" +
                     httplib::detail::encode_query_param(param(req, "query"));
            }
            send(res, {{"results", results}, {"next_page", next}, {"count", tickets.size()}});
          }));
  http.on("GET", R"(/api/v2/tickets/\d+\.json)", guard([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            // The id sits between the 16-char "/api/v2/tickets/" prefix and the 5-char ".json"
            // suffix.
            long long id = to_ll(req.path.substr(16, req.path.size() - 16 - 5));
            for (auto& t : tickets)
              if (t["id"] == id) return send(res, {{"ticket", t}});
            send(res, {{"error", "RecordNotFound"}}, 404);
          }));
  http.on("GET", R"(/api/v2/tickets/\d+/comments\.json)", guard([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            // Here the id runs from the same 16-char prefix up to "/comments".
            long long id = to_ll(req.path.substr(16, req.path.find("/comments") - 16));
            bjson list = bjson::array();
            if (auto it = comments.find(id); it != comments.end())
              for (auto& c : it->second) list.push_back(c);
            send(res, {{"comments", list}, {"next_page", nullptr}});
          }));
}

bjson& FakeZendesk::add_ticket(long long id, const std::string& status, double age, double idle, long long assignee,
                               long long requester, long long group) {
  // The returned reference points into the tickets vector, so a later add_ticket that grows the
  // vector can invalidate it; finish using it before adding more tickets.
  std::lock_guard lock(mu);
  // A zero assignee, requester or group becomes JSON null. age sets created_at and idle sets
  // updated_at, both counted in days before now.
  bjson t = {{"id", id},
             {"subject", "Ticket " + std::to_string(id)},
             {"status", status},
             {"priority", "normal"},
             {"created_at", iso_days_ago(age)},
             {"updated_at", iso_days_ago(idle)},
             {"assignee_id", assignee ? bjson(assignee) : bjson(nullptr)},
             {"requester_id", requester ? bjson(requester) : bjson(nullptr)},
             {"group_id", group ? bjson(group) : bjson(nullptr)},
             {"tags", {"a", "b", "c", "d", "e", "f", "g"}},
             {"description", "Описание тикета " + std::to_string(id)}};
  tickets.push_back(t);
  return tickets.back();
}

// ---------------------------------------------------------------- Pipedrive

FakePipedrive::FakePipedrive() {
  // Checks the api_token query parameter under a scoped lock that is released before fn runs; fn
  // then runs under a second lock of mu.
  auto guard = [this](auto fn) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        if (param(req, "api_token") != token) return send(res, {{"success", false}, {"error", "unauthorized access"}}, 401);
      }
      std::lock_guard lock(mu);
      fn(req, res);
    };
  };
  auto data = [](httplib::Response& res, const bjson& d) { send(res, {{"success", true}, {"data", d}}); };
  http.on("GET", "/api/v1/users/me", guard([this, data](const httplib::Request&, httplib::Response& res) { data(res, me); }));
  http.on("GET", "/api/v1/pipelines", guard([this, data](const httplib::Request&, httplib::Response& res) { data(res, pipelines); }));
  http.on("GET", "/api/v1/stages", guard([this, data](const httplib::Request&, httplib::Response& res) { data(res, stages); }));
  http.on("GET", "/api/v1/deals", guard([this, data](const httplib::Request& req, httplib::Response& res) {
            // start clamps to at least 0 and limit to at least 1, and an empty page is sent as
            // data null. E.g. start 2 and limit 2 over 3 deals return only deals[2].
            long long start = std::max(0LL, to_ll(param(req, "start")));
            long long limit = std::max(1LL, to_ll(param(req, "limit")));
            bjson page = bjson::array();
            for (size_t i = size_t(start); i < deals.size() && i < size_t(start + limit); ++i) page.push_back(deals[i]);
            data(res, page.empty() ? bjson(nullptr) : page);
          }));
  http.on("GET", R"(/api/v1/deals/\d+)", guard([this, data](const httplib::Request& req, httplib::Response& res) {
            // The id follows the 14-char "/api/v1/deals/" prefix.
            long long id = to_ll(req.path.substr(14));
            for (auto& d : deals)
              if (d["id"] == id) return data(res, d);
            send(res, {{"success", false}, {"error", "Deal not found"}}, 404);
          }));
  http.on("GET", R"(/api/v1/deals/\d+/activities)", guard([this, data](const httplib::Request& req, httplib::Response& res) {
            // When a deal has no activities or notes, the reply is data null rather than an error.
            long long id = to_ll(req.path.substr(14, req.path.find("/activities") - 14));
            auto it = activities.find(id);
            data(res, it != activities.end() ? it->second : bjson(nullptr));
          }));
  http.on("GET", "/api/v1/notes", guard([this, data](const httplib::Request& req, httplib::Response& res) {
            auto it = notes.find(to_ll(param(req, "deal_id")));
            data(res, it != notes.end() ? it->second : bjson(nullptr));
          }));
  // Wraps each canned hit as a result item with score 1. The search routes ignore the query text
  // and always return the whole hit list.
  auto items = [](const bjson& hits) {
    bjson list = bjson::array();
    for (auto& h : hits) list.push_back({{"result_score", 1}, {"item", h}});
    return bjson{{"items", list}};
  };
  http.on("GET", "/api/v1/deals/search", guard([this, data, items](const httplib::Request&, httplib::Response& res) { data(res, items(deal_hits)); }));
  http.on("GET", "/api/v1/organizations/search", guard([this, data, items](const httplib::Request&, httplib::Response& res) { data(res, items(org_hits)); }));
  http.on("GET", "/api/v1/persons/search", guard([this, data, items](const httplib::Request&, httplib::Response& res) { data(res, items(person_hits)); }));
}

// ---------------------------------------------------------------- Jira

FakeJira::FakeJira() {
  // The check and the handler both run under one lock. Basic auth here is "email:token", with no
  // "/token" suffix.
  auto guard = [this](auto fn) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      if (req.get_header_value("Authorization") != "Basic " + b64(email + ":" + token))
        return send(res, {{"errorMessages", {"Client must be authenticated to access this resource."}}}, 401);
      fn(req, res);
    };
  };
  http.on("GET", "/rest/api/3/myself", guard([this](const httplib::Request&, httplib::Response& res) { send(res, myself); }));
  http.on("GET", "/rest/api/3/issue/.+", guard([this](const httplib::Request& req, httplib::Response& res) {
            // The issue key is everything after the prefix.
            std::string key = req.path.substr(std::string("/rest/api/3/issue/").size());
            auto it = issues.find(key);
            if (it == issues.end()) return send(res, {{"errorMessages", {"Issue does not exist or you do not have permission to see it."}}}, 404);
            send(res, it->second);
          }));
  http.on("GET", "/rest/api/3/search", guard([this](const httplib::Request& req, httplib::Response& res) {
            // Returns the first maxResults issues in iteration order of issues. total reports
            // search_total when it is nonzero, else the real count, so tests can claim more
            // results than are served.
            long long max = std::max(1LL, to_ll(param(req, "maxResults")));
            bjson list = bjson::array();
            for (auto& [k, v] : issues) {
              if ((long long)list.size() >= max) break;
              list.push_back(v);
            }
            send(res, {{"total", search_total ? search_total : (long long)issues.size()}, {"issues", list}});
          }));
}

bjson& FakeJira::add_issue(const std::string& key, const std::string& summary, const std::string& status, int n) {
  std::lock_guard lock(mu);
  bjson comments = bjson::array();
  // Builds n comments numbered from 1, each in the nested document shape with type, content and
  // text nodes, authored by "Dev i".
  for (int i = 1; i <= n; ++i)
    comments.push_back({{"created", "2026-01-0" + std::to_string(1 + i % 9) + "T10:00:00.000+0000"},
                        {"author", {{"displayName", "Dev " + std::to_string(i)}}},
                        {"body", {{"type", "doc"},
                                  {"content", {{{"type", "paragraph"},
                                                {"content", {{{"type", "text"}, {"text", "comment " + std::to_string(i)}}}}}}}}}});
  // Replaces any issue already stored under the same key.
  issues[key] = {{"key", key},
                 {"fields",
                  {{"summary", summary},
                   {"status", {{"name", status}}},
                   {"resolution", nullptr},
                   {"assignee", {{"displayName", "Dev 1"}}},
                   {"priority", {{"name", "High"}}},
                   {"updated", "2026-01-05T10:00:00.000+0000"},
                   {"comment", {{"comments", comments}, {"total", n}}}}}};
  // Returns a reference to the stored entry so tests can tweak its fields after adding it.
  return issues[key];
}

// ---------------------------------------------------------------- analytics engine

FakeEngine::FakeEngine() {
  auto guard = [this](auto fn) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      if (req.get_header_value("Authorization") != "Bearer " + token) return send(res, {{"detail", "unauthorized"}}, 401);
      fn(req, res);
    };
  };
  http.on("GET", "/api/snapshots", guard([this](const httplib::Request&, httplib::Response& res) { send(res, {{"templates", templates}}); }));
  http.on("GET", "/api/snapshots/.+", guard([this](const httplib::Request& req, httplib::Response& res) {
            std::string name = req.path.substr(std::string("/api/snapshots/").size());
            auto it = snapshots.find(name);
            if (it == snapshots.end()) return send(res, {{"detail", "unknown snapshot: " + name}}, 404);
            send(res, {{"data", it->second}});
          }));
  // Chat creation ignores the body and always returns the same request id.
  http.on("POST", "/api/chat", guard([](const httplib::Request&, httplib::Response& res) { send(res, {{"id", "req-1"}}); }));
  // The counter is shared by every copy of the poll handler, so it counts GET polls across all
  // requests for the server's lifetime; changing polls later does not reset it.
  auto served = std::make_shared<size_t>(0);
  http.on("GET", "/api/chat/.+", guard([this, served](const httplib::Request&, httplib::Response& res) {
            // With no polls configured, every poll reports not done.
            if (polls.empty()) return send(res, {{"done", false}});
            // Serves polls in order, then repeats the last one; e.g. with 3 polls, the fourth
            // request gets polls[2] again.
            size_t i = std::min(*served, polls.size() - 1);
            ++*served;
            send(res, polls[i]);
          }));
}

}  // namespace kelvory::testkit
