#include "auth/msgraph.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "core/config.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/timefmt.h"
#include "support/fake_graph.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

using testkit::FakeGraph;

json wait_state(GraphAuth& auth, const std::string& not_state = "pending") {
  for (int i = 0; i < 500; ++i) {
    json st = auth.login_status();
    if (st["state"] != not_state) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return auth.login_status();
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

class MsGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write(".env", fake.env_text());
    msgraph::set_sleeper([this](double s) {
      std::lock_guard lock(sleep_mu);
      sleeps.push_back(s);
    });
  }
  void TearDown() override {
    msgraph::set_sleeper({});
    timefmt::set_clock({});
  }
  // Moves the clock `seconds` ahead of the real one.
  void advance(double seconds) {
    timefmt::set_clock([seconds] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + seconds;
    });
  }
  std::shared_ptr<GraphAuth> signed_in() {
    auto auth = std::make_shared<GraphAuth>();
    testkit::sign_in(*auth, fake);
    return auth;
  }

  testkit::TempHome home;
  FakeGraph fake;
  std::mutex sleep_mu;
  std::vector<double> sleeps;
};

TEST_F(MsGraph, DeviceFlowPendingThenDoneAndSurvivesRestart) {
  GraphAuth auth;
  EXPECT_EQ(auth.login_status()["state"], "idle");
  json code = auth.login_start();
  EXPECT_FALSE(code["user_code"].get<std::string>().empty());
  EXPECT_EQ(code["verification_uri"], "https://microsoft.com/devicelogin");
  // Polled at least once while the user has not finished: still pending, same code on a repeat.
  for (int i = 0; i < 200 && fake.token_calls("urn:ietf:params:oauth:grant-type:device_code") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(auth.login_status()["state"], "pending");
  EXPECT_EQ(auth.login_start(), code);
  EXPECT_EQ(fake.devicecode_calls(), 1u);
  auto dc = fake.http.requests("POST", ".*/devicecode").at(0);
  EXPECT_EQ(dc.path, "/" + fake.tenant + "/oauth2/v2.0/devicecode");
  EXPECT_EQ(dc.param("scope"),
            "User.Read Chat.Read ChannelMessage.Read.All Chat.ReadWrite Mail.Send openid profile offline_access");

  fake.approve();
  json st = wait_state(auth);
  EXPECT_EQ(st, (json{{"state", "done"}, {"name", "Анна Петрова"}}));
  EXPECT_EQ(auth.account_name(), "anna@contoso.example");
  EXPECT_TRUE(auth.signed_in());
  EXPECT_TRUE(fake.token_scopes(auth.token()).count("chat.read"));

  // The cache is the secret msal_cache; a new object (a restart) is signed in from it and uses
  // the cached access token without asking the identity platform.
  auto stored = config::secret_get(msgraph::CACHE_SECRET);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("RefreshToken"), std::string::npos);
  GraphAuth again;
  EXPECT_EQ(again.account_name(), "anna@contoso.example");
  EXPECT_EQ(again.token(), auth.token());
  EXPECT_EQ(fake.token_calls("refresh_token"), 0u);
  auto chk = again.check();
  EXPECT_TRUE(chk.ok.value_or(false));
  EXPECT_EQ(chk.detail, i18n::t("signed_in_as", {{"who", "Анна Петрова"}}));
}

TEST_F(MsGraph, FailedFlowsEndInErrorOrDoNotStart) {
  GraphAuth auth;
  auth.login_start();
  fake.decline();
  EXPECT_EQ(wait_state(auth), (json{{"state", "error"}, {"detail", "AADSTS70000: The user declined the sign-in."}}));
  EXPECT_FALSE(auth.signed_in());
  // A new flow may start after a failed one.
  auth.login_start();
  EXPECT_EQ(fake.devicecode_calls(), 2u);

  GraphAuth wrong("not-registered", fake.tenant);
  std::string err = error_of([&] { wrong.login_start(); });
  EXPECT_EQ(err.rfind("device flow: AADSTS700016", 0), 0u) << err;
  EXPECT_EQ(wrong.login_status()["state"], "idle");
}

TEST_F(MsGraph, NotConfiguredAndNotSignedInTexts) {
  home.write(".env", "MS_AUTHORITY_HOST=" + fake.authority() + "\n");
  GraphAuth bare;
  std::string not_configured = "teams_not_configured: " + i18n::t("ms_not_configured");
  EXPECT_EQ(error_of([&] { bare.token(); }), not_configured);
  EXPECT_EQ(error_of([&] { bare.login_start(); }), not_configured);
  EXPECT_FALSE(bare.signed_in());
  EXPECT_EQ(bare.check().detail, not_configured);
  EXPECT_EQ(bare.display_name(), std::nullopt);

  GraphAuth nobody(fake.client_id, fake.tenant);
  std::string sign_in = "teams_not_connected: " + i18n::t("ms_sign_in");
  EXPECT_EQ(error_of([&] { nobody.token(); }), sign_in);
  EXPECT_EQ(error_of([&] { nobody.token(msgraph::SCOPES_MAIL_READ); }), sign_in);
  EXPECT_EQ(error_of([&] { nobody.id_token(); }), sign_in);
  EXPECT_EQ(nobody.account_name(), std::nullopt);
  auto st = nobody.check();
  EXPECT_FALSE(st.ok.value_or(true));
  EXPECT_EQ(st.detail, sign_in);
  EXPECT_EQ(fake.http.requests().size(), 0u);
}

TEST_F(MsGraph, RefreshWhenTheAccessTokenExpiresAndExpiredSession) {
  auto auth = signed_in();
  std::string first = auth->token();
  advance(3600);  // the access token (1 hour) is stale now
  std::string second = auth->token();
  EXPECT_NE(second, first);
  ASSERT_EQ(fake.token_calls("refresh_token"), 1u);
  auto r = fake.http.requests("POST", ".*/token").back();
  EXPECT_EQ(r.param("scope"), "User.Read Chat.Read ChannelMessage.Read.All openid profile offline_access");
  EXPECT_EQ(r.param("client_id"), fake.client_id);
  EXPECT_EQ(auth->token(), second);  // cached again
  EXPECT_EQ(fake.token_calls("refresh_token"), 1u);

  fake.revoke_refresh_tokens();
  advance(2 * 3600);
  EXPECT_EQ(error_of([&] { auth->token(); }), "teams_not_connected: " + i18n::t("ms_expired"));
  EXPECT_FALSE(auth->check().ok.value_or(true));
}

TEST_F(MsGraph, ScopeNotGrantedLeavesTheBaseSetWorking) {
  auto auth = signed_in();
  EXPECT_EQ(error_of([&] { auth->token(msgraph::SCOPES_MAIL_READ); }), "scope_not_granted: Mail.Read");
  EXPECT_EQ(error_of([&] { auth->token(std::vector<std::string>{"Mail.Read", "Calendars.Read"}); }),
            "scope_not_granted: Mail.Read Calendars.Read");
  EXPECT_TRUE(auth->check().ok.value_or(false));
  // Scopes asked for at sign-in come from the cache; a set equal to the base one is the base one.
  EXPECT_TRUE(fake.token_scopes(auth->token(msgraph::SCOPES_CHAT_SEND)).count("chat.readwrite"));
  EXPECT_EQ(auth->token(std::vector<std::string>{"chat.read", "User.Read", "ChannelMessage.Read.All"}), auth->token());

  fake.grant_admin("Mail.Read");
  std::string mail = auth->token(msgraph::SCOPES_MAIL_READ);
  EXPECT_TRUE(fake.token_scopes(mail).count("mail.read"));
}

TEST_F(MsGraph, IdTokenIsReusedUntilTwoMinutesBeforeExpiry) {
  fake.set_id_token_life(3600);
  auto auth = signed_in();
  std::string id = auth->id_token();
  EXPECT_EQ(msgraph::jwt_claims(id)["preferred_username"], "anna@contoso.example");
  EXPECT_EQ(auth->id_token(), id);
  EXPECT_EQ(fake.token_calls("refresh_token"), 0u);

  // 90 seconds left: the silent acquisition hits the cached access token (no ID token), so a
  // forced refresh brings a new one. Eight threads at once refresh only once.
  advance(3600 - 90);
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = auth->id_token(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.token_calls("refresh_token"), 1u);
  for (auto& g : got) {
    EXPECT_NE(g, id);
    EXPECT_EQ(g, got[0]);
  }

  // After a restart nothing is remembered: one forced refresh.
  GraphAuth again;
  EXPECT_FALSE(again.id_token().empty());
  EXPECT_EQ(fake.token_calls("refresh_token"), 2u);
  EXPECT_EQ(again.display_name(), "Анна Петрова");
}

TEST_F(MsGraph, LogoutForgetsTheAccountEverywhere) {
  auto auth = signed_in();
  auth->id_token();
  auth->logout();
  std::string sign_in = "teams_not_connected: " + i18n::t("ms_sign_in");
  EXPECT_FALSE(auth->signed_in());
  EXPECT_EQ(error_of([&] { auth->id_token(); }), sign_in);
  EXPECT_EQ(error_of([&] { auth->token(); }), sign_in);
  EXPECT_EQ(auth->login_status()["state"], "idle");
  auto stored = config::secret_get(msgraph::CACHE_SECRET).value_or("");
  EXPECT_EQ(stored.find("rt-"), std::string::npos);
  EXPECT_FALSE(GraphAuth().signed_in());
  // Usable again: the next sign-in starts a new flow.
  testkit::sign_in(*auth, fake);
  EXPECT_TRUE(auth->signed_in());
}

TEST_F(MsGraph, LegacyCacheFileSeedsAnEmptyCache) {
  std::string cache;
  {
    auto auth = signed_in();
    cache = config::secret_get(msgraph::CACHE_SECRET).value();
    config::secret_set(msgraph::CACHE_SECRET, std::nullopt);
  }
  testkit::TempDir fake_home;
  const char* old = ::getenv("HOME");
  std::string old_home = old ? old : "";
  ::setenv("HOME", fake_home.path().c_str(), 1);
  std::filesystem::create_directories(fake_home.path() / ".oldapp");
  json_store::write_atomic(fake_home.path() / ".oldapp" / ".token_cache.json", cache);
  home.write(".env", fake.env_text() + "MS_LEGACY_CACHE_DIR=.oldapp\n");
  GraphAuth seeded;
  bool signed_in = seeded.signed_in();
  bool secret_untouched = !config::secret_get(msgraph::CACHE_SECRET).has_value();
  advance(3600);
  seeded.token();  // a refresh changes the cache: now it is written as the secret
  bool written = config::secret_get(msgraph::CACHE_SECRET).has_value();
  if (old) ::setenv("HOME", old_home.c_str(), 1);
  else ::unsetenv("HOME");
  EXPECT_TRUE(signed_in);
  EXPECT_TRUE(secret_untouched);
  EXPECT_TRUE(written);
}

// ---- Graph requests ----

TEST_F(MsGraph, ThrottlingWaitsForRetryAfterCappedAt30) {
  auto auth = signed_in();
  std::string t = auth->token();
  struct Case {
    int throttled;
    std::optional<std::string> retry_after;
    int status;
    std::vector<double> waits;
    bool fails;
  };
  std::vector<Case> cases = {
      {1, "120", 429, {30}, false},
      {1, std::nullopt, 429, {5}, false},
      {1, "", 503, {5}, false},
      {2, "7", 503, {7, 7}, false},
      {3, "2", 429, {2, 2}, true},  // the third attempt is the last one
  };
  for (auto& c : cases) {
    sleeps.clear();
    fake.throttle(c.throttled, c.retry_after, c.status);
    std::string err = error_of([&] { EXPECT_EQ(msgraph::get(t, "/me")["displayName"], "Анна Петрова"); });
    EXPECT_EQ(sleeps, c.waits) << c.retry_after.value_or("<none>");
    if (c.fails) EXPECT_EQ(err, "HTTP " + std::to_string(c.status) + ": TooManyRequests");
    else EXPECT_EQ(err, "<no error>");
    fake.throttle(0, std::nullopt);
  }
  // tries=1: no retry at all.
  sleeps.clear();
  fake.throttle(1, "1");
  try {
    msgraph::get(t, "/me", {}, 60, 1);
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 429);
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(MsGraph, PostAndQueryParameters) {
  auto auth = signed_in();
  // 202 without a body.
  json r = msgraph::post(auth->token(msgraph::SCOPES_MAIL_SEND), "/me/messages/AAMk%3D/reply", json{{"comment", "ok"}});
  EXPECT_EQ(r, json::object());
  // 201 with a body; query parameters encoded, "$" kept.
  json sent = msgraph::post(auth->token(msgraph::SCOPES_CHAT_SEND), "/me/chats/19:a@thread.v2/messages",
                            json{{"body", {{"contentType", "text"}, {"content", "hi"}}}});
  EXPECT_EQ(sent["body"]["content"], "hi");
  msgraph::get(auth->token(), "/me", {{"$select", "id,displayName"}, {"x", "a b&c"}});
  auto q = fake.http.requests("GET", "/v1.0/me").back();
  EXPECT_EQ(q.target, "/v1.0/me?$select=id%2CdisplayName&x=a%20b%26c");
  EXPECT_EQ(q.header("authorization"), "Bearer " + auth->token());
  try {
    msgraph::get(auth->token(), "/me/nothing-here");
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

TEST_F(MsGraph, TokenNeverLeavesTheGraphOrigin) {
  auto auth = signed_in();
  testkit::FakeHttpServer other;
  other.reply_json("GET", ".*", json{{"value", json::array()}});
  for (const std::string& url :
       std::vector<std::string>{other.url("/v1.0/me"), "http://localhost:" + std::to_string(fake.http.port()) + "/v1.0/me",
                                "https://graph.microsoft.com/v1.0/me"}) {
    std::string err = error_of([&] { msgraph::get(auth->token(), url); });
    EXPECT_EQ(err.rfind("refusing to send the Graph token to ", 0), 0u) << url << " " << err;
  }
  EXPECT_EQ(other.requests().size(), 0u);
  // A full URL on the Graph origin is fine (next links).
  EXPECT_EQ(msgraph::get(auth->token(), fake.graph_base() + "/me")["id"], "u-anna");
  // A plain-http Graph base on another host never gets the token.
  home.write(".env", fake.env_text() + "GRAPH_BASE_URL=http://graph.example.invalid/v1.0\n");
  EXPECT_NE(error_of([&] { msgraph::get("tok", "/me"); }).find("plain http"), std::string::npos);
}

// ---- text helpers ----

TEST(MsGraphText, HtmlTextSegmentsAndBase64) {
  struct Case {
    std::string in, out;
  };
  for (auto& c : std::vector<Case>{
           {"<p>Привет,&nbsp;<b>мир</b></p>\n<p>a&amp;b &lt;tag&gt; &#8212; &#x41;&#39;</p>", "Привет, мир a&b <tag> — A'"},
           {"<html><head><style>p {margin:0}</style></head><body>Текст<!-- note --></body></html>", "Текст"},
           {"plain  text\r\n with   spaces ", "plain text with spaces"},
           {"a < b and c", "a < b and c"},
           {"&unknown; &amp", "&unknown; &amp"},
       })
    EXPECT_EQ(msgraph::html_text(c.in), c.out) << c.in;

  EXPECT_EQ(msgraph::segment("19:abc@thread.v2", "chat id"), "19:abc@thread.v2");
  EXPECT_EQ(msgraph::segment("a/b?c#d%e=", "id"), "a%2Fb%3Fc%23d%25e%3D");
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a b", "a\nb", "\xD0\xB0", std::string(1025, 'a')})
    EXPECT_THROW(msgraph::segment(bad, "chat id"), ValueError) << bad;

  EXPECT_EQ(msgraph::b64decode("aGVsbG8="), "hello");
  EXPECT_EQ(msgraph::b64decode("aGVsbG8"), "hello");
  EXPECT_EQ(msgraph::b64decode("-_8"), std::string("\xfb\xff"));
  EXPECT_EQ(msgraph::b64decode("a$b="), std::nullopt);
  EXPECT_EQ(msgraph::jwt_claims("x." + msgraph::b64url_encode(R"({"name":"A"})") + ".s")["name"], "A");
  EXPECT_EQ(msgraph::jwt_claims("garbage"), json::object());
}

}  // namespace
}  // namespace kelvory
