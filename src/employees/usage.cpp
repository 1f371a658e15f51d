/*
 * Keeps the per-role usage journal in one JSON file. Every changing call goes through change,
 * which takes the process-wide mutex, reads the whole file, applies an edit with one shared
 * timestamp and writes the file back. entry and today repair a role's record and today's day
 * record into the expected shape before any counter is read, so stored values of the wrong type
 * are reset instead of thrown on. stats_of and idle_days_of work on a journal that is already
 * loaded, and their wrapper forms load it first.
 */
#include "employees/usage.h"

#include <cmath>
#include <mutex>

#include "core/paths.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::usage {

namespace {

std::mutex mu;

// Rounds to a number of decimals; for example, round_to(1.23456, 4) gives 1.2346.
double round_to(double v, int places) {
  double f = std::pow(10.0, places);
  return std::round(v * f) / f;
}

json& entry(json& j, const std::string& role) {
  json& e = j[role];
  if (!e.is_object()) e = json::object();
  if (!e.contains("calls") || !e["calls"].is_number_integer()) e["calls"] = 0;
  if (!e.contains("cents") || !e["cents"].is_number()) e["cents"] = 0.0;
  if (!e.contains("days") || !e["days"].is_object()) e["days"] = json::object();
  return e;
}

// Today's record of an entry, after day records older than KEEP_DAYS are dropped.
json& today(json& e, double now) {
  // Local dates written as YYYY-MM-DD sort lexicographically in calendar order, so a plain string
  // comparison against the cutoff finds the stale day records. Pruning touches only the role being
  // written.
  std::string cutoff = timefmt::local_date(now - KEEP_DAYS * 86400.0);
  json& days = e["days"];
  for (auto it = days.begin(); it != days.end();) {
    if (it.key() < cutoff) it = days.erase(it);
    else ++it;
  }
  json& d = days[timefmt::local_date(now)];
  if (!d.is_object()) d = json::object();
  if (!d.contains("calls") || !d["calls"].is_number_integer()) d["calls"] = 0;
  if (!d.contains("cents") || !d["cents"].is_number()) d["cents"] = 0.0;
  if (!d.contains("tools") || !d["tools"].is_object()) d["tools"] = json::object();
  return d;
}

json read_unlocked() {
  json j = json_store::read_json(file());
  return j.is_object() ? j : json::object();
}

void write_unlocked(const json& j) {
  try {
    json_store::write_json(file(), j);
  } catch (const std::exception& e) {
    log::failure("employees usage", e);
  }
}

void add_turn(json& j, const std::string& role, double now) {
  json& e = entry(j, role);
  e["calls"] = e["calls"].get<long long>() + 1;
  e["last"] = now;
  json& d = today(e, now);
  d["calls"] = d["calls"].get<long long>() + 1;
}

void add_spend(json& j, const std::string& role, double cents, std::string_view note, double now) {
  json& e = entry(j, role);
  // Rounding after each addition keeps the stored sum at 4 decimals instead of letting binary
  // fraction noise build up.
  e["cents"] = round_to(e["cents"].get<double>() + cents, 4);
  e["last"] = now;
  json& d = today(e, now);
  d["cents"] = round_to(d["cents"].get<double>() + cents, 4);
  std::string n = text::collapse_ws(note);
  // Only a non-empty note replaces last_note; an empty or all-space note keeps the previous one.
  if (!n.empty()) e["last_note"] = text::cut(n, NOTE_LIMIT, "");
}

template <typename F>
void change(F&& f) {
  std::lock_guard lock(mu);
  json j = read_unlocked();
  // One timestamp serves the whole edit, so the all-time last and today's date key agree.
  f(j, timefmt::now());
  write_unlocked(j);
}

// Non-numbers count as zero, and the integer conversion truncates a floating value toward zero.
long long int_of(const json& v) { return v.is_number() ? v.get<long long>() : 0; }
double num_of(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

}  // namespace

std::filesystem::path file() { return paths::HOME / "employees.json"; }

json load() {
  // Takes the same lock as change, so a read never runs alongside a write from this process.
  std::lock_guard lock(mu);
  return read_unlocked();
}

void turn(const std::set<std::string>& roles) {
  if (roles.empty()) return;
  change([&](json& j, double now) {
    for (const auto& r : roles) add_turn(j, r, now);
  });
}

void spend(const std::string& role, double cents, std::string_view note) {
  change([&](json& j, double now) { add_spend(j, role, cents, note, now); });
}

void tool_event(const std::string& role, const std::string& name, int n) {
  change([&](json& j, double now) {
    json& tools = today(entry(j, role), now)["tools"];
    // A missing or non-numeric counter starts from zero; a negative n lowers the counter.
    tools[name] = int_of(tools.contains(name) ? tools[name] : json(0)) + n;
  });
}

void record(const std::string& role, double cents, std::string_view note) {
  change([&](json& j, double now) {
    add_turn(j, role, now);
    if (cents != 0 || !note.empty()) add_spend(j, role, cents, note, now);
  });
}

json stats_of(const json& journal, const std::string& role) {
  const json e = journal.is_object() && journal.contains(role) && journal[role].is_object() ? journal[role] : json::object();
  double now = timefmt::now();
  // Example: with today as day 0, day records from 0 to 6 days back feed week_calls, week_cents
  // and tools_week. Those from 7 to 13 days back feed prev_calls, and older ones feed nothing.
  std::string week_from = timefmt::local_date(now - 6 * 86400.0);
  std::string prev_from = timefmt::local_date(now - 13 * 86400.0);
  long long week_calls = 0, prev_calls = 0;
  double week_cents = 0;
  json tools_week = json::object();
  if (e.contains("days") && e["days"].is_object()) {
    for (const auto& [day, d] : e["days"].items()) {
      if (!d.is_object()) continue;
      // Any date key at or after week_from counts, including one later than today.
      if (day >= week_from) {
        week_calls += int_of(d.value("calls", json(0)));
        week_cents += num_of(d.value("cents", json(0)));
        if (d.contains("tools") && d["tools"].is_object())
          for (const auto& [k, v] : d["tools"].items())
            tools_week[k] = int_of(tools_week.contains(k) ? tools_week[k] : json(0)) + int_of(v);
      } else if (day >= prev_from) {
        prev_calls += int_of(d.value("calls", json(0)));
      }
    }
  }
  return {{"calls", int_of(e.value("calls", json(0)))},
          {"cents", round_to(num_of(e.value("cents", json(0))), 2)},
          {"week_calls", week_calls},
          {"week_cents", round_to(week_cents, 2)},
          {"prev_calls", prev_calls},
          {"tools_week", tools_week},
          {"last", e.contains("last") && e["last"].is_number() ? e["last"] : json(nullptr)},
          {"last_note", e.contains("last_note") && e["last_note"].is_string() ? e["last_note"] : json("")}};
}

json stats(const std::string& role) { return stats_of(load(), role); }

std::optional<long> idle_days_of(const json& journal, const std::string& role) {
  if (!journal.is_object() || !journal.contains(role) || !journal[role].is_object()) return std::nullopt;
  const json& last = journal[role].value("last", json(nullptr));
  if (!last.is_number()) return std::nullopt;
  double d = (timefmt::now() - last.get<double>()) / 86400.0;
  // A clock set back gives a negative difference, which is clamped to zero; 1.9 days of idleness
  // floor to 1.
  return static_cast<long>(std::floor(std::max(0.0, d)));
}

std::optional<long> idle_days(const std::string& role) { return idle_days_of(load(), role); }

}  // namespace kelvory::usage
