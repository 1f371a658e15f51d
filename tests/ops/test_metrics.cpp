/*
 * Tests the metrics helpers: the bucket functions, the bound filter for property maps, queueing
 * through add and track, and sending through flush, post and stop. Sends go to a fake HTTP backend
 * that answers POST /v1/metrics. Each fixture test gets a temporary home and a reset module.
 * start() registers the fixture as owner, with callbacks for the on switch, base URL, token,
 * device id and language. The callbacks read fixture fields, so tests can flip recording off or
 * clear the URL mid-test. Persistence is checked by reading DATA/metrics.json back through
 * saved().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/paths.h"
#include "core/util/log.h"
#include "core/util/timefmt.h"
#include "ops/metrics.h"
#include "support/fake_http.h"
#include "support/temp_home.h"

using namespace kelvory;

namespace {

struct MetricsFixture : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeHttpServer backend;
  // Read through the on callback on each call, so assigning false switches recording off without
  // restarting.
  std::atomic<bool> on{true};
  // The base_url callback returns this field when it is called, so clearing it later leaves the
  // module with no base URL.
  std::string base;

  void SetUp() override {
    paths::ensure();
    // Clears queue and owner state that a previous test may have left.
    metrics::reset();
    base = backend.url("/v1");
    backend.reply_json("POST", "/v1/metrics", {{"ok", true}});
  }
  void start() {
    metrics::Setup s;
    s.owner = this;
    s.sender = false;
    s.on = [this] { return on.load(); };
    s.base_url = [this] { return base; };
    s.token = [] { return std::string("tok-1"); };
    s.device_id = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    s.lang = [] { return std::string("ru"); };
    metrics::start(std::move(s));
  }
  void TearDown() override {
    // Releases with the same owner pointer passed in start, then resets so the next test starts
    // empty.
    metrics::release(this);
    metrics::reset();
  }
  static json events(int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"event", "ev_" + std::to_string(i)}});
    return list;
  }
  static json saved() {
    std::ifstream in(paths::DATA / "metrics.json");
    if (!in) return nullptr;
    // Parses with exceptions off, so a broken file gives a discarded value instead of throwing.
    return json::parse(in, nullptr, false);
  }
};

}  // namespace

// Boundary table: counts below 1 fall in n0, then 1, 2–3, 4–9 and 10 or more. Seconds fall in
// under 5, 5–15, 15–60, 60–180 and 180 or more, each lower edge inclusive. Lengths are up to 40
// for s, 41–120 for m, 121–400 for l and over 400 for xl.
TEST(MetricsBuckets, Table) {
  struct {
    long long n;
    const char* want;
  } counts[] = {{-1, "n0"}, {0, "n0"}, {1, "n1"}, {2, "n2_3"}, {3, "n2_3"}, {4, "n4_9"}, {9, "n4_9"}, {10, "n10p"}};
  for (auto& c : counts) EXPECT_EQ(metrics::n_bucket(c.n), c.want) << c.n;
  struct {
    double s;
    const char* want;
  } secs[] = {{0, "lt5"}, {4.9, "lt5"}, {5, "s5_15"}, {14.9, "s5_15"}, {15, "s15_60"}, {60, "s60_180"}, {180, "gt180"}};
  for (auto& c : secs) EXPECT_EQ(metrics::secs_bucket(c.s), c.want) << c.s;
  struct {
    size_t n;
    const char* want;
  } lens[] = {{0, "s"}, {40, "s"}, {41, "m"}, {120, "m"}, {121, "l"}, {400, "l"}, {401, "xl"}};
  for (auto& c : lens) EXPECT_EQ(metrics::len_bucket(c.n), c.want) << c.n;
}

TEST(MetricsBound, OnlyBoundedTokenLikeValuesStay) {
  json many = json::object();
  for (int i = 0; i < 20; ++i) many["k" + std::to_string(i)] = i;
  // Twenty keys are cut to twelve, and here k0 through k11 survive.
  json b = metrics::bound(many);
  ASSERT_EQ(b.size(), 12u);
  EXPECT_TRUE(b.contains("k0"));
  EXPECT_TRUE(b.contains("k11"));
  EXPECT_FALSE(b.contains("k12"));

  json list = json::array();
  for (int i = 0; i < 10; ++i) list.push_back(i % 2 ? json("v" + std::to_string(i)) : json(i));
  json mixed = {{"long", std::string(100, 'a')},
                {"map", {{"a", 1}}},
                {"list", list},
                {"flag", true},
                {"num", 2.5},
                {"text", "Встретимся завтра в 10"},  // words of a message: never leave
                {"spaced", "two words"},
                {"quoted", "a\"b"},
                {std::string(41, 'k'), 1},
                {"ключ", 1},
                {"nul", nullptr},
                {"list_text", {"ok", "не токен", "ok2"}}};
  b = metrics::bound(mixed);
  // Strings are cut to 64 chars and nested maps are dropped. Lists keep 8 items, with numbers
  // turned into strings. Booleans and numbers pass unchanged. Text with spaces or quotes,
  // non-ASCII text or keys, null, and keys of 41 chars are dropped. A non-object input yields an
  // empty object.
  EXPECT_EQ(b["long"], std::string(64, 'a'));
  EXPECT_FALSE(b.contains("map"));
  ASSERT_EQ(b["list"].size(), 8u);
  EXPECT_EQ(b["list"][0], "0");
  EXPECT_EQ(b["list"][1], "v1");
  EXPECT_EQ(b["flag"], true);
  EXPECT_EQ(b["num"], 2.5);
  for (const char* k : {"text", "spaced", "quoted", "ключ", "nul"}) EXPECT_FALSE(b.contains(k)) << k;
  EXPECT_FALSE(b.contains(std::string(41, 'k')));
  EXPECT_EQ(b["list_text"], json({"ok", "ok2"}));
  EXPECT_EQ(metrics::bound(json("not a map")), json::object());
}

TEST_F(MetricsFixture, SubmissionsAreCutAndRowsCarryTheSendersOwnValues) {
  start();
  // A 300-event submission is cut to its first 200. Each row is stamped with the platform and with
  // the sender's own app_version, device_id and lang from the third argument. It also gets a
  // 36-char insert_id and a numeric ts.
  metrics::add(events(300), "phone", {{"app_version", "2.1.0"}, {"device_id", "phone-1"}, {"lang", "de"}});
  json q = metrics::queue_snapshot();
  ASSERT_EQ(q.size(), 200u);
  EXPECT_EQ(q[0]["event"], "ev_0");
  EXPECT_EQ(q[199]["event"], "ev_199");
  EXPECT_EQ(q[0]["platform"], "phone");
  EXPECT_EQ(q[0]["app_version"], "2.1.0");
  EXPECT_EQ(q[0]["device_id"], "phone-1");
  EXPECT_EQ(q[0]["lang"], "de");
  EXPECT_EQ(q[0]["insert_id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(q[0]["ts"].is_number());

  metrics::reset();
  json odd = {json("not a map"),
              {{"event", "   "}},
              {{"event", 5}},
              {{"event", "Привет, как дела"}},                    // text, not a name
              {{"event", std::string(41, 'e')}},
              {{"event", " kept "}, {"ts", 1700000000}, {"insert_id", "id-1"}, {"device_id", "own"},
               {"user_props", {{"lang", "en"}}}, {"props", {{"a", 1}}}}};
  // Only " kept " survives, trimmed. The non-object, blank, numeric, sentence-like and 41-char
  // events are dropped. The row keeps its own ts, insert_id, device_id, user_props and props. Its
  // platform is recorded as "mac", not the "tablet" passed in.
  metrics::add(odd, "tablet");
  q = metrics::queue_snapshot();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["event"], "kept");
  EXPECT_EQ(q[0]["ts"], 1700000000);
  EXPECT_EQ(q[0]["insert_id"], "id-1");
  EXPECT_EQ(q[0]["platform"], "mac");
  EXPECT_EQ(q[0]["device_id"], "own");
  EXPECT_EQ(q[0]["user_props"]["lang"], "en");
  EXPECT_EQ(q[0]["props"]["a"], 1);
}

TEST_F(MetricsFixture, QueueKeepsTheNewestTwoThousand) {
  start();
  // 2100 tracks against a cap of MAX_QUEUE drop the oldest 100, so the queue starts at ev_100.
  for (int i = 0; i < 2100; ++i) metrics::track("ev_" + std::to_string(i));
  json q = metrics::queue_snapshot();
  ASSERT_EQ(q.size(), metrics::MAX_QUEUE);
  EXPECT_EQ(q[0]["event"], "ev_100");
  EXPECT_EQ(q.back()["event"], "ev_2099");
}

TEST_F(MetricsFixture, SwitchedOffRecordsNothingAndClearDeletesTheFile) {
  start();
  metrics::track("a");
  metrics::save();
  ASSERT_TRUE(std::filesystem::exists(paths::DATA / "metrics.json"));
  // With on returning false, track, track_at and add all record nothing; only the earlier "a"
  // remains.
  on = false;
  metrics::track("b");
  metrics::track_at("phone", "c");
  metrics::add(events(3));
  EXPECT_EQ(metrics::queue_size(), 1u);
  // clear empties the queue and deletes the saved file.
  metrics::clear();
  EXPECT_EQ(metrics::queue_size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(paths::DATA / "metrics.json"));
  // Without an owner (no state), nothing is recorded either.
  metrics::release(this);
  // After release there is no owner state, so tracking records nothing even with on set to true.
  on = true;
  metrics::track("d");
  EXPECT_EQ(metrics::queue_size(), 0u);
}

TEST_F(MetricsFixture, FlushSendsBatchesWithTheSendersIdentity) {
  start();
  for (int i = 0; i < 450; ++i) metrics::track("ev_" + std::to_string(i), {{"i", i}});
  // 450 events go out as batches of 200, 200 and 50, and flush returns the number sent. The
  // payload identity comes from the Setup callbacks, with a bearer token and an app version
  // header.
  EXPECT_EQ(metrics::flush(), 450u);
  EXPECT_EQ(metrics::queue_size(), 0u);
  auto posts = backend.requests("POST", "/v1/metrics");
  ASSERT_EQ(posts.size(), 3u);
  json first = posts[0].json();
  EXPECT_EQ(first["events"].size(), 200u);
  EXPECT_EQ(posts[2].json()["events"].size(), 50u);
  EXPECT_EQ(first["events"][0]["event"], "ev_0");
  EXPECT_EQ(first["platform"], "mac");
  EXPECT_EQ(first["device_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(first["lang"], "ru");
  EXPECT_EQ(posts[0].header("authorization"), "Bearer tok-1");
  EXPECT_FALSE(posts[0].header("x-app-version").empty());
}

TEST_F(MetricsFixture, ServerErrorKeepsTheBatchInFront) {
  start();
  backend.reply("POST", "/v1/metrics", {.status = 500, .body = "{}"});
  for (int i = 0; i < 250; ++i) metrics::track("ev_" + std::to_string(i));
  // A 500 stops the pass after one request. flush returns 0 and all 250 events stay queued in
  // their order.
  EXPECT_EQ(metrics::flush(), 0u);
  EXPECT_EQ(backend.count("POST", "/v1/metrics"), 1u);  // the first failure ends the pass
  json q = metrics::queue_snapshot();
  ASSERT_EQ(q.size(), 250u);
  EXPECT_EQ(q[0]["event"], "ev_0");
  EXPECT_EQ(q[249]["event"], "ev_249");
  // Without a base URL a batch is dropped.
  base = "";
  // With an empty base URL, post reports drop without contacting the server.
  EXPECT_EQ(metrics::post(json::array()), metrics::Outcome::drop);
}

// A 403 drops each batch, so the queue empties and nothing counts as sent. Over two rounds the
// refusal is logged only once. Quiet logging is restored afterwards from the KELVORY_TEST_LOG
// variable.
TEST_F(MetricsFixture, RefusalDropsTheBatchAndIsLoggedOncePerStatus) {
  start();
  backend.reply("POST", "/v1/metrics", {.status = 403, .body = "{}"});
  log::set_quiet(false);
  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) metrics::track("ev");
    EXPECT_EQ(metrics::flush(), 0u);
    EXPECT_EQ(metrics::queue_size(), 0u);
  }
  std::string err = testing::internal::GetCapturedStderr();
  log::set_quiet(std::getenv("KELVORY_TEST_LOG") == nullptr);
  size_t first = err.find("metrics: server 403");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("metrics: server 403", first + 1), std::string::npos) << err;
}

// On start the queue is loaded from DATA/metrics.json. Only object rows whose ts falls within the
// last seven days are kept; rows that are junk, lack a ts or are eight days old are skipped. A
// broken file yields an empty queue.
TEST_F(MetricsFixture, LoadsTheLastSevenDaysOnly) {
  double now = timefmt::now();
  json rows = {{{"event", "fresh"}, {"ts", now - 3600}},
               {{"event", "old"}, {"ts", now - 8 * 86400}},
               json("junk"),
               {{"event", "no_ts"}}};
  home.write("data/metrics.json", rows.dump());
  start();
  json q = metrics::queue_snapshot();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["event"], "fresh");

  metrics::reset();
  home.write("data/metrics.json", "{broken");
  start();
  EXPECT_EQ(metrics::queue_size(), 0u);
}

TEST_F(MetricsFixture, StopSavesThenSendsOneBatch) {
  start();
  backend.reply("POST", "/v1/metrics", {.status = 500, .body = "{}"});
  for (int i = 0; i < 300; ++i) metrics::track("ev_" + std::to_string(i));
  // stop saves the queue first and then posts one batch. After the 500 all 300 events are still in
  // the saved file.
  metrics::stop();
  EXPECT_EQ(backend.count("POST", "/v1/metrics"), 1u);
  EXPECT_EQ(saved().size(), 300u);  // saved before the send, kept after its failure

  backend.clear();
  backend.reply_json("POST", "/v1/metrics", {{"ok", true}});
  // After a successful exit send, only the first 200 are removed. The saved file then holds the
  // remaining 100, starting at ev_200.
  metrics::stop();
  auto posts = backend.requests("POST", "/v1/metrics");
  ASSERT_EQ(posts.size(), 1u);  // one batch at exit, not a full flush
  EXPECT_EQ(posts[0].json()["events"].size(), 200u);
  json left = saved();
  ASSERT_EQ(left.size(), 100u);
  EXPECT_EQ(left[0]["event"], "ev_200");
}
