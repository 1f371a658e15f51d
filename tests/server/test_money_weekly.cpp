// The weekly money review of the scheduler: when it is due, what it needs, and that it always
// gives the busy lock back.
#include <gtest/gtest.h>

#include <atomic>

#include "automation/scheduler.h"
#include "core/util/timefmt.h"
#include "memory/facts.h"
#include "server/notify.h"
#include "server/scheduled.h"
#include "server/server.h"
#include "support/fake_model.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::turn;

namespace {

// Instants in Moscow (UTC+3 all year): 2026-06-15 is a Monday.
double msk(int day, int h, int m) { return 1781481600.0 + (day - 15) * 86400.0 + (h - 3) * 3600.0 + m * 60.0; }

// The review is due from five minutes after morning_at on Monday until the end of that calendar
// day: for 08:30 it is due from 08:35 to 23:59; an empty or unreadable value (7:00) counts as
// 09:00, so it is due at 09:05; for 23:58 the due moment spills to Tuesday 00:03, and it is not
// due on Wednesday.
TEST(MoneyWeekly, DueMomentTable) {
  testkit::TempHome home;
  struct Case {
    const char* morning_at;
    double now;
    bool due;
  } cases[] = {
      {"08:30", msk(15, 8, 34), false}, {"08:30", msk(15, 8, 35), true},  {"08:30", msk(15, 23, 59), true},
      {"08:30", msk(16, 8, 40), false},  // Tuesday: not the review's day
      {"", msk(15, 9, 4), false},        {"", msk(15, 9, 5), true},        {"7:00", msk(15, 9, 5), true},  // unreadable: 09:00
      {"23:58", msk(15, 23, 59), false}, {"23:58", msk(16, 0, 2), false},  {"23:58", msk(16, 0, 3), true},
      {"23:58", msk(17, 0, 3), false},   // Wednesday
  };
  for (const auto& c : cases) {
    json cfg = {{"morning_at", c.morning_at}};
    // money_weekly_due_at returns an optional, empty when not due.
    EXPECT_EQ(server::money_weekly_due_at(cfg, c.now).has_value(), c.due)
        << c.morning_at << " at " << timefmt::local(c.now, "%a %H:%M");
  }
}

// Notification backend that counts sends and keeps the last body; it reports itself available and
// the app as not active.
struct Notes : notify::Backend {
  std::atomic<int> sent{0};
  std::string body;
  bool available() override { return true; }
  bool app_active() override { return false; }
  bool send(const std::string&, const std::string& b, const json&) override {
    body = b;
    ++sent;
    return true;
  }
};

struct Weekly : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel model;
  // Monday 08:40 Moscow, ten minutes after the configured 08:30, so the review is due from the
  // start.
  double now = msk(15, 8, 40);
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
  std::unique_ptr<server::State> state;

  void SetUp() override {
    // The clock reads the fixture's now by reference, so a test moves time by changing now.
    timefmt::set_clock([this] { return now; });
    notify::set_backend(notes);
    home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
    home.write("config.yaml", "eula_accepted: 2026-06-01\nmorning_at: \"08:30\"\n");
    state = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
  }
  // The state is destroyed before the notify backend and clock are restored.
  void TearDown() override {
    model.release();
    state.reset();
    notify::set_backend(nullptr);
    timefmt::set_clock({});
  }
  // Writes one open team price fact straight into the facts database, with money direction in, so
  // the review has something to report.
  void add_fact() {
    sqlite::Db db = facts::open();
    db.exec("INSERT INTO facts(kind, text, text_lower, who, org, amount, due, ref, quote, chat, ts, created, scope, "
            "status, names_lower, who_key, money_dir, project) VALUES ('price', 'Счёт 10 000', 'счёт 10 000', '', "
            "'Acme', '10 000', '', 'telegram:1:1', '', 'Acme', 1781000000, 1781000000, 'team', 'open', '', '', 'in', '')");
  }
  // Counts the requests the fake model has received.
  size_t requests() { return model.bodies().size(); }
};

TEST_F(Weekly, RunsOnceWithFactsAndLeavesItsConversation) {
  server::money_weekly_tick(*state);  // no facts yet
  EXPECT_EQ(requests(), 0u);
  // A tick with no facts records no run.
  EXPECT_TRUE(state->cfg.get("last_money_weekly").is_null());

  add_fact();
  // money_weekly false switches the review off; erasing the key brings back the default, under
  // which it runs.
  state->cfg.update([](json& c) { c["money_weekly"] = false; });
  server::money_weekly_tick(*state);
  EXPECT_EQ(requests(), 0u);
  state->cfg.update([](json& c) { c.erase("money_weekly"); });

  // The lock is held by a turn: skipped, and retried on the next pass.
  ASSERT_TRUE(state->busy.try_acquire());
  server::money_weekly_tick(*state);
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(state->cfg.get("last_money_weekly").is_null());
  state->busy.release();

  model.script({turn().text("# Где деньги лежат\nAcme должна 10 000.").done()});
  server::money_weekly_tick(*state);
  ASSERT_EQ(requests(), 1u);
  // The review asks the model for high reasoning effort.
  EXPECT_EQ(model.bodies()[0]["reasoning"]["effort"], "high");
  // The run is recorded under the local date of the tick.
  EXPECT_EQ(state->cfg.get("last_money_weekly"), "2026-06-15");
  EXPECT_FALSE(state->busy.held());
  // The review is saved as a conversation that becomes current: a prompt quoting the review's
  // title, then the model's reply.
  auto id = state->current();
  ASSERT_TRUE(id);
  auto conv = state->conversation(*id);
  ASSERT_TRUE(conv);
  EXPECT_EQ((*conv)["title"], "Где деньги лежат — неделя");
  ASSERT_EQ((*conv)["messages"].size(), 2u);
  EXPECT_NE((*conv)["messages"][0]["text"].get<std::string>().find("«Где деньги лежат»"), std::string::npos);
  EXPECT_EQ((*conv)["messages"][1]["text"], "# Где деньги лежат\nAcme должна 10 000.");
  // Exactly one notification, carrying the whole reply.
  EXPECT_EQ(notes->sent, 1);
  EXPECT_EQ(notes->body, "# Где деньги лежат\nAcme должна 10 000.");

  // Once a day.
  now += 3600;
  server::money_weekly_tick(*state);
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Weekly, AFailureReleasesTheLockAndLaterStepsRun) {
  add_fact();
  state->toolbox_factory = nullptr;  // the agent cannot be built: the step throws after taking the lock
  // run_pass runs each added step in order; the throwing first step must not keep the second from
  // running.
  scheduler::Scheduler sched(scheduler::Scheduler::Options{.period_s = 3600});
  bool later = false;
  sched.add("money weekly", [this] { server::money_weekly_tick(*state); });
  sched.add("watch", [&] { later = true; });
  sched.run_pass();
  EXPECT_TRUE(later);
  EXPECT_FALSE(state->busy.held());
  EXPECT_EQ(state->cfg.get("last_money_weekly"), "2026-06-15");  // recorded first: not retried today
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
