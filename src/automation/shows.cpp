#include "automation/shows.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::shows {

namespace {

using timefmt::days_from_civil;

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

double num(const json& o, const char* key, double def = 0) {
  if (!o.is_object()) return def;
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : def;
}

bool has_digest(const json& m) {
  return m.is_object() && m.value("role", "") == "assistant" && m.contains("digest") && !m["digest"].is_null();
}

}  // namespace

const text::Regex& WINDOW_RE() {
  static const text::Regex re(WINDOW_PATTERN, true);
  return re;
}

const text::Regex& TIME_RE() {
  static const text::Regex re(TIME_PATTERN, true);
  return re;
}

std::optional<double> local_moment(std::string_view date, long seconds) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !digits(date.substr(0, 4)) ||
      !digits(date.substr(5, 2)) || !digits(date.substr(8, 2)))
    return std::nullopt;
  long y = std::stol(std::string(date.substr(0, 4)));
  unsigned m = unsigned(std::stoul(std::string(date.substr(5, 2))));
  unsigned d = unsigned(std::stoul(std::string(date.substr(8, 2))));
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // The wall clock read as if it were UTC; the instant is that less the offset in force then.
  const double wall = double(days_from_civil(y, m, d)) * 86400.0 + double(seconds);
  const long before = timefmt::utc_offset(wall - 86400), after = timefmt::utc_offset(wall + 86400);
  std::optional<double> best;
  for (long off : {before, after}) {
    double t = wall - double(off);
    if (timefmt::utc_offset(t) == off && (!best || t < *best)) best = t;
  }
  if (best) return best;
  // The time does not exist (the clock jumped over it): the first instant after the jump.
  double lo = std::min(wall - double(before), wall - double(after));
  double hi = std::max(wall - double(before), wall - double(after));
  const long first = timefmt::utc_offset(lo);
  lo = std::floor(lo);
  hi = std::ceil(hi);
  while (hi - lo > 1) {
    double mid = lo + std::floor((hi - lo) / 2);
    if (timefmt::utc_offset(mid) == first) lo = mid;
    else hi = mid;
  }
  return hi;
}

std::optional<double> local_hhmm(std::string_view date, std::string_view hhmm) {
  if (!TIME_RE().search(hhmm)) return std::nullopt;
  long h = (hhmm[0] - '0') * 10 + (hhmm[1] - '0'), m = (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
  return local_moment(date, h * 3600 + m * 60);
}

std::vector<std::string> slots(const json& cfg) {
  std::set<std::string> out;
  if (cfg.is_object() && cfg.contains("show_times") && cfg["show_times"].is_array())
    for (const json& v : cfg["show_times"])
      if (v.is_string() && TIME_RE().search(v.get<std::string>())) out.insert(v.get<std::string>());
  return {out.begin(), out.end()};
}

std::vector<std::string> parse_times(std::string_view text) {
  std::set<std::string> out;
  size_t i = 0;
  auto sep = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    std::string_view piece = text.substr(i, j - i);
    if (!piece.empty() && TIME_RE().search(piece)) out.insert(std::string(piece));
    i = j;
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> done_today(const json& cfg, double now) {
  std::vector<std::string> out;
  const std::string today = timefmt::local_date(now);
  if (!cfg.is_object() || !cfg.contains("last_shows") || !cfg["last_shows"].is_object()) return out;
  auto it = cfg["last_shows"].find(today);
  if (it == cfg["last_shows"].end() || !it->is_array()) return out;
  for (const json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

void mark_done(json& cfg, const std::string& label, double now) {
  std::vector<std::string> have = done_today(cfg, now);
  std::set<std::string> labels(have.begin(), have.end());
  labels.insert(label);
  json list = json::array();
  for (const auto& l : labels) list.push_back(l);
  cfg["last_shows"] = json::object();
  cfg["last_shows"][timefmt::local_date(now)] = list;
}

Due due_slot(const json& cfg, double now) {
  Due due;
  const std::string morning = str(cfg, "morning_at");
  const std::string today = timefmt::local_date(now);
  const std::vector<std::string> done = done_today(cfg, now);
  for (const std::string& slot : slots(cfg)) {  // ascending: a later due slot replaces an earlier one
    if (slot == morning) continue;
    if (std::find(done.begin(), done.end(), slot) != done.end()) {
      // A later slot already ran: an earlier one still waiting is of no use any more.
      if (due.label) due.missed.push_back(*due.label);
      due.label.reset();
      continue;
    }
    auto at = local_hhmm(today, slot);
    if (!at || now < *at) continue;
    if (now - *at <= SLOT_GRACE_S) {
      if (due.label) due.missed.push_back(*due.label);
      due.label = slot;
    } else {
      due.missed.push_back(slot);
    }
  }
  return due;
}

std::optional<std::string> calendar_window(const json& cfg, const json& rows, double now) {
  if (!cfg.is_object() || !(cfg.contains("show_on_calendar") && cfg["show_on_calendar"] == true)) return std::nullopt;
  if (!rows.is_array()) return std::nullopt;
  const std::string today = timefmt::local_date(now);
  const std::vector<std::string> done = done_today(cfg, now);
  for (const json& r : rows) {
    if (!r.is_object() || str(r, "date") != today || r.value("all_day", false)) continue;
    std::string title = str(r, "title");
    if (title.empty()) title = str(r, "subject");
    if (!WINDOW_RE().search(title)) continue;
    std::string start = str(r, "time");
    if (start.empty()) start = str(r, "start");
    auto at = local_hhmm(today, start);
    if (!at) continue;  // all-day rows of the local store have no time either
    std::string label = "cal:" + start;
    if (std::find(done.begin(), done.end(), label) != done.end()) continue;
    if (*at >= now - WINDOW_GRACE_S && *at <= now + LEAD_MIN * 60.0) return label;
  }
  return std::nullopt;
}

std::string label_kind(std::string_view label) {
  if (label == "morning") return "morning";
  if (label == "manual" || label == "phone") return "manual";
  if (label.substr(0, 4) == "cal:") return "calendar";
  return "slot";
}

std::string label_text(std::string_view label) {
  return std::string(label.substr(0, 4) == "cal:" ? label.substr(4) : label);
}

std::string first_line(std::string_view answer) {
  size_t i = 0;
  while (i <= answer.size()) {
    size_t j = answer.find('\n', i);
    if (j == std::string_view::npos) j = answer.size();
    std::string line;
    for (char c : answer.substr(i, j - i))
      if (c != '*' && c != '_' && c != '`' && c != '#' && c != '>') line += c;
    line = text::strip(line);
    if (!line.empty()) return text::cut(line, FIRST_MAX, "");
    i = j + 1;
  }
  return "";
}

json tiles(const std::function<void(const Visit&)>& each, const json& history) {
  // Topics by the fingerprint's `at`, built once for all tiles.
  std::map<std::string, json> topics_at;
  if (history.is_array())
    for (const json& rec : history) {
      std::string at = str(rec, "at");
      if (at.empty() || topics_at.count(at) || !rec.contains("items") || !rec["items"].is_array()) continue;
      json topics = json::array();
      std::set<std::string> seen;
      for (const json& it : rec["items"]) {
        if (topics.size() >= TOPICS_MAX) break;
        std::string chat = str(it, "chat"), gist = str(it, "gist");
        std::string key = text::lower(text::strip(chat.empty() ? gist : chat));
        if (key.empty() || !seen.insert(key).second) continue;
        topics.push_back({{"chat", chat}, {"gist", gist}});
      }
      topics_at[at] = std::move(topics);
    }

  std::vector<std::pair<double, json>> rows;  // built inside the walk: the store is only borrowed there
  each([&](const json& c) {
    if (!c.is_object() || !c.contains("messages") || !c["messages"].is_array()) return;
    const json* show = c.contains("show") && c["show"].is_object() ? &c["show"] : nullptr;
    for (const json& m : c["messages"]) {
      if (!has_digest(m)) continue;
      double ts = num(m, "ts", num(c, "created"));
      std::string label = show ? str(*show, "label") : "";
      if (label.empty()) label = "manual";
      json tile = {{"id", str(c, "id")},
                   {"ts", ts},
                   {"title", str(c, "title")},
                   {"label", label},
                   {"kind", show ? label_kind(label) : std::string("manual")},
                   {"audio_ref", nullptr},
                   {"seconds", nullptr},
                   {"cast", json::array()},
                   {"first", first_line(str(m, "text"))},
                   {"topics", json::array()}};
      if (m.contains("audio") && m["audio"].is_object()) {
        const json& a = m["audio"];
        if (a.contains("ref") && a["ref"].is_string()) tile["audio_ref"] = a["ref"];
        if (a.contains("seconds") && a["seconds"].is_number()) tile["seconds"] = a["seconds"];
        if (a.contains("cast") && a["cast"].is_array())
          for (const json& p : a["cast"])
            if (p.is_string()) tile["cast"].push_back(p);
      }
      auto t = topics_at.find(str(m["digest"], "at"));
      if (t != topics_at.end()) tile["topics"] = t->second;
      rows.emplace_back(ts, std::move(tile));
    }
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json items = json::array();
  for (auto& [ts, tile] : rows) {
    if (items.size() >= TILES_MAX) break;
    items.push_back(std::move(tile));
  }
  return items;
}

double eta(const std::function<void(const Visit&)>& each) {
  std::vector<std::pair<double, double>> spans;  // (conversation created, span)
  each([&](const json& c) {
    if (!c.is_object() || !c.contains("show") || !c["show"].is_object()) return;
    const json& at_v = c["show"].contains("at") ? c["show"]["at"] : json();
    if (!at_v.is_number() || !c.contains("messages") || !c["messages"].is_array()) return;
    const double at = at_v.get<double>();
    for (const json& m : c["messages"]) {
      if (!has_digest(m) || !m.contains("audio") || !m["audio"].is_object()) continue;
      double ready = num(m["audio"], "ready_at", -1), ts = num(m, "ts", 0);
      if (ready > at && ready - ts < ETA_SPAN_MAX_S) {
        spans.emplace_back(num(c, "created"), ready - at);
        break;
      }
    }
  });
  if (spans.empty()) return ETA_DEFAULT_S;
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (spans.size() > ETA_SPANS) spans.resize(ETA_SPANS);
  std::vector<double> v;
  for (auto& [c, s] : spans) v.push_back(s);
  std::sort(v.begin(), v.end());
  double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return std::round(std::clamp(med, ETA_MIN_S, ETA_MAX_S));
}

}  // namespace kelvory::shows
