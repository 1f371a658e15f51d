// The business connections through the server: the listing, saving a card (checked at once),
// the masked refusal, forgetting, the capability cards and the state answer without network.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "connectors/registry.h"
#include "core/config.h"
#include "core/i18n.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_business.h"
#include "support/temp_home.h"

using namespace kelvory;

namespace {

// Points ZENDESK_BASE_URL at the fake Zendesk and clears the connector cache before and after each
// test, so statuses from one test do not carry into the next. The server opens no message sources.
struct IntegrationsApi : ::testing::Test {
  testkit::TempHome home;
  testkit::TempDir static_dir;
  testkit::FakeZendesk zd;
  std::unique_ptr<server::State> state;
  int port = 0;

  void SetUp() override {
    ::setenv("ZENDESK_BASE_URL", zd.origin().c_str(), 1);
    connectors::clear_cache();
    server::Options o;
    o.single_instance = false;
    o.static_dir = static_dir.path();
    o.start_background = false;
    o.open_sources = [](const json&, const config::Env&) { return std::map<std::string, std::shared_ptr<Source>>{}; };
    state = std::make_unique<server::State>(o);
    port = state->start_background_server();
  }
  void TearDown() override {
    state.reset();
    ::unsetenv("ZENDESK_BASE_URL");
    connectors::clear_cache();
  }
  http::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testkit::api_call(port, method, path, body);
  }
  json cap(const std::string& name) {
    json caps = call("GET", "/api/state").json_body()["capabilities"];
    for (const auto& c : caps)
      if (c["name"] == name) return c;
    return nullptr;
  }
  // The capability check runs in the background after a save: wait for its result.
  json wait_cap(const std::string& name, const std::string& detail) {
    json c;
    for (int i = 0; i < 100; ++i) {
      c = cap(name);
      if (c.is_object() && c["detail"] == detail) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return c;
  }
};

TEST_F(IntegrationsApi, SaveChecksAtOnceAndTheKeyNeverComesBack) {
  // A subdomain given as a full URL with a scheme and a trailing slash is stored as just "acme".
  auto r = call("POST", "/api/integrations/zendesk", {{"subdomain", "https://acme.zendesk.com/"}, {"email", zd.email}, {"token", zd.token}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"detail", "Anna"}}));
  EXPECT_EQ(config::secret_get("zendesk_subdomain"), "acme");

  // The request count before /api/state; because it is unchanged afterwards, the state answer made
  // no Zendesk call.
  size_t checks = zd.http.requests().size();
  json st = call("GET", "/api/state").json_body();
  EXPECT_EQ(zd.http.requests().size(), checks);  // the state answer reads cached statuses only
  json item = st["integrations"][0];
  EXPECT_EQ(item["name"], "zendesk");
  EXPECT_EQ(item["status"], (json{{"ok", true}, {"detail", "Anna"}}));
  // A stored token is reported only as true, never as its text.
  EXPECT_EQ(item["values"]["token"], true);
  std::string listing = call("GET", "/api/integrations").body;
  EXPECT_EQ(listing.find(zd.token), std::string::npos);
  // The listing holds four integrations and never contains the token.
  EXPECT_EQ(json::parse(listing)["items"].size(), 4u);

  json support = wait_cap("support", i18n::t("cap_support_detail", {{"who", "Anna"}}));
  EXPECT_EQ(support["ok"], true);
  EXPECT_EQ(support["via"], "zendesk");
  // With no CRM connected, its card shows the connect hint.
  EXPECT_EQ(cap("crm")["detail"], i18n::t("cap_connect_hint"));

  // Saving again without the key keeps it.
  r = call("POST", "/api/connectors/zendesk", {{"subdomain", "acme"}, {"email", zd.email}, {"token", ""}});
  EXPECT_EQ(r.json_body()["ok"], true);
  // An empty token on a later save keeps the stored one; the /api/connectors path is accepted too.
  EXPECT_EQ(config::secret_get("zendesk_token"), zd.token);
}

TEST_F(IntegrationsApi, WrongKeyShowsTheMaskedRefusalAndForgetRemovesEverything) {
  // The fake answers 401 with a body that echoes the token; the detail must name the status while
  // masking the token.
  zd.http.reply_json("GET", "/api/v2/users/me.json", {{"error", "Couldn't authenticate you"}, {"sent", "zd-bad-token-424242"}}, 401);
  auto r = call("POST", "/api/integrations/zendesk", {{"subdomain", "acme"}, {"email", zd.email}, {"token", "zd-bad-token-424242"}});
  json j = r.json_body();
  EXPECT_EQ(j["ok"], false);
  std::string d = j["detail"];
  EXPECT_NE(d.find("zendesk HTTP 401"), std::string::npos) << d;
  EXPECT_EQ(d.find("zd-bad-token-424242"), std::string::npos) << d;

  // An extra OAuth mark is set to show that forgetting removes it too.
  config::secret_set("zendesk_oauth", "1");
  r = call("POST", "/api/integrations/zendesk", {{"forget", true}});
  EXPECT_EQ(r.json_body(), (json{{"ok", true}}));
  for (const char* k : {"zendesk_subdomain", "zendesk_email", "zendesk_token", "zendesk_oauth"}) EXPECT_FALSE(config::secret_get(k)) << k;
  json item = call("GET", "/api/integrations").json_body()["items"][0];
  EXPECT_EQ(item["configured"], false);
  EXPECT_TRUE(item["status"].is_null());
}

TEST_F(IntegrationsApi, RefusedRequests) {
  struct Case {
    std::string path, body;
    int status;
    std::string detail;
  } cases[] = {
      {"/api/integrations/zendesk", "not json", 400, "expected a JSON body"},
      {"/api/integrations/salesforce", "{}", 404, "unknown integration: salesforce"},
  };
  for (const auto& c : cases) {
    // Sent with http::send directly, with the X-Token header, so the body can be text that is not
    // JSON.
    http::Request rq;
    rq.method = "POST";
    rq.url = "http://127.0.0.1:" + std::to_string(port) + c.path;
    rq.headers = {{"X-Token", server::TOKEN()}, {"Content-Type", "application/json"}};
    rq.body = c.body;
    auto r = http::send(rq);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.json_body()["detail"], c.detail) << c.path;
  }
  // A JSON value that is not an object counts as an empty one.
  auto r = call("POST", "/api/integrations/jira", json::array());
  // jira has nothing stored, so the answer is not_configured instead of an error.
  EXPECT_EQ(r.json_body(), (json{{"ok", false}, {"detail", "not_configured"}}));
}

}  // namespace
