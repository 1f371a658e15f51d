/*
 * Drives RelayLink end to end against a FakeRelay and a loopback httplib server, which plays the
 * local API that phone requests are forwarded to. Each test calls make() to build the relay and
 * the link, then start(), then pair() to write pairing data into cfg and wake the link. The
 * PhoneSim that pair() returns seals requests, which the fake relay delivers as phone traffic, and
 * it opens the link's answers. Pauses the link asks for are recorded instead of slept and the
 * random part is fixed, so delays can be checked exactly.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "core/config.h"
#include "core/i18n.h"
#include "relay/relay.h"
#include "relay/relay_link.h"
#include "support/fake_relay.h"
#include "support/temp_home.h"

using namespace kelvory;
using namespace kelvory::relay;
using testkit::FakeRelay;
using testkit::PhoneSim;

namespace {

// The local server the link forwards to.
struct Local {
  httplib::Server svr;
  std::thread th;
  int port = 0;
  std::atomic<bool> aborted{false};
  Local() {
    // A pool bigger than the default, so several /api/shows answers held open for seconds still
    // leave workers free for /api/state; the per-phone limit test keeps a whole phone's worth of
    // them running.
    svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
    svr.Get("/api/state", [](const httplib::Request& r, httplib::Response& res) {
      // Echoes the X-Via header and the x query parameter, so tests can see the header the link
      // adds ("phone") and check that the query string arrives.
      res.set_content(json({{"via", r.get_header_value("X-Via")}, {"x", r.get_param_value("x")}}).dump(),
                      "application/json");
    });
    // A long answer that notices when its reader goes away.
    svr.Get("/api/shows", [this](const httplib::Request&, httplib::Response& res) {
      // Shared so that the count survives between calls of the provider lambda, which httplib
      // calls again for each chunk.
      auto left = std::make_shared<int>(100);  // about 5 s, then the answer ends
      res.set_chunked_content_provider("application/json", [this, left](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (--*left <= 0) {
          sink.done();
          return true;
        }
        // A failed write means the reader has gone; the flag records that, and returning false
        // stops the provider.
        if (!sink.write(" ", 1)) {
          aborted = true;
          return false;
        }
        return true;
      });
    });
    // Binding first fixes the port before the link reads it through local_port; the loop below
    // then waits for the listener, so no test races its start.
    port = svr.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Local() {
    svr.stop();
    th.join();
  }
};

// Members are destroyed in reverse order, so the local server outlives link and relay, which
// TearDown drops explicitly anyway.
struct RelayLinkTest : ::testing::Test {
  testkit::TempHome home;
  config::Shared cfg;
  Local local;
  std::unique_ptr<FakeRelay> relay;
  std::unique_ptr<RelayLink> link;
  // Guards waits, which the wait callback appends to while the test thread reads it through
  // recorded().
  std::mutex mu;
  std::vector<double> waits;

  void make(FakeRelay::Options ro = {}) {
    relay = std::make_unique<FakeRelay>(ro);
    RelayLink::Options o;
    o.token = "local-token";
    o.local_port = [this] { return local.port; };
    o.bearer = [] { return std::string("bearer-1"); };
    // The relay address comes from this environment entry, which points the link at the fake
    // relay.
    o.env = [this] { return config::Env{{"BREVANT_BASE_URL", relay->base_url()}}; };
    o.mac_id = [this] { return mac_id(cfg); };
    // Records each pause the link asks for and returns at once, so tests can check the idle and
    // backoff delays.
    o.wait = [this](double s) {
      std::lock_guard lock(mu);
      waits.push_back(s);
    };
    // With the jitter fixed at 0.5, a delay of d becomes d + 0.25 d; for example 1 becomes 1.25.
    o.random01 = [] { return 0.5; };
    o.time_scale = 0.01;
    link = std::make_unique<RelayLink>(o);
  }
  // The link is stopped first, so its connection ends while the fake relay still exists.
  void TearDown() override {
    if (link) link->stop();
    link.reset();
    relay.reset();
  }
  // wake() makes an idle link recheck at once; the PhoneSim uses the same secret, so its keys
  // match what the link announces.
  PhoneSim pair() {
    auto [secret, mac] = ensure_pairing(cfg);
    link->wake();
    return PhoneSim(secret);
  }
  // Frames for phone connection `c` that open as responses.
  std::vector<json> frames_for(const PhoneSim& phone, const json& c) {
    std::vector<json> out;
    for (const json& f : relay->received())
      if (f.value("t", "") == "d" && f["c"] == c) out.push_back(phone.open_frame(f));
    return out;
  }
  std::vector<double> recorded() {
    std::lock_guard lock(mu);
    return waits;
  }
};

}  // namespace

// Without pairing the link never dials and only waits IDLE_WAIT_S; after pairing, its hello
// carries the mac id, the SHA-256 hex of the phone's auth key, and the bearer and version headers.
TEST_F(RelayLinkTest, IdleWithoutPairingThenConnectsWithHello) {
  make();
  link->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(relay->attempts(), 0);
  auto w = recorded();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0], IDLE_WAIT_S);
  EXPECT_FALSE(link->status()["connected"].get<bool>());

  PhoneSim phone = pair();
  ASSERT_TRUE(relay->wait_for([&] { return link->connected() && relay->mac_connected(); }));
  json hello = relay->last_hello();
  EXPECT_EQ(hello["mac"], mac_id(cfg));
  EXPECT_EQ(hello["auth_hash"], sha256_hex(phone.keys().at("auth")));
  EXPECT_EQ(relay->last_header("Authorization"), "Bearer bearer-1");
  EXPECT_EQ(relay->last_header("X-App-Version"), app_version());
}

TEST_F(RelayLinkTest, PhonesIsolatedBadAndReplayedBlobsUnanswered) {
  make();
  link->start();
  PhoneSim phone = pair();
  ASSERT_TRUE(relay->wait_for([&] { return link->connected() && relay->mac_connected(); }));
  relay->phone_open(1);
  relay->phone_open("two");
  ASSERT_TRUE(relay->wait_for([&] { return link->status()["phones"] == 2; }));

  std::string r1 = phone.seal_request({{"req_id", "a"}, {"path", "/api/state?x=1"}});
  relay->phone_send(1, r1);
  relay->phone_send("two", phone.seal_request({{"req_id", "b"}, {"path", "/api/state?x=2"}}));
  // The link itself answers a path it does not allow with 403, while the other requests from the
  // same phone are served.
  relay->phone_send("two", phone.seal_request({{"req_id", "c"}, {"method", "GET"}, {"path", "/api/settings"}}));
  ASSERT_TRUE(relay->wait_for([&] { return relay->received().size() >= 3; }));
  auto f1 = frames_for(phone, 1), f2 = frames_for(phone, "two");
  ASSERT_EQ(f1.size(), 1u);
  EXPECT_EQ(f1[0], json({{"req_id", "a"}, {"status", 200}, {"body", {{"via", "phone"}, {"x", "1"}}}}));
  ASSERT_EQ(f2.size(), 2u);
  for (const json& f : f2) {
    if (f["req_id"] == "b") EXPECT_EQ(f["body"]["x"], "2");
    else EXPECT_EQ(f, json({{"req_id", "c"}, {"status", 403}, {"body", {{"detail", "path not allowed"}}}}));
  }

  // Wrong key, broken Base64, a replay of r1: no answer, and the connection stays.
  relay->clear();
  // A phone with a different key, whose blobs cannot be opened with the paired keys.
  PhoneSim stranger(std::string(32, 'z'));
  relay->phone_send(1, stranger.seal_request({{"req_id", "x"}, {"path", "/api/state"}}));
  relay->phone_send(1, "***");
  // The exact sealed request that was already answered; the replay gets no second answer.
  relay->phone_send(1, r1);
  relay->send_raw(R"({"t":"other","c":1})");
  // A valid request after the bad frames shows the connection still works; the extra sleep gives
  // any late answer to the bad frames time to arrive before counting.
  relay->phone_send(1, phone.seal_request({{"req_id", "after"}, {"path", "/api/state"}}));
  ASSERT_TRUE(relay->wait_for([&] { return !relay->received().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto after = frames_for(phone, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["req_id"], "after");
  EXPECT_TRUE(link->connected());
  // A single hello means the bad frames caused no reconnect.
  EXPECT_EQ(relay->hellos(), 1);
  EXPECT_GT(link->status()["last_seen"].get<double>(), 0);
}

// Unpairing plus kick(true) drops the connection; with no pairing, the link does not dial again
// and records no error.
TEST_F(RelayLinkTest, UnpairClosesAtOnceAndStaysIdle) {
  make();
  link->start();
  pair();
  ASSERT_TRUE(relay->wait_for([&] { return link->connected() && relay->mac_connected(); }));
  unpair(cfg);
  link->kick(true);
  ASSERT_TRUE(relay->wait_for([&] { return !relay->mac_connected(); }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // many idle checks at this scale
  EXPECT_EQ(relay->attempts(), 1);
  EXPECT_FALSE(link->connected());
  EXPECT_EQ(link->status()["last_error"], "");
}

// The first three handshakes are refused with 503, so the fourth connects; idle waits are filtered
// out, which leaves the three backoff pauses.
TEST_F(RelayLinkTest, FailuresBackOffAndRecordTheError) {
  make();
  relay->refuse_next(3, 503);
  link->start();
  pair();
  ASSERT_TRUE(relay->wait_for([&] { return link->connected() && relay->mac_connected(); }, 8000));
  EXPECT_EQ(relay->attempts(), 4);
  std::vector<double> backoff;
  for (double w : recorded())
    if (w != IDLE_WAIT_S) backoff.push_back(w);
  ASSERT_GE(backoff.size(), 3u);
  // delay + random * delay / 2 with the random part fixed at 0.5: 1, 2, 4 plus a quarter.
  EXPECT_DOUBLE_EQ(backoff[0], 1.25);
  EXPECT_DOUBLE_EQ(backoff[1], 2.5);
  EXPECT_DOUBLE_EQ(backoff[2], 5.0);
  json st = link->status();
  // The last error and its time stay in status even after the link connects.
  EXPECT_NE(st["last_error"].get<std::string>().find("declined"), std::string::npos) << st.dump();
  EXPECT_GT(st["last_error_at"].get<double>(), 0);
}

// When a phone closes, the local call it started is cancelled: /api/shows would stream for
// seconds, yet a 502 Cancelled answer arrives.
TEST_F(RelayLinkTest, ClosingAPhoneAbortsItsLocalCall) {
  make();
  link->start();
  PhoneSim phone = pair();
  ASSERT_TRUE(relay->wait_for([&] { return link->connected() && relay->mac_connected(); }));
  relay->phone_open(5);
  relay->phone_send(5, phone.seal_request({{"req_id", 1}, {"path", "/api/shows"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(local.aborted);
  relay->phone_close(5);
  // The local call ends by the cancel flag (its type is the answer's detail), long before the
  // endless local answer would.
  ASSERT_TRUE(relay->wait_for([&] { return !frames_for(phone, 5).empty(); }, 3000));
  EXPECT_EQ(frames_for(phone, 5)[0], json({{"req_id", 1}, {"status", 502}, {"body", {{"detail", "Cancelled"}}}}));
  ASSERT_TRUE(relay->wait_for([&] { return link->status()["phones"] == 0; }));
}

// English is set for the alert text and restored to ru at the end.
TEST_F(RelayLinkTest, PushesOnlyWhileConnected) {
  i18n::set_lang("en");
  make();
  link->start();
  link->push_watch(json::array({{{"kind", "new_task"}, {"text", "lost"}}}));  // down: dropped
  PhoneSim phone = pair();
  ASSERT_TRUE(relay->wait_for([&] { return link->connected() && relay->mac_connected(); }));
  link->push_watch(json::array({{{"kind", "needs_reply"}, {"text", "Answer Anna"}}}));
  link->push_digest({{"conversation_id", "c1"}, {"story_id", nullptr}, {"seconds", 90}});
  ASSERT_TRUE(relay->wait_for([&] { return relay->received().size() >= 2; }));
  auto got = relay->received();
  // Only two frames arrive, because the push sent before connecting was dropped, not queued.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["t"], "push");
  // The visible alert is generic; the item's text travels only inside the sealed part.
  EXPECT_EQ(got[0]["alert"], "Something new");
  json p = phone.open_push(got[0]);
  EXPECT_EQ(p["body"], "Answer Anna");
  EXPECT_EQ(p["title_key"], "reply");
  json d = phone.open_push(got[1]);
  EXPECT_EQ(d["type"], "digest");
  EXPECT_EQ(d["conversation_id"], "c1");
  // A null story_id is left out of the sealed digest.
  EXPECT_FALSE(d.contains("story_id"));
  i18n::set_lang("ru");
}

TEST_F(RelayLinkTest, TlsWithTheTestCertificate) {
  // A TLS relay whose expected bearer matches the fixture's bearer callback.
  make(FakeRelay::Options{.tls = true, .bearer = "bearer-1"});
  link->start();
  PhoneSim phone = pair();
  ASSERT_TRUE(relay->wait_for([&] { return link->connected() && relay->mac_connected(); }, 8000)) << link->status().dump();
  relay->phone_open(1);
  relay->phone_send(1, phone.seal_request({{"req_id", 9}, {"path", "/api/state"}}));
  ASSERT_TRUE(relay->wait_for([&] { return !relay->received().empty(); }));
  EXPECT_EQ(frames_for(phone, 1)[0]["status"], 200);
}

TEST_F(RelayLinkTest, PlainWebSocketOnlyToLoopback) {
  relay = std::make_unique<FakeRelay>();
  RelayLink::Options o;
  o.token = "t";
  o.local_port = [] { return 1; };
  o.bearer = [] { return std::string("b"); };
  o.env = [] { return config::Env{{"BREVANT_BASE_URL", "http://relay.example.invalid/v1"}}; };
  o.time_scale = 0.01;
  link = std::make_unique<RelayLink>(o);
  // Pairing exists, so the link tries to connect instead of idling.
  ensure_pairing(cfg);
  link->start();
  ASSERT_TRUE(relay->wait_for([&] { return !link->status()["last_error"].get<std::string>().empty(); }));
  EXPECT_NE(link->status()["last_error"].get<std::string>().find("wss://"), std::string::npos);
}

TEST_F(RelayLinkTest, AtMostSixteenRunningRequestsPerPhone) {
  make();
  link->start();
  PhoneSim phone = pair();
  ASSERT_TRUE(relay->wait_for([&] { return link->connected() && relay->mac_connected(); }));
  relay->phone_open(3);
  relay->phone_open(4);
  // Fills phone 3 with long calls up to the limit; the next request on that phone gets 429, while
  // phone 4 is still served.
  for (int i = 0; i < int(MAX_RUNNING_PER_PHONE); ++i)
    relay->phone_send(3, phone.seal_request({{"req_id", i}, {"path", "/api/shows"}}));
  relay->phone_send(3, phone.seal_request({{"req_id", "over"}, {"path", "/api/state"}}));
  relay->phone_send(4, phone.seal_request({{"req_id", "other"}, {"path", "/api/state"}}));
  ASSERT_TRUE(relay->wait_for([&] { return frames_for(phone, 3).size() >= 1 && frames_for(phone, 4).size() >= 1; }));
  EXPECT_EQ(frames_for(phone, 3)[0], json({{"req_id", "over"}, {"status", 429}, {"body", {{"detail", "too many requests"}}}}));
  EXPECT_EQ(frames_for(phone, 4)[0]["status"], 200);  // another phone is not limited by the first
  relay->phone_close(3);
  // Closing phone 3 cancels every running call, so it gets one answer per call plus the 429.
  bool all = relay->wait_for([&] { return frames_for(phone, 3).size() >= 1 + MAX_RUNNING_PER_PHONE; }, 5000);
  EXPECT_TRUE(all);
  for (const json& f : frames_for(phone, 3))
    if (f["req_id"] != "over") EXPECT_EQ(f["body"]["detail"], "Cancelled") << f.dump();
}
