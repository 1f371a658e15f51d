#pragma once
// Local events: dated things found in the conversations or told to the assistant (a doctor's
// appointment, a call on Thursday at 15:00), each tied to its source message. They live in the
// table `events` of the message index file (msg_index::connect()), created when missing, with
// one row per date and lower-cased title (UNIQUE(date, title_lower)).
//
// The merged agenda (`merged`) puts the local events together with the read-only rows of the
// Exchange calendar and the system calendars (one row shape, see calendar.h), each meeting once.
//
// Threads: every operation opens its own connection; SQLite serialises the writers, so any
// thread may call any function. Dates are local "YYYY-MM-DD" (timefmt's injectable clock).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory::events {

inline constexpr size_t TITLE_MAX = 200;
inline constexpr size_t WHO_MAX = 80;
inline constexpr size_t CHAT_MAX = 120;
inline constexpr size_t REF_MAX = 200;
inline constexpr size_t QUOTE_MAX = 200;
inline constexpr size_t NOTE_MAX = 400;
inline constexpr size_t MERGED_WHO_MAX = 120;
inline constexpr int DEFAULT_DAYS = 60;
inline const std::vector<std::string> STATUSES = {"open", "done", "dismissed"};

// A new local event. `source` is "chat" (found in chats), "dialog" (from a conversation with the
// assistant) or "manual" (added on the calendar screen).
struct NewEvent {
  std::string title;
  std::string date;        // checked with valid_date
  std::string time;        // checked with valid_time; invalid becomes empty
  std::string who;
  std::string chat;
  std::string ref;
  std::string quote;
  std::optional<double> ts;  // time of the source message; absent: now
  bool personal = false;
  std::string source = "chat";
  std::string note;
};

// "YYYY-MM-DD" from the first 10 characters of the trimmed text when they are a real calendar
// date; empty otherwise.
std::string valid_date(std::string_view text);
// "HH:MM" (two digits each) from the first 5 characters when they parse as a 24-hour time; empty
// otherwise ("25:00", "9.30" and "" give empty).
std::string valid_time(std::string_view text);

// The new id, or 0 when the title is empty, the date invalid, or an event with the same date and
// lower-cased title exists. Long fields are cut (title 200, who 80, chat 120, ref and quote 200,
// note 400 characters).
std::int64_t add(const NewEvent& e);

// Source messages by reference ("source:chat_id:msg_id").
using ByRef = std::map<std::string, Message, std::less<>>;
// Whether a message's chat is personal.
using PersonalFn = std::function<bool(const Message&)>;

// The events sink of the facts extraction. `items` is the model's list of
// {title, date, time, who, personal, cite}; `cites_refs` maps a citation label ("c3", also written
// "⟨c3⟩") to a message reference, which `by_ref` maps to the source message. An item without a
// source message, with an invalid date or dated before today is skipped. Personal = the item's
// flag, or `personal_chat` of the source message when given. Each event takes the message's chat
// name, reference, first 200 characters as quote and time as `ts`; `source` = `lang_source`.
// Returns the number of events added.
int add_from_model(const json& items, const ByRef& by_ref, const json& cites_refs,
                   const PersonalFn& personal_chat = {}, std::string_view lang_source = "chat");

// Test of personal chats: the (source, chat id) is a tier-2 selection entry of the WhatsApp,
// Telegram or Teams list of `cfg`.
PersonalFn personal_chat_fn(const json& cfg);

// Events with d0 <= date < d1, open only unless include_done, by date, time, id.
json between(std::string_view d0, std::string_view d1, bool include_done = false);
// Events from yesterday to today + days (both ends included), same order. `today` defaults to
// the clock's local date.
json upcoming(int days = DEFAULT_DAYS, bool include_done = false, std::optional<std::string> today = std::nullopt);

// One event by id; null when there is none.
json get(std::int64_t id);

// Only "open", "done" and "dismissed"; true when a row changed.
bool set_status(std::int64_t id, std::string_view status);

// Thrown by update when the new date and title are another event's.
class Conflict : public Error {
 public:
  using Error::Error;
  const char* type() const noexcept override { return "Conflict"; }
};

// Takes only who, date, note, time, title and personal from `fields`. An invalid date or an empty
// title rejects the whole update (false); an invalid time is stored empty; a new title is trimmed,
// cut to 200 characters and its lower-case copy updated. No usable field: false. An update onto
// the date and title of another event changes nothing and throws Conflict.
bool update(std::int64_t id, const json& fields);

bool remove(std::int64_t id);

// Open events from yesterday on (open_only), or all events.
std::int64_t count(bool open_only = true);

// The merged agenda of the calendar screen: local events (kind "local", editable) from
// yesterday to today + days, then Exchange rows, then system-calendar rows (kind "calendar",
// read-only); a row whose (date, start, lower-cased subject) is already listed is skipped, so one
// meeting shows once, as Exchange. An external row that started before today is shown as today's
// all-day `ongoing` row while it still runs (its end_ts after today's midnight) and dropped once
// it ended. Sorted by date, time and id as text.
json merged(int days = DEFAULT_DAYS, const std::optional<json>& exchange = std::nullopt,
            const std::optional<json>& mac = std::nullopt, bool include_done = false,
            std::optional<std::string> today = std::nullopt);

// A number that changes with every write to the events table made by this process (answers
// built from the events may be kept while it stays the same).
std::uint64_t generation();

// "YYYY-MM-DD" plus `n` days (n may be negative); empty when the date is malformed.
std::string add_days(std::string_view date, int n);

}  // namespace kelvory::events
