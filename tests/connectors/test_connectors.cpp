#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/daa.h"
#include "connectors/engine.h"
#include "connectors/jira.h"
#include "connectors/net.h"
#include "connectors/pipedrive.h"
#include "connectors/registry.h"
#include "connectors/zendesk.h"
#include "core/config.h"
#include "core/util/errors.h"
#include "core/util/timefmt.h"
#include "support/fake_business.h"
#include "support/temp_home.h"

using namespace kelvory;
using namespace kelvory::connectors;
using testkit::bjson;

namespace {

// A process environment variable set for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct ConnectorsTest : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeZendesk zd;
  testkit::FakePipedrive pd;
  testkit::FakeJira jr;
  testkit::FakeEngine en;
  EnvVar zd_base{"ZENDESK_BASE_URL", zd.origin()};
  EnvVar pd_base{"PIPEDRIVE_BASE_URL", pd.origin()};
  std::vector<double> waits;
  double clock = 0;

  void SetUp() override {
    net::set_sleeper([this](double s) { waits.push_back(s); });
    clear_cache();
    pipedrive::clear_stage_cache();
  }
  void TearDown() override {
    net::set_sleeper(nullptr);
    timefmt::set_clock(nullptr);
    clear_cache();
    pipedrive::clear_stage_cache();
  }
  void fake_clock(double start) {
    clock = start;
    timefmt::set_clock([this] { return clock; });
  }
  void connect_zendesk(const std::string& token = "") {
    save("zendesk", {{"subdomain", "acme"}, {"email", zd.email}, {"token", token.empty() ? zd.token : token}});
  }
  void connect_pipedrive(const std::string& token = "") {
    save("pipedrive", {{"domain", "acme"}, {"token", token.empty() ? pd.token : token}});
  }
  void connect_jira() { save("jira", {{"base_url", jr.base_url()}, {"email", jr.email}, {"token", jr.token}}); }
  pipedrive::Creds crm() { return {"acme", pd.token}; }
  jira::Creds tracker() { return {jr.base_url(), jr.email, jr.token}; }
};

// ---------------------------------------------------------------- registry

TEST(ConnectorRegistry, NormalisesPastedAddresses) {
  struct Case {
    const char* field;
    const char* in;
    const char* out;
  } cases[] = {
      {"subdomain", "  https://Acme.zendesk.com/ ", "Acme"},
      {"subdomain", "acme.zendesk.com/agent/tickets/5", "acme"},
      {"subdomain", "acme", "acme"},
      {"domain", "https://acme-sales.pipedrive.com/", "acme-sales"},
      {"domain", "http://acme.PIPEDRIVE.com", "acme"},
      {"base_url", "acme.atlassian.net/", "https://acme.atlassian.net"},
      {"base_url", "http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
      {"url", "https://engine.example.com/", "https://engine.example.com"},
      {"url", "", ""},
      {"token", "  abc  ", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.field, c.in), c.out) << c.field << " " << c.in;
}

TEST_F(ConnectorsTest, SavingWithAnEmptyKeyKeepsItAndForgetRemovesEveryKey) {
  connect_zendesk();
  config::secret_set("zendesk_oauth", "1");
  save("zendesk", {{"subdomain", "https://other.zendesk.com/"}, {"email", "x@acme.test"}, {"token", ""}});
  EXPECT_EQ(config::secret_get("zendesk_token"), zd.token);
  EXPECT_EQ(config::secret_get("zendesk_subdomain"), "other");
  save("zendesk", {{"email", ""}});  // a plain field emptied is removed
  EXPECT_FALSE(config::secret_get("zendesk_email"));
  EXPECT_FALSE(configured("zendesk"));
  forget("zendesk");
  for (const char* k : {"zendesk_subdomain", "zendesk_token", "zendesk_oauth"}) EXPECT_FALSE(config::secret_get(k)) << k;

  save("engine", {{"url", "engine.example.com"}});
  EXPECT_TRUE(configured("engine"));  // the engine's token is optional
}

TEST_F(ConnectorsTest, ListingShowsOnlyWhetherASecretIsSet) {
  connect_zendesk();
  connect_pipedrive();
  json items = listing();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["name"], "zendesk");
  EXPECT_EQ(items[0]["type"], "helpdesk");
  EXPECT_EQ(items[0]["values"]["token"], true);
  EXPECT_EQ(items[0]["values"]["subdomain"], "acme");
  EXPECT_EQ(items[0]["status"]["detail"], "checking");  // configured, never checked: no network
  EXPECT_EQ(items[2]["configured"], false);
  EXPECT_TRUE(items[2]["status"].is_null());
  std::string text = items.dump();
  EXPECT_EQ(text.find(zd.token), std::string::npos);
  EXPECT_EQ(text.find(pd.token), std::string::npos);
  EXPECT_EQ(zd.http.requests().size() + pd.http.requests().size(), 0u);
}

TEST(ConnectorRegistry, CapabilityPrecedence) {
  json caps = json::object();
  merge_capability(caps, "crm", "first", {{"ok", false}, {"detail", "HttpError: down"}});
  merge_capability(caps, "crm", "second", {{"ok", true}, {"detail", "Boris"}});
  merge_capability(caps, "crm", "third", {{"ok", true}, {"detail", "Other"}});
  EXPECT_EQ(caps["crm"]["via"], "second");  // the later working one replaced the failing one, once
  merge_capability(caps, "jira", "a", {{"ok", true}, {"detail", "x"}});
  merge_capability(caps, "jira", "b", {{"ok", false}, {"detail", "y"}});
  EXPECT_EQ(caps["jira"]["via"], "a");
}

TEST_F(ConnectorsTest, CapabilitiesNameTheirConnection) {
  connect_zendesk();
  json caps = capabilities();
  EXPECT_EQ(caps["support"], (json{{"ok", true}, {"detail", "Anna"}, {"via", "zendesk"}}));
  EXPECT_EQ(caps["crm"]["detail"], "not_configured");
  EXPECT_EQ(caps["velto"]["via"], "engine");
}

TEST_F(ConnectorsTest, StatusCacheKeepsSuccessFiveMinutesAndFailureHalfAMinute) {
  fake_clock(1'000'000);
  connect_pipedrive();
  auto me_calls = [&] { return pd.http.count("GET", "/api/v1/users/me"); };
  EXPECT_EQ(status("pipedrive", false, nullptr, true)["detail"], "checking");
  EXPECT_EQ(me_calls(), 0u);
  EXPECT_EQ(status("pipedrive"), (json{{"ok", true}, {"detail", "Boris"}}));
  clock += 299;
  status("pipedrive");
  EXPECT_EQ(me_calls(), 1u);
  status("pipedrive", true);
  EXPECT_EQ(me_calls(), 2u);
  clock += 301;
  status("pipedrive");
  EXPECT_EQ(me_calls(), 3u);

  connect_pipedrive("wrong-token-xyz-123");
  json bad = status("pipedrive");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["detail"], "HttpError: pipedrive HTTP 401");
  clock += 29;
  status("pipedrive");
  EXPECT_EQ(me_calls(), 4u);
  clock += 2;
  status("pipedrive");
  EXPECT_EQ(me_calls(), 5u);
  clock += 10'000;
  EXPECT_EQ(status("pipedrive", false, nullptr, true), bad);  // cached_only: any age, no network
  EXPECT_EQ(me_calls(), 5u);
}

TEST_F(ConnectorsTest, ScrubberMasksCredentialsAndStoredKeys) {
  connect_zendesk();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET https://x.test/api?api_token=abc123&start=0 failed", "GET https://x.test/api?api_token=***&start=0 failed"},
      {"Authorization: Bearer eyJhbGciOi.abc-def_1", "Authorization: Bearer ***"},
      {"header Basic YWdlbnRAYWNtZS50ZXN0", "header Basic ***"},
      {"Basic plan", "Basic plan"},
      {"PASSWORD=hunter2 and secret=s3", "PASSWORD=*** and secret=***"},
      {"echo: zd-token-0123456789 was refused", "echo: *** was refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST_F(ConnectorsTest, RefusalsAreShownMaskedAndPlainHttpIsRefused) {
  connect_zendesk("zd-wrong-token-987654321");
  zd.http.reply_json("GET", "/api/v2/users/me.json", {{"error", "Couldn't authenticate you"}, {"echo", "zd-wrong-token-987654321"}}, 401);
  json st = status("zendesk", true);
  EXPECT_EQ(st["ok"], false);
  std::string d = st["detail"];
  EXPECT_NE(d.find("zendesk HTTP 401"), std::string::npos) << d;
  EXPECT_EQ(d.find("zd-wrong-token-987654321"), std::string::npos) << d;

  save("jira", {{"base_url", "http://jira.example.com"}, {"email", "a@b.c"}, {"token", "t"}});
  std::string jd = status("jira", true)["detail"];
  EXPECT_TRUE(jd.starts_with("ValueError: jira: keys are sent over https only")) << jd;
}

// ---------------------------------------------------------------- Zendesk

TEST_F(ConnectorsTest, ZendeskRateLimitWaitsAtMostSixtySecondsAndThreeTimes) {
  connect_zendesk();
  auto c = zendesk::creds();
  testkit::Reply limited{429, R"({"error":"slow down"})"};
  limited.headers["Retry-After"] = "120";
  zd.http.reply_seq("GET", "/api/v2/users/me.json", {limited, {200, R"({"user":{"name":"Anna"}})"}});
  EXPECT_EQ(zendesk::me(c)["name"], "Anna");
  EXPECT_EQ(waits, std::vector<double>{60});

  waits.clear();
  zd.http.reply("GET", "/api/v2/users/me.json", {429, R"({"error":"slow down"})"});
  try {
    zendesk::me(c);
    FAIL() << "four 429 answers must raise";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_TRUE(std::string(e.what()).starts_with("zendesk HTTP 429: ")) << e.what();
  }
  EXPECT_EQ(waits, (std::vector<double>{10, 10, 10}));
  EXPECT_EQ(zd.http.count("GET", "/api/v2/users/me.json"), 6u);  // 2 above, then 4 attempts
}

TEST_F(ConnectorsTest, ZendeskOauthNeedsNoEmailAndSendsABearer) {
  save("zendesk", {{"subdomain", "acme"}, {"token", zd.token}});
  config::secret_set("zendesk_oauth", "yes");
  zd.oauth = true;
  auto c = zendesk::creds();
  EXPECT_TRUE(zendesk::configured(c));
  EXPECT_EQ(zendesk::status(c)["agent"], "Anna");
  EXPECT_EQ(zd.http.requests()[0].header("Authorization"), "Bearer " + zd.token);
  EXPECT_EQ(zd.http.requests()[0].header("User-Agent"), "KelvoryAssistant (read-only)");
}

TEST_F(ConnectorsTest, ZendeskStaleSeverities) {
  connect_zendesk();
  zd.users = {{5, "Oleg"}, {9, "Client"}};
  zd.groups = {{3, "L2"}};
  zd.add_ticket(1, "new", 14, 0, 0, 9);       // new, unassigned, 14 days old -> critical
  zd.add_ticket(2, "open", 40, 30, 5, 9, 3);  // idle 30 -> high
  zd.add_ticket(3, "open", 90, 60, 5, 9);     // idle 60 -> critical
  zd.add_ticket(4, "open", 20, 10, 5, 9);     // not stale
  zd.add_ticket(5, "new", 14, 0, 5, 9);       // new but taken -> high
  json r = zendesk::stale(zendesk::creds(), 30, 40, 14);
  EXPECT_EQ(r["open_total"], "5");
  EXPECT_EQ(r["flagged"], 4);
  std::vector<std::pair<long long, std::string>> got;
  for (auto& t : r["tickets"]) got.emplace_back(t["id"].get<long long>(), t["severity"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::pair<long long, std::string>>{{3, "critical"}, {2, "high"}, {1, "critical"}, {5, "high"}}));
  json t2 = r["tickets"][1];
  EXPECT_EQ(t2["assignee"], "Oleg");
  EXPECT_EQ(t2["requester"], "Client");
  EXPECT_EQ(t2["group"], "L2");
  EXPECT_EQ(t2["tags"].size(), 6u);
  EXPECT_EQ(t2["url"], zd.origin() + "/agent/tickets/2");
  EXPECT_EQ(r["tickets"][2]["assignee"], "не назначен");
  EXPECT_EQ(r["thresholds"], (json{{"idle_days", 30}, {"new_max_age_days", 14}}));
  // One names request and one groups request for the whole list.
  EXPECT_EQ(zd.http.count("GET", "/api/v2/users/show_many.json"), 1u);
  EXPECT_EQ(zd.http.count("GET", "/api/v2/groups.json"), 1u);
}

TEST_F(ConnectorsTest, ZendeskSearchWithLimit250ReadsThreePages) {
  connect_zendesk();
  for (int i = 1; i <= 450; ++i) zd.add_ticket(i, "open", 5, 1, 0, 0);
  json rows = zendesk::search(zendesk::creds(), "type:ticket status:open", 250);
  EXPECT_EQ(rows.size(), 250u);
  auto pages = zd.http.requests("GET", "/api/v2/search.json");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].param("query"), "type:ticket status:open");
  EXPECT_EQ(pages[2].param("page"), "3");
}

TEST_F(ConnectorsTest, ZendeskNextPageOnAnotherOriginIsNotFollowed) {
  connect_zendesk();
  testkit::FakeHttpServer elsewhere;
  zd.next_origin = elsewhere.url("");
  for (int i = 1; i <= 150; ++i) zd.add_ticket(i, "open", 50, 40, 0, 0);
  json r = zendesk::stale(zendesk::creds());
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(r["open_total"], "100+");
}

TEST_F(ConnectorsTest, ZendeskStaleMarksRowsCutByTheEnrichmentLimit) {
  connect_zendesk();
  zd.per_page = 1000;  // one page, nothing more to read, but more rows than are enriched
  for (int i = 1; i <= 320; ++i) zd.add_ticket(i, "open", 50, 40, 0, 0);
  EXPECT_EQ(zendesk::stale(zendesk::creds())["open_total"], "300+");
}

TEST_F(ConnectorsTest, ZendeskTicketKeepsTheLastSixComments) {
  connect_zendesk();
  zd.users = {{3, "Ivan"}, {9, "Client"}};
  zd.add_ticket(42, "open", 3, 1, 3, 9);
  for (int i = 1; i <= 10; ++i)
    zd.comments[42].push_back({{"author_id", i % 2 ? 3 : 77}, {"created_at", "2026-01-0" + std::to_string(i % 9 + 1) + "T10:00:00Z"},
                               {"public", true}, {"plain_body", "comment " + std::to_string(i)}, {"body", "<p>x</p>"}});
  json t = zendesk::ticket(zendesk::creds(), 42);
  ASSERT_EQ(t["comments"].size(), 6u);
  EXPECT_EQ(t["comments"][0]["text"], "comment 5");
  EXPECT_EQ(t["comments"][5]["text"], "comment 10");
  EXPECT_EQ(t["comments"][0]["author"], "Ivan");
  EXPECT_EQ(t["comments"][1]["author"], "?");
  EXPECT_EQ(t["description"], "Описание тикета 42");
  EXPECT_EQ(t["assignee"], "Ivan");
}

// ---------------------------------------------------------------- Pipedrive

TEST_F(ConnectorsTest, PipedriveDealRowValueAndCustomFields) {
  std::string k1(40, 'a'), k2(40, 'b'), k3(40, 'c'), k4(40, 'd');
  k1.replace(0, 6, "f1a2b3");
  std::map<long long, std::string> labels = {{2, "Sales · Demo"}};
  json d = {{"id", 1}, {"title", "Acme renewal"}, {"status", "open"}, {"value", 1500}, {"currency", "EUR"}, {"stage_id", 2},
            {"user_id", {{"id", 7}, {"name", "Boris"}}}, {"org_id", {{"name", "Acme"}}}, {"person_id", nullptr},
            {"person_name", "Pavel"}, {"add_time", "2026-01-01 10:00:00"}, {"stage_change_time", nullptr},
            {k1, "Retail"}, {k2, 0}, {k3, ""}, {k4, 12.5}, {"next_activity_date", nullptr}};
  json row = pipedrive::deal_row(d, labels);
  EXPECT_EQ(row, (json{{"id", 1}, {"title", "Acme renewal"}, {"status", "open"}, {"stage", "Sales · Demo"}, {"value", "1500 EUR"},
                       {"owner", "Boris"}, {"org", "Acme"}, {"person", "Pavel"}, {"added", "2026-01-01"},
                       {"stage_since", "2026-01-01"}, {"field_f1a2b3", "Retail"}, {"field_dddddd", 12.5}}));
  EXPECT_FALSE(pipedrive::deal_row({{"id", 2}, {"value", 0}, {"stage_id", 9}}, labels).contains("value"));
  EXPECT_EQ(pipedrive::deal_row({{"id", 2}, {"value", nullptr}, {"currency", "USD"}, {"stage_id", 9}}, labels)["value"], "0 USD");
  EXPECT_EQ(pipedrive::deal_row({{"id", 2}, {"stage_id", 9}}, labels)["stage"], "9");
}

TEST_F(ConnectorsTest, PipedriveDealWithNotesAndActivities) {
  pd.pipelines = {{{"id", 1}, {"name", "Sales"}}};
  pd.stages = {{{"id", 2}, {"name", "Demo"}, {"pipeline_id", 1}}, {{"id", 3}, {"name", "Lost"}, {"pipeline_id", 99}}};
  pd.deals.push_back({{"id", 11}, {"title", "Acme"}, {"stage_id", 3}, {"add_time", "2026-01-01 10:00:00"}});
  pd.notes[11] = {{{"add_time", "2026-01-02 09:30:00"}, {"user", {{"name", "Boris"}}}, {"content", "<p>Call   <b>back</b></p>"}}};
  pd.activities[11] = {{{"marked_as_done_time", ""}, {"due_date", "2026-01-03"}, {"type", "call"}, {"subject", "Intro"}}};
  json d = pipedrive::deal(crm(), 11);
  EXPECT_EQ(d["stage"], "? · Lost");
  EXPECT_EQ(d["notes"], (json{{{"at", "2026-01-02 09:30"}, {"by", "Boris"}, {"text", "Call back"}}}));
  EXPECT_EQ(d["activities"][0]["at"], "2026-01-03");
  EXPECT_EQ(pipedrive::deal(crm(), 99), (json{{"error", "deal 99 not found"}}));
  auto reqs = pd.http.requests("GET", "/api/v1/notes");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].param("sort"), "add_time DESC");
  EXPECT_EQ(reqs[0].header("User-Agent"), "KelvoryAssistant (read-only)");
}

TEST_F(ConnectorsTest, PipedrivePipelineCutsAt500AndCachesStageLabels) {
  pd.pipelines = {{{"id", 1}, {"name", "Sales"}}};
  pd.stages = {{{"id", 2}, {"name", "Demo"}, {"pipeline_id", 1}}};
  std::string old_day = timefmt::local_date(timefmt::now() - 45 * 86400.0);
  for (int i = 0; i < 520; ++i)
    pd.deals.push_back({{"id", i + 1}, {"title", "D"}, {"stage_id", i % 2 ? 2 : 5},
                        {"add_time", (i < 30 ? old_day : timefmt::today()) + " 12:00:00"}});
  json r = pipedrive::pipeline(crm(), 30);
  EXPECT_EQ(r["open_total"], "500+");
  EXPECT_EQ(r["by_stage"], (json{{"?", 250}, {"Sales · Demo", 250}}));
  EXPECT_EQ(r["stalled_total"], "30+");
  EXPECT_EQ(r["stalled"].size(), 20u);
  EXPECT_EQ(r["stalled"][0]["days_in_stage"], 45);
  EXPECT_EQ(pd.http.count("GET", "/api/v1/deals"), 5u);
  pipedrive::pipeline(crm(), 30);
  EXPECT_EQ(pd.http.count("GET", "/api/v1/stages"), 1u);  // labels reused within 10 minutes
}

TEST_F(ConnectorsTest, PipedriveErrorsCarryOnlyTheStatus) {
  pd.http.reply("GET", "/api/v1/users/me", {503, "busy"});
  try {
    pipedrive::status(crm());
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(), "pipedrive HTTP 503");
  }
  EXPECT_EQ(waits, (std::vector<double>{2, 4, 6}));
}

// ---------------------------------------------------------------- Jira

TEST_F(ConnectorsTest, JiraLoadsTenKeysAndReportsMissingOnes) {
  std::vector<std::string> keys;
  for (int i = 1; i <= 12; ++i) {
    if (i != 3) jr.add_issue("ADD-" + std::to_string(i), "Issue " + std::to_string(i), "Done", 6);
    keys.push_back(" add-" + std::to_string(i));
  }
  keys[4] = "../rest/api/3/myself";
  json list = jira::issues(tracker(), keys);
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[2], (json{{"key", "ADD-3"}, {"error", "HTTP 404"}}));
  EXPECT_EQ(list[4]["error"], "invalid key");
  EXPECT_EQ(list[0]["status"], "Done");
  EXPECT_EQ(list[0]["comments"].size(), 4u);
  EXPECT_EQ(list[0]["comments"][3]["text"], "comment 6");
  EXPECT_EQ(list[0]["comments"][3]["by"], "Dev 6");
  EXPECT_EQ(list[0]["updated"], "2026-01-05");
  EXPECT_EQ(jr.http.count("GET", "/rest/api/3/issue/.*"), 9u);
  EXPECT_EQ(jr.http.count("GET", "/rest/api/3/myself"), 0u);
  EXPECT_EQ(jr.http.requests("GET", "/rest/api/3/issue/.*")[0].path, "/rest/api/3/issue/ADD-1");
}

TEST_F(ConnectorsTest, JiraSearchEncodesTheQueryAndClampsTheLimit) {
  jr.add_issue("ADD-1", "One", "Open");
  json r = jira::search(tracker(), "assignee = currentUser() AND status != Done ORDER BY updated DESC", 500);
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["issues"][0], (json{{"key", "ADD-1"}, {"summary", "One"}, {"status", "Open"}, {"assignee", "Dev 1"}, {"updated", "2026-01-05"}}));
  auto q = jr.http.requests("GET", "/rest/api/3/search")[0];
  EXPECT_EQ(q.param("jql"), "assignee = currentUser() AND status != Done ORDER BY updated DESC");
  EXPECT_EQ(q.param("maxResults"), "50");
}

TEST(JiraText, DocumentFormatToText) {
  json doc = json::parse(R"({"type":"doc","content":[
    {"type":"paragraph","content":[{"type":"text","text":"line one"},{"type":"hardBreak"},{"type":"text","text":"line two"}]},
    {"type":"paragraph","content":[{"type":"text","text":"second"}]}]})");
  EXPECT_EQ(jira::adf_text(doc), "line one\nline two\nsecond\n");
  EXPECT_EQ(jira::adf_text(nullptr), "");
  EXPECT_EQ(jira::adf_text("plain"), "plain");
}

// ---------------------------------------------------------------- analytics engine

TEST(AnalyticsBlocks, BlocksToText) {
  json points = json::array();
  for (int i = 1; i <= 30; ++i) points.push_back({{"x", "d" + std::to_string(i)}, {"y", i}});
  json blocks = {{{"type", "table"}, {"title", "Renewals"}, {"columns", {"client", "date", "sum"}},
                  {"rows", {{"Acme", "2026-02-01", 1200}, {"Beta", nullptr, 3.5}}}},
                 {{"type", "kpi"}, {"title", "Churn"}, {"value", "4%"}, {"hint", "over 30 days"}},
                 {{"type", "map"}, {"title", "skipped"}},
                 {{"type", "line"}, {"title", "Visitors"}, {"series", {{{"points", points}}}}}};
  std::string md = daa::blocks_to_markdown(blocks);
  std::string want_line = "**Visitors** (line): ";
  for (int i = 1; i <= 24; ++i) want_line += (i > 1 ? ", d" : "d") + std::to_string(i) + ": " + std::to_string(i);
  EXPECT_EQ(md,
            "**Renewals**\n| client | date | sum |\n|---|---|---|\n| Acme | 2026-02-01 | 1200 |\n| Beta |  | 3.5 |\n\n"
            "**Churn**: 4% — over 30 days\n\n" + want_line);
}

TEST_F(ConnectorsTest, EngineAskReportsEachNewStatusAndStopsWithTimeout) {
  fake_clock(5000);
  en.polls = {{{"done", false}, {"status", "A"}}, {{"done", false}, {"status", "A"}}, {{"done", false}, {"status", "B"}}};
  daa::Analytics a(en.url() + "/", [&] { return en.token; });
  a.sleep = [&](double s) { clock += s; };
  std::vector<std::string> lines;
  size_t polls = 0;
  json r = a.ask("renewals?", [&](const std::string& s) { lines.push_back(s); }, 240, [&] {
    polls = en.http.count("GET", "/api/chat/.*");
    return polls >= 3;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r, (json{{"id", "req-1"}, {"error", "timeout"}, {"report_url", en.url() + "/api/report/req-1"}}));
  EXPECT_EQ(en.http.requests("POST", "/api/chat")[0].json()["message"], "renewals?");

  // Without a stop the time limit ends it: 10 s of 2 s polls.
  double t0 = clock;
  json t = a.ask("again", nullptr, 10);
  EXPECT_EQ(t["error"], "timeout");
  EXPECT_DOUBLE_EQ(clock - t0, 10);

  en.polls = {{{"done", true}, {"answer", {{"text", "Три продления"}, {"blocks", {{{"type", "kpi"}, {"title", "n"}, {"value", 3}}}}, {"tokens", 900}, {"cost_usd", 0.02}}}}};
  json done = a.ask("q", nullptr, 240);
  EXPECT_EQ(done["text"], "Три продления");
  EXPECT_EQ(done["blocks"].size(), 1u);
  EXPECT_EQ(done["cost_usd"], 0.02);
}

TEST_F(ConnectorsTest, EngineQueryNamesAreCheckedAndWrongOnesListTheCatalogue) {
  en.templates = {{{"name", "renewals_due"}}, {{"name", "churn_signals"}}};
  en.snapshots["renewals_due"] = {{{"client", "Acme"}}};
  daa::Analytics a(en.url(), [&] { return en.token; });
  EXPECT_EQ(a.query("renewals_due", {{"days_ahead", 30}, {"text", "a&b"}}), (json{{{"client", "Acme"}}}));
  auto q = en.http.requests("GET", "/api/snapshots/renewals_due")[0];
  EXPECT_EQ(q.param("days_ahead"), "30");
  EXPECT_EQ(q.param("text"), "a&b");
  EXPECT_EQ(a.query("nope", {}), (json{{"error", "unknown snapshot: nope"}, {"hint", "имя запроса из списка: renewals_due, churn_signals"}}));
  EXPECT_THROW(a.query("../admin", {}), ValueError);
}

TEST_F(ConnectorsTest, EngineClientTokenRules) {
  auto ms = [] { return std::string("ms-bearer"); };
  EXPECT_EQ(engine::client({en.url(), ""}, nullptr), nullptr);
  save("engine", {{"url", en.url()}});
  EXPECT_EQ(status("engine", true), (json{{"ok", false}, {"detail", "needs_token"}}));
  EXPECT_EQ(status("engine", true, ms)["detail"], "HttpError: analytics engine HTTP 401");
  EXPECT_EQ(en.http.requests().back().header("Authorization"), "Bearer ms-bearer");

  save("engine", {{"token", en.token}});
  en.templates = {{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}};
  EXPECT_EQ(status("engine", true, ms), (json{{"ok", true}, {"detail", "3"}}));  // own token wins
  EXPECT_EQ(en.http.requests().back().header("Authorization"), "Bearer " + en.token);

  save("engine", {{"url", "http://engine.example.com"}});
  std::string d = status("engine", true)["detail"];
  EXPECT_TRUE(d.starts_with("ValueError: analytics engine: keys are sent over https only")) << d;
}

}  // namespace
