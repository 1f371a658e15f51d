// The usage journal and the hiring evidence: counters by day, retention at the edge, notes cut
// by code points, an unreadable file, and the signal words over tasks and questions.
#include <gtest/gtest.h>

#include <thread>

#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "employees/triggers.h"
#include "employees/usage.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

constexpr double NOW = 1767261600;  // 2026-01-01 12:00 Moscow

struct Journal : ::testing::Test {
  testkit::TempHome home;
  double now = NOW;
  void SetUp() override { timefmt::set_clock([this] { return now; }); }
  void TearDown() override { timefmt::set_clock(nullptr); }
};

TEST_F(Journal, RecordsTurnsSpendAndToolsPerDayAndKeepsThirtyOneDays) {
  usage::turn({"analyst", "assistant"});
  usage::turn({});
  usage::spend("analyst", 1.23456, "  как   дела\nу платформ ");
  usage::tool_event("analyst", "charts", 2);
  usage::record("expert");
  json j = usage::load();
  EXPECT_EQ(j["analyst"]["calls"], 1);
  EXPECT_DOUBLE_EQ(j["analyst"]["cents"].get<double>(), 1.2346);
  EXPECT_EQ(j["analyst"]["last_note"], "как дела у платформ");
  const std::string today = timefmt::local_date(NOW);
  EXPECT_EQ(j["analyst"]["days"][today]["tools"]["charts"], 2);
  EXPECT_EQ(j["assistant"]["calls"], 1);
  EXPECT_FALSE(j["expert"].contains("last_note"));  // record without cents or note: no spend

  // Day records 31 days old stay, 32 days old go, when the entry is next written.
  j["analyst"]["days"][timefmt::local_date(NOW - 31 * 86400.0)] = {{"calls", 4}, {"cents", 0}, {"tools", json::object()}};
  j["analyst"]["days"][timefmt::local_date(NOW - 32 * 86400.0)] = {{"calls", 5}, {"cents", 0}, {"tools", json::object()}};
  json_store::write_json(usage::file(), j);
  usage::tool_event("analyst", "velto_query");
  json k = usage::load();
  EXPECT_TRUE(k["analyst"]["days"].contains(timefmt::local_date(NOW - 31 * 86400.0)));
  EXPECT_FALSE(k["analyst"]["days"].contains(timefmt::local_date(NOW - 32 * 86400.0)));
  EXPECT_EQ(usage::idle_days("analyst"), 0);
  now += 3.5 * 86400;
  EXPECT_EQ(usage::idle_days("analyst"), 3);
  EXPECT_EQ(usage::idle_days("support"), std::nullopt);
}

TEST_F(Journal, StatsSplitThisWeekFromThePreviousOne) {
  usage::record("analyst", 2.5, "a");
  usage::tool_event("analyst", "ask_analyst");
  now = NOW + 6 * 86400.0;  // still this week
  usage::record("analyst", 1.0);
  usage::tool_event("analyst", "ask_analyst");
  json s = usage::stats("analyst");
  EXPECT_EQ(s["calls"], 2);
  EXPECT_EQ(s["week_calls"], 2);
  EXPECT_EQ(s["prev_calls"], 0);
  EXPECT_DOUBLE_EQ(s["week_cents"].get<double>(), 3.5);
  EXPECT_EQ(s["tools_week"]["ask_analyst"], 2);
  now = NOW + 7 * 86400.0;  // the first day is now in the previous week
  s = usage::stats("analyst");
  EXPECT_EQ(s["week_calls"], 1);
  EXPECT_EQ(s["prev_calls"], 1);
  EXPECT_EQ(s["tools_week"]["ask_analyst"], 1);
}

TEST_F(Journal, NoteIsCutByCodePointsAndAnUnreadableFileReadsEmpty) {
  std::string long_ru;
  for (int i = 0; i < 100; ++i) long_ru += "ж";
  usage::spend("assistant", 0.1, long_ru);
  std::string note = usage::load()["assistant"]["last_note"];
  EXPECT_EQ(text::length(note), usage::NOTE_LIMIT);
  EXPECT_TRUE(text::valid_utf8(note));

  home.write("employees.json", "{not json");
  EXPECT_TRUE(usage::load().empty());
  usage::record("expert");
  json j = usage::load();
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(j["expert"]["calls"], 1);
}

TEST_F(Journal, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 25; ++i) usage::tool_event("analyst", "velto_query");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(usage::stats("analyst")["tools_week"]["velto_query"], 100);
}

TEST(Triggers, EvidenceNeedsTwoMatchesAndKeepsTwoExamples) {
  json tasks = json::array({{{"text", "посмотреть traffic клиента"}}, {{"text", "купить молоко"}}, {{"text", ""}}});
  std::vector<std::string> qs = {"сколько платформ онлайн?", "а по ПЛАТФОРМАМ в Бразилии?", "привет"};
  json ev = triggers::evidence("analyst", tasks, qs);
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev["tasks"], 1);
  EXPECT_EQ(ev["questions"], 2);
  EXPECT_EQ(ev["total"], 3);
  EXPECT_EQ(ev["examples"], json::array({"посмотреть traffic клиента", "сколько платформ онлайн?"}));

  EXPECT_TRUE(triggers::evidence("analyst", json::array(), {"одна платформа"}).is_null());
  EXPECT_TRUE(triggers::evidence("support", tasks, qs).is_null());  // no signal row

  json cfg = {{"proposals_declined", {"analyst"}}};
  EXPECT_TRUE(triggers::propose({"support", "analyst"}, cfg, tasks, qs).is_null());
  json p = triggers::propose({"support", "analyst"}, json::object(), tasks, qs);
  EXPECT_EQ(p["role"], "analyst");
  EXPECT_EQ(p["total"], 3);
}

TEST(Triggers, ExampleCutAtAWordOrAtNinetyCodePoints) {
  std::string solid;
  for (int i = 0; i < 200; ++i) solid += "щ";
  std::string e = triggers::example(solid);
  EXPECT_EQ(text::length(e), 91u);
  EXPECT_TRUE(text::ends_with(e, "…"));

  std::string words;
  while (text::length(words) < 200) words += "платформа ";
  e = triggers::example(words);
  EXPECT_TRUE(text::ends_with(e, "платформа…")) << e;
  EXPECT_LE(text::length(e), 91u);
  EXPECT_EQ(triggers::example("  коротко \n  и ясно "), "коротко и ясно");
}

}  // namespace
}  // namespace kelvory
