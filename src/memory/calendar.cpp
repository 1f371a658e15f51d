/*
 * Reads the signed-in user's calendar view from Microsoft Graph and turns each event into a flat
 * row. events requests the view between two instants, follows next links page by page and passes
 * each raw event to to_row, which drops cancelled or non-object entries and blanks the details of
 * private ones. status only tries to obtain the read token, and today takes the local day window
 * from day_window and hands it to events. sign_in lets every call reuse a given GraphAuth or make
 * its own.
 */
#include "memory/calendar.h"

#include "auth/msgraph.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/events.h"

namespace kelvory::calendar {

namespace {

std::string _s(const json& j, std::initializer_list<const char*> path) { return json_store::str_at(j, path); }

// At most the first 26 characters are parsed, which is a seconds timestamp plus a dot and six
// fractional digits (19 + 1 + 6). A string that does not parse throws, so one bad start or end
// time fails the whole events call.
double _instant(const std::string& graph_time) {
  auto t = timefmt::parse_iso(graph_time.substr(0, std::min<size_t>(26, graph_time.size())));
  if (!t) throw ValueError("bad event time");
  return *t;
}

}  // namespace

std::shared_ptr<GraphAuth> sign_in(std::shared_ptr<GraphAuth> auth) {
  return auth ? auth : std::make_shared<GraphAuth>();
}

// Sign-in failures from msgraph and HTTP 401 or 403 count as auth errors. Any other status, or any
// other exception type, does not.
bool is_auth_error(const std::exception& e) {
  if (dynamic_cast<const msgraph::AuthError*>(&e)) return true;
  if (auto* h = dynamic_cast<const HttpError*>(&e)) return h->status() == 401 || h->status() == 403;
  return false;
}

json status(std::shared_ptr<GraphAuth> auth) {
  try {
    // The token is fetched only to prove that it can be; its value is discarded.
    sign_in(auth)->token(msgraph::SCOPES_CALENDAR_READ);
    return {{"ok", true}};
  } catch (const std::exception& e) {
    if (is_auth_error(e)) return {{"ok", false}, {"pending_admin", true}};
    return {{"ok", false}, {"detail", error_type(e)}};
  }
}

std::optional<json> to_row(const json& ev) {
  if (!ev.is_object()) return std::nullopt;
  // A missing isCancelled key keeps the event.
  if (ev.value("isCancelled", false) == true) return std::nullopt;
  // isAllDay counts only when present and a real boolean, so a string "true" leaves the event
  // timed.
  bool all_day = ev.contains("isAllDay") && ev["isAllDay"].is_boolean() && ev["isAllDay"].get<bool>();
  bool priv = text::lower(_s(ev, {"sensitivity"})) == "private";
  std::string s_raw = _s(ev, {"start", "dateTime"}), e_raw = _s(ev, {"end", "dateTime"});
  json r = json::object();
  r["id"] = _s(ev, {"id"});
  double start_ts = 0, end_ts = 0;
  if (all_day) {
    // All-day rows need at least the YYYY-MM-DD prefix of the start. The time part is ignored, and
    // the day is anchored at local midnight, or 0 when that cannot be computed.
    if (s_raw.size() < 10) throw ValueError("bad event time");
    r["date"] = s_raw.substr(0, 10);
    r["start"] = "";
    r["end"] = "";
    start_ts = timefmt::local_midnight(s_raw.substr(0, 10)).value_or(0);
    // A short or unparsable end defaults to one day after the start. For example, a start midnight
    // of 1000 gives an end_ts of 87400.
    end_ts = e_raw.size() >= 10 ? timefmt::local_midnight(e_raw.substr(0, 10)).value_or(start_ts + 86400)
                                : start_ts + 86400;
  } else {
    start_ts = _instant(s_raw);
    r["date"] = timefmt::local_date(start_ts);
    r["start"] = timefmt::local(start_ts, "%H:%M");
    if (!e_raw.empty()) {
      end_ts = _instant(e_raw);
      r["end"] = timefmt::local(end_ts, "%H:%M");
    } else {
      // Without an end the event is zero length, so end_ts equals start_ts.
      end_ts = start_ts;
      r["end"] = "";
    }
  }
  r["all_day"] = all_day;
  std::string subject = text::strip(_s(ev, {"subject"}));
  // Private events always show the fixed private subject, even when Graph sent one. An empty or
  // whitespace-only subject becomes the no-subject text.
  r["subject"] = priv ? std::string(PRIVATE_SUBJECT) : subject.empty() ? std::string(NO_SUBJECT) : subject;
  r["organizer"] = priv ? std::string() : _s(ev, {"organizer", "emailAddress", "name"});
  json names = json::array();
  int more = 0;
  if (!priv && ev.contains("attendees") && ev["attendees"].is_array()) {
    for (const json& a : ev["attendees"]) {
      // Resource attendees are skipped and do not count toward attendees_more.
      if (!a.is_object() || text::lower(_s(a, {"type"})) == "resource") continue;
      std::string n = _s(a, {"emailAddress", "name"});
      // The name falls back to the address when the display name is empty. If both are empty, an
      // empty name is still added.
      if (n.empty()) n = _s(a, {"emailAddress", "address"});
      // With 11 non-resource attendees, 8 names are listed and attendees_more is 3.
      if (names.size() < ATTENDEES_MAX) names.push_back(n);
      else ++more;
    }
  }
  r["attendees"] = names;
  r["attendees_more"] = more;
  r["online_url"] = priv ? std::string() : _s(ev, {"onlineMeeting", "joinUrl"});
  r["location"] = priv ? std::string() : _s(ev, {"location", "displayName"});
  // The response status is kept even for private events.
  r["response"] = _s(ev, {"responseStatus", "response"});
  r["private"] = priv;
  r["end_ts"] = end_ts;
  return r;
}

json events(double start, double end, std::shared_ptr<GraphAuth> auth) {
  std::string token = sign_in(auth)->token(msgraph::SCOPES_CALENDAR_READ);
  std::string url = "/me/calendarView";
  msgraph::Params params = {{"startDateTime", timefmt::iso_utc(start)},
                            {"endDateTime", timefmt::iso_utc(end)},
                            {"$select", SELECT},
                            {"$orderby", "start/dateTime"},
                            {"$top", std::to_string(PAGE_TOP)}};
  json out = json::array();
  // There are at most MAX_PAGES requests, so a view larger than MAX_PAGES × PAGE_TOP rows is cut
  // short without an error.
  for (int page = 1; page <= MAX_PAGES; ++page) {
    // A next link is followed only when it has the Graph base's origin (msgraph refuses others).
    json body = msgraph::get(token, url, params);
    for (const json& ev : json_store::array_at(body, "value"))
      if (auto row = to_row(ev)) out.push_back(std::move(*row));
    std::string next = _s(body, {"@odata.nextLink"});
    if (next.empty()) break;
    url = next;
    // The next link already carries the query, so the parameters go only with the first request.
    params.clear();
  }
  return out;
}

// Days are added to date strings rather than seconds, so the window runs from one local midnight
// to the next even on days that are not 24 hours long. A date whose midnight cannot be computed
// yields 0.
std::pair<double, double> day_window(int offset_days) {
  std::string d0 = events::add_days(timefmt::today(), offset_days);
  std::string d1 = events::add_days(d0, 1);
  return {timefmt::local_midnight(d0).value_or(0), timefmt::local_midnight(d1).value_or(0)};
}

json today(std::shared_ptr<GraphAuth> auth) {
  auto [s, e] = day_window(0);
  return {{"date", timefmt::today()}, {"events", events(s, e, auth)}};
}

}  // namespace kelvory::calendar
