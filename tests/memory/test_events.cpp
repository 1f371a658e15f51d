// Local events, the merged agenda and calendar files, over a temporary data home (Moscow time)
// with an injected clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/util/timefmt.h"
#include "memory/events.h"
#include "memory/system_calendar.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

// Each test that builds a Clock without an argument takes this instant as now, so "today",
// "yesterday" and "before today" in the cases below are fixed relative to it.
constexpr double T0 = 1781600400;  // 2026-06-16 12:00 Moscow

// Installs a test-controlled time source in timefmt for as long as the object lives. The lambda
// captures this, so the Clock must outlive every call that reads the time. The destructor passes
// an empty function to clear the injected clock.
struct Clock {
  double t;
  explicit Clock(double at = T0) : t(at) { timefmt::set_clock([this] { return t; }); }
  ~Clock() { timefmt::set_clock({}); }
};

// Sets only title, date and time and leaves every other NewEvent field at its default, so the
// stored source, status and personal flag checked below come from add itself.
events::NewEvent ev(std::string title, std::string date, std::string time = "") {
  events::NewEvent e;
  e.title = std::move(title);
  e.date = std::move(date);
  e.time = std::move(time);
  return e;
}

// The cases run in order against one store. The lowercase "врач" is refused only because the first
// row already holds that date and title, so reordering the table changes which rows are expected
// to be added.
TEST(Events, ValidationOnAdd) {
  testkit::TempHome home;
  Clock clock;
  struct Case {
    const char* title;
    const char* date;
    const char* time;
    bool added;
    const char* stored_time;
  } cases[] = {
      {"Врач", "2026-06-20", "09:30", true, "09:30"},
      {"врач", "2026-06-20", "", false, ""},             // same date, title differs only in case
      {"ВРАЧ", "2026-06-21", "", true, ""},              // another date
      {"Созвон", "2026-06-20 утром", "25:00", true, ""}, // date from the first 10 characters; bad time empty
      {"Ужин", "2026-06-22", "9:05", true, "09:05"},
      {"Обед", "понедельник", "12:00", false, ""},        // a weekday name is no date
      {"Обед", "2026-02-30", "12:00", false, ""},         // no such day
      {"   ", "2026-06-22", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " " + c.date);
    // Success is read as a positive id. Every rejection in the table only needs to give something
    // that is not positive.
    std::int64_t id = events::add(ev(c.title, c.date, c.time));
    EXPECT_EQ(id > 0, c.added);
    // The stored time is normalised: "9:05" is padded to "09:05" and the impossible "25:00" is
    // stored as an empty time rather than refusing the event.
    if (id > 0) EXPECT_EQ(events::get(id)["time"], c.stored_time);
  }
  // An over-long title is shortened to TITLE_MAX, not refused. 'x' is one byte, so size() in bytes
  // equals the character count here.
  std::string longer(300, 'x');
  std::int64_t id = events::add(ev(longer, "2026-06-23"));
  EXPECT_EQ(events::get(id)["title"].get<std::string>().size(), events::TITLE_MAX);
  // Fields add fills in by itself: status "open", source "chat", personal false, and created taken
  // from the injected clock.
  json row = events::get(id);
  EXPECT_EQ(row["status"], "open");
  EXPECT_EQ(row["source"], "chat");
  EXPECT_EQ(row["personal"], false);
  EXPECT_DOUBLE_EQ(row["created"].get<double>(), T0);
}

TEST(Events, UpdateStatusDeleteAndWindows) {
  testkit::TempHome home;
  Clock clock;
  std::int64_t a = events::add(ev("Встреча с Иваном", "2026-06-18", "10:00"));
  std::int64_t b = events::add(ev("Отчёт", "2026-06-19"));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  // On update an impossible time is not an error either: the call succeeds and clears the stored
  // time, as it does on add.
  EXPECT_TRUE(events::update(a, {{"time", "25:00"}}));
  EXPECT_EQ(events::get(a)["time"], "");
  EXPECT_FALSE(events::update(a, {{"date", "Monday"}, {"title", "Новое"}}));  // rejected as a whole
  EXPECT_EQ(events::get(a)["title"], "Встреча с Иваном");
  // A title that is blank after trimming refuses the whole update.
  EXPECT_FALSE(events::update(a, {{"title", "  "}}));
  EXPECT_FALSE(events::update(a, {{"status", "done"}}));  // no usable field
  // An id with no row gives false, not an exception.
  EXPECT_FALSE(events::update(999, {{"note", "x"}}));
  // The title is trimmed before storing. personal and note are accepted as usable fields next to
  // it.
  EXPECT_TRUE(events::update(a, {{"title", " Встреча с Петром "}, {"personal", true}, {"note", "взять ноутбук"}}));
  json row = events::get(a);
  EXPECT_EQ(row["title"], "Встреча с Петром");
  EXPECT_EQ(row["personal"], true);
  // Onto another event's date and title: refused, nothing changes.
  EXPECT_THROW(events::update(a, {{"date", "2026-06-19"}, {"title", "ОТЧЁТ"}}), events::Conflict);
  // The date is still the original one, which shows that the throwing update wrote nothing at all.
  EXPECT_EQ(events::get(a)["date"], "2026-06-18");

  // Only known status words are accepted.
  EXPECT_FALSE(events::set_status(a, "finished"));
  EXPECT_FALSE(events::set_status(999, "done"));
  EXPECT_TRUE(events::set_status(a, "done"));
  // a (06-18) is now done and b (06-19) is open. By default between leaves done events out, giving
  // 1; with the third argument true it counts both, giving 2.
  EXPECT_EQ(events::between("2026-06-18", "2026-06-20").size(), 1u);
  EXPECT_EQ(events::between("2026-06-18", "2026-06-20", true).size(), 2u);
  // count() without an argument counts only open events (just b); count(false) counts every stored
  // row.
  EXPECT_EQ(events::count(), 1);
  EXPECT_EQ(events::count(false), 2);

  // upcoming: yesterday .. today + days, both ends included.
  events::add(ev("Вчера", "2026-06-15"));
  // 2026-06-14 is two days before today, past the "yesterday" lower bound, so it must not appear
  // in upcoming.
  events::add(ev("Позавчера", "2026-06-14"));
  // 2026-06-19 is today plus three, the inclusive upper end of upcoming(3).
  events::add(ev("Через три дня", "2026-06-19", "08:00"));
  // a (06-18) is done and so is absent. The expected titles run 06-15, then the two 06-19 rows
  // with the untimed one first.
  json up = events::upcoming(3);
  std::vector<std::string> titles;
  for (const auto& e : up) titles.push_back(e["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Вчера", "Отчёт", "Через три дня"}));

  // remove gives true once; the second call finds no row and gives false.
  EXPECT_TRUE(events::remove(b));
  EXPECT_FALSE(events::remove(b));
  // A removed id reads back as JSON null, not as an empty object.
  EXPECT_TRUE(events::get(b).is_null());
}

TEST(Events, FromModel) {
  testkit::TempHome home;
  Clock clock;
  Message wa;
  wa.source = "whatsapp";
  wa.chat_id = "7900@s.whatsapp.net";
  wa.chat_name = "Мама";
  wa.id = "m1";
  wa.ts = T0 - 3600;
  wa.text = "В понедельник в 10 к врачу";
  Message tg = wa;
  tg.source = "telegram";
  tg.chat_id = "42";
  tg.chat_name = "Работа";
  tg.id = "m2";
  tg.text = "Созвон с клиентом в четверг в 15:00";
  // Maps each message's ref string to the message. Stored events copy their quote, ts and chat
  // name from the entry their cite resolves to.
  events::ByRef by_ref = {{wa.ref(), wa}, {tg.ref(), tg}};
  // Label-to-ref table. c9 points to a ref with no entry in by_ref, so an item citing it has no
  // message to draw from.
  json cites = {{"c1", wa.ref()}, {"c2", tg.ref()}, {"c9", "whatsapp:gone:x"}};
  // Only the first two items are stored. The labels "⟨c1⟩" and " c2 " both resolve, so brackets
  // and padding are stripped. The others fall to a date before today, an unknown label, a missing
  // message, an unparsable date and a non-object entry.
  json items = json::array({
      {{"title", "Врач"}, {"date", "2026-06-22"}, {"time", "10:00"}, {"cite", "⟨c1⟩"}},
      {{"title", "Созвон с клиентом"}, {"date", "2026-06-18"}, {"time", "15:00"}, {"cite", " c2 "}},
      {{"title", "Вчерашнее"}, {"date", "2026-06-15"}, {"cite", "c2"}},  // before today
      {{"title", "Без источника"}, {"date", "2026-06-20"}, {"cite", "c7"}},  // unknown label
      {{"title", "Пропавшее"}, {"date", "2026-06-20"}, {"cite", "c9"}},  // message not given
      {{"title", "Без даты"}, {"date", "скоро"}, {"cite", "c1"}},
      "не объект",
  });
  // This config makes the first chat count as personal for personal_chat_fn. The second chat is
  // not listed and stays non-personal.
  json cfg = {{"whatsapp", json::array({{{"jid", wa.chat_id}, {"name", "Мама"}, {"tier", 2}}})}};
  EXPECT_EQ(events::add_from_model(items, by_ref, cites, events::personal_chat_fn(cfg)), 2);
  // between returns rows in date order, so the 06-18 call comes before the 06-22 doctor visit even
  // though it was added second.
  json all = events::between("2026-01-01", "2027-01-01");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["title"], "Созвон с клиентом");
  EXPECT_EQ(all[0]["personal"], false);
  EXPECT_EQ(all[0]["chat"], "Работа");
  EXPECT_EQ(all[1]["title"], "Врач");
  EXPECT_EQ(all[1]["personal"], true);  // from the personal chat
  EXPECT_EQ(all[1]["ref"], wa.ref());
  EXPECT_EQ(all[1]["quote"], wa.text);
  EXPECT_DOUBLE_EQ(all[1]["ts"].get<double>(), wa.ts);
  // A conversation with the assistant: source "dialog".
  json one = json::array({{{"title", "Купить билеты"}, {"date", "2026-06-25"}, {"cite", "c2"}, {"personal", true}}});
  // No personal-chat test is passed here and the origin is "dialog". The item's own personal flag
  // is still kept on the stored row.
  EXPECT_EQ(events::add_from_model(one, by_ref, cites, {}, "dialog"), 1);
  json added = events::between("2026-06-25", "2026-06-26")[0];
  EXPECT_EQ(added["source"], "dialog");
  EXPECT_EQ(added["personal"], true);
}

// Builds an external calendar row in the shape merged reads. all_day is true exactly when start is
// empty, and end_ts decides whether an event has already ended.
json ext_row(std::string id, std::string date, std::string start, std::string subject, double end_ts,
             std::string calendar = "") {
  return {{"id", id},       {"date", date},         {"start", start},     {"end", ""},
          {"all_day", start.empty()}, {"subject", subject}, {"organizer", "Анна"}, {"attendees", json::array()},
          {"location", "Переговорная"}, {"online_url", ""}, {"calendar", calendar}, {"end_ts", end_ts}};
}

TEST(Events, MergedAgenda) {
  testkit::TempHome home;
  Clock clock;
  // End times below are offsets from local midnight of today. x2 ends at 02:00 today, x3 at 11:00
  // yesterday, and x1 at 11:00 today.
  double midnight = *timefmt::local_midnight("2026-06-16");
  events::add(ev("Обед с Олей", "2026-06-16", "13:00"));
  json exchange = json::array({
      ext_row("x1", "2026-06-16", "10:00", "Планёрка", midnight + 11 * 3600),
      ext_row("x2", "2026-06-15", "22:00", "Ночной релиз", midnight + 2 * 3600),   // still running
      ext_row("x3", "2026-06-15", "10:00", "Вчерашняя встреча", midnight - 13 * 3600),  // ended
      ext_row("x4", "2026-06-16", "13:00", "обед с олей ", midnight + 14 * 3600),  // the local event
  });
  json mac = json::array({
      ext_row("mac:u1:2026-06-16", "2026-06-16", "10:00", " ПЛАНЁРКА", midnight + 11 * 3600, "Работа"),
      ext_row("mac:u2:2026-06-17", "2026-06-17", "", "День рождения", midnight + 2 * 86400, "Семья"),
  });
  // x3 has ended and is dropped. x4 matches the local lunch once case and spaces are folded, and
  // the second-list copy of x1 matches x1, so each of these is listed once.
  json items = events::merged(60, exchange, mac);
  std::vector<std::string> ids;
  // Local rows carry a numeric id and external rows a string, hence the dump fallback.
  for (const auto& i : items) ids.push_back(i["id"].is_string() ? i["id"].get<std::string>() : i["id"].dump());
  // The four rows left are x2, x1, the local lunch and the birthday.
  ASSERT_EQ(items.size(), 4u) << items.dump();
  // Sorted by date, time (an all-day row first), id.
  EXPECT_EQ(items[0]["id"], "x2");
  // An event still running from yesterday is shown on today's date, as an all-day row with no
  // time, so it sorts ahead of timed rows.
  EXPECT_EQ(items[0]["date"], "2026-06-16");
  EXPECT_EQ(items[0]["ongoing"], true);
  EXPECT_EQ(items[0]["all_day"], true);
  EXPECT_EQ(items[0]["time"], "");
  EXPECT_EQ(items[1]["id"], "x1");  // listed once, as Exchange
  EXPECT_EQ(items[1]["source"], "exchange");
  EXPECT_EQ(items[1]["chat"], "Exchange");
  // An external row's location is shown in the quote field.
  EXPECT_EQ(items[1]["quote"], "Переговорная");
  EXPECT_EQ(items[1]["editable"], false);
  // origin keeps the source stored with the local event ("chat"), while kind marks it as local.
  EXPECT_EQ(items[2]["kind"], "local");
  EXPECT_EQ(items[2]["origin"], "chat");
  EXPECT_EQ(items[2]["editable"], true);
  // The second list's rows take their calendar name as chat and their organizer as who.
  EXPECT_EQ(items[3]["source"], "mac");
  EXPECT_EQ(items[3]["chat"], "Семья");
  EXPECT_EQ(items[3]["who"], "Анна");
}

// ---- calendar files

const char* WEEKLY_ICS = R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//test//EN
X-WR-CALNAME:Работа
BEGIN:VTIMEZONE
TZID:Custom Zone
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETFROM:+0530
TZOFFSETTO:+0530
END:STANDARD
END:VTIMEZONE
BEGIN:VEVENT
UID:weekly-1
DTSTART;TZID=Europe/Berlin:20260302T100000
DTEND;TZID=Europe/Berlin:20260302T110000
RRULE:FREQ=WEEKLY;COUNT=10
EXDATE;TZID=Europe/Berlin:20260323T100000
SUMMARY:Еженедельная встреча
ORGANIZER;CN=Анна Петрова:mailto:anna@example.com
ATTENDEE;CN=Иван:mailto:ivan@example.com
ATTENDEE;CUTYPE=ROOM;CN=Переговорная 1:mailto:room@example.com
ATTENDEE:mailto:olga@example.com
LOCATION:Офис
URL:https://meet.example.com/weekly
END:VEVENT
BEGIN:VEVENT
UID:weekly-1
RECURRENCE-ID;TZID=Europe/Berlin:20260330T100000
DTSTART;TZID=Europe/Berlin:20260331T150000
DTEND;TZID=Europe/Berlin:20260331T160000
SUMMARY:Еженедельная встреча (перенос)
END:VEVENT
BEGIN:VEVENT
UID:allday-1
DTSTART;VALUE=DATE:20260320
DTEND;VALUE=DATE:20260321
SUMMARY:Конференция
END:VEVENT
BEGIN:VEVENT
UID:floating-1
DTSTART:20260318T090000
DTEND:20260318T093000
SUMMARY:Плавающее
END:VEVENT
BEGIN:VEVENT
UID:utc-1
DTSTART:20260319T070000Z
DTEND:20260319T080000Z
SUMMARY:
END:VEVENT
BEGIN:VEVENT
UID:custom-1
DTSTART;TZID=Custom Zone:20260317T120000
DURATION:PT45M
SUMMARY:Звонок в Индию
END:VEVENT
BEGIN:VEVENT
UID:cancelled-1
DTSTART:20260317T080000Z
STATUS:CANCELLED
SUMMARY:Отменено
END:VEVENT
END:VCALENDAR
)";

// A minimal calendar holding one event with only UID, DTSTART and SUMMARY: no end, no zone block
// and no calendar name.
std::string one_event(const std::string& uid, const std::string& start, const std::string& summary) {
  return "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//t//EN\nBEGIN:VEVENT\nUID:" + uid + "\nDTSTART:" + start +
         "\nSUMMARY:" + summary + "\nEND:VEVENT\nEND:VCALENDAR\n";
}

// Member order matters. home is built before dir, which uses its path, and the store reads dir
// through a callback at each call. The folder itself is not created here, so each test decides
// whether it exists.
struct IcsHome {
  testkit::TempHome home;
  Clock clock{*timefmt::parse_iso("2026-03-16T09:00:00Z")};
  fs::path dir = home.path() / "calendars";
  IcsCalendar store{[this] { return dir; }};
};

TEST(IcsCalendar, FolderStatesAndCalendars) {
  IcsHome h;
  // A folder that does not exist yet reads as "not_determined" and yields no events, not an error.
  EXPECT_EQ(h.store.auth_status(), "not_determined");
  EXPECT_TRUE(h.store.events(0, 4e9).empty());
  // request_access creates the folder, and the next lines check that it is readable by the owner
  // only (0700).
  EXPECT_TRUE(h.store.request_access());
  struct stat st {};
  ASSERT_EQ(::stat(h.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(h.store.auth_status(), "authorized");
  EXPECT_NE(h.store.ask_text().find(h.dir.string()), std::string::npos);

  std::ofstream(h.dir / "work.ics") << WEEKLY_ICS;
  fs::create_directories(h.dir / "Личное");
  std::ofstream(h.dir / "Личное" / "a.ics") << one_event("p1", "20260317T150000Z", "Тренировка");
  std::ofstream(h.dir / "Личное" / "b.ics") << one_event("p2", "20260318T150000Z", "Бассейн");
  std::ofstream(h.dir / "broken.ics") << "this is not a calendar";
  std::ofstream(h.dir / "notes.txt") << "ignored";
  // Top-level .ics files and subfolders are listed as calendars, and notes.txt is not. The
  // unparsable file is still listed, titled by its file stem. The folder takes its own name and
  // work.ics takes X-WR-CALNAME.
  json cals = h.store.calendars();
  ASSERT_EQ(cals.size(), 3u) << cals.dump();
  EXPECT_EQ(cals[0]["title"], "broken");
  EXPECT_EQ(cals[1]["title"], "Личное");
  EXPECT_EQ(cals[2]["id"], "work.ics");
  EXPECT_EQ(cals[2]["title"], "Работа");

  // Only the listed calendar; a list that names none that exists reads them all.
  auto [s, e] = system_calendar::today_window(0, 7);
  // Naming the subfolder returns the events from both files inside it.
  json personal = h.store.events(s, e, std::vector<std::string>{"Личное"});
  ASSERT_EQ(personal.size(), 2u);
  EXPECT_EQ(personal[0]["calendar"], "Личное");
  // An id that names no existing calendar reads all of them, so the result equals the unfiltered
  // call.
  json stale = h.store.events(s, e, std::vector<std::string>{"gone.ics"});
  EXPECT_EQ(stale.size(), h.store.events(s, e).size());
  EXPECT_GT(stale.size(), 2u);

  // A file over the size limit is skipped; the others are still read.
  {
    std::ofstream big(h.dir / "big.ics");
    big << one_event("big", "20260317T100000Z", "Огромный");
    // Padding by MAX_FILE_BYTES on top of the event puts the file over the limit, so the whole
    // file is skipped.
    big << std::string(system_calendar::MAX_FILE_BYTES, ' ');
  }
  json rows = h.store.events(s, e);
  for (const auto& r : rows) EXPECT_NE(r["subject"], "Огромный");
  // The row count equals the earlier all-calendar count, so skipping big.ics drops nothing from
  // the other files.
  EXPECT_EQ(rows.size(), stale.size());
}

TEST(IcsCalendar, UnreadableFolderIsDenied) {
  IcsHome h;
  // A regular file at the folder's path: the status is "denied" and request_access cannot create
  // the folder.
  std::ofstream(h.dir) << "a file where the folder should be";
  EXPECT_EQ(h.store.auth_status(), "denied");
  EXPECT_FALSE(h.store.request_access());
  EXPECT_NE(h.store.denied_text().find(h.dir.string()), std::string::npos);
  if (::geteuid() != 0) {  // the superuser reads any folder
    // Second form of denial: a real folder with no permissions. The mode is set back to 0700
    // afterwards so removing the folder is not blocked.
    fs::remove(h.dir);
    fs::create_directories(h.dir);
    ::chmod(h.dir.c_str(), 0);
    EXPECT_EQ(h.store.auth_status(), "denied");
    ::chmod(h.dir.c_str(), 0700);
  }
}

TEST(IcsCalendar, RecurrencesZonesAndOverrides) {
  IcsHome h;
  fs::create_directories(h.dir);
  std::ofstream(h.dir / "work.ics") << WEEKLY_ICS;
  // Three weeks from Monday 2026-03-16 (Moscow); Berlin moves to summer time on 2026-03-29.
  auto [s, e] = system_calendar::today_window(0, 22);
  json rows = h.store.events(s, e);
  std::vector<std::string> got;
  for (const auto& r : rows)
    got.push_back(r["date"].get<std::string>() + " " + r["start"].get<std::string>() + "-" +
                  r["end"].get<std::string>() + " " + r["subject"].get<std::string>());
  // Worked zone case: 12:00 at +05:30 is 06:30 UTC, or 09:30 Moscow, and DURATION PT45M makes the
  // end 10:15. The empty SUMMARY is shown as "(без названия)".
  std::vector<std::string> want = {
      "2026-03-16 12:00-13:00 Еженедельная встреча",        // 10:00 CET = 12:00 Moscow
      "2026-03-17 09:30-10:15 Звонок в Индию",              // 12:00 at +05:30, the file's own zone
      "2026-03-18 09:00-09:30 Плавающее",                   // floating: the local zone
      "2026-03-19 10:00-11:00 (без названия)",              // 07:00 UTC
      "2026-03-20 - Конференция",                           // all-day
      // 2026-03-23 excluded; 2026-03-30 moved to the 31st; the cancelled event is absent
      "2026-03-31 16:00-17:00 Еженедельная встреча (перенос)",  // 15:00 CEST
      "2026-04-06 11:00-12:00 Еженедельная встреча",        // 10:00 CEST = 11:00 Moscow
  };
  EXPECT_EQ(got, want);
  const json& first = rows[0];
  // Each occurrence's id is built from the UID and its local date.
  EXPECT_EQ(first["id"], "mac:weekly-1:2026-03-16");
  EXPECT_EQ(first["source"], "mac");
  EXPECT_EQ(first["calendar"], "Работа");
  EXPECT_EQ(first["organizer"], "Анна Петрова");
  // The attendee without a CN is listed by address, and the one marked as a room is left out.
  EXPECT_EQ(first["attendees"], json::array({"Иван", "olga@example.com"}));  // the room is not a person
  EXPECT_EQ(first["online_url"], "https://meet.example.com/weekly");
  EXPECT_EQ(first["location"], "Офис");
  // start_ts is the UTC instant: 10:00 CET is 09:00 UTC.
  EXPECT_DOUBLE_EQ(first["start_ts"].get<double>(), *timefmt::parse_iso("2026-03-16T09:00:00Z"));
  // rows[4] is the one-day conference, the only all-day row in the list.
  EXPECT_EQ(rows[4]["all_day"], true);

  // A calendar that names its zone (X-WR-TIMEZONE) has its floating times in that zone.
  std::ofstream(h.dir / "tokyo.ics") << "BEGIN:VCALENDAR\nVERSION:2.0\nX-WR-TIMEZONE:Asia/Tokyo\nBEGIN:VEVENT\n"
                                        "UID:tk\nDTSTART:20260318T180000\nSUMMARY:Токио\nEND:VEVENT\nEND:VCALENDAR\n";
  json tokyo = h.store.events(s, e, std::vector<std::string>{"tokyo.ics"});
  ASSERT_EQ(tokyo.size(), 1u);
  // 18:00 in Tokyo (UTC+9) is 09:00 UTC, which is 12:00 in Moscow.
  EXPECT_EQ(tokyo[0]["start"], "12:00");  // 18:00 in Tokyo
  // Filtering to work.ics reproduces exactly the rows read before tokyo.ics existed.
  EXPECT_EQ(h.store.events(s, e, std::vector<std::string>{"work.ics"}), rows);
}

TEST(IcsCalendar, TwelveAttendees) {
  IcsHome h;
  fs::create_directories(h.dir);
  std::string ics = "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:many\nDTSTART:20260316T100000Z\nSUMMARY:Всем\n";
  for (int i = 0; i < 15; ++i) ics += "ATTENDEE;CN=P" + std::to_string(i) + ":mailto:p" + std::to_string(i) + "@x.org\n";
  ics += "END:VEVENT\nEND:VCALENDAR\n";
  std::ofstream(h.dir / "all.ics") << ics;
  // A one-day window is enough: the event starts at 10:00 UTC on the window's first day.
  auto [s, e] = system_calendar::today_window(0, 1);
  json rows = h.store.events(s, e);
  ASSERT_EQ(rows.size(), 1u);
  // 15 attendees give 12 listed names and a count of 3 for the rest.
  EXPECT_EQ(rows[0]["attendees"].size(), 12u);
  EXPECT_EQ(rows[0]["attendees_more"], 3);
  EXPECT_EQ(rows[0]["end"], "");  // no end in the file
}

// Events that certainly ended before the window are left out before parsing; everything that
// could still reach it stays, and the text around the events is untouched.
TEST(IcsCalendar, EndedEventsAreLeftOutBeforeParsing) {
  struct Case {
    const char* uid;
    const char* body;
    bool kept;
  };
  // The cutoff is 2026-03-16 00:00 UTC. Ended events go: fixed ends, an UNTIL in the past even
  // when the line is folded, and an old all-day date. Events that might still reach the window
  // stay: a floating start close to the cutoff, COUNT and endless rules, RDATE, RECURRENCE-ID and
  // an unreadable DURATION. "long" stays because its last day, 03-01, plus three weeks reaches
  // 03-22.
  const Case cases[] = {
      {"old", "DTSTART:20250101T100000Z\r\nDTEND:20250101T110000Z\r\n", false},
      {"margin", "DTSTART:20260314T230000\r\n", true},  // two days before: a zone may still move it
      {"old-allday", "DTSTART;VALUE=DATE:20250101\r\n", false},
      {"until", "DTSTART:20240101T100000Z\r\nRRULE:FREQ=WEEKLY;UNTIL=20250101T100000Z\r\n", false},
      {"folded", "DTSTART:20240101T100000Z\r\nRRULE:FREQ=WEEKLY;UN\r\n TIL=20250101T100000Z\r\n", false},
      {"count", "DTSTART:20200101T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n", true},
      {"endless", "DTSTART:20200101T100000Z\r\nRRULE:FREQ=YEARLY\r\n", true},
      {"long", "DTSTART:20260101T100000Z\r\nDURATION:P3W\r\nRRULE:FREQ=DAILY;UNTIL=20260301\r\n", true},
      {"rdate", "DTSTART:20200101T100000Z\r\nRDATE:20260317T100000Z\r\n", true},
      {"moved", "RECURRENCE-ID:20200101T100000Z\r\nDTSTART:20200101T100000Z\r\n", true},
      {"odd-duration", "DTSTART:20200101T100000Z\r\nDURATION:soon\r\n", true},
      {"alarm", "DTSTART:20200101T100000Z\r\nBEGIN:VALARM\r\nTRIGGER:-PT15M\r\nACTION:DISPLAY\r\nEND:VALARM\r\n", false},
  };
  // A VTODO with an old start comes first. Only VEVENT blocks are judged, so it must survive
  // untouched.
  std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:todo\r\nDTSTART:20200101T100000Z\r\nEND:VTODO\r\n";
  for (const Case& c : cases) ics += std::string("BEGIN:VEVENT\r\nUID:") + c.uid + "\r\n" + c.body + "END:VEVENT\r\n";
  ics += "END:VCALENDAR\r\n";
  std::string out = system_calendar::drop_ended_events(ics, *timefmt::parse_iso("2026-03-16T00:00:00Z"));
  for (const Case& c : cases)
    EXPECT_EQ(out.find(std::string("UID:") + c.uid + "\r\n") != std::string::npos, c.kept) << c.uid;
  EXPECT_NE(out.find("BEGIN:VTODO\r\nUID:todo"), std::string::npos);
  // "END:VCALENDAR\r\n" is 15 bytes, so finding it at size() - 15 means the trailer is still the
  // very end of the output.
  EXPECT_EQ(out.rfind("END:VCALENDAR\r\n"), out.size() - 15);
  EXPECT_EQ(out.find("VALARM"), std::string::npos);  // left out with its event

  // Through the store: a finished series whose moved occurrence lands in the window still shows
  // it, and the series itself gives nothing.
  IcsHome h;
  fs::create_directories(h.dir);
  // The series' last occurrence (2025-02-24) is moved by RECURRENCE-ID into 2026-03-17. The filter
  // keeps that override and drops the master, so only the moved event comes out.
  std::ofstream(h.dir / "old.ics") << "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:s\nDTSTART:20250106T100000Z\n"
                                      "DTEND:20250106T110000Z\nRRULE:FREQ=WEEKLY;UNTIL=20250224T100000Z\nSUMMARY:Серия\n"
                                      "END:VEVENT\nBEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20250224T100000Z\n"
                                      "DTSTART:20260317T100000Z\nDTEND:20260317T110000Z\nSUMMARY:Последняя\n"
                                      "END:VEVENT\nEND:VCALENDAR\n";
  auto [s, e] = system_calendar::today_window(0, 7);
  json rows = h.store.events(s, e);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["subject"], "Последняя");
}

}  // namespace
}  // namespace kelvory
