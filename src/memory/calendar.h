#pragma once
// The Exchange calendar, read-only through Microsoft Graph with the delegated Calendars.Read
// permission (which the tenant's administrator grants). Its token is acquired silently on its own,
// so a refused permission never disturbs the Teams sign-in.
//
// Rows (shared with the system calendars, system_calendar.h): id (Graph event id), date (local
// start date; all-day events: the first 10 characters of the start as stored), start and end
// (local "HH:MM"; empty for all-day events), all_day, subject ("(без темы)" when empty,
// "(занято, приватное)" for private events), organizer, attendees (names, else addresses, of the
// first 8 non-resource attendees), attendees_more, online_url, location, response, private, and
// end_ts (end as Unix seconds). Private events keep only their times. Cancelled events are
// dropped. Graph's times are UTC instants converted with the local zone's rules at that instant.
//
// Threads: any thread; each call makes its own requests.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/util/json_store.h"

namespace kelvory {
class GraphAuth;
}

namespace kelvory::calendar {

inline constexpr size_t ATTENDEES_MAX = 8;
inline constexpr int PAGE_TOP = 50;
inline constexpr int MAX_PAGES = 40;  // 2,000 events per window at most
inline constexpr const char* SELECT =
    "id,subject,start,end,isAllDay,isCancelled,sensitivity,organizer,attendees,location,onlineMeeting,responseStatus";
inline constexpr const char* NO_SUBJECT = "(без темы)";
inline constexpr const char* PRIVATE_SUBJECT = "(занято, приватное)";

// The sign-in to use: `auth` when given, else a new one sharing the token cache.
std::shared_ptr<GraphAuth> sign_in(std::shared_ptr<GraphAuth> auth = nullptr);

// {ok: true}; {ok: false, pending_admin: true} on any sign-in or permission error (not signed in
// included); {ok: false, detail: <error type>} on another failure.
json status(std::shared_ptr<GraphAuth> auth = nullptr);

// Rows of the calendar view between two instants (Unix seconds), following @odata.nextLink on
// the Graph origin only. Sign-in and Graph errors propagate.
json events(double start, double end, std::shared_ptr<GraphAuth> auth = nullptr);

// One Graph event as a row; nullopt for a cancelled one.
std::optional<json> to_row(const json& ev);

// Local midnight of today + offset_days and the next midnight.
std::pair<double, double> day_window(int offset_days = 0);

// {date: "YYYY-MM-DD", events: today's rows}.
json today(std::shared_ptr<GraphAuth> auth = nullptr);

// True for errors that mean "not signed in" or "permission not granted".
bool is_auth_error(const std::exception& e);

}  // namespace kelvory::calendar
