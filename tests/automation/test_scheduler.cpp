#include "automation/scheduler.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "automation/index_sync.h"
#include "core/util/errors.h"
#include "core/util/timefmt.h"
#include "support/fake_sources.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

using testkit::make_msg;
constexpr double NOW = 1748736000;

TEST(Scheduler, PassRunsEveryStepInOrderWhateverFails) {
  scheduler::Scheduler s;
  std::vector<std::string> ran;
  s.add("caps tick", [&] { ran.push_back("caps"); });
  s.add("plaud autosync", [&]() -> void { throw ValueError("bad answer"); });
  s.add("msg index", [&]() -> void { throw 42; });
  s.add("watch", [&] { ran.push_back("watch"); });
  EXPECT_EQ(s.steps(), (std::vector<std::string>{"caps tick", "plaud autosync", "msg index", "watch"}));
  s.run_pass();
  s.run_pass();
  EXPECT_EQ(ran, (std::vector<std::string>{"caps", "watch", "caps", "watch"}));
  EXPECT_EQ(s.passes(), 2);
}

TEST(Scheduler, NamedThreadPassesOnItsPeriodOrATriggerAndStopsAtOnce) {
  // A long period: only the trigger starts a pass, and stop does not wait for the period.
  scheduler::Scheduler slow(scheduler::Scheduler::Options{3600, "scheduler"});
  std::string thread_name;
  slow.add("probe", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    thread_name = buf;
  });
  slow.start();
  slow.trigger();
  ASSERT_TRUE(slow.wait_passes(1, 30));
  EXPECT_EQ(thread_name, "scheduler");
  auto t0 = std::chrono::steady_clock::now();
  slow.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(slow.cancelled());

  scheduler::Scheduler fast(scheduler::Scheduler::Options{0.01, "sched-test"});
  std::atomic<int> n{0};
  fast.add("count", [&] { ++n; });
  fast.start();
  EXPECT_TRUE(fast.wait_passes(3, 30));
  fast.stop();
  EXPECT_GE(n.load(), 3);
}

// ---- the index upkeep

class IndexUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    now = NOW;
    timefmt::set_clock([this] { return now.load(); });
    wa = std::make_shared<testkit::FakeSource>("whatsapp");
    wa->add(make_msg("whatsapp", "wa1", "1", NOW - 3600, "Петров, глянь счёт"));
    cfg.replace(json::parse(R"({"whatsapp": [{"jid": "wa1", "name": "Работа"}], "eula_accepted": "2025-01-01"})"));
    deps.cfg = &cfg;
    deps.sources = [this] { return sources; };
    deps.busy = [this] { return busy.load(); };
    deps.signed_in = [this] { return signed_in.load(); };
    deps.display_name = [] { return std::optional<std::string>("Иван Петров"); };
    deps.env = [this] {
      std::lock_guard lock(mu);
      return env;
    };
    deps.facts = [this](const std::optional<std::string>& name) {
      std::unique_lock lock(mu);
      facts_names.push_back(name.value_or("-"));
      cv.notify_all();
      cv.wait(lock, [this] { return !hold_facts; });
    };
    sources = {{"whatsapp", wa}};
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      hold_facts = false;
    }
    cv.notify_all();
    timefmt::set_clock({});
  }

  testkit::TempHome home;
  std::atomic<double> now{NOW};
  std::shared_ptr<testkit::FakeSource> wa;
  config::Shared cfg;
  msg_index::Sources sources;
  std::atomic<bool> busy{false}, signed_in{false};
  index_sync::Deps deps;
  std::mutex mu;
  std::condition_variable cv;
  config::Env env;
  bool hold_facts = false;
  std::vector<std::string> facts_names;
};

TEST_F(IndexUpkeep, AutosyncRunsHourlyWhenNothingStandsInTheWay) {
  index_sync::IndexSync idx(deps);

  // Guards, one at a time: none of them starts a pass or stamps the time.
  busy = true;
  EXPECT_FALSE(idx.autosync_tick());
  busy = false;
  sources.clear();
  EXPECT_FALSE(idx.autosync_tick());
  sources = {{"whatsapp", wa}};
  cfg.set("eula_accepted", nullptr);
  EXPECT_FALSE(idx.autosync_tick());
  ASSERT_TRUE(idx.begin(NOW - 7200));  // the watch tick's sync is running
  EXPECT_FALSE(idx.autosync_tick());
  idx.end();
  EXPECT_EQ(wa->calls().size(), 0u);

  // Signed in without the agreement is enough; the display name marks the mention.
  signed_in = true;
  scheduler::Scheduler sched;
  sched.add("msg index", [&] { idx.autosync_tick(); });
  sched.run_pass();
  idx.wait();
  EXPECT_FALSE(idx.running());
  EXPECT_DOUBLE_EQ(idx.last_start(), NOW);
  ASSERT_EQ(msg_index::count(), 1);
  EXPECT_TRUE(msg_index::get("whatsapp", "wa1", "1")->text.find(std::string(ME_MARK)) != std::string::npos);
  EXPECT_TRUE(facts_names.empty());  // no back-end configured

  // Within the hour nothing starts; after it, the next pass does.
  now = NOW + 3000;
  EXPECT_FALSE(idx.autosync_tick());
  now = NOW + 3601;
  EXPECT_TRUE(idx.autosync_tick());
  idx.wait();
  EXPECT_EQ(wa->calls().size(), 2u);
}

TEST_F(IndexUpkeep, ExtrasRunOneAtATimeAndFactsNeedTheBackEnd) {
  index_sync::IndexSync idx(deps);
  struct Case {
    config::Env env;
    bool signed_in;
    bool facts;
  };
  for (const auto& c : std::vector<Case>{
           {{}, true, false},
           {{{"BREVANT_BASE_URL", "http://127.0.0.1:9"}}, false, false},
           {{{"BREVANT_BASE_URL", "http://127.0.0.1:9"}}, true, true},
           {{{"BREVANT_BASE_URL", "http://127.0.0.1:9"}, {"BREVANT_API_KEY", "k"}}, false, true},
       }) {
    {
      std::lock_guard lock(mu);
      env = c.env;
      facts_names.clear();
    }
    signed_in = c.signed_in;
    EXPECT_TRUE(idx.extras(std::string("Иван Петров")));
    EXPECT_EQ(facts_names.size(), c.facts ? 1u : 0u);
  }

  // A pass that is still running keeps a second one and the autosync out.
  {
    std::lock_guard lock(mu);
    hold_facts = true;
    facts_names.clear();
  }
  idx.start_extras(std::string("Иван Петров"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !facts_names.empty(); }));
  }
  EXPECT_TRUE(index_sync::extras_running());
  EXPECT_FALSE(idx.extras(std::nullopt));
  EXPECT_FALSE(idx.autosync_tick());
  {
    std::lock_guard lock(mu);
    hold_facts = false;
  }
  cv.notify_all();
  idx.wait();
  EXPECT_FALSE(index_sync::extras_running());
  EXPECT_EQ(facts_names, std::vector<std::string>{"Иван Петров"});
}

// Writers leave the text index's segments unmerged; the extras pass folds them.
TEST_F(IndexUpkeep, ExtrasMergeTheTextIndex) {
  for (int i = 0; i < 6; ++i)
    msg_index::write({make_msg("whatsapp", "wa1", std::to_string(10 + i), NOW - 60, "сообщение " + std::to_string(i))});
  auto segments = [] {
    auto db = msg_index::connect();
    return *db.scalar_int("SELECT count(DISTINCT segid) FROM msg_fts_idx");
  };
  EXPECT_GE(segments(), 6);
  index_sync::IndexSync idx(deps);
  EXPECT_TRUE(idx.extras(std::nullopt));
  EXPECT_LT(segments(), 4);
  EXPECT_EQ(msg_index::search_text("сообщение 3", 1).size(), 1u);
}

}  // namespace
}  // namespace kelvory
