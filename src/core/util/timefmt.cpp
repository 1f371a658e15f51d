#include "core/util/timefmt.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace kelvory::timefmt {
namespace {

using namespace std::chrono;

std::mutex g_clock_mu;
std::function<double()> g_clock;

std::mutex g_zone_mu;
const date::time_zone* g_zone = nullptr;
std::string g_zone_name;

const date::time_zone* zone() {
  std::lock_guard lock(g_zone_mu);
  if (g_zone) return g_zone;
  const char* tz = std::getenv("TZ");
  std::string name = tz ? tz : "";
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  try {
    if (!name.empty()) g_zone = date::locate_zone(name);
  } catch (const std::exception&) {
    g_zone = nullptr;
  }
  if (!g_zone) {
    try {
      g_zone = date::current_zone();
    } catch (const std::exception&) {
      g_zone = nullptr;
    }
  }
  if (!g_zone) g_zone = date::locate_zone("UTC");
  g_zone_name = std::string(g_zone->name());
  return g_zone;
}

sys_time<milliseconds> to_sys(double t) {
  return sys_time<milliseconds>(milliseconds(static_cast<long long>(std::floor(t * 1000.0))));
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

double now() {
  {
    std::lock_guard lock(g_clock_mu);
    if (g_clock) return g_clock();
  }
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_clock(std::function<double()> clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}

std::optional<double> parse_iso(std::string_view s) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  size_t p = 10;
  double frac = 0;
  long offset = 0;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!digits(s, p, 2, h) || p + 2 >= s.size() + 0 || s[p + 2] != ':' || !digits(s, p + 3, 2, mi))
      return std::nullopt;
    p += 5;
    if (p < s.size() && s[p] == ':') {
      if (!digits(s, p + 1, 2, sec)) return std::nullopt;
      p += 3;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        ++p;
        double scale = 0.1;
        size_t start = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          frac += (s[p] - '0') * scale;
          scale /= 10;
          ++p;
        }
        if (p == start) return std::nullopt;
      }
    }
    if (p < s.size()) {
      char z = s[p];
      if (z == 'Z' || z == 'z') {
        ++p;
      } else if (z == '+' || z == '-') {
        int oh, om = 0;
        if (!digits(s, p + 1, 2, oh)) return std::nullopt;
        size_t q = p + 3;
        if (q < s.size() && s[q] == ':') ++q;
        if (q < s.size()) {
          if (!digits(s, q, 2, om)) return std::nullopt;
          q += 2;
        }
        offset = (oh * 3600L + om * 60L) * (z == '-' ? -1 : 1);
        p = q;
      } else {
        return std::nullopt;
      }
    }
    if (p != s.size()) return std::nullopt;
  }
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{unsigned(mo)}, date::day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  auto days = date::sys_days(ymd).time_since_epoch().count();
  double t = double(days) * 86400.0 + h * 3600.0 + mi * 60.0 + sec + frac - double(offset);
  return t;
}

std::string iso_utc(double t, bool millis) {
  auto tp = to_sys(t);
  if (millis) return date::format("%FT%TZ", tp);
  return date::format("%FT%TZ", floor<seconds>(tp));
}

std::string iso_local(double t) {
  auto zt = date::make_zoned(zone(), floor<seconds>(to_sys(t)));
  std::string s = date::format("%FT%T%z", zt);
  // "+0300" -> "+03:00"
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

std::string local(double t, std::string_view fmt) {
  auto zt = date::make_zoned(zone(), floor<seconds>(to_sys(t)));
  return date::format(std::string(fmt), zt);
}

// Transcripts stamp every line: the zone's rule in force is kept per thread and reused while the
// times stay inside it, and the digits are written directly.
std::string stamp(double t) {
  thread_local const date::time_zone* rule_zone = nullptr;
  thread_local date::sys_info rule{};
  auto s = floor<seconds>(to_sys(t));
  const date::time_zone* z = zone();
  if (z != rule_zone || s < rule.begin || s >= rule.end) {
    rule = z->get_info(s);
    rule_zone = z;
  }
  auto lt = s + rule.offset;
  auto day = floor<date::days>(lt);
  date::year_month_day ymd{day};
  auto secs = (lt - day).count();
  char buf[24];
  int yy = int(ymd.year()) % 100;
  std::snprintf(buf, sizeof buf, "%02u.%02u.%02d %02lld:%02lld", unsigned(ymd.day()), unsigned(ymd.month()),
                yy < 0 ? yy + 100 : yy, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60));
  return buf;
}
std::string local_date(double t) { return local(t, "%F"); }
std::string today() { return local_date(now()); }

std::optional<double> local_midnight(std::string_view d) {
  int y, mo, dd;
  if (d.size() != 10 || !digits(d, 0, 4, y) || d[4] != '-' || !digits(d, 5, 2, mo) || d[7] != '-' ||
      !digits(d, 8, 2, dd))
    return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{unsigned(mo)}, date::day{unsigned(dd)}};
  if (!ymd.ok()) return std::nullopt;
  auto lt = date::local_days(ymd);
  auto info = zone()->get_info(lt);
  sys_seconds st;
  if (info.result == date::local_info::nonexistent)
    st = sys_seconds(lt.time_since_epoch()) - info.first.offset + seconds(3600);
  else
    st = sys_seconds(lt.time_since_epoch()) - info.first.offset;
  return double(st.time_since_epoch().count());
}

long utc_offset(double t) {
  auto info = zone()->get_info(floor<seconds>(to_sys(t)));
  return long(info.offset.count());
}

std::string zone_abbrev(double t) { return zone()->get_info(floor<seconds>(to_sys(t))).abbrev; }

std::string zone_name() {
  zone();
  std::lock_guard lock(g_zone_mu);
  return g_zone_name;
}

void reset_zone() {
  std::lock_guard lock(g_zone_mu);
  g_zone = nullptr;
}

bool valid_hhmm(std::string_view s) {
  int h, m;
  return s.size() == 5 && digits(s, 0, 2, h) && s[2] == ':' && digits(s, 3, 2, m) && h <= 23 && m <= 59;
}

long days_from_civil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

std::string civil_from_days(long z) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  if (m <= 2) ++y;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04ld-%02u-%02u", y, m, d);
  return buf;
}

}  // namespace kelvory::timefmt
