#pragma once
// Time: an injectable clock, ISO-8601 parsing and formatting, and local formats that convert
// each instant with the local zone's rules (not a fixed offset).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvory::timefmt {

// Seconds since the epoch (UTC), fractional. Tests replace the clock.
double now();
void set_clock(std::function<double()> clock);  // empty function restores the system clock

// Parses "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.fffffff]]" with "Z", "+HH:MM", "+HHMM" or no zone
// (no zone = UTC, as Graph writes it). A space may stand for "T". nullopt when malformed.
std::optional<double> parse_iso(std::string_view s);

// "2024-05-01T10:20:30Z"; with `millis`, "2024-05-01T10:20:30.123Z".
std::string iso_utc(double t, bool millis = false);

// "2024-05-01T10:20:30+03:00" in the local zone.
std::string iso_local(double t);

// strftime-like format in the local zone (%d %m %y %Y %H %M %S %a %b %Z %z %F %T ...).
std::string local(double t, std::string_view fmt);

// "dd.mm.yy HH:MM" in the local zone: the transcript time form.
std::string stamp(double t);

// "YYYY-MM-DD" of the instant in the local zone.
std::string local_date(double t);

// Today's local date.
std::string today();

// Epoch seconds of local midnight starting the given "YYYY-MM-DD" (nullopt when malformed).
std::optional<double> local_midnight(std::string_view date);

// Offset of the local zone from UTC at instant t, in seconds, and its abbreviation.
long utc_offset(double t);
std::string zone_abbrev(double t);

// The local zone's name (TZ when set, else the system zone, else "UTC"); reloaded by reset_zone().
std::string zone_name();
void reset_zone();

// "HH:MM" with 00-23 and 00-59, two digits each.
bool valid_hhmm(std::string_view s);

// Days from 1970-01-01 of a civil date (proleptic Gregorian; the date is not checked), and the
// "YYYY-MM-DD" of a day number.
long days_from_civil(long y, unsigned m, unsigned d);
std::string civil_from_days(long z);

}  // namespace kelvory::timefmt
