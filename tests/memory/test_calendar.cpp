// The Exchange calendar against the fake Microsoft Graph: its own Calendars.Read token, the
// calendar view's pages, and the rows it gives.
#include "memory/calendar.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "auth/msgraph.h"
#include "core/util/errors.h"
#include "core/util/timefmt.h"
#include "support/fake_graph.h"

namespace kelvory {
namespace {

using testkit::ojson;
namespace graph = testkit::graph;

// Turns a fixed ISO literal into epoch seconds; the result is dereferenced unchecked, so only
// literals known to parse are passed.
double at(const char* iso) { return *timefmt::parse_iso(iso); }

// Another local zone for one test.
struct Zone {
  // Holds the earlier TZ, or the empty string when TZ was unset, and the destructor writes that
  // value back with setenv.
  std::string old;
  explicit Zone(const char* tz) {
    const char* o = ::getenv("TZ");
    old = o ? o : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
    // tzset makes the C library reread TZ, and reset_zone follows it so timefmt's own conversions
    // switch to the new zone as well; the destructor repeats both steps in the same order.
    timefmt::reset_zone();
  }
  ~Zone() {
    ::setenv("TZ", old.c_str(), 1);
    ::tzset();
    timefmt::reset_zone();
  }
};

// The fake has granted no Calendars.Read here, so status reports pending admin consent, events
// throws an auth error, and the session's other token stays intact.
TEST(ExchangeCalendar, RefusedPermissionIsPendingAndLeavesTeamsAlone) {
  testkit::GraphSession g;
  EXPECT_EQ(calendar::status(g.auth), json({{"ok", false}, {"pending_admin", true}}));
  try {
    calendar::events(at("2026-03-16T00:00:00Z"), at("2026-03-17T00:00:00Z"), g.auth);
    // Reached only if events returns instead of throwing.
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(calendar::is_auth_error(e)) << e.what();
  }
  EXPECT_FALSE(g.auth->token().empty());  // the Teams sign-in still works
  // The refusal happens before any calendar-view request reaches the fake.
  EXPECT_TRUE(g.fake.calendar_requests().empty());
  // Not signed in at all: also pending.
  g.auth->logout();
  // After logout only pending_admin is checked, not the whole object.
  EXPECT_EQ(calendar::status(g.auth)["pending_admin"], true);
}

// Six events with a page size of 2: the one outside the window is not served, so five arrive over
// three pages of 2, 2 and 1; the cancelled one is dropped, and four rows remain in start order.
TEST(ExchangeCalendar, RowsAndPages) {
  testkit::GraphSession g;
  g.fake.grant_admin("Calendars.Read");
  g.fake.set_page_size(2);
  ojson priv = graph::calendar_event("e-priv", "2026-03-16T08:00:00", "2026-03-16T09:00:00", "Психотерапевт");
  priv["sensitivity"] = "private";
  priv["location"] = {{"displayName", "Клиника"}};
  priv["onlineMeeting"] = {{"joinUrl", "https://teams.example/secret"}};
  priv["attendees"] = ojson::array({{{"type", "required"}, {"emailAddress", {{"name", "Доктор"}}}}});
  g.fake.add_calendar_event(priv);
  ojson big = graph::calendar_event("e-big", "2026-03-16T10:00:00", "2026-03-16T11:30:00", "Общий созвон");
  for (int i = 0; i < 11; ++i)
    big["attendees"].push_back({{"type", "required"}, {"emailAddress", {{"name", i == 3 ? "" : "P" + std::to_string(i)}, {"address", "p" + std::to_string(i) + "@contoso.example"}}}});
  big["attendees"].push_back({{"type", "resource"}, {"emailAddress", {{"name", "Переговорная"}}}});
  big["onlineMeeting"] = {{"joinUrl", "https://teams.example/join"}};
  big["location"] = {{"displayName", "Онлайн"}};
  g.fake.add_calendar_event(big);
  ojson cancelled = graph::calendar_event("e-cancel", "2026-03-16T12:00:00", "2026-03-16T13:00:00", "Отменено");
  cancelled["isCancelled"] = true;
  g.fake.add_calendar_event(cancelled);
  g.fake.add_calendar_event(graph::calendar_event("e-day", "2026-03-17T00:00:00", "2026-03-18T00:00:00", "Отпуск", true));
  g.fake.add_calendar_event(graph::calendar_event("e-late", "2026-03-17T14:00:00", "2026-03-17T15:00:00", ""));
  g.fake.add_calendar_event(graph::calendar_event("e-out", "2026-03-20T14:00:00", "2026-03-20T15:00:00", "Вне окна"));

  EXPECT_EQ(calendar::status(g.auth), json({{"ok", true}}));
  json rows = calendar::events(at("2026-03-15T21:00:00Z"), at("2026-03-17T21:00:00Z"), g.auth);  // Moscow days
  ASSERT_EQ(rows.size(), 4u) << rows.dump(1);

  EXPECT_EQ(rows[0]["id"], "e-priv");
  EXPECT_EQ(rows[0]["subject"], "(занято, приватное)");
  // The stored 08:00 is shown in the local zone, three hours ahead here, as 11:00.
  EXPECT_EQ(rows[0]["start"], "11:00");
  EXPECT_EQ(rows[0]["end"], "12:00");
  EXPECT_EQ(rows[0]["private"], true);
  // A private event keeps its times but loses its subject, organizer, meeting link, location and
  // attendees.
  for (const char* k : {"organizer", "online_url", "location"}) EXPECT_EQ(rows[0][k], "") << k;
  EXPECT_TRUE(rows[0]["attendees"].empty());

  EXPECT_EQ(rows[1]["date"], "2026-03-16");
  // Eleven required attendees and one resource: the resource is not listed, eight people are shown
  // and the other three are counted in attendees_more.
  EXPECT_EQ(rows[1]["attendees"].size(), 8u);
  EXPECT_EQ(rows[1]["attendees"][3], "p3@contoso.example");  // no name: the address
  EXPECT_EQ(rows[1]["attendees_more"], 3);
  // Organizer and response come from the event builder's own fields, since this test sets neither.
  EXPECT_EQ(rows[1]["organizer"], "Анна Петрова");
  EXPECT_EQ(rows[1]["online_url"], "https://teams.example/join");
  EXPECT_EQ(rows[1]["response"], "accepted");

  EXPECT_EQ(rows[2]["id"], "e-day");  // all-day: the date as stored, no times
  EXPECT_EQ(rows[2]["date"], "2026-03-17");
  EXPECT_EQ(rows[2]["all_day"], true);
  EXPECT_EQ(rows[2]["start"], "");
  // An empty subject gets the placeholder text.
  EXPECT_EQ(rows[3]["subject"], "(без темы)");

  // Every page was read, the first with the full query.
  auto reqs = g.fake.calendar_requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["startDateTime"], "2026-03-15T21:00:00Z");
  EXPECT_EQ(reqs[0]["endDateTime"], "2026-03-17T21:00:00Z");
  EXPECT_EQ(reqs[0]["$select"], calendar::SELECT);
  EXPECT_EQ(reqs[0]["$orderby"], "start/dateTime");
  // $top asks for 50 while the fake pages by 2, so getting every row depends on following every
  // next link.
  EXPECT_EQ(reqs[0]["$top"], "50");
  // The third request carries the offset of the fifth event, four events having come on the first
  // two pages.
  EXPECT_EQ(reqs[2]["$skiptoken"], "4");
}

// Under Berlin time, the same 09:00 UTC is 10:00 before the summer switch and 11:00 after it, and
// 22:30 UTC after the switch falls at 00:30 on the next local day.
TEST(ExchangeCalendar, TimesFollowTheZoneAcrossSummerTime) {
  testkit::GraphSession g;
  Zone berlin("Europe/Berlin");
  g.fake.grant_admin("Calendars.Read");
  g.fake.add_calendar_event(graph::calendar_event("before", "2026-03-27T09:00:00", "2026-03-27T10:00:00", "До"));
  g.fake.add_calendar_event(graph::calendar_event("after", "2026-03-30T09:00:00", "2026-03-30T10:00:00", "После"));
  // Late night UTC: the next local day in summer time.
  g.fake.add_calendar_event(graph::calendar_event("night", "2026-03-30T22:30:00", "2026-03-30T23:00:00", "Ночь"));
  json rows = calendar::events(at("2026-03-26T00:00:00Z"), at("2026-04-01T00:00:00Z"), g.auth);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["start"], "10:00");  // CET
  EXPECT_EQ(rows[1]["start"], "11:00");  // CEST
  EXPECT_EQ(rows[2]["date"], "2026-03-31");
  EXPECT_EQ(rows[2]["start"], "00:30");
}

// With one event per page, the second page needs a next link; pointing it at another origin makes
// events throw ValueError, and the fake sees only the first request.
TEST(ExchangeCalendar, NextLinkOnAnotherOriginIsNotFollowed) {
  testkit::GraphSession g;
  g.fake.grant_admin("Calendars.Read");
  g.fake.set_page_size(1);
  g.fake.set_next_link_origin("http://127.0.0.2:9");
  g.fake.add_calendar_event(graph::calendar_event("a", "2026-03-16T08:00:00", "2026-03-16T09:00:00", "A"));
  g.fake.add_calendar_event(graph::calendar_event("b", "2026-03-16T10:00:00", "2026-03-16T11:00:00", "B"));
  EXPECT_THROW(calendar::events(at("2026-03-16T00:00:00Z"), at("2026-03-17T00:00:00Z"), g.auth), ValueError);
  EXPECT_EQ(g.fake.calendar_requests().size(), 1u);
}

}  // namespace
}  // namespace kelvory
