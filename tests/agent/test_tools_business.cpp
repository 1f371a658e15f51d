// The business tools over the loopback fakes of Zendesk, Pipedrive, Jira and the analytics
// engine: argument limits, ids checked before any request, errors without keys, the analyst's
// blocks and report link.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/daa.h"
#include "agent/tools.h"
#include "connectors/net.h"
#include "connectors/pipedrive.h"
#include "connectors/registry.h"
#include "core/config.h"
#include "core/i18n.h"
#include "support/fake_business.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

// Each test gets its own temporary home and its own loopback fakes. The config starts as an empty
// object, and two lists record every progress line and every block the toolbox emits. analytics
// stays null unless a test assigns it before calling make(), so the analytics tools answer "not
// configured" by default.
struct BusinessTools : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeZendesk zd;
  testkit::FakePipedrive pd;
  testkit::FakeJira jr;
  testkit::FakeEngine en;
  config::Shared cfg{json::object()};
  std::vector<std::string> lines;
  std::vector<json> blocks;
  std::shared_ptr<daa::Analytics> analytics;

  // Zendesk and Pipedrive read their base URL from the environment, so their requests go to the
  // fakes' origins. The overwrite flag 1 replaces any value already set in the process.
  void SetUp() override {
    ::setenv("ZENDESK_BASE_URL", zd.origin().c_str(), 1);
    ::setenv("PIPEDRIVE_BASE_URL", pd.origin().c_str(), 1);
    // The no-op sleeper makes every pause the connector network layer takes return at once.
    connectors::net::set_sleeper([](double) {});
    // Both caches are emptied so saved connections or stage names from an earlier test cannot
    // answer for this one.
    connectors::clear_cache();
    connectors::pipedrive::clear_stage_cache();
  }
  void TearDown() override {
    ::unsetenv("ZENDESK_BASE_URL");
    ::unsetenv("PIPEDRIVE_BASE_URL");
    // nullptr hands waiting back to the default sleeper, so later tests in the process do not keep
    // the no-op.
    connectors::net::set_sleeper(nullptr);
  }
  // The callbacks capture this, so the Toolbox must not outlive the fixture. Sources is empty
  // because these tools reach their services through the saved connectors.
  std::unique_ptr<Toolbox> make() {
    Toolbox::Options o;
    o.progress = [this](const std::string& l) { lines.push_back(l); };
    o.on_blocks = [this](json b) { blocks.push_back(std::move(b)); };
    o.analytics = analytics;
    return std::make_unique<Toolbox>(tools::Sources{}, cfg, std::move(o));
  }
  // The saved credentials match those each fake expects, so a failing request fails only for a
  // reason the test chose.
  void connect_all() {
    connectors::save("zendesk", {{"subdomain", "acme"}, {"email", zd.email}, {"token", zd.token}});
    connectors::save("pipedrive", {{"domain", "acme"}, {"token", pd.token}});
    connectors::save("jira", {{"base_url", jr.base_url()}, {"email", jr.email}, {"token", jr.token}});
  }
};

TEST_F(BusinessTools, UnconfiguredConnectionsPointToTheSettings) {
  auto tb = make();
  struct Case {
    const char* tool;
    json args;
    json want;
  } cases[] = {
      {"support_tickets", {{"mode", "stale"}}, {{"error", "zendesk_not_configured"}, {"hint", "Settings → Integrations → Zendesk"}}},
      {"crm_search", {{"query", "Acme"}}, {{"error", "crm_not_configured"}, {"hint", "Settings → Integrations → Pipedrive"}}},
      {"crm_pipeline", json::object(), {{"error", "crm_not_configured"}, {"hint", "Settings → Integrations → Pipedrive"}}},
      {"jira_issues", {{"keys", {"ADD-1"}}}, {{"error", "jira_not_configured"}, {"hint", "Settings → Integrations → Jira"}}},
      {"velto_query", {{"name", "renewals_due"}}, {{"error", "analytics_not_configured"}, {"hint", "Settings → Integrations → Analytics engine (database)"}}},
      {"velto_ask", {{"question", "?"}}, {{"error", "analytics_not_configured"}, {"hint", "Settings → Integrations → Analytics engine (database)"}}},
  };
  // The whole JSON reply is compared, so any key besides error and hint would fail the case.
  for (const auto& c : cases) EXPECT_EQ(json::parse(tb->call(c.tool, c.args)), c.want) << c.tool;
  // An unconfigured tool must refuse before sending anything, so the Zendesk fake sees no request.
  EXPECT_TRUE(zd.http.requests().empty());
}

TEST_F(BusinessTools, SupportTicketsClampsLimitAndIdle) {
  connect_all();
  for (int i = 1; i <= 250; ++i) zd.add_ticket(i, "open", 400, 380, 0, 0);
  auto tb = make();
  // 250 tickets are asked for with a limit of 500. The reply holds 100, fetched in two search
  // requests, and the query reaches Zendesk with its surrounding spaces trimmed.
  json r = json::parse(tb->call("support_tickets", {{"mode", "search"}, {"query", "  type:ticket  "}, {"limit", 500}}));
  EXPECT_EQ(r["tickets"].size(), 100u);
  EXPECT_EQ(zd.http.count("GET", "/api/v2/search.json"), 2u);
  EXPECT_EQ(zd.http.requests("GET", "/api/v2/search.json")[0].param("query"), "type:ticket");
  // An idle of 0 and a missing idle both fall back to 30 days. Out-of-range values are clamped:
  // 1000 becomes 365 and -5 becomes 1. The limit of 1 keeps each reply to one ticket.
  for (auto [idle, want] : std::vector<std::pair<json, int>>{{0, 30}, {nullptr, 30}, {1000, 365}, {-5, 1}}) {
    json args = {{"mode", "stale"}, {"limit", 1}};
    if (!idle.is_null()) args["idle"] = idle;
    json s = json::parse(tb->call("support_tickets", args));
    EXPECT_EQ(s["thresholds"]["idle_days"], want) << idle;
    EXPECT_EQ(s["tickets"].size(), 1u);
  }
  // The first progress line of the whole run is the search status.
  EXPECT_EQ(lines.front(), i18n::t("st_zd_search"));
}

TEST_F(BusinessTools, IdsAreCheckedBeforeAnyRequest) {
  connect_all();
  auto tb = make();
  size_t before = zd.http.requests().size() + pd.http.requests().size();
  // A value with a separator, a path step, a negative number and a fraction are each refused with
  // an error, both as a Zendesk and as a Pipedrive id.
  for (json id : {json("12; DROP"), json("../users/me"), json(-3), json(1.5)}) {
    EXPECT_NE(json::parse(tb->call("support_tickets", {{"mode", "ticket"}, {"id", id}})).value("error", ""), "") << id;
    EXPECT_NE(json::parse(tb->call("crm_deal", {{"id", id}})).value("error", ""), "") << id;
  }
  // Neither fake received a request, so the id check comes before any network call.
  EXPECT_EQ(zd.http.requests().size() + pd.http.requests().size(), before);

  zd.add_ticket(77, "open", 3, 1);
  // A numeric string is accepted as an id, and the ticket comes back with a numeric id.
  EXPECT_EQ(json::parse(tb->call("support_tickets", {{"mode", "ticket"}, {"id", "77"}}))["id"], 77);
}

TEST_F(BusinessTools, JiraKeysAreSentUpperCasedAndBadOnesGetTheirOwnEntry) {
  connect_all();
  jr.add_issue("ADD-101", "Player freezes", "In Progress", 1);
  auto tb = make();
  // The first key is trimmed and upper-cased before it is sent. The second is not a valid key, so
  // it gets its own entry holding its text exactly as given.
  json r = json::parse(tb->call("jira_issues", {{"keys", {" add-101 ", "drop table"}}}));
  EXPECT_EQ(r[0]["key"], "ADD-101");
  EXPECT_EQ(r[0]["status"], "In Progress");
  EXPECT_EQ(r[1], (json{{"key", "drop table"}, {"error", "invalid key"}}));
  // The path is a pattern, so this counts every issue request: only the valid key was sent.
  EXPECT_EQ(jr.http.requests("GET", "/rest/api/3/issue/.*").size(), 1u);
  EXPECT_EQ(lines.back(), i18n::t("st_jira"));
}

TEST_F(BusinessTools, ErrorsReachTheModelWithoutKeys) {
  connectors::save("zendesk", {{"subdomain", "acme"}, {"email", zd.email}, {"token", "zd-typo-token-55555"}});
  connectors::save("pipedrive", {{"domain", "acme"}, {"token", "pd-typo-token-66666"}});
  // The 401 body echoes the token, so the tool must strip it from the error it hands the model.
  zd.http.reply_json("GET", "/api/v2/search.json", {{"error", "Couldn't authenticate you"}, {"token", "zd-typo-token-55555"}}, 401);
  auto tb = make();
  std::string z = json::parse(tb->call("support_tickets", {{"mode", "stale"}}))["error"];
  EXPECT_TRUE(z.starts_with("zendesk: HttpError: zendesk HTTP 401: ")) << z;
  EXPECT_EQ(z.find("zd-typo-token-55555"), std::string::npos) << z;
  std::string p = json::parse(tb->call("crm_search", {{"query", "Acme"}}))["error"];
  // The Pipedrive error carries only the status, with nothing taken from the body.
  EXPECT_EQ(p, "crm: HttpError: pipedrive HTTP 401");
}

TEST_F(BusinessTools, CrmPipelineAndSearch) {
  connect_all();
  pd.pipelines = {{{"id", 1}, {"name", "Sales"}}};
  pd.stages = {{{"id", 2}, {"name", "Demo"}, {"pipeline_id", 1}}};
  pd.deals.push_back({{"id", 5}, {"title", "Acme"}, {"stage_id", 2}, {"add_time", "2020-01-01 10:00:00"}});
  pd.deal_hits = {{{"id", 5}, {"title", "Acme"}, {"stage", {{"id", 2}, {"name", "Demo"}}}, {"status", "open"},
                   {"organization", {{"name", "Acme Ltd"}}}, {"owner", {{"id", 7}}}}};
  pd.org_hits = {{{"id", 3}, {"name", "Acme Ltd"}}};
  auto tb = make();
  // A 150-character query is cut to 100 characters before it is sent. The deal's stage is shown as
  // "pipeline · stage", built from the pipeline and stage lists.
  json s = json::parse(tb->call("crm_search", {{"query", std::string(150, 'a')}}));
  EXPECT_EQ(s["deals"][0], (json{{"id", 5}, {"title", "Acme"}, {"stage", "Sales · Demo"}, {"status", "open"}, {"org", "Acme Ltd"}}));
  EXPECT_EQ(s["organizations"][0], (json{{"id", 3}, {"name", "Acme Ltd"}}));
  EXPECT_EQ(pd.http.requests("GET", "/api/v1/deals/search")[0].param("term").size(), 100u);
  // stalled_days 0 falls back to 30 days, and the deal added in 2020 counts as stalled.
  json p = json::parse(tb->call("crm_pipeline", {{"stalled_days", 0}}));
  EXPECT_EQ(p["threshold_days"], 30);
  EXPECT_EQ(p["stalled"][0]["id"], 5);
}

TEST_F(BusinessTools, AnalystAnswerShowsBlocksAndGivesTheModelText) {
  // The first poll reports progress and the second carries the answer. The progress status is
  // passed on as a progress line.
  en.polls = {{{"done", false}, {"status", "выбираю запросы"}},
              {{"done", true},
               {"answer", {{"text", "Продлений три."}, {"blocks", {{{"type", "kpi"}, {"title", "Продления"}, {"value", 3}}}}}}}};
  analytics = std::make_shared<daa::Analytics>(en.url(), [this] { return en.token; });
  // Polling waits cost no time.
  analytics->sleep = [](double) {};
  auto tb = make();
  std::string out = tb->call("velto_ask", {{"question", "какие продления?"}});
  std::string url = en.url() + "/api/report/req-1";
  // The model receives the answer text, then each kpi block as a bold title with its value, then a
  // link to the report for request req-1. Blank lines separate the three parts.
  EXPECT_EQ(out, "Продлений три.\n\n**Продления**: 3\n\n[Отчёт аналитика](" + url + ")");
  ASSERT_EQ(blocks.size(), 1u);
  // The same blocks reach the chat through on_blocks, tagged with the employee, the question and
  // the report link.
  EXPECT_EQ(blocks[0], (json{{"employee", "analyst"}, {"question", "какие продления?"},
                             {"blocks", {{{"type", "kpi"}, {"title", "Продления"}, {"value", 3}}}}, {"report_url", url}}));
  EXPECT_EQ(lines, (std::vector<std::string>{i18n::t("st_analyst_ask"), "выбираю запросы"}));

  // A stored snapshot comes back unchanged. A name with path steps is refused with an error that
  // mentions the query name.
  en.snapshots["renewals_due"] = json::array({{{"client", "Acme"}}});
  EXPECT_EQ(json::parse(tb->call("velto_query", {{"name", "renewals_due"}, {"params", {{"days_ahead", 30}}}})),
            json::array({{{"client", "Acme"}}}));
  EXPECT_NE(json::parse(tb->call("velto_query", {{"name", "x/../y"}}))["error"].get<std::string>().find("query name"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvory
