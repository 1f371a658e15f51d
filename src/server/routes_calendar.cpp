// Calendars on the server: the status lines of the Exchange calendar and the system calendar
// store (each cached 300 s, rechecked by one background thread at a time), the external rows of
// the agenda (cached 60 s per window length), and the endpoints of the calendar screen.
#include <algorithm>
#include <map>
#include <mutex>

#include "auth/msgraph.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "core/util/timefmt.h"
#include "memory/calendar.h"
#include "memory/events.h"
#include "memory/system_calendar.h"
#include "ops/metrics.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

inline constexpr double STATUS_TTL_S = 300;
inline constexpr double ROWS_TTL_S = 60;
inline constexpr int DAYS_MAX = 365;
inline constexpr size_t TODAY_ERROR_CHARS = 200;

// What the calendar part of the server keeps. Shared with its recheck threads, which may outlive
// the state: they touch only this object.
struct CalendarLines {
  std::mutex mu;
  struct Line {
    json value;            // null until the first recheck finished
    double at = 0;
    bool running = false;
    std::uint64_t gen = 0;  // bumped by forget(): a recheck started before it is not stored
  } cal, mac;
  struct Rows {
    double at = 0;
    json exchange, mac;
    // Whole answers over these rows by `all`, valid while the events and the day stay the same.
    struct Answer {
      std::uint64_t gen = 0;
      std::string day, text;
    };
    std::map<bool, Answer> answers;
  };
  std::map<int, Rows> rows;  // by window length
  std::shared_ptr<CalendarStore> store;
};

namespace {

json st(std::optional<bool> ok, const std::string& detail) {
  return {{"ok", ok ? json(*ok) : json(nullptr)}, {"detail", detail}};
}

CalendarLines& lines(State& s) {
  if (!s.calendar_lines) throw Error("calendar routes are not installed");
  return *s.calendar_lines;
}

}  // namespace

namespace {

system_calendar::Include include_list(const json& cfg) {
  if (!cfg.is_object() || !cfg.contains("maccal_include") || !cfg["maccal_include"].is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const json& v : cfg["maccal_include"]) ids.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  if (ids.empty()) return std::nullopt;
  return ids;
}

std::int64_t event_id(const std::string& text) {
  long long n;
  if (!text::parse_int(text, n) || n <= 0) throw ApiError(404, "no such event");
  return n;
}

void forget_line(CalendarLines::Line& l) {
  l.value = nullptr;
  l.at = 0;
  ++l.gen;
}

// Exchange recheck: status, then today's events.
json cal_recheck(std::shared_ptr<GraphAuth> auth) {
  try {
    json stt = calendar::status(auth);
    if (stt.value("ok", false)) {
      json today = calendar::today(auth);
      return st(true, i18n::t("cal_ok", {{"n", static_cast<int>(today["events"].size())}}));
    }
    if (stt.value("pending_admin", false)) return st(false, i18n::t("cal_pending"));
    std::string detail = stt.contains("detail") && stt["detail"].is_string() ? stt["detail"].get<std::string>() : "";
    return st(false, detail.empty() ? i18n::t("cap_needs_ms") : detail);
  } catch (const std::exception& e) {
    return st(false, error_type(e));
  }
}

// System calendar recheck; `ask`: request access when it was never asked for.
json mac_recheck(const std::shared_ptr<CalendarStore>& store, const json& cfg, bool ask, bool was_ok) {
  try {
    if (!store || !store->available()) return st(false, "EventKit unavailable");
    std::string status = store->auth_status();
    if (status == "not_determined" && ask) {
      store->request_access(120);
      status = store->auth_status();
    }
    if (status == "authorized" && !was_ok) store->reset();
    if (status == "authorized") {
      auto [s0, s1] = system_calendar::today_window(0, 1);
      size_t n = store->events(s0, s1, include_list(cfg)).size();
      return st(true, i18n::t("maccal_ok", {{"cals", static_cast<int>(store->calendars().size())},
                                            {"n", static_cast<int>(n)}}));
    }
    if (status == "not_determined") return st(false, store->ask_text());
    return st(false, store->denied_text());
  } catch (const std::exception& e) {
    return st(false, error_type(e));
  }
}

void start_mac_recheck(State& s, bool ask) {
  auto keep = s.calendar_lines;
  std::uint64_t gen;
  bool was_ok;
  {
    std::lock_guard lock(keep->mu);
    if (keep->mac.running) return;
    keep->mac.running = true;
    gen = keep->mac.gen;
    was_ok = keep->mac.value.is_object() && keep->mac.value.value("ok", json(false)) == true;
  }
  json cfg = s.cfg.snapshot();
  // The thread may outlive the state: it reads a store over this snapshot, not the state's.
  auto store = keep->store ? system_calendar::make_store([cfg] { return cfg; }) : nullptr;
  threads::spawn("maccal-check", [keep, store, cfg, ask, gen, was_ok] {
    json line = mac_recheck(store, cfg, ask, was_ok);
    std::lock_guard lock(keep->mu);
    keep->mac.running = false;
    if (keep->mac.gen != gen) return;
    keep->mac.value = line;
    keep->mac.at = timefmt::now();
  });
}

}  // namespace

json calendar_status(State& s) {
  json cfg = s.cfg.snapshot();
  if (!config::connector_enabled(cfg, "calendar")) return st(false, i18n::t("off"));
  auto keep = s.calendar_lines;
  if (!keep) return st(std::nullopt, i18n::t("checking"));
  std::uint64_t gen;
  {
    std::lock_guard lock(keep->mu);
    auto& l = keep->cal;
    if (!l.value.is_null() && timefmt::now() - l.at < STATUS_TTL_S) return l.value;
    json out = l.value.is_null() ? st(std::nullopt, i18n::t("checking")) : l.value;
    if (l.running) return out;
    l.running = true;
    gen = l.gen;
    // Started below, after the lock.
    auto auth = s.graph;
    threads::spawn("calendar-check", [keep, auth, gen] {
      json line = cal_recheck(auth);
      std::lock_guard lock2(keep->mu);
      keep->cal.running = false;
      if (keep->cal.gen != gen) return;
      keep->cal.value = line;
      keep->cal.at = timefmt::now();
    });
    return out;
  }
}

json maccal_status(State& s) {
  json cfg = s.cfg.snapshot();
  if (!config::connector_enabled(cfg, "maccal")) return st(false, i18n::t("off"));
  auto keep = s.calendar_lines;
  if (!keep) return st(std::nullopt, i18n::t("checking"));
  json out;
  {
    std::lock_guard lock(keep->mu);
    auto& l = keep->mac;
    if (!l.value.is_null() && timefmt::now() - l.at < STATUS_TTL_S) return l.value;
    out = l.value.is_null() ? st(std::nullopt, i18n::t("checking")) : l.value;
  }
  start_mac_recheck(s, false);
  return out;
}

json mac_events(State& s, int offset_days, int days) {
  json cfg = s.cfg.snapshot();
  if (!config::connector_enabled(cfg, "maccal")) return json::array();
  try {
    auto store = lines(s).store;
    if (!store || !store->available()) return json::array();
    auto [s0, s1] = system_calendar::today_window(offset_days, days);
    return store->events(s0, s1, include_list(cfg));
  } catch (const std::exception& e) {
    log::failure("system calendar", e);
    return json::array();
  }
}

json calendar_connector_rows(State& s) {
  json cfg = s.cfg.snapshot();
  json out = json::array();
  json cal = {{"name", "calendar"}, {"enabled", config::connector_enabled(cfg, "calendar")}};
  json cal_line = calendar_status(s);
  for (auto& [k, v] : cal_line.items()) cal[k] = v;
  out.push_back(cal);
  json mac = {{"name", "maccal"}, {"enabled", config::connector_enabled(cfg, "maccal")}};
  auto store = s.calendar_lines ? s.calendar_lines->store : nullptr;
  if (!store || !store->available()) {
    mac["available"] = false;  // no system calendar store on this platform: the page hides the row
  } else {
    json mac_line = maccal_status(s);
    for (auto& [k, v] : mac_line.items()) mac[k] = v;
  }
  out.push_back(mac);
  return out;
}

void calendar_switched(State& s, const std::string& name, bool on) {
  auto keep = s.calendar_lines;
  if (!keep) return;
  {
    std::lock_guard lock(keep->mu);
    forget_line(name == "calendar" ? keep->cal : keep->mac);
    keep->rows.clear();
  }
  if (name == "maccal" && on) start_mac_recheck(s, true);
}

void calendar_recheck_all(State& s) {
  auto keep = s.calendar_lines;
  if (!keep) return;
  {
    std::lock_guard lock(keep->mu);
    forget_line(keep->cal);
    forget_line(keep->mac);
    keep->rows.clear();
  }
  if (config::connector_enabled(s.cfg.snapshot(), "maccal")) start_mac_recheck(s, true);
}

namespace {

// Exchange and system rows of the agenda: from the start of yesterday for days + 1 days.
std::pair<json, json> external_rows(State& s, int days) {
  auto& keep = lines(s);
  {
    std::lock_guard lock(keep.mu);
    auto it = keep.rows.find(days);
    if (it != keep.rows.end() && timefmt::now() - it->second.at < ROWS_TTL_S)
      return {it->second.exchange, it->second.mac};
  }
  json cfg = s.cfg.snapshot();
  json exchange = json::array();
  if (config::connector_enabled(cfg, "calendar") && s.signed_in()) {
    try {
      auto auth = calendar::sign_in(s.graph);
      if (calendar::status(auth).value("ok", false)) {
        auto [s0, s1] = system_calendar::today_window(-1, days + 1);
        exchange = calendar::events(s0, s1, auth);
      }
    } catch (const std::exception& e) {
      log::failure("exchange calendar", e);
      exchange = json::array();
    }
  }
  json mac = mac_events(s, -1, days + 1);
  std::lock_guard lock(keep.mu);
  keep.rows[days] = {timefmt::now(), exchange, mac};
  return {exchange, mac};
}

std::string body_str(const json& b, const char* key) {
  auto it = b.find(key);
  if (it == b.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool body_bool(const json& b, const char* key) {
  auto it = b.find(key);
  if (it == b.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty() && it->get<std::string>() != "0" && it->get<std::string>() != "false";
  return false;
}

}  // namespace

json agenda_rows(State& s, int days) {
  if (!s.calendar_lines) return events::merged(days);
  auto [exchange, mac] = external_rows(s, days);
  return events::merged(days, exchange, mac);
}

void install_calendar_routes(State& s, httplib::Server& svr) {
  if (!s.calendar_lines) {
    s.calendar_lines = std::make_shared<CalendarLines>();
    s.calendar_lines->store = system_calendar::make_store([&cfg = s.cfg] { return cfg.snapshot(); });
  }

  svr.Get("/api/calendar/today", [&s](const httplib::Request&, httplib::Response& res) {
    if (!config::connector_enabled(s.cfg.snapshot(), "calendar")) {
      reply_json(res, {{"ok", false}, {"detail", i18n::t("off")}});
      return;
    }
    try {
      json t = calendar::today(calendar::sign_in(s.graph));
      reply_json(res, {{"ok", true}, {"date", t["date"]}, {"events", t["events"]}});
    } catch (const std::exception& e) {
      if (calendar::is_auth_error(e)) {
        reply_json(res, {{"ok", false}, {"detail", i18n::t("cal_pending")}});
        return;
      }
      reply_json(res, {{"ok", false},
                       {"detail", text::cut(std::string(error_type(e)) + ": " + e.what(), TODAY_ERROR_CHARS, "")}});
    }
  });

  svr.Get("/api/events", [&s](const httplib::Request& req, httplib::Response& res) {
    long long days = events::DEFAULT_DAYS;
    if (req.has_param("days")) {
      long long n;
      if (text::parse_int(text::strip(req.get_param_value("days")), n)) days = n;
    }
    int n = int(std::clamp<long long>(days, 1, DAYS_MAX));
    bool all = req.has_param("all") && req.get_param_value("all") == "1";
    std::uint64_t gen = events::generation();
    std::string day = timefmt::today();
    auto [exchange, mac] = external_rows(s, n);
    auto& keep = lines(s);
    {
      std::lock_guard lock(keep.mu);
      auto it = keep.rows.find(n);
      if (it != keep.rows.end()) {
        auto a = it->second.answers.find(all);
        if (a != it->second.answers.end() && a->second.gen == gen && a->second.day == day) {
          res.set_content(a->second.text, "application/json");
          return;
        }
      }
    }
    json items = events::merged(n, exchange, mac, all);
    std::string text = json_store::dump({{"items", items},
                                         {"count", events::count(true)},
                                         {"sources", {{"exchange", !exchange.empty()}, {"mac", !mac.empty()}}}});
    {
      std::lock_guard lock(keep.mu);
      if (auto it = keep.rows.find(n); it != keep.rows.end()) it->second.answers[all] = {gen, day, text};
    }
    res.set_content(text, "application/json");
  });

  svr.Post("/api/events", [&s](const httplib::Request& req, httplib::Response& res) {
    json b = body_json(req);
    events::NewEvent e;
    e.title = body_str(b, "title");
    e.date = body_str(b, "date");
    e.time = body_str(b, "time");
    e.personal = body_bool(b, "personal");
    e.note = body_str(b, "note");
    e.who = "Я";
    e.source = "manual";
    std::int64_t id = events::add(e);
    if (id <= 0) throw ApiError(400, "title and date YYYY-MM-DD required (or duplicate)");
    reply_json(res, {{"ok", true}, {"id", id}});
  });

  svr.Post(R"(/api/events/([^/]+)/status)", [&s](const httplib::Request& req, httplib::Response& res) {
    json b = body_json(req);
    std::string status = b.contains("status") ? body_str(b, "status") : "done";
    long long n;
    if (!text::parse_int(req.matches[1].str(), n) || n <= 0 || !events::set_status(n, status))
      throw ApiError(404, "no such event or status");
    metrics::track_at(surface(req), "event_action", {{"action", text::cut(status, 12, "")}});
    reply_json(res, {{"ok", true}});
  });

  svr.Post(R"(/api/events/([^/]+)/update)", [&s](const httplib::Request& req, httplib::Response& res) {
    std::int64_t id = event_id(req.matches[1].str());
    json b = body_json(req);
    bool changed;
    try {
      changed = events::update(id, b);
    } catch (const events::Conflict&) {
      throw ApiError(409, "an event with this date and title already exists");
    }
    if (!changed) {
      if (events::get(id).is_null()) throw ApiError(404, "no such event");
      throw ApiError(400, "nothing to update or bad values");
    }
    reply_json(res, {{"ok", true}});
  });

  svr.Post(R"(/api/events/([^/]+)/delete)", [&s](const httplib::Request& req, httplib::Response& res) {
    if (!events::remove(event_id(req.matches[1].str()))) throw ApiError(404, "no such event");
    reply_json(res, {{"ok", true}});
  });

  svr.Get("/api/maccal/calendars", [&s](const httplib::Request&, httplib::Response& res) {
    auto store = lines(s).store;
    json cfg = s.cfg.snapshot();
    auto include = include_list(cfg);
    std::string status = store && store->available() ? store->auth_status() : "unavailable";
    json items = json::array();
    if (status == "authorized") {
      for (json c : store->calendars()) {
        std::string id = c.value("id", "");
        c["on"] = !include || std::find(include->begin(), include->end(), id) != include->end();
        items.push_back(c);
      }
    }
    reply_json(res, {{"status", status}, {"include_all", !include.has_value()}, {"items", items}});
  });

  svr.Post("/api/maccal/calendars", [&s](const httplib::Request& req, httplib::Response& res) {
    json b = body_json(req);
    json list = json::array();
    if (b.contains("include") && b["include"].is_array())
      for (const json& v : b["include"]) list.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    s.cfg.update_and_save([&](json& c) { c["maccal_include"] = list; });
    calendar_switched(s, "maccal", false);
    reply_json(res, {{"ok", true}, {"include_all", list.empty()}});
  });
}

}  // namespace kelvory::server
