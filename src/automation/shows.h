#pragma once
// Shows: digest episodes made at fixed times of day (slots such as "13:00") and shortly before a
// lunch or coffee break in the calendar ("cal:12:00"), next to the morning digest ("morning"),
// the episodes the phone asks for ("phone") and the digests the user asks for in the chat
// ("manual"). This module holds the pure part: which slot or break is due now, the day's "done"
// marks kept in the configuration, the tiles of the broadcast screen and the time estimate of an
// episode. The server's scheduler decides when to call it and runs the digests.
//
// Every due moment is a local date and time converted with the zone's rules at that moment, never
// a comparison of "HH:MM" strings: a slot inside the spring-forward gap falls on the first valid
// minute after the gap, a time on the autumn day that happens twice counts from its first
// occurrence, and a time past midnight ("23:58" + 5 min) lands on the next day.
//
// Threads: every function is pure over its arguments (and the injectable clock's zone); the
// compiled patterns are shared read-only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"
#include "core/util/regex.h"

namespace kelvory::shows {

inline constexpr double SLOT_GRACE_S = 7200;     // a slot is still worth running this long after its time
inline constexpr int LEAD_MIN = 10;              // minutes before a calendar break
inline constexpr double WINDOW_GRACE_S = 1800;   // a break's show may still run this long after its start
inline constexpr double CALENDAR_CACHE_S = 300;  // today's calendar rows are read again after this
inline constexpr double DIGEST_FRESH_S = 900;    // a digest younger than this answers the phone at once
inline constexpr double ETA_DEFAULT_S = 180;     // estimate without narrated shows to learn from
inline constexpr double ETA_MIN_S = 45;
inline constexpr double ETA_MAX_S = 600;
inline constexpr double ETA_NARRATION_S = 90;    // estimate when only the narration is missing
inline constexpr double ETA_SPAN_MAX_S = 1200;   // audio later than this after its message is not counted
inline constexpr size_t ETA_SPANS = 5;
inline constexpr size_t TILES_MAX = 40;
inline constexpr size_t TOPICS_MAX = 6;
inline constexpr size_t FIRST_MAX = 160;
inline constexpr int HISTORY_LIMIT = 60;

// Calendar break subjects (searched, caseless) and valid slot times.
inline constexpr const char* WINDOW_PATTERN =
    "lunch|обед|ланч|breakfast|завтрак|dinner|ужин|coffee|кофе|перерыв|break";
inline constexpr const char* TIME_PATTERN = "^(?:[01]\\d|2[0-3]):[0-5]\\d$";
const text::Regex& WINDOW_RE();
const text::Regex& TIME_RE();

// The instant of the local wall-clock time `seconds` after the start of `date` ("YYYY-MM-DD");
// `seconds` may pass 24 h (it then lands on a later day). In a spring-forward gap: the first valid
// instant after the gap; on a time that happens twice: the first occurrence. nullopt for a
// malformed date.
std::optional<double> local_moment(std::string_view date, long seconds);
// The same for "HH:MM" on `date`; nullopt when the time is not a valid slot time.
std::optional<double> local_hhmm(std::string_view date, std::string_view hhmm);

// The valid slot times of `show_times`, sorted, without repeats.
std::vector<std::string> slots(const json& cfg);
// Slot times typed by the user: the text is split on runs of commas, spaces and semicolons; valid
// "HH:MM" values are kept, repeats dropped, the rest sorted.
std::vector<std::string> parse_times(std::string_view text);

// The labels already run today (`last_shows` holds only one day).
std::vector<std::string> done_today(const json& cfg, double now);
// Records `label` as run today: `last_shows` becomes {today: sorted labels of today + label}.
void mark_done(json& cfg, const std::string& label, double now);

// The slot to run now. Slots equal to `morning_at` (the morning digest covers them), already done
// today or still to come are left alone. Of the slots that came at most SLOT_GRACE_S ago only the
// newest runs; the older ones, and those that came longer ago, are `missed`: marked done without
// running (after a sleep, one episode instead of a burst).
struct Due {
  std::optional<std::string> label;
  std::vector<std::string> missed;
};
Due due_slot(const json& cfg, double now);

// The calendar break to run a show for, as "cal:HH:MM", with `show_on_calendar` on. `rows` are
// agenda rows ({date, time, title, all_day}); a row of today that is not all-day, whose title
// matches WINDOW_RE and whose label is not done today is due when its start lies between
// WINDOW_GRACE_S ago and LEAD_MIN minutes ahead. The first such row wins.
std::optional<std::string> calendar_window(const json& cfg, const json& rows, double now);

// "morning" -> morning, "manual"/"phone" -> manual, "cal:…" -> calendar, anything else -> slot.
std::string label_kind(std::string_view label);
// The label as shown in a title: without the "cal:" prefix.
std::string label_text(std::string_view label);

// First non-empty line of an answer with "*", "_", backtick, "#" and ">" removed, trimmed, at most
// FIRST_MAX characters.
std::string first_line(std::string_view answer);

// Tiles of the broadcast screen, newest first, at most TILES_MAX: one for every assistant message
// with a digest fingerprint. `history` is the digest log's saved records ({at, items}) that give
// each tile its topics (up to TOPICS_MAX, one per chat, or gist when there is no chat).
// `each` walks the conversations (the server's store without a copy).
using Visit = std::function<void(const json& conversation)>;
json tiles(const std::function<void(const Visit&)>& each, const json& history);

// Whole seconds an episode takes, learned from up to ETA_SPANS narrated shows (newest first by
// creation): the span from the show's start to its audio being ready. ETA_DEFAULT_S without any;
// otherwise the median clamped to ETA_MIN_S..ETA_MAX_S.
double eta(const std::function<void(const Visit&)>& each);

}  // namespace kelvory::shows
