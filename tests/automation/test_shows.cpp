// Shows: due moments in local time (midnight, clock changes), slots with catch-up, calendar
// breaks, the broadcast tiles and the episode estimate.
#include "automation/shows.h"

#include <gtest/gtest.h>

#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "support/temp_home.h"

using namespace kelvory;

namespace {

// Instants in Moscow (UTC+3 all year): 2026-06-15 is a Monday.
double msk(int day, int h, int m) { return 1781481600.0 + (day - 15) * 86400.0 + (h - 3) * 3600.0 + m * 60.0; }

TEST(Shows, ParseTimesKeepsValidSortedUnique) {
  EXPECT_EQ(shows::parse_times("17:30, 09:00;;  9:00 25:00\t09:00,13:00 ,x 12:60"),
            (std::vector<std::string>{"09:00", "13:00", "17:30"}));
  EXPECT_TRUE(shows::parse_times(" ,; ").empty());
  json cfg = {{"show_times", {"13:00", "bad", 7, "09:00", "13:00"}}};
  EXPECT_EQ(shows::slots(cfg), (std::vector<std::string>{"09:00", "13:00"}));
}

TEST(Shows, LocalMomentFollowsTheZoneRules) {
  {
    testkit::TempHome home("Europe/Berlin");
    struct Case {
      const char* date;
      long secs;
      const char* utc;
    } cases[] = {
        {"2026-03-28", 9 * 3600, "2026-03-28T08:00:00Z"},            // winter time
        {"2026-03-29", 9 * 3600, "2026-03-29T07:00:00Z"},            // the day of the change, after it
        {"2026-03-29", 2 * 3600 + 30 * 60, "2026-03-29T01:00:00Z"},  // in the gap: 03:00 summer time
        {"2026-03-29", 1 * 3600 + 59 * 60, "2026-03-29T00:59:00Z"},  // just before the gap
        {"2026-10-25", 2 * 3600 + 30 * 60, "2026-10-25T00:30:00Z"},  // twice that night: the first
        {"2026-10-25", 9 * 3600, "2026-10-25T08:00:00Z"},
        {"2026-06-15", 23 * 3600 + 63 * 60, "2026-06-15T22:03:00Z"},  // 23:58 + 5 min: Tuesday 00:03
    };
    for (const auto& c : cases) {
      auto t = shows::local_moment(c.date, c.secs);
      ASSERT_TRUE(t) << c.date;
      EXPECT_EQ(timefmt::iso_utc(*t), c.utc) << c.date << " +" << c.secs;
    }
    EXPECT_FALSE(shows::local_moment("2026-3-29", 0));
    EXPECT_FALSE(shows::local_hhmm("2026-03-29", "24:00"));
  }
}

TEST(Shows, DueSlotTable) {
  testkit::TempHome home;
  struct Case {
    double now;
    std::vector<std::string> times;
    const char* morning;
    std::vector<std::string> done;
    const char* label;  // "" = none
    std::vector<std::string> missed;
  } cases[] = {
      {msk(15, 15, 5), {"09:00", "15:00"}, "", {}, "15:00", {"09:00"}},
      {msk(15, 14, 30), {"13:00", "14:00"}, "", {}, "14:00", {"13:00"}},  // only the newest of two due
      {msk(15, 14, 30), {"13:00", "14:00"}, "", {"14:00"}, "", {"13:00"}},
      {msk(15, 8, 31), {"08:30"}, "08:30", {}, "", {}},                   // the morning digest covers it
      {msk(15, 12, 59), {"13:00"}, "", {}, "", {}},                       // still to come
      {msk(15, 15, 0), {"13:00"}, "", {}, "13:00", {}},                   // 7200 s: still of use
      {msk(15, 15, 1), {"13:00"}, "", {}, "", {"13:00"}},
      {msk(15, 13, 5), {"13:00"}, "", {"13:00"}, "", {}},
  };
  for (const auto& c : cases) {
    json cfg = {{"show_times", c.times}, {"morning_at", c.morning}};
    if (!c.done.empty()) cfg["last_shows"] = {{timefmt::local_date(c.now), c.done}};
    shows::Due d = shows::due_slot(cfg, c.now);
    EXPECT_EQ(d.label.value_or(""), c.label) << timefmt::local(c.now, "%H:%M");
    EXPECT_EQ(d.missed, c.missed) << timefmt::local(c.now, "%H:%M");
  }
  // Yesterday's marks do not count today.
  json cfg = {{"show_times", {"13:00"}}, {"last_shows", {{"2026-06-14", {"13:00"}}}}};
  EXPECT_EQ(shows::due_slot(cfg, msk(15, 13, 1)).label.value_or(""), "13:00");
}

TEST(Shows, DueSlotOnTheSpringForwardDay) {
  testkit::TempHome home("Europe/Berlin");
  json cfg = {{"show_times", {"02:30"}}};
  double gap_end = *timefmt::parse_iso("2026-03-29T01:00:00Z");  // 03:00 summer time
  EXPECT_FALSE(shows::due_slot(cfg, gap_end - 1).label);
  EXPECT_EQ(shows::due_slot(cfg, gap_end).label.value_or(""), "02:30");
  shows::mark_done(cfg, "02:30", gap_end);
  EXPECT_FALSE(shows::due_slot(cfg, gap_end + 600).label);
}

TEST(Shows, MarkDoneKeepsOnlyToday) {
  testkit::TempHome home;
  json cfg = {{"last_shows", {{"2026-06-14", {"13:00"}}, {"2026-06-15", {"morning"}}}}};
  shows::mark_done(cfg, "cal:12:00", msk(15, 12, 0));
  shows::mark_done(cfg, "09:00", msk(15, 12, 1));
  EXPECT_EQ(cfg["last_shows"], json::parse(R"({"2026-06-15": ["09:00", "cal:12:00", "morning"]})"));
  shows::mark_done(cfg, "13:00", msk(16, 13, 0));
  EXPECT_EQ(cfg["last_shows"], json::parse(R"({"2026-06-16": ["13:00"]})"));
}

TEST(Shows, CalendarWindowBeforeABreak) {
  testkit::TempHome home;
  json rows = json::array({
      {{"date", "2026-06-15"}, {"time", "10:00"}, {"title", "Планёрка"}},
      {{"date", "2026-06-15"}, {"time", ""}, {"title", "Coffee day"}, {"all_day", true}},
      {{"date", "2026-06-16"}, {"time", "12:00"}, {"title", "Lunch"}},
      {{"date", "2026-06-15"}, {"time", "12:00"}, {"title", "Morning COFFEE with Anna"}},
      {{"date", "2026-06-15"}, {"time", "14:00"}, {"title", "ОБЕД"}},
  });
  json on = {{"show_on_calendar", true}};
  struct Case {
    double now;
    const char* label;
  } cases[] = {
      {msk(15, 11, 49), ""},         {msk(15, 11, 50), "cal:12:00"}, {msk(15, 12, 30), "cal:12:00"},
      {msk(15, 12, 31), ""},         {msk(15, 13, 50), "cal:14:00"}, {msk(15, 9, 55), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shows::calendar_window(on, rows, c.now).value_or(""), c.label) << timefmt::local(c.now, "%H:%M");
  EXPECT_FALSE(shows::calendar_window(json::object(), rows, msk(15, 11, 55)));  // switched off
  json done = on;
  shows::mark_done(done, "cal:12:00", msk(15, 11, 50));
  EXPECT_FALSE(shows::calendar_window(done, rows, msk(15, 11, 55)));
}

TEST(Shows, LabelKindsAndFirstLine) {
  for (auto [label, kind] : std::vector<std::pair<const char*, const char*>>{
           {"morning", "morning"}, {"manual", "manual"}, {"phone", "manual"}, {"cal:12:00", "calendar"}, {"13:00", "slot"}})
    EXPECT_EQ(shows::label_kind(label), kind) << label;
  EXPECT_EQ(shows::label_text("cal:12:00"), "12:00");
  EXPECT_EQ(shows::first_line("\n  \n## **Главное** за `утро`\n> второе"), "Главное за утро");
  EXPECT_EQ(text::length(shows::first_line(std::string(300, 'x'))), shows::FIRST_MAX);
}

json conv(const std::string& id, double created, const json& show, const json& messages) {
  json c = {{"id", id}, {"title", "T " + id}, {"created", created}, {"messages", messages}};
  if (!show.is_null()) c["show"] = show;
  return c;
}

json digest_msg(double ts, const std::string& at, const json& audio = nullptr) {
  json m = {{"role", "assistant"}, {"text", "# Итоги\nдальше"}, {"ts", ts}, {"digest", {{"at", at}, {"items", 2}}}};
  if (!audio.is_null()) m["audio"] = audio;
  return m;
}

TEST(Shows, TilesNewestFirstWithTopics) {
  std::vector<json> convs = {
      conv("a", 100, {{"label", "cal:12:00"}, {"at", 100}},
           {{{"role", "user"}, {"text", "q"}, {"ts", 100}},
            digest_msg(200, "A", {{"ref", "r1"}, {"seconds", 95.5}, {"cast", {"Tavi", 3, "Theo"}}})}),
      conv("b", 300, nullptr, {digest_msg(400, "B"), {{"role", "assistant"}, {"text", "plain"}, {"ts", 401}}}),
      conv("c", 50, nullptr, {{{"role", "assistant"}, {"text", "no digest"}, {"ts", 900}}}),
  };
  for (int i = 0; i < 45; ++i) convs.push_back(conv("m" + std::to_string(i), 10, {{"label", "13:00"}}, json::array({digest_msg(10 + i, "X")})));
  json history = json::parse(R"([
    {"at": "A", "items": [{"chat": "Acme", "gist": "счёт"}, {"chat": " acme ", "gist": "ещё"}, {"chat": "", "gist": "Идея"},
                          {"chat": "B1", "gist": "1"}, {"chat": "B2", "gist": "2"}, {"chat": "B3", "gist": "3"},
                          {"chat": "B4", "gist": "4"}, {"chat": "B5", "gist": "5"}]},
    {"at": "Z", "items": [{"chat": "Other", "gist": "x"}]}])");
  json items = shows::tiles([&](const shows::Visit& v) { for (const json& c : convs) v(c); }, history);
  ASSERT_EQ(items.size(), shows::TILES_MAX);
  EXPECT_EQ(items[0]["id"], "b");
  EXPECT_EQ(items[0]["label"], "manual");
  EXPECT_EQ(items[0]["kind"], "manual");
  EXPECT_TRUE(items[0]["audio_ref"].is_null());
  EXPECT_EQ(items[1]["id"], "a");
  EXPECT_EQ(items[1]["kind"], "calendar");
  EXPECT_EQ(items[1]["first"], "Итоги");
  EXPECT_EQ(items[1]["audio_ref"], "r1");
  EXPECT_EQ(items[1]["seconds"], 95.5);
  EXPECT_EQ(items[1]["cast"], json({"Tavi", "Theo"}));
  ASSERT_EQ(items[1]["topics"].size(), shows::TOPICS_MAX);
  EXPECT_EQ(items[1]["topics"][0], json({{"chat", "Acme"}, {"gist", "счёт"}}));
  EXPECT_EQ(items[1]["topics"][1], json({{"chat", ""}, {"gist", "Идея"}}));
  EXPECT_EQ(items[2]["ts"], 54);  // the newest of the slot shows; the oldest ones are cut
  EXPECT_EQ(items[2]["kind"], "slot");
}

TEST(Shows, EstimateFromNarratedShows) {
  auto eta_of = [](const std::vector<json>& convs) {
    return shows::eta([&](const shows::Visit& v) { for (const json& c : convs) v(c); });
  };
  auto narrated = [](double created, double span) {
    return conv("x", created, {{"label", "13:00"}, {"at", created}},
                json::array({digest_msg(created + span / 2, "A", {{"ready_at", created + span}})}));
  };
  EXPECT_EQ(eta_of({}), 180);
  EXPECT_EQ(eta_of({conv("n", 1, {{"label", "13:00"}, {"at", 1}}, json::array({digest_msg(5, "A")}))}), 180);  // no audio
  EXPECT_EQ(eta_of({narrated(1000, 20)}), 45);
  EXPECT_EQ(eta_of({narrated(1000, 1100)}), 600);
  EXPECT_EQ(eta_of({narrated(1000, 100), narrated(2000, 300), narrated(3000, 200)}), 200);
  // Only the five newest count: three old long ones do not move the median of five short ones.
  std::vector<json> many;
  for (int i = 0; i < 5; ++i) many.push_back(narrated(10000 + i, 120));
  for (int i = 0; i < 3; ++i) many.push_back(narrated(100 + i, 500));
  EXPECT_EQ(eta_of(many), 120);
  // Audio made long after its message (narrated by hand days later) is not a span.
  json late = conv("l", 1, {{"label", "13:00"}, {"at", 1}}, json::array({digest_msg(10, "A", {{"ready_at", 5000}})}));
  EXPECT_EQ(eta_of({late}), 180);
}

}  // namespace
