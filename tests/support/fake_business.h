#pragma once
// Fakes of the user's business systems on loopback, each speaking its real REST protocol over a
// FakeHttpServer (request log included): Zendesk Support (API v2), Pipedrive (API v1), Jira
// Cloud (REST 3) and the analytics engine. Each checks its credentials the way the service does
// and answers 401 otherwise. Fill the public data before the client under test runs; change it
// only under `mu`.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.h"

namespace kelvory::testkit {

using bjson = nlohmann::ordered_json;

// ISO time `days` days before now ("2024-05-01T10:00:00Z").
std::string iso_days_ago(double days);

class FakeZendesk {
 public:
  FakeZendesk();
  FakeHttpServer http;
  std::mutex mu;
  std::string email = "agent@acme.test", token = "zd-token-0123456789";
  bool oauth = false;                       // accept "Bearer <token>" instead of Basic
  bjson me = {{"id", 1}, {"name", "Anna"}, {"email", "agent@acme.test"}, {"role", "admin"}};
  std::map<long long, std::string> users;   // id -> name
  std::map<long long, std::string> groups;  // id -> name
  std::vector<bjson> tickets;               // search results, in order
  std::map<long long, std::vector<bjson>> comments;
  size_t per_page = 100;
  std::string next_origin;                  // next_page links on another origin (empty: own)

  // The origin to put into ZENDESK_BASE_URL.
  std::string origin() const { return http.url(""); }
  // A ticket: status, priority, created/updated `age`/`idle` days ago, assignee (0 = none).
  bjson& add_ticket(long long id, const std::string& status, double age, double idle, long long assignee = 0,
                    long long requester = 0, long long group = 0);
};

class FakePipedrive {
 public:
  FakePipedrive();
  FakeHttpServer http;
  std::mutex mu;
  std::string token = "pd-token-0123456789";
  bjson me = {{"id", 7}, {"name", "Boris"}, {"email", "boris@acme.test"}};
  bjson pipelines = bjson::array();
  bjson stages = bjson::array();
  std::vector<bjson> deals;                   // open deals, in order
  std::map<long long, bjson> notes;           // deal id -> list
  std::map<long long, bjson> activities;      // deal id -> list
  bjson deal_hits = bjson::array(), org_hits = bjson::array(), person_hits = bjson::array();

  std::string origin() const { return http.url(""); }
};

class FakeJira {
 public:
  FakeJira();
  FakeHttpServer http;
  std::mutex mu;
  std::string email = "me@acme.test", token = "jira-token-0123456789";
  bjson myself = {{"displayName", "Clara"}, {"emailAddress", "me@acme.test"}};
  std::map<std::string, bjson> issues;  // key -> issue ({key, fields})
  long long search_total = 0;

  std::string base_url() const { return http.url(""); }
  // An issue with a status and `n` comments ("comment 1" …).
  bjson& add_issue(const std::string& key, const std::string& summary, const std::string& status, int n = 0);
};

class FakeEngine {
 public:
  FakeEngine();
  FakeHttpServer http;
  std::mutex mu;
  std::string token = "engine-token-0123456789";
  bjson templates = bjson::array();
  std::map<std::string, bjson> snapshots;  // name -> data
  // Answers of GET /api/chat/<id>, in order; the last one repeats.
  std::vector<bjson> polls;

  std::string url() const { return http.url(""); }
};

}  // namespace kelvory::testkit
