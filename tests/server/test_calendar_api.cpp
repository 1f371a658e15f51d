// The calendar endpoints: local events through the agenda, the calendar files' switch, status
// line and calendar picker, and the Exchange day when it is off or not permitted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/i18n.h"
#include "core/util/timefmt.h"
#include "memory/events.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/temp_home.h"

using namespace kelvory;

namespace {

// Each test gets a fresh home and its own server on a background port.
struct CalendarApi : ::testing::Test {
  testkit::TempHome home;
  std::unique_ptr<server::State> state;
  int port = 0;

  void SetUp() override {
    state = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    port = state->start_background_server();
  }
  // A POST without a body sends an empty JSON object.
  http::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testkit::api_call(port, method, path, method == "POST" && body.is_null() ? json::object() : body);
  }
  json get(const std::string& path) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // Finds the connector row by name in /api/state, or returns null if no row has that name.
  json connector(const std::string& name) {
    json st = get("/api/state");
    for (const json& c : st["connectors"])
      if (c["name"] == name) return c;
    return nullptr;
  }
};

TEST_F(CalendarApi, LocalEventsThroughTheAgenda) {
  std::string today = timefmt::today();
  auto add = call("POST", "/api/events", {{"title", "Созвон"}, {"date", today}, {"time", "15:00"}, {"personal", true}});
  ASSERT_EQ(add.status, 200) << add.body;
  std::int64_t id = add.json_body()["id"];
  // The same title, differing only in letter case, on the same date counts as a duplicate and gets
  // the generic 400.
  auto dup = call("POST", "/api/events", {{"title", "созвон"}, {"date", today}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.json_body()["detail"], "title and date YYYY-MM-DD required (or duplicate)");
  EXPECT_EQ(call("POST", "/api/events", {{"title", "Без даты"}}).status, 400);
  // An event 365 days ahead is accepted; the one 366 days ahead is posted without checking the
  // answer.
  std::int64_t far = call("POST", "/api/events", {{"title", "Через год"}, {"date", events::add_days(today, 365)}})
                         .json_body()["id"];
  call("POST", "/api/events", {{"title", "Слишком далеко"}, {"date", events::add_days(today, 366)}});

  json agenda = get("/api/events?days=1000");  // read as 365
  // Only today's event and the 365-day one fall inside the window, while count reports 3.
  ASSERT_EQ(agenda["items"].size(), 2u) << agenda.dump();
  EXPECT_EQ(agenda["count"], 3);
  // Neither Exchange nor the calendar-file source is active yet.
  EXPECT_EQ(agenda["sources"], json({{"exchange", false}, {"mac", false}}));
  const json& first = agenda["items"][0];
  EXPECT_EQ(first["id"], id);
  EXPECT_EQ(first["who"], "Я");
  EXPECT_EQ(first["origin"], "manual");
  EXPECT_EQ(first["personal"], true);
  EXPECT_EQ(agenda["items"][1]["id"], far);

  std::string base = "/api/events/" + std::to_string(id);
  // An unknown status value gets 404, as does a non-numeric id; an empty body marks the event
  // done.
  EXPECT_EQ(call("POST", base + "/status", {{"status", "closed"}}).status, 404);
  EXPECT_EQ(call("POST", "/api/events/abc/status").status, 404);
  EXPECT_EQ(call("POST", base + "/status").status, 200);  // done by default
  // Done events drop out of the default agenda and show up again with all=1.
  EXPECT_EQ(get("/api/events").value("items", json::array()).size(), 0u);
  json all = get("/api/events?all=1");
  ASSERT_EQ(all["items"].size(), 1u);
  EXPECT_EQ(all["items"][0]["status"], "done");
  EXPECT_EQ(call("POST", base + "/status", {{"status", "open"}}).status, 200);

  // A date not in YYYY-MM-DD form and an unknown field both get 400.
  EXPECT_EQ(call("POST", base + "/update", {{"date", "вторник"}}).status, 400);
  EXPECT_EQ(call("POST", base + "/update", {{"colour", "red"}}).status, 400);
  EXPECT_EQ(call("POST", "/api/events/999/update", {{"note", "x"}}).status, 404);
  // Onto another event's date and title: 409, nothing changed.
  auto clash = call("POST", base + "/update", {{"date", events::add_days(today, 365)}, {"title", "ЧЕРЕЗ ГОД"}});
  EXPECT_EQ(clash.status, 409) << clash.body;
  // The refused update leaves the date unchanged; titles compare without case, so ЧЕРЕЗ ГОД
  // clashes with Через год.
  EXPECT_EQ(events::get(id)["date"], today);
  // An invalid time does not fail the update: the title changes and the time is stored empty.
  EXPECT_EQ(call("POST", base + "/update", {{"title", "Созвон с Анной"}, {"time", "25:00"}}).status, 200);
  EXPECT_EQ(events::get(id)["time"], "");

  EXPECT_EQ(call("POST", base + "/delete").status, 200);
  // Deleting again finds nothing.
  EXPECT_EQ(call("POST", base + "/delete").status, 404);
}

// The calendar connector is on by default, but nobody is signed in, so today's request reports
// pending; switching it off changes the detail in both places to off.
TEST_F(CalendarApi, ExchangeDayOffAndPending) {
  EXPECT_EQ(connector("calendar")["enabled"], true);
  json today = get("/api/calendar/today");
  EXPECT_EQ(today["ok"], false);
  EXPECT_EQ(today["detail"], i18n::t("cal_pending"));  // nobody signed in
  EXPECT_EQ(call("POST", "/api/connectors/calendar", {{"enabled", false}}).status, 200);
  EXPECT_EQ(get("/api/calendar/today")["detail"], i18n::t("off"));
  json row = connector("calendar");
  EXPECT_EQ(row["enabled"], false);
  EXPECT_EQ(row["detail"], i18n::t("off"));
}

TEST_F(CalendarApi, CalendarFilesSwitchStatusAndPicker) {
  std::filesystem::path dir = home.path() / "calendars";
  json row = connector("maccal");
  EXPECT_EQ(row["enabled"], false);
  EXPECT_FALSE(row.contains("available"));  // the store exists on this platform
  EXPECT_EQ(row["detail"], i18n::t("off"));
  EXPECT_EQ(get("/api/maccal/calendars")["status"], "not_determined");

  // Turning it on creates the folder (0700) and rechecks.
  ASSERT_EQ(call("POST", "/api/connectors/maccal", {{"enabled", true}}).status, 200);
  // Polls for up to about 3 s until the background recheck fills in ok.
  for (int i = 0; i < 300 && connector("maccal")["ok"].is_null(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  row = connector("maccal");
  EXPECT_EQ(row["ok"], true) << row.dump();
  // The fresh folder holds zero calendars and zero events.
  EXPECT_EQ(row["detail"], i18n::t("maccal_ok", {{"cals", 0}, {"n", 0}}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Today's local midday in UTC ISO form, with dashes and colons removed for the basic form of
  // DTSTART; midday keeps the event well inside today.
  std::string day = timefmt::iso_utc(*timefmt::local_midnight(timefmt::today()) + 12 * 3600);
  std::string compact;
  for (char c : day)
    if (c != '-' && c != ':') compact += c;
  // Two files, each one calendar named after its file and holding a one-hour event today.
  for (const char* name : {"a.ics", "b.ics"})
    std::ofstream(dir / name) << "BEGIN:VCALENDAR\nVERSION:2.0\nX-WR-CALNAME:Cal " << name
                              << "\nBEGIN:VEVENT\nUID:" << name << "\nDTSTART:" << compact
                              << "\nDURATION:PT1H\nSUMMARY:Event " << name << "\nEND:VEVENT\nEND:VCALENDAR\n";
  json cals = get("/api/maccal/calendars");
  // With files present, the picker reports authorized and includes all calendars by default.
  EXPECT_EQ(cals["status"], "authorized");
  EXPECT_EQ(cals["include_all"], true);
  ASSERT_EQ(cals["items"].size(), 2u);
  EXPECT_EQ(cals["items"][0]["on"], true);

  json agenda = get("/api/events");
  EXPECT_EQ(agenda["sources"]["mac"], true);
  ASSERT_EQ(agenda["items"].size(), 2u);
  // An event's chat is its calendar's name, and events from files cannot be edited.
  EXPECT_EQ(agenda["items"][0]["chat"], "Cal a.ics");
  EXPECT_EQ(agenda["items"][0]["editable"], false);

  // Naming only b.ics turns include_all off and switches a.ics off.
  auto saved = call("POST", "/api/maccal/calendars", {{"include", {"b.ics"}}});
  EXPECT_EQ(saved.json_body()["include_all"], false);
  cals = get("/api/maccal/calendars");
  EXPECT_EQ(cals["items"][0]["on"], false);
  EXPECT_EQ(cals["items"][1]["on"], true);
  agenda = get("/api/events");  // the picker forgets the cached rows
  // Only the event from b.ics remains.
  ASSERT_EQ(agenda["items"].size(), 1u);
  EXPECT_EQ(agenda["items"][0]["chat"], "Cal b.ics");
}

}  // namespace
