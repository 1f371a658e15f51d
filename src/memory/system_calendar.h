#pragma once
// The system calendar store: the user's own calendars as the platform keeps them, read-only.
// One interface (`CalendarStore`) so that each platform adds its provider; rows have the
// calendar row shape shared with Exchange (calendar.h): id "mac:<event id>:<YYYY-MM-DD>",
// date, start, end, all_day, subject, organizer, attendees (first 12), attendees_more,
// online_url, location, response "", private false, calendar (its title), source "mac",
// start_ts and end_ts (Unix seconds).
//
// The Linux provider (`IcsCalendar`) reads a folder of calendar files: each `*.ics` is one
// calendar (id = file name, title = X-WR-CALNAME or the file's stem) and each subfolder of
// one-event files counts as one calendar (id = folder name). Recurrences (RRULE, RDATE, EXDATE)
// are expanded within the window, RECURRENCE-ID overrides replace their occurrence, cancelled
// events are dropped. Times are instants: UTC, TZID (the file's VTIMEZONE, else the tz-database
// zone of that name) and floating times (the local zone) are converted with the zone's rules at
// that instant. A broken file, or one over MAX_FILE_BYTES, is skipped with a log line.
//
// Threads: any thread may call a store; the process-wide store is created once under a lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory {

namespace system_calendar {
inline constexpr size_t ATTENDEES_MAX = 12;
inline constexpr std::uintmax_t MAX_FILE_BYTES = 10 * 1024 * 1024;
inline constexpr const char* DEFAULT_ICS_DIR = "calendars";
using Include = std::optional<std::vector<std::string>>;
}  // namespace system_calendar

class CalendarStore {
 public:
  virtual ~CalendarStore() = default;
  // False where the platform has no calendar store.
  virtual bool available() { return true; }
  // One of not_determined, restricted, denied, authorized, write_only, unavailable.
  virtual std::string auth_status() = 0;
  // Asks for access and waits up to `timeout` seconds; true when granted.
  virtual bool request_access(double timeout = 120) = 0;
  // Forget what was read so that a new grant is seen.
  virtual void reset() {}
  // [{id, title, source}] sorted by source, then title.
  virtual json calendars() = 0;
  // Rows of the events in [start, end) of the included calendars (all when the list is absent,
  // or when it names none that exists), by date, all-day first, then start time.
  virtual json events(double start, double end, const system_calendar::Include& include = std::nullopt) = 0;
  // Status texts of the connector row: access still to be asked for, and access refused.
  virtual std::string ask_text() = 0;
  virtual std::string denied_text() = 0;
};

// Calendar files in a folder.
class IcsCalendar : public CalendarStore {
 public:
  // `dir` is asked for the folder at every use (it follows the configuration).
  explicit IcsCalendar(std::function<std::filesystem::path()> dir);
  std::string auth_status() override;
  // Creates the folder (0700) when missing; true when it is readable afterwards.
  bool request_access(double timeout = 120) override;
  json calendars() override;
  json events(double start, double end, const system_calendar::Include& include = std::nullopt) override;
  std::string ask_text() override;
  std::string denied_text() override;
  std::filesystem::path dir() const { return dir_(); }

 private:
  std::function<std::filesystem::path()> dir_;
};

namespace system_calendar {

// The calendar folder of a configuration: `ics_dir` (absolute, "~/" for the user's home, or
// relative to the data home), default "calendars" in the data home.
std::filesystem::path ics_dir(const json& cfg);

// The platform's provider over the configuration that `cfg` returns at each use.
std::shared_ptr<CalendarStore> make_store(std::function<json()> cfg);

// The process-wide store (over config.yaml), created on first use; tests install their own.
std::shared_ptr<CalendarStore> store();
void set_store(std::shared_ptr<CalendarStore> s);

// The calendar text without the events that certainly ended before `from` (Unix seconds): a
// one-off event whose end, or a series whose UNTIL plus one occurrence's length, lies more than
// two days before it. Series with COUNT or without an end, RDATE, overrides (RECURRENCE-ID) and
// anything not understood are kept, so the expansion of the rest gives the same rows. A calendar
// used for years is mostly such events, and parsing them is most of a cold read.
std::string drop_ended_events(std::string_view text, double from);

// Start and end (Unix seconds) of `days` local days (at least 1) from today plus `offset_days`.
std::pair<double, double> today_window(int offset_days = 0, int days = 1);

}  // namespace system_calendar

}  // namespace kelvory
