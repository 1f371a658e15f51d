// The calendar tools: the agenda for the model (local events, the system calendars and the
// Exchange calendar), adding a local event on the user's request, and closing one.
#include <algorithm>
#include <set>
#include <tuple>

#include "agent/tools.h"
#include "auth/msgraph.h"
#include "core/i18n.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/calendar.h"
#include "memory/events.h"
#include "memory/system_calendar.h"

namespace kelvory {

using namespace tools;

namespace {

// This is the upper bound, in days, of the window t_calendar_events returns.
constexpr int WINDOW_MAX_DAYS = 31;

// This note goes with every reply of t_calendar_events. It tells the model how local and system
// rows differ and not to list one event twice.
const char* CAL_NOTE =
    "local — локальный календарь: события из переписки и диалогов (personal — личное, в секцию «Личное»); "
    "system — календари мака (iCloud, Google и др.), поле calendar — название календаря; одно и то же событие в "
    "events и system не дублируй";
const char* CAL_PENDING = "право Calendars.Read ещё не выдано администратором";
const char* BAD_EVENT = "нужны название и дата YYYY-MM-DD (дубль той же даты и названия не добавляется)";

// A missing or null value gives ""; a non-string value gives its JSON text, so 5 becomes "5".
std::string s_arg(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// An integer argument (a number or its text); nullopt when absent or not a whole number.
std::optional<long long> i_arg(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Only whole floats pass: 3.0 gives 3, 2.5 gives nullopt.
    if (d == double(static_cast<long long>(d))) return static_cast<long long>(d);
    return std::nullopt;
  }
  long long n;
  if (it->is_string() && text::parse_int(text::strip(it->get<std::string>()), n)) return n;
  return std::nullopt;
}

bool b_arg(const json& a, const char* key) {
  auto it = a.find(key);
  // Only a JSON true counts; the text "true" gives false.
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

std::tuple<std::string, std::string, std::string> meeting_key(const json& r) {
  // Two rows are the same meeting when date and start match and the subjects match after trimming
  // and lowercasing.
  return {r.value("date", ""), r.value("start", ""), text::lower(text::strip(r.value("subject", "")))};
}

}  // namespace

std::string Toolbox::t_calendar_events(const json& a) {
  // The offset is clamped to ±3650 days and days to 1..31. For example, offset -1 with days 2
  // covers yesterday and today.
  int offset = int(std::clamp<long long>(i_arg(a, "offset_days").value_or(0), -3650, 3650));
  int days = int(std::clamp<long long>(i_arg(a, "days").value_or(1), 1, WINDOW_MAX_DAYS));
  std::string d0 = events::add_days(timefmt::today(), offset);
  // d1 is an exclusive end, d0 plus days; the reply's "to" moves it back one day.
  std::string d1 = events::add_days(d0, days);
  json c = cfg();

  json local = json::array();
  for (const json& e : events::between(d0, d1)) {
    json row = json::object();
    // Only these fields of each local event reach the model.
    for (const char* k : {"id", "date", "time", "title", "who", "chat", "personal", "ref"}) row[k] = e[k];
    local.push_back(row);
  }

  json system = json::array();
  if (config::connector_enabled(c, "maccal")) {
    try {
      auto store = system_calendar::make_store([this] { return cfg(); });
      system_calendar::Include include;
      // A non-empty maccal_include array limits the system calendars to those ids; otherwise
      // include keeps its default.
      if (c.contains("maccal_include") && c["maccal_include"].is_array() && !c["maccal_include"].empty()) {
        std::vector<std::string> ids;
        for (const json& v : c["maccal_include"]) ids.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        include = ids;
      }
      auto [s0, s1] = system_calendar::today_window(offset, days);
      for (json r : store->events(s0, s1, include)) {
        // Absolute timestamps are dropped before the reply.
        r.erase("start_ts");
        r.erase("end_ts");
        system.push_back(std::move(r));
      }
    } catch (const std::exception&) {
      // A failure while reading the system calendars empties that section instead of failing the
      // tool.
      system = json::array();
    }
  }

  // With the account calendar disabled, the local and system rows are still returned beside the
  // error.
  if (!config::connector_enabled(c, "calendar"))
    return dump({{"error", "calendar_disabled"}, {"local", local}, {"system", system}, {"note", CAL_NOTE}});

  std::shared_ptr<GraphAuth> auth = calendar::sign_in(opt_.graph ? opt_.graph() : nullptr);
  json stt = calendar::status(auth);
  if (!stt.value("ok", false)) {
    // A status waiting on an administrator gets the fixed permission note; any other failure gets
    // the status's own detail.
    std::string detail = stt.value("pending_admin", false) ? std::string(CAL_PENDING) : s_arg(stt, "detail");
    return dump({{"error", "calendar_not_available"}, {"detail", detail}, {"local", local}, {"system", system},
                 {"note", CAL_NOTE}});
  }
  progress(i18n::t("st_calendar"));
  json rows;
  try {
    auto s0 = timefmt::local_midnight(d0), s1 = timefmt::local_midnight(d1);
    // A date that local_midnight cannot resolve becomes the timestamp 0.
    rows = calendar::events(s0.value_or(0), s1.value_or(0), auth);
  } catch (const std::exception& e) {
    // Auth errors get the permission note; other errors get the text from safe_err.
    std::string detail = calendar::is_auth_error(e) ? std::string(CAL_PENDING) : safe_err("calendar", e);
    return dump({{"error", "calendar_not_available"}, {"detail", detail}, {"local", local}, {"system", system},
                 {"note", CAL_NOTE}});
  }
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  // A system row that matches an account meeting by meeting_key is dropped. A meeting copied into
  // a system calendar therefore shows up only under events.
  for (const json& r : rows) seen.insert(meeting_key(r));
  json kept = json::array();
  for (json& r : system)
    if (!seen.count(meeting_key(r))) kept.push_back(std::move(r));
  // The end timestamp is removed from account rows before they reach the model.
  for (json& r : rows) r.erase("end_ts");
  return dump({{"from", d0},
               {"to", events::add_days(d1, -1)},
               {"events", rows},
               {"local", local},
               {"system", kept},
               {"note", CAL_NOTE}});
}

std::string Toolbox::t_calendar_add(const json& a) {
  events::NewEvent e;
  e.title = s_arg(a, "title");
  e.date = s_arg(a, "date");
  e.time = s_arg(a, "time");
  e.personal = b_arg(a, "personal");
  e.note = s_arg(a, "note");
  e.source = "dialog";
  e.who = "Я";
  // events::add returns a positive id on success. Zero or less means refused, for example a
  // missing title, a bad date or a duplicate of the same date and title.
  std::int64_t id = events::add(e);
  if (id <= 0) return dump({{"error", "bad_event"}, {"detail", BAD_EVENT}});
  return dump({{"ok", true},
               {"id", id},
               {"date", events::valid_date(e.date)},
               {"title", text::cut(text::strip(e.title), events::TITLE_MAX, "")}});
}

std::string Toolbox::t_calendar_done(const json& a) {
  std::string status = s_arg(a, "status");
  // A missing or unknown status falls back to "done".
  if (std::find(events::STATUSES.begin(), events::STATUSES.end(), status) == events::STATUSES.end()) status = "done";
  auto id = i_arg(a, "id");
  // A missing, non-numeric or non-positive id gives ok false without touching the store.
  bool ok = id && *id > 0 && events::set_status(*id, status);
  return dump({{"ok", ok}});
}

}  // namespace kelvory
