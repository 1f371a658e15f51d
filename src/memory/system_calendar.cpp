/*
 * Reads events from a folder of iCalendar (.ics) files with libical and turns them into flat rows
 * for a time window. `IcsCalendar::events` lists calendar sources, which are single files or
 * subfolders. It parses the chosen files on a few threads, after `drop_ended_events` has removed
 * events that certainly end before the window. Under g_ical_mu, `Reader` then gathers the
 * overridden occurrences of each UID, expands every event's rule and extra dates, and keeps the
 * occurrences that overlap the window. `Clock` turns every iCalendar time into epoch seconds.
 * Access status comes from the folder's existence and permissions, and a process-wide store is
 * built lazily from the configuration.
 */
#include "memory/system_calendar.h"

#include <libical/ical.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/events.h"

namespace kelvory {

namespace fs = std::filesystem;
using namespace system_calendar;

namespace {

constexpr size_t MAX_PARSE_THREADS = 4;     // files parsed side by side
constexpr int MAX_OCCURRENCES = 100000;  // recurrence steps walked per event (runaway rules)

// libical keeps some process-wide state (error number, built-in zones): one reader at a time.
std::mutex g_ical_mu;

// Owns a parsed tree and frees it on destruction, so trees can be held in vectors of unique_ptr.
struct IcalDoc {
  icalcomponent* root = nullptr;
  ~IcalDoc() {
    if (root) icalcomponent_free(root);
  }
};

// Text value of the first property of that kind; empty when there is none.
std::string _prop_text(icalcomponent* c, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  if (!p) return "";
  const char* v = icalproperty_get_value_as_string(p);
  return v ? std::string(v) : std::string();
}

std::string _param_tzid(icalproperty* p) {
  icalparameter* par = p ? icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER) : nullptr;
  const char* v = par ? icalparameter_get_tzid(par) : nullptr;
  return v ? std::string(v) : std::string();
}

// Removes a leading "mailto:" in any letter case. Shorter strings pass unchanged, because
// substr(0, 7) takes only what there is.
std::string _strip_mailto(std::string v) {
  if (text::starts_with(text::lower(v.substr(0, 7)), "mailto:")) v = v.substr(7);
  return v;
}

// Prefers a non-empty CN parameter; otherwise the address without "mailto:".
std::string _name_of(icalproperty* p, const char* value) {
  icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER);
  const char* n = cn ? icalparameter_get_cn(cn) : nullptr;
  if (n && *n) return n;
  return _strip_mailto(value ? value : "");
}

// How a time of one property becomes an instant.
struct Clock {
  // Used to find VTIMEZONE definitions embedded in the calendar.
  icalcomponent* vcal = nullptr;
  const date::time_zone* local = nullptr;
  const date::time_zone* floating = nullptr;   // the calendar's X-WR-TIMEZONE; null: `local`

  // Returns null for a name the tz database does not know, instead of throwing.
  const date::time_zone* tz_named(const std::string& name) const {
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // Reads the fields as wall time in `z`. When a wall time occurs twice, choose::earliest picks
  // the first of the two instants.
  static double wall(const date::time_zone* z, const icaltimetype& t) {
    using namespace std::chrono;
    auto ld = date::local_days(date::year{t.year} / unsigned(t.month) / unsigned(t.day)) + hours(t.hour) +
              minutes(t.minute) + seconds(t.second);
    return double(z->to_sys(ld, date::choose::earliest).time_since_epoch().count());
  }

  // Seconds since the epoch; an all-day date is the local midnight that starts it.
  double instant(icaltimetype t, const std::string& tzid) const {
    // An all-day date always uses the user's zone, even when the calendar names a floating zone.
    if (t.is_date) {
      t.hour = t.minute = t.second = 0;
      return wall(local, t);
    }
    if (icaltime_is_utc(t)) return double(icaltime_as_timet(t));
    // Lookup order for a TZID: the calendar's own VTIMEZONE, then the tz database name, then the
    // floating or local zone.
    if (!tzid.empty()) {
      if (icaltimezone* z = vcal ? icalcomponent_get_timezone(vcal, tzid.c_str()) : nullptr)
        return double(icaltime_as_timet_with_zone(t, z));
      if (const date::time_zone* z = tz_named(tzid)) return wall(z, t);
    }
    return wall(floating ? floating : local, t);  // floating: the calendar's zone, else the user's
  }
};

// The zone a calendar names for its floating times (X-WR-TIMEZONE), or null.
const date::time_zone* _calendar_zone(icalcomponent* vcal) {
  // Only the first X-WR-TIMEZONE counts. Its name is matched in any case, and an unknown zone
  // gives null without looking further.
  if (!vcal) return nullptr;
  for (icalproperty* p = icalcomponent_get_first_property(vcal, ICAL_X_PROPERTY); p;
       p = icalcomponent_get_next_property(vcal, ICAL_X_PROPERTY)) {
    const char* name = icalproperty_get_x_name(p);
    const char* value = icalproperty_get_x(p);
    if (!name || !value || strcasecmp(name, "X-WR-TIMEZONE") != 0) continue;
    try {
      return date::locate_zone(text::strip(value));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return nullptr;
}

// Formats the fields directly as YYYY-MM-DD, with no zone conversion.
std::string _ymd(const icaltimetype& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

// `id` is the file or folder name. `title` is the fallback name when the calendar names itself
// nowhere: the file's stem or the folder name.
struct CalSource {
  std::string id, title;
  std::vector<fs::path> files;
};

// One calendar's files: a file, or the .ics files of a subfolder.
std::vector<CalSource> _sources(const fs::path& dir) {
  // Hidden entries are skipped, and a folder that cannot be opened yields no sources. Folders
  // without .ics files are dropped. Files and sources are sorted so the order does not depend on
  // the directory listing.
  std::vector<CalSource> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code e2;
    if (entry.is_regular_file(e2) && text::lower(entry.path().extension().string()) == ".ics") {
      out.push_back({name, entry.path().stem().string(), {entry.path()}});
    } else if (entry.is_directory(e2)) {
      CalSource s{name, name, {}};
      for (const auto& f : fs::directory_iterator(entry.path(), e2)) {
        std::error_code e3;
        if (f.is_regular_file(e3) && text::lower(f.path().extension().string()) == ".ics") s.files.push_back(f.path());
      }
      std::sort(s.files.begin(), s.files.end());
      if (!s.files.empty()) out.push_back(std::move(s));
    }
  }
  std::sort(out.begin(), out.end(), [](const CalSource& a, const CalSource& b) { return a.id < b.id; });
  return out;
}

// The parsed file, or null (logged) when it is too big, unreadable or not a calendar.
std::unique_ptr<IcalDoc> _parse(const fs::path& file, std::optional<double> from = std::nullopt) {
  // The size is checked before reading, so a file over MAX_FILE_BYTES is never loaded.
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) {
    log::warn("calendar file: {}: unreadable", file.filename().string());
    return nullptr;
  }
  if (size > MAX_FILE_BYTES) {
    log::warn("calendar file: {}: larger than {} bytes, skipped", file.filename().string(), MAX_FILE_BYTES);
    return nullptr;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) {
    log::warn("calendar file: {}: unreadable", file.filename().string());
    return nullptr;
  }
  auto doc = std::make_unique<IcalDoc>();
  std::string text = std::move(ss).str();
  // Given a window start, removes events that end well before it, so libical parses less text.
  if (from) text = system_calendar::drop_ended_events(text, *from);
  doc->root = icalparser_parse_string(text.c_str());
  icalcomponent_kind kind = doc->root ? icalcomponent_isa(doc->root) : ICAL_NO_COMPONENT;
  // An XROOT root holds several VCALENDARs. Any other result is rejected, and IcalDoc's destructor
  // frees whatever was parsed.
  if (kind != ICAL_VCALENDAR_COMPONENT && kind != ICAL_XROOT_COMPONENT) {
    log::warn("calendar file: {}: not a calendar, skipped", file.filename().string());
    return nullptr;
  }
  return doc;
}

// Every file parsed, in order (null where `_parse` refused one). Parsing is most of a cold read,
// so files are parsed side by side: libical keeps its error number and scratch buffers per
// thread and guards its zone cache, and each thread parses its own text. Reading the trees
// afterwards stays under g_ical_mu.
std::vector<std::unique_ptr<IcalDoc>> _parse_all(const std::vector<fs::path>& files, double from) {
  // One slot per file keeps the results in input order, whichever thread parsed each file.
  std::vector<std::unique_ptr<IcalDoc>> docs(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each worker claims the next unparsed index atomically until none is left.
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      try {
        docs[i] = _parse(files[i], from);
      } catch (const std::exception& e) {
        log::warn("calendar file: {}: {}", files[i].filename().string(), e.what());
      }
    }
  };
  // Workers are capped by the file count, MAX_PARSE_THREADS and the hardware threads (at least 1).
  // The calling thread is one of them, so 10 files on 8 cores start 3 extra threads. With no files
  // the count is 0, no thread starts and `work` returns at once.
  size_t workers = std::min<size_t>({files.size(), MAX_PARSE_THREADS, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return docs;
}

// A single VCALENDAR root is its own list; an XROOT contributes its VCALENDAR children in order.
std::vector<icalcomponent*> _calendars_of(icalcomponent* root) {
  std::vector<icalcomponent*> out;
  if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
    out.push_back(root);
  } else {
    for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT))
      out.push_back(c);
  }
  return out;
}

// First non-empty X-WR-CALNAME, matched by exact name (unlike X-WR-TIMEZONE, which ignores case).
std::string _calname(icalcomponent* vcal) {
  for (icalproperty* p = icalcomponent_get_first_property(vcal, ICAL_X_PROPERTY); p;
       p = icalcomponent_get_next_property(vcal, ICAL_X_PROPERTY)) {
    const char* n = icalproperty_get_x_name(p);
    if (n && std::string_view(n) == "X-WR-CALNAME") {
      const char* v = icalproperty_get_x(p);
      if (v && *v) return v;
    }
  }
  return "";
}

// An event together with the calendar it belongs to; the calendar is needed for zone lookups.
struct Ev {
  icalcomponent* comp;
  icalcomponent* vcal;
};

bool _cancelled(icalcomponent* c) { return icalcomponent_get_status(c) == ICAL_STATUS_CANCELLED; }

// Keeps the window [ws_, we_) and the user's zone across `read` calls, one call per calendar.
class Reader {
 public:
  Reader(double ws, double we, const date::time_zone* local) : ws_(ws), we_(we), local_(local) {}

  // Rows of one calendar's events.
  void read(const std::vector<Ev>& evs, const std::string& cal_title, json& out) {
    // RECURRENCE-ID instants per UID: those occurrences come from their own components.
    std::map<std::string, std::set<long long>> moved;
    // Cleared on each call: the cache is keyed by raw pointers, and trees from the previous
    // calendar may already be freed.
    zones_.clear();
    for (const Ev& e : evs) {
      icalproperty* rid = icalcomponent_get_first_property(e.comp, ICAL_RECURRENCEID_PROPERTY);
      if (!rid) continue;
      Clock clk{e.vcal, local_, zone_of(e.vcal)};
      // Keys are rounded seconds, later matched against each occurrence's rounded start. Events
      // without a UID all share the key "".
      moved[_uid(e.comp)].insert(std::llround(clk.instant(icalproperty_get_recurrenceid(rid), _param_tzid(rid))));
    }
    for (const Ev& e : evs) {
      // A cancelled override still hides its occurrence, because `moved` was filled before this
      // loop.
      if (_cancelled(e.comp)) continue;
      try {
        _expand(e, cal_title, moved, out);
      } catch (const std::exception& ex) {
        log::failure("calendar event", ex);  // one event that fails conversion is skipped
      }
    }
  }

 private:
  const date::time_zone* zone_of(icalcomponent* vcal) {
    auto it = zones_.find(vcal);
    if (it == zones_.end()) it = zones_.emplace(vcal, _calendar_zone(vcal)).first;
    return it->second;
  }

  static std::string _uid(icalcomponent* c) {
    const char* u = icalcomponent_get_uid(c);
    return u ? std::string(u) : std::string();
  }

  // Expands one event into rows and appends those that overlap the window.
  void _expand(const Ev& e, const std::string& cal_title, const std::map<std::string, std::set<long long>>& moved,
               json& out) {
    Clock clk{e.vcal, local_, zone_of(e.vcal)};
    icalproperty* ps = icalcomponent_get_first_property(e.comp, ICAL_DTSTART_PROPERTY);
    if (!ps) return;
    icaltimetype dtstart = icalproperty_get_dtstart(ps);
    if (icaltime_is_null_time(dtstart)) return;
    std::string tzid = _param_tzid(ps);
    bool all_day = dtstart.is_date;
    double start0 = clk.instant(dtstart, tzid);
    // Length: DTEND, else DURATION, else a day for all-day events and nothing for others.
    double length = all_day ? 86400 : 0;
    int days_long = 1;
    bool has_end = all_day;
    if (icalproperty* pe = icalcomponent_get_first_property(e.comp, ICAL_DTEND_PROPERTY)) {
      icaltimetype dtend = icalproperty_get_dtend(pe);
      if (!icaltime_is_null_time(dtend)) {
        std::string etz = _param_tzid(pe);
        // A DTEND without its own TZID uses the start's zone; a negative length is clamped to 0.
        length = std::max(0.0, clk.instant(dtend, etz.empty() ? tzid : etz) - start0);
        has_end = true;
        if (all_day) {
          // Counts calendar days between the two dates: a start on day 10 and an end on day 13
          // give 3 days, at least 1.
          days_long = std::max(1, int(std::lround(
                                     (date::sys_days(date::year{dtend.year} / unsigned(dtend.month) / unsigned(dtend.day)) -
                                      date::sys_days(date::year{dtstart.year} / unsigned(dtstart.month) / unsigned(dtstart.day)))
                                         .count())));
        }
      }
    } else if (icalproperty* pd = icalcomponent_get_first_property(e.comp, ICAL_DURATION_PROPERTY)) {
      // DURATION in seconds. For an all-day event the days are the whole days in it, at least 1:
      // P2D gives 2.
      length = std::max(0, icaldurationtype_as_int(icalproperty_get_duration(pd)));
      has_end = true;
      if (all_day) days_long = std::max(1, int(length / 86400));
    }
    std::string uid = _uid(e.comp);
    const std::set<long long>* skip = nullptr;
    bool is_override = icalcomponent_get_first_property(e.comp, ICAL_RECURRENCEID_PROPERTY) != nullptr;
    // Only the master event, the one without a RECURRENCE-ID, skips moved instants; overrides emit
    // themselves.
    if (!is_override)
      if (auto it = moved.find(uid); it != moved.end()) skip = &it->second;

    std::set<long long> exdates;
    for (icalproperty* p = icalcomponent_get_first_property(e.comp, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(e.comp, ICAL_EXDATE_PROPERTY)) {
      std::string etz = _param_tzid(p);
      // An EXDATE without a TZID uses the start's zone, so its rounded instant can match an
      // occurrence key.
      exdates.insert(std::llround(clk.instant(icalproperty_get_exdate(p), etz.empty() ? tzid : etz)));
    }

    std::set<long long> emitted;
    auto emit = [&](icaltimetype occ, const std::string& occ_tz) {
      double s = clk.instant(occ, occ_tz);
      long long key = std::llround(s);
      // Drops excluded or moved occurrences, and any instant already emitted by the rule or an
      // RDATE.
      if (exdates.count(key) || (skip && skip->count(key)) || !emitted.insert(key).second) return;
      // An all-day occurrence ends at local midnight `days_long` calendar days later, so a day
      // with a clock change still ends at midnight.
      double end = all_day ? clk.instant(_plus_days(occ, days_long), occ_tz) : s + length;
      // Overlap uses half-open ranges. With a window [100, 200), an event at 200 is out and one
      // from 50 to 100 is out. A zero-length event at 100 is in.
      bool overlaps = s < we_ && (end > ws_ || (end == s && s >= ws_));
      if (!overlaps) return;
      out.push_back(_row(e.comp, uid, cal_title, occ, s, end, all_day, has_end));
    };

    // Overrides stand for one occurrence and never expand a rule.
    icalproperty* pr = is_override ? nullptr : icalcomponent_get_first_property(e.comp, ICAL_RRULE_PROPERTY);
    if (!pr) {
      emit(dtstart, tzid);
    } else {
      icalrecurrencetype rule = icalproperty_get_rrule(pr);
      icalrecur_iterator* it = icalrecur_iterator_new(rule, dtstart);
      if (it) {
        // Jump close to the window when the rule allows it (not with COUNT).
        double from = ws_ - length - 2 * 86400;
        if (from > start0 && rule.count == 0) {
          // Built from the epoch time in UTC, then given dtstart's zone pointer.
          icaltimetype j = icaltime_from_timet_with_zone(time_t(from), all_day, nullptr);
          j.zone = dtstart.zone;
          icalrecur_iterator_set_start(it, j);
        }
        // Stops at a null time, at the first occurrence that starts at or after the window's end,
        // or after MAX_OCCURRENCES steps.
        for (int n = 0; n < MAX_OCCURRENCES; ++n) {
          icaltimetype occ = icalrecur_iterator_next(it);
          if (icaltime_is_null_time(occ)) break;
          if (clk.instant(occ, tzid) >= we_) break;
          emit(occ, tzid);
        }
        icalrecur_iterator_free(it);
      }
      // RDATEs are emitted even without a working iterator. A period RDATE contributes its start.
      for (icalproperty* p = icalcomponent_get_first_property(e.comp, ICAL_RDATE_PROPERTY); p;
           p = icalcomponent_get_next_property(e.comp, ICAL_RDATE_PROPERTY)) {
        icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
        icaltimetype t = icaltime_is_null_time(rd.time) ? rd.period.start : rd.time;
        if (icaltime_is_null_time(t)) continue;
        std::string rtz = _param_tzid(p);
        emit(t, rtz.empty() ? tzid : rtz);
      }
    }
  }

  // Adds calendar days with month and year rollover: the 31st of a 31-day month plus one day gives
  // the 1st of the next month.
  static icaltimetype _plus_days(icaltimetype t, int n) {
    date::year_month_day ymd{date::sys_days(date::year{t.year} / unsigned(t.month) / unsigned(t.day)) + date::days(n)};
    t.year = int(ymd.year());
    t.month = int(unsigned(ymd.month()));
    t.day = int(unsigned(ymd.day()));
    return t;
  }

  json _row(icalcomponent* c, const std::string& uid, const std::string& cal_title, const icaltimetype& occ,
            double s, double end, bool all_day, bool has_end) const {
    // An all-day date comes from the fields; a timed one is the local date of its start instant.
    std::string date = all_day ? _ymd(occ) : timefmt::local_date(s);
    json r = json::object();
    // The id is the UID joined with the occurrence's date.
    r["id"] = "mac:" + uid + ":" + date;
    r["date"] = date;
    r["start"] = all_day ? std::string() : timefmt::local(s, "%H:%M");
    // End is blank for all-day events and when the event gives no end.
    r["end"] = all_day || !has_end ? std::string() : timefmt::local(end, "%H:%M");
    r["all_day"] = all_day;
    std::string subject = text::strip(_prop_text(c, ICAL_SUMMARY_PROPERTY));
    r["subject"] = subject.empty() ? std::string("(без названия)") : subject;
    std::string organizer;
    if (icalproperty* po = icalcomponent_get_first_property(c, ICAL_ORGANIZER_PROPERTY))
      organizer = _name_of(po, icalproperty_get_organizer(po));
    r["organizer"] = organizer;
    json attendees = json::array();
    int more = 0;
    for (icalproperty* pa = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY); pa;
         pa = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY)) {
      icalparameter* cu = icalproperty_get_first_parameter(pa, ICAL_CUTYPE_PARAMETER);
      if (cu) {
        icalparameter_cutype t = icalparameter_get_cutype(cu);
        // Rooms and resources are not counted as attendees.
        if (t == ICAL_CUTYPE_ROOM || t == ICAL_CUTYPE_RESOURCE) continue;
      }
      // Attendees past ATTENDEES_MAX are only counted in `attendees_more`.
      if (attendees.size() < ATTENDEES_MAX) attendees.push_back(_name_of(pa, icalproperty_get_attendee(pa)));
      else ++more;
    }
    r["attendees"] = attendees;
    r["attendees_more"] = more;
    r["online_url"] = _prop_text(c, ICAL_URL_PROPERTY);
    r["location"] = _prop_text(c, ICAL_LOCATION_PROPERTY);
    // Fixed values for fields these files do not supply.
    r["response"] = "";
    r["private"] = false;
    r["calendar"] = cal_title;
    r["source"] = "mac";
    r["start_ts"] = s;
    r["end_ts"] = end;
    return r;
  }

  double ws_, we_;
  const date::time_zone* local_;
  std::map<icalcomponent*, const date::time_zone*> zones_;   // of the calendars being read
};

// The folder must exist and allow both reading and search (R_OK | X_OK).
bool _readable_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::access(dir.c_str(), R_OK | X_OK) == 0;
}

// Falls back to UTC when the configured zone name is unknown.
const date::time_zone* _local_zone() {
  try {
    return date::locate_zone(timefmt::zone_name());
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

}  // namespace

IcsCalendar::IcsCalendar(std::function<fs::path()> dir) : dir_(std::move(dir)) {}

std::string IcsCalendar::auth_status() {
  fs::path d = dir_();
  struct stat st {};
  // A missing folder is "not_determined", so `request_access` may create it; any other stat error
  // is "denied".
  if (::stat(d.c_str(), &st) != 0) return errno == ENOENT ? "not_determined" : "denied";
  return _readable_dir(d) ? "authorized" : "denied";
}

bool IcsCalendar::request_access(double) {
  fs::path d = dir_();
  struct stat st {};
  // Creates a missing folder with owner-only permissions. The argument is not used.
  if (::stat(d.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (!ec) ::chmod(d.c_str(), 0700);
  }
  return auth_status() == "authorized";
}

namespace {

bool _iequal(std::string_view a, std::string_view b) {
  // Equal length and case-insensitive match of the bytes.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Day number (days since 1970-01-01) of the first eight characters "YYYYMMDD", or none.
std::optional<long> _day_of(std::string_view v) {
  // Reads only the first eight characters, so the date part of a date-time value works too. A
  // non-digit or an impossible date such as month 13 gives none.
  if (v.size() < 8) return std::nullopt;
  int n[8];
  for (int i = 0; i < 8; ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n[i] = v[i] - '0';
  }
  date::year_month_day ymd{date::year{n[0] * 1000 + n[1] * 100 + n[2] * 10 + n[3]},
                           date::month{unsigned(n[4] * 10 + n[5])}, date::day{unsigned(n[6] * 10 + n[7])}};
  if (!ymd.ok()) return std::nullopt;
  return long(date::sys_days(ymd).time_since_epoch().count());
}

// Whole days (rounded up) of a DURATION value such as "PT45M", "P1DT2H", "P2W"; none when the
// value is negative or not understood.
std::optional<long> _duration_days(std::string_view v) {
  // A leading '-' is refused and a '+' skipped.
  if (v.empty() || v[0] == '-') return std::nullopt;
  if (v[0] == '+') v.remove_prefix(1);
  if (v.empty() || (v[0] != 'P' && v[0] != 'p')) return std::nullopt;
  long seconds = 0, num = 0;
  bool digits = false, in_time = false;
  for (char c : v.substr(1)) {
    if (c >= '0' && c <= '9') {
      // Refuses numbers that could overflow `num * unit`.
      if (num > 100000000) return std::nullopt;
      num = num * 10 + (c - '0');
      digits = true;
      continue;
    }
    char u = char(std::toupper(static_cast<unsigned char>(c)));
    // 'T' only counts where no number is pending.
    if (u == 'T' && !digits) {
      in_time = true;
      continue;
    }
    if (!digits) return std::nullopt;
    // W and D are accepted anywhere, H, M and S only after 'T'. A value with years or months such
    // as "P1M" is therefore not understood.
    long unit = u == 'W' ? 7 * 86400 : u == 'D' ? 86400 : (in_time && u == 'H') ? 3600 : (in_time && u == 'M') ? 60 : (in_time && u == 'S') ? 1 : 0;
    if (!unit) return std::nullopt;
    seconds += num * unit;
    num = 0;
    digits = false;
  }
  // Digits without a unit at the end make the value invalid.
  if (digits) return std::nullopt;
  // Rounds up: PT45M is 2700 s, which gives 1 day; P1DT2H is 93,600 s, which gives 2 days.
  return (seconds + 86399) / 86400;
}

// Name (upper-cased), parameters and value of one unfolded content line.
struct Line {
  std::string name;
  std::string params;
  std::string value;
};

// The name ends at the first ';' or ':'. The first ':' outside double quotes then splits
// parameters (leading ';' kept) from the value.
std::optional<Line> _split(std::string_view l) {
  size_t name_end = l.find_first_of(";:");
  if (name_end == std::string_view::npos) return std::nullopt;
  Line out;
  for (char c : l.substr(0, name_end)) out.name += char(std::toupper(static_cast<unsigned char>(c)));
  bool quoted = false;
  for (size_t i = name_end; i < l.size(); ++i) {
    if (l[i] == '"') quoted = !quoted;
    else if (l[i] == ':' && !quoted) {
      out.params = std::string(l.substr(name_end, i - name_end));
      out.value = std::string(l.substr(i + 1));
      return out;
    }
  }
  return std::nullopt;
}

// True when the event whose unfolded lines are `lines` certainly ends before day `cutoff`.
bool _ended_before(const std::vector<std::string>& lines, long cutoff) {
  // Anything uncertain gives false: RDATE or RECURRENCE-ID lines, a repeated DTSTART, DTEND or
  // DURATION, unreadable dates, several rules, COUNT, or a rule without UNTIL.
  std::optional<long> start, end, length;
  bool has_start = false, has_end = false, has_duration = false, all_day = false;
  int rules = 0;
  std::string rule;
  for (const std::string& raw : lines) {
    auto l = _split(raw);
    if (!l) continue;
    const std::string& n = l->name;
    if (n == "RDATE" || n == "RECURRENCE-ID") return false;
    if (n == "DTSTART") {
      if (has_start) return false;
      has_start = true;
      start = _day_of(l->value);
      // An all-day start is recognised by an eight-character value, which is the plain date form.
      all_day = l->value.size() == 8;
    } else if (n == "DTEND") {
      if (has_end) return false;
      has_end = true;
      end = _day_of(l->value);
    } else if (n == "DURATION") {
      if (has_duration) return false;
      has_duration = true;
      length = _duration_days(l->value);
    } else if (n == "RRULE") {
      ++rules;
      rule = l->value;
    }
  }
  if (!has_start || !start || rules > 1) return false;
  // Days from an occurrence's start day to its end day.
  long span = 0;
  if (has_end) {
    // An end before the start cannot be judged, so the event is kept.
    if (!end || *end < *start) return false;
    span = *end - *start;
  } else if (has_duration) {
    if (!length) return false;
    span = *length;
  } else if (all_day) {
    // An all-day event without an end lasts one day; a timed one counts as ending on its start
    // day.
    span = 1;
  }
  long last = *start;
  if (rules == 1) {
    std::string up;
    for (char c : rule) up += char(std::toupper(static_cast<unsigned char>(c)));
    if (up.find("COUNT=") != std::string::npos) return false;
    size_t u = up.find("UNTIL=");
    if (u == std::string::npos) return false;
    auto until = _day_of(std::string_view(up).substr(u + 6));
    if (!until) return false;
    last = std::max(last, *until);
  }
  // A start on day 100 with UNTIL on day 110 and a one-day span gives 111. The event is dropped
  // only when the cutoff is 112 or later.
  return last + span < cutoff;
}

}  // namespace

std::string system_calendar::drop_ended_events(std::string_view text, double from) {
  // Two days of margin cover every zone offset and floating time.
  const long cutoff = long(std::floor(from / 86400)) - 2;
  std::string out;
  out.reserve(text.size());
  // While inside an event, `block` holds the offset of its BEGIN:VEVENT line; outside, it is npos.
  size_t pos = 0, block = std::string_view::npos;
  int depth = 0;  // components open inside the event (alarms)
  std::vector<std::string> lines;  // the event's unfolded lines
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, next - pos);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (block == std::string_view::npos) {
      if (_iequal(bare, "BEGIN:VEVENT")) {
        block = pos;
        depth = 0;
        lines.clear();
      } else {
        // Text outside events, VTIMEZONE blocks included, is copied unchanged.
        out.append(line);
      }
    } else if (!bare.empty() && (bare[0] == ' ' || bare[0] == '\t')) {
      // A folded continuation is joined to the last top-level line without its leading blank.
      // Continuations inside nested components are ignored.
      if (!lines.empty() && depth == 0) lines.back().append(bare.substr(1));
    } else if (_iequal(bare.substr(0, std::min<size_t>(6, bare.size())), "BEGIN:")) {
      // A nested BEGIN, such as an alarm, raises the depth so that its lines are not read as the
      // event's own.
      ++depth;
    } else if (_iequal(bare, "END:VEVENT") && depth == 0) {
      // A kept event is copied verbatim from the original text, with its folding and alarms.
      if (!_ended_before(lines, cutoff)) out.append(text.substr(block, next - block));
      block = std::string_view::npos;
    } else if (_iequal(bare.substr(0, std::min<size_t>(4, bare.size())), "END:")) {
      depth = std::max(0, depth - 1);
    } else if (depth == 0) {
      lines.emplace_back(bare);
    }
    pos = next;
  }
  // An event left open at the end is kept as it stands: the parser decides what it is.
  if (block != std::string_view::npos) out.append(text.substr(block));
  return out;
}

json IcsCalendar::calendars() {
  json out = json::array();
  if (auth_status() != "authorized") return out;
  // g_ical_mu is held for the whole listing, because each source's first file is parsed here.
  std::lock_guard lock(g_ical_mu);
  for (const CalSource& s : _sources(dir_())) {
    std::string title;
    if (!s.files.empty()) {
      if (auto doc = _parse(s.files.front()))
        for (icalcomponent* vcal : _calendars_of(doc->root))
          if (title.empty()) title = _calname(vcal);
    }
    // Only the first file's calendar name is used; otherwise the source's own title.
    out.push_back({{"id", s.id}, {"title", title.empty() ? s.title : title}, {"source", "ics"}});
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return std::make_pair(a["source"].get<std::string>(), a["title"].get<std::string>()) <
           std::make_pair(b["source"].get<std::string>(), b["title"].get<std::string>());
  });
  return out;
}

json IcsCalendar::events(double start, double end, const Include& include) {
  json out = json::array();
  if (auth_status() != "authorized") return out;
  std::vector<CalSource> all = _sources(dir_());
  // A list that names no existing calendar reads them all.
  std::vector<const CalSource*> chosen;
  // `include` is optional; ids that match no source are ignored.
  if (include && !include->empty())
    for (const CalSource& s : all)
      if (std::find(include->begin(), include->end(), s.id) != include->end()) chosen.push_back(&s);
  if (chosen.empty())
    for (const CalSource& s : all) chosen.push_back(&s);

  const date::time_zone* local = _local_zone();
  std::vector<fs::path> files;
  // The files are concatenated in `chosen` order. The `at` counter below walks `parsed` in the
  // same order, so the two loops must agree.
  for (const CalSource* s : chosen) files.insert(files.end(), s->files.begin(), s->files.end());
  {
    std::lock_guard lock(g_ical_mu);
    // Makes libical errors non-fatal before any parsing starts.
    icalerror_set_errors_are_fatal(0);
  }
  // Parses outside g_ical_mu; only the tree walk that follows takes the lock.
  std::vector<std::unique_ptr<IcalDoc>> parsed = _parse_all(files, start);
  std::lock_guard lock(g_ical_mu);
  Reader reader(start, end, local);
  size_t at = 0;
  for (const CalSource* s : chosen) {
    // `docs` keeps the trees alive until `read` returns, since each Ev holds raw pointers into
    // them.
    std::vector<std::unique_ptr<IcalDoc>> docs;
    std::vector<Ev> evs;
    std::string title;
    for (size_t k = 0; k < s->files.size(); ++k) {
      auto doc = std::move(parsed[at++]);
      if (!doc) continue;
      for (icalcomponent* vcal : _calendars_of(doc->root)) {
        if (title.empty()) title = _calname(vcal);
        for (icalcomponent* c = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); c;
             c = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT))
          evs.push_back({c, vcal});
      }
      docs.push_back(std::move(doc));
    }
    reader.read(evs, title.empty() ? s->title : title, out);
  }
  // Sorts by date, then all-day events first (!all_day is false for them), then by the "HH:MM"
  // start text.
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    auto key = [](const json& r) {
      return std::make_tuple(r["date"].get<std::string>(), !r["all_day"].get<bool>(), r["start"].get<std::string>());
    };
    return key(a) < key(b);
  });
  return out;
}

std::string IcsCalendar::ask_text() { return i18n::t("ics_ask", {{"dir", dir_().string()}}); }
std::string IcsCalendar::denied_text() { return i18n::t("ics_denied", {{"dir", dir_().string()}}); }

namespace system_calendar {

fs::path ics_dir(const json& cfg) {
  std::string v;
  if (cfg.is_object() && cfg.contains("ics_dir") && cfg["ics_dir"].is_string()) v = text::strip(cfg["ics_dir"].get<std::string>());
  // An empty or non-string setting gives DEFAULT_ICS_DIR under paths::HOME.
  if (v.empty()) return paths::HOME / DEFAULT_ICS_DIR;
  if (v[0] == '~') {
    const char* home = std::getenv("HOME");
    // "~/cal" and "~cal" both become $HOME/cal. Without HOME the result is a relative path.
    return fs::path(home ? home : "") / v.substr(v.size() > 1 && v[1] == '/' ? 2 : 1);
  }
  fs::path p(v);
  // Relative paths are taken under paths::HOME.
  return p.is_absolute() ? p : paths::HOME / p;
}

namespace {
std::mutex g_store_mu;
std::shared_ptr<CalendarStore> g_store;
}  // namespace

std::shared_ptr<CalendarStore> make_store(std::function<json()> cfg) {
  // The folder is worked out again on every call, so a changed `ics_dir` applies without a new
  // store.
  return std::make_shared<IcsCalendar>([cfg = std::move(cfg)] { return ics_dir(cfg()); });
}

std::shared_ptr<CalendarStore> store() {
  std::lock_guard lock(g_store_mu);
  // Builds the default store on first use, under the lock.
  if (!g_store) g_store = make_store([] { return config::load(); });
  return g_store;
}

void set_store(std::shared_ptr<CalendarStore> s) {
  std::lock_guard lock(g_store_mu);
  // Passing null makes the next `store()` build the default again.
  g_store = std::move(s);
}

std::pair<double, double> today_window(int offset_days, int days) {
  std::string d0 = events::add_days(timefmt::today(), offset_days);
  std::string d1 = events::add_days(d0, std::max(1, days));
  // From local midnight of today plus `offset_days` to midnight `days` days later (at least 1). A
  // date that cannot be resolved gives 0.
  return {timefmt::local_midnight(d0).value_or(0), timefmt::local_midnight(d1).value_or(0)};
}

}  // namespace system_calendar

}  // namespace kelvory
