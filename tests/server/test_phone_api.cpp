/*
 * Checks phone pairing through the local API: pairing is refused with 503 when no server is
 * configured or when the server's features do not offer relay, and with relay offered the pair,
 * status, state and unpair endpoints are checked together. The server's address and key come from
 * environment variables that EnvVar sets for the life of a test, and FakeRelay answers the
 * features request.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/config.h"
#include "relay/relay.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_relay.h"
#include "support/temp_home.h"

using namespace kelvory;

namespace {

// Sets the variable for its own lifetime and unsets it on destruction; a value present before is
// not restored.
struct EnvVar {
  std::string name;
  EnvVar(std::string n, const std::string& v) : name(std::move(n)) { ::setenv(name.c_str(), v.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

testkit::FakeRelay::Options backend(bool relay) {
  testkit::FakeRelay::Options o;
  // Only GET on a target starting with /v1/features gets 200 with the relay flag; any other
  // request gets a default HttpReply.
  o.http = [relay](const std::string& method, const std::string& target, const std::string&) {
    testkit::FakeRelay::HttpReply r;
    if (method == "GET" && target.rfind("/v1/features", 0) == 0) {
      r.status = 200;
      r.body = json({{"realtime", false}, {"relay", relay}}).dump();
    }
    return r;
  };
  return o;
}

}  // namespace

TEST(PhoneApi, RefusedWithoutServerOrRelay) {
  testkit::TempHome home;
  {
    server::State s(server::Options{.single_instance = false, .start_background = false});
    int port = s.start_background_server();
    auto r = testkit::api_call(port, "POST", "/api/phone/pair", json::object());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json_body()["detail"], "сервер не настроен — пульт недоступен");
  }
  testkit::FakeRelay fake(backend(false));
  // The variables are set before the State is built.
  EnvVar base("BREVANT_BASE_URL", fake.base_url()), key("BREVANT_API_KEY", "k");
  server::State s(server::Options{.single_instance = false, .start_background = false});
  int port = s.start_background_server();
  auto r = testkit::api_call(port, "POST", "/api/phone/pair", json::object());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json_body()["detail"], "сервер не отвечает или ещё не обновлён — пульт недоступен");
  // A refused pairing stores no relay secret.
  EXPECT_FALSE(relay::get_secret());
}

TEST(PhoneApi, PairStatusStateAndUnpair) {
  testkit::TempHome home;
  testkit::FakeRelay fake(backend(true));
  EnvVar base("BREVANT_BASE_URL", fake.base_url()), key("BREVANT_API_KEY", "k");
  server::State s(server::Options{.single_instance = false, .start_background = false});
  int port = s.start_background_server();

  json st = testkit::api_call(port, "GET", "/api/phone/status").json_body();
  // Before pairing, the status is all false, zero or empty.
  EXPECT_EQ(st, json({{"paired", false}, {"connected", false}, {"phones", 0}, {"last_seen", 0.0}, {"last_error", ""},
                      {"last_error_at", 0.0}}));

  auto r = testkit::api_call(port, "POST", "/api/phone/pair", json::object());
  ASSERT_EQ(r.status, 200);
  json p = r.json_body();
  // The pair string carries the fake's base URL without its last three characters.
  std::string relay_base = fake.base_url().substr(0, fake.base_url().size() - 3);
  EXPECT_EQ(p["pair_string"].get<std::string>().rfind("kelvory://pair?v=1&relay=" + relay_base + "&mac=", 0), 0u);
  EXPECT_EQ(p["qr"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  // Opening the card again shows the same code.
  EXPECT_EQ(testkit::api_call(port, "POST", "/api/phone/pair", json::object()).json_body()["pair_string"], p["pair_string"]);
  EXPECT_TRUE(testkit::api_call(port, "GET", "/api/phone/status").json_body()["paired"].get<bool>());

  json state = testkit::api_call(port, "GET", "/api/state").json_body();
  EXPECT_TRUE(state["phone"]["paired"].get<bool>());
  EXPECT_EQ(state["phone"]["lang"], "ru");
  // The phone's l10n strings are sent only when the request asks for them with l10n=1.
  EXPECT_FALSE(state["phone"].contains("l10n"));
  json with = testkit::api_call(port, "GET", "/api/state?l10n=1").json_body();
  EXPECT_EQ(with["phone"]["l10n"]["ph_push_generic"], "Есть новое");

  EXPECT_EQ(testkit::api_call(port, "POST", "/api/phone/unpair", json::object()).json_body(), json({{"ok", true}}));
  EXPECT_FALSE(testkit::api_call(port, "GET", "/api/phone/status").json_body()["paired"].get<bool>());
  // Unpairing also removes phone_mac_id from the config.
  EXPECT_FALSE(config::load().contains("phone_mac_id"));
  // A new pairing makes a new secret.
  EXPECT_NE(testkit::api_call(port, "POST", "/api/phone/pair", json::object()).json_body()["pair_string"], p["pair_string"]);
}
