// The calendar tools over a temporary data home: the window limit, the answers when Exchange is
// off or not permitted, system rows without Exchange duplicates, adding and closing local events.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/tools.h"
#include "core/util/timefmt.h"
#include "memory/events.h"
#include "support/fake_graph.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
namespace graph = testkit::graph;

// Builds a one-hour VEVENT. DTSTART uses the compact basic form, so the dashes and colons of the
// ISO time are removed and the example becomes 20260616T090000Z.
std::string ics_event(const std::string& uid, double start, const std::string& summary) {
  std::string t = timefmt::iso_utc(start);  // 2026-06-16T09:00:00Z
  std::string compact;
  for (char c : t)
    if (c != '-' && c != ':') compact += c;
  return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTART:" + compact + "\nDURATION:PT1H\nSUMMARY:" + summary + "\nEND:VEVENT\n";
}

// Wraps the events in a VCALENDAR and creates the folder first, so a test can write into a
// calendars directory that does not exist yet.
void write_calendar(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  std::ofstream(dir / name) << "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//t//EN\n" << body << "END:VCALENDAR\n";
}

// Returns local midnight of today plus day_offset days, plus whole hours: today_at(1, 9) is
// tomorrow at 09:00 local time. The optional midnight is dereferenced without a check.
double today_at(int day_offset, int hour) {
  return *timefmt::local_midnight(events::add_days(timefmt::today(), day_offset)) + hour * 3600.0;
}

// The graph callback hands out the given auth, which is null by default, so no Exchange session is
// available.
std::unique_ptr<Toolbox> make(config::Shared& cfg, std::shared_ptr<GraphAuth> auth = nullptr) {
  Toolbox::Options o;
  o.progress = [](const std::string&) {};
  o.graph = [auth] { return auth; };
  return std::make_unique<Toolbox>(tools::Sources{}, cfg, std::move(o));
}

// Only title and date are set; every other field keeps its default.
events::NewEvent ev(const std::string& title, const std::string& date) {
  events::NewEvent e;
  e.title = title;
  e.date = date;
  return e;
}

// Exchange is switched off while the maccal switch is on.
TEST(CalendarTools, DisabledExchangeKeepsLocalAndSystemRowsAndWindowIsCapped) {
  testkit::TempHome home;
  config::Shared cfg(json{{"connectors", {{"calendar", false}, {"maccal", true}}}});
  std::string today = timefmt::today();
  events::add(ev("Сегодня", today));
  events::add(ev("Через 30 дней", events::add_days(today, 30)));
  events::add(ev("Через 31 день", events::add_days(today, 31)));
  write_calendar(home.path() / "calendars", "home.ics", ics_event("h1", today_at(1, 9), "Бассейн"));
  auto tb = make(cfg);

  // 90 days are asked for, but the window is capped at 31 days, so the event 31 days ahead is
  // dropped.
  json out = json::parse(tb->call("calendar_events", {{"days", 90}}));
  // Exchange being off is reported as an error, yet the local and system rows still come back.
  EXPECT_EQ(out["error"], "calendar_disabled");
  ASSERT_EQ(out["local"].size(), 2u) << out.dump();  // 31 days: today .. today + 30
  EXPECT_EQ(out["local"][1]["title"], "Через 30 дней");
  EXPECT_EQ(out["local"][0].size(), 8u);  // id, date, time, title, who, chat, personal, ref
  ASSERT_EQ(out["system"].size(), 1u);
  EXPECT_EQ(out["system"][0]["subject"], "Бассейн");
  // System rows carry no start_ts field.
  EXPECT_FALSE(out["system"][0].contains("start_ts"));
  EXPECT_TRUE(out["note"].get<std::string>().find("local — локальный календарь") == 0);

  // System rows only while the switch is on; a window before today.
  cfg.set("connectors", {{"calendar", false}, {"maccal", false}});
  // With maccal off, no system rows appear even though the .ics file is still on disk. This window
  // also holds none of the local events.
  out = json::parse(tb->call("calendar_events", {{"offset_days", 1}, {"days", 0}}));
  EXPECT_TRUE(out["system"].empty());
  EXPECT_TRUE(out["local"].empty());
}

// The Graph session starts without Calendars.Read, so Exchange is refused with a reason. The local
// row and both .ics events still come back.
TEST(CalendarTools, ExchangeRefusedThenGranted) {
  testkit::GraphSession g;
  config::Shared cfg(json{{"connectors", {{"maccal", true}}}});
  events::add(ev("Локальное", timefmt::today()));
  fs::path dir = g.home.path() / "calendars";
  write_calendar(dir, "work.ics",
                 ics_event("same", today_at(0, 10), "Планёрка") + ics_event("own", today_at(0, 15), "Только в файле"));
  // substr(0, 19) drops the trailing Z. The subject differs from the .ics event "same" only in
  // case and a leading space, and both start at 10:00.
  g.fake.add_calendar_event(graph::calendar_event("x1", timefmt::iso_utc(today_at(0, 10)).substr(0, 19),
                                                  timefmt::iso_utc(today_at(0, 11)).substr(0, 19), " планёрка"));
  auto tb = make(cfg, g.auth);

  json out = json::parse(tb->call("calendar_events", json::object()));
  EXPECT_EQ(out["error"], "calendar_not_available");
  EXPECT_EQ(out["detail"], "право Calendars.Read ещё не выдано администратором");
  EXPECT_EQ(out["local"].size(), 1u);
  EXPECT_EQ(out["system"].size(), 2u);

  g.fake.grant_admin("Calendars.Read");
  out = json::parse(tb->call("calendar_events", json::object()));
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["from"], timefmt::today());
  EXPECT_EQ(out["to"], timefmt::today());
  // After the grant, the default window is today alone, and it lists the one Exchange event.
  ASSERT_EQ(out["events"].size(), 1u);
  EXPECT_EQ(out["events"][0]["id"], "x1");
  ASSERT_EQ(out["system"].size(), 1u);  // the meeting that Exchange lists is not repeated
  EXPECT_EQ(out["system"][0]["subject"], "Только в файле");
}

TEST(CalendarTools, AddAndDone) {
  testkit::TempHome home;
  config::Shared cfg(json::object());
  auto tb = make(cfg);
  std::string date = events::add_days(timefmt::today(), 3);
  // The title is trimmed and the date is taken from the date part of an ISO date-time. The
  // separate time "9:30" is what gets stored, padded to 09:30.
  json added = json::parse(tb->call("calendar_add", {{"title", " Отвести Машу к врачу "}, {"date", date + "T10:00"},
                                                     {"time", "9:30"}, {"personal", true}}));
  ASSERT_EQ(added["ok"], true) << added.dump();
  EXPECT_EQ(added["date"], date);
  EXPECT_EQ(added["title"], "Отвести Машу к врачу");
  json row = events::get(added["id"].get<std::int64_t>());
  // Events added through this tool are marked as coming from the dialog and as belonging to the
  // user.
  EXPECT_EQ(row["source"], "dialog");
  EXPECT_EQ(row["who"], "Я");
  EXPECT_EQ(row["time"], "09:30");
  EXPECT_EQ(row["personal"], true);

  // The same date with the same title, differing only in case and spaces, counts as a duplicate
  // and is refused. A word in place of a date is refused too.
  json dup = json::parse(tb->call("calendar_add", {{"title", "отвести машу к врачу"}, {"date", date}}));
  EXPECT_EQ(dup["error"], "bad_event");
  EXPECT_EQ(dup["detail"], "нужны название и дата YYYY-MM-DD (дубль той же даты и названия не добавляется)");
  EXPECT_EQ(json::parse(tb->call("calendar_add", {{"title", "X"}, {"date", "завтра"}}))["error"], "bad_event");

  // The status "finished" is stored as done. The id is also accepted as a numeric string, while an
  // unknown or non-numeric id gives ok false.
  json done = json::parse(tb->call("calendar_done", {{"id", added["id"]}, {"status", "finished"}}));
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(events::get(added["id"].get<std::int64_t>())["status"], "done");
  EXPECT_EQ(json::parse(tb->call("calendar_done", {{"id", std::to_string(added["id"].get<int>())}, {"status", "dismissed"}}))["ok"], true);
  EXPECT_EQ(events::get(added["id"].get<std::int64_t>())["status"], "dismissed");
  EXPECT_EQ(json::parse(tb->call("calendar_done", {{"id", 9999}}))["ok"], false);
  EXPECT_EQ(json::parse(tb->call("calendar_done", {{"id", "1; DROP TABLE events"}}))["ok"], false);
}

}  // namespace
}  // namespace kelvory
