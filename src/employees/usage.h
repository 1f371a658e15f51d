#pragma once
// The usage journal of the team: what each employee did (turns, money, tool counters per day),
// feeding the team screen and the question whether an employee is worth keeping.
//
// File: DATA HOME/employees.json, a JSON object role key -> {calls, cents, days, last, last_note};
// a day record is {calls, cents, tools: {name: count}} under its local date "YYYY-MM-DD", kept
// KEEP_DAYS days. A missing or unreadable file reads as empty; the next write starts anew.
//
// Threads: every operation reads the whole file, changes it and writes it back (atomically)
// under one process-wide lock: the chat worker, an employee agent's tools and the voice tools
// record at the same time. A failed write is logged under "employees usage" and never thrown.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/util/json_store.h"

namespace kelvory::usage {

inline constexpr int KEEP_DAYS = 31;        // day records older than today minus this go
inline constexpr size_t NOTE_LIMIT = 80;    // code points of `last_note`

std::filesystem::path file();
// The journal as stored (empty object when missing or unreadable).
json load();

// One turn for each distinct role: calls + 1 (all time and today), last = now. Nothing for an empty set.
void turn(const std::set<std::string>& roles);
// Money of a role: cents and today's cents grow (4 decimals); last = now; a non-empty note
// becomes last_note (white space collapsed, first NOTE_LIMIT code points).
void spend(const std::string& role, double cents, std::string_view note = "");
// Today's counter `name` of the role grows by n; `last` stays.
void tool_event(const std::string& role, const std::string& name, int n = 1);
// turn({role}) and, when cents or a note is given, spend — in one write.
void record(const std::string& role, double cents = 0, std::string_view note = "");

// {calls, cents (2 decimals), week_calls, week_cents (2 decimals), prev_calls, tools_week
// ({counter: count} over today and the six days before), last, last_note}. The previous week
// is the seven days before the week.
json stats(const std::string& role);
json stats_of(const json& journal, const std::string& role);
// Whole days since `last`; nullopt when the role never worked.
std::optional<long> idle_days(const std::string& role);
std::optional<long> idle_days_of(const json& journal, const std::string& role);

}  // namespace kelvory::usage
