/*
 * Builds the money review from the facts registry and renders it as text. report() queries facts
 * by kind through facts::search and keeps the facts whose dates qualify: overdue promises both
 * ways, upcoming dated items, price facts split by money_dir, renewal-like facts, and
 * counterparties with no recent contact. Dates are compared as whole day numbers: today from the
 * local ISO date, a due date through day_of, a fact's age from its message time in UTC days.
 * render() turns the same JSON back into titled blocks, each fact optionally labelled through a
 * CiteBook.
 */
#include "memory/money.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/util/regex.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/cards.h"
#include "memory/facts.h"
#include "memory/msg_index.h"

namespace kelvory::money {

namespace {

std::string str(const json& j, const char* key) { return json_store::str_at(j, {key}); }

// Days since 1970-01-01 of an ISO date "YYYY-MM-DD" (proleptic Gregorian), or nullopt.
std::optional<long> day_of(std::string_view iso) {
  // Only the first 10 characters are read, so a "YYYY-MM-DDThh:mm" value still yields its day;
  // anything shorter is unreadable.
  if (iso.size() < 10) return std::nullopt;
  iso = iso.substr(0, 10);
  // Positions 4 and 7 must be '-' and all others digits, so the stol/stoi calls below cannot
  // throw.
  for (size_t i = 0; i < 10; ++i)
    if ((i == 4 || i == 7) ? iso[i] != '-' : (iso[i] < '0' || iso[i] > '9')) return std::nullopt;
  long y = std::stol(std::string(iso.substr(0, 4)));
  unsigned m = unsigned(std::stoi(std::string(iso.substr(5, 2)))), d = unsigned(std::stoi(std::string(iso.substr(8, 2))));
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // February allows 29 here; the leap test below rejects the 29th in other years (1900: divisible
  // by 100 but not 400, so rejected).
  static const unsigned mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d > mdays[m - 1]) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  return timefmt::days_from_civil(y, m, d);
}

std::optional<long> due_day(const json& f) { return day_of(str(f, "due")); }

// The UTC calendar day of the fact's message.
long utc_day(const json& f) { return long(std::floor(f.value("ts", 0.0) / 86400.0)); }

json search(std::vector<std::string> kinds, double days, int limit) {
  facts::Query q;
  q.kinds = std::move(kinds);
  q.days = days;
  q.limit = limit;
  return facts::search(q);
}

// Senders and chat names of the messages since the start of a UTC day, lower-cased: a name
// found in one of them was in contact since then. The same test as the last-contact lookup
// (the name inside the sender or the chat name, attachments left out), read once for all names
// instead of a search back through the whole archive per name.
class RecentContacts {
 public:
  // The day number becomes Unix seconds. The seen set drops repeated strings from either column
  // before lowering, so each distinct sender or chat name is stored once.
  explicit RecentContacts(long from_day) {
    try {
      auto db = msg_index::connect();
      auto st = db.prepare(
          "SELECT DISTINCT sender, chat_name FROM messages WHERE ts >= ?1 AND kind != 'attachment'");
      st.bind(1, double(from_day) * 86400.0);
      std::set<std::string> seen;
      while (st.step())
        for (int c : {0, 1})
          if (!st.is_null(c) && seen.insert(st.col_text(c)).second) lowered_.push_back(text::lower(st.col_text(c)));
      ok_ = true;
    } catch (const std::exception&) {
      ok_ = false;  // unknown: every name gets its own lookup
    }
  }
  // True when any stripped, lower-cased name is a substring of a recorded sender or chat name.
  // Empty names are skipped. After a failed load it answers false, so the caller falls back to
  // cards::last_contact.
  bool any(const std::vector<std::string>& names) const {
    if (!ok_) return false;
    for (const auto& n : names) {
      std::string l = text::lower(text::strip(n));
      if (l.empty()) continue;
      for (const auto& v : lowered_)
        if (v.find(l) != std::string::npos) return true;
    }
    return false;
  }

 private:
  bool ok_ = false;
  std::vector<std::string> lowered_;
};

const text::Regex& renewal_re() {
  static const text::Regex re("продлен|renew|лиценз|licen|подписк|subscri");
  return re;
}

// A missing, non-array or empty list renders as the single line "- нет".
std::string block(const char* title, const json& list, CiteBook* book) {
  std::string out = std::string("**") + title + "**\n";
  out += list.is_array() && !list.empty() ? facts::render(list, book) : "- нет";
  return out;
}

}  // namespace

json report(int days) {
  // Dereferenced unchecked: timefmt::today() is relied on to return a readable ISO date.
  const long today = *day_of(timefmt::today());
  json out = json::object();

  // A readable due date makes a promise overdue once it lies before today. An unreadable or
  // missing one counts as undated: overdue from 7 days after the message's UTC day (message on
  // today-7 is overdue, today-6 is not).
  for (const auto& [kind, key] : {std::pair{"promise_theirs", "overdue_theirs"}, std::pair{"promise_mine", "overdue_mine"}}) {
    json hit = json::array();
    for (const auto& f : search({kind}, facts::DEFAULT_DAYS, PROMISE_LIMIT)) {
      auto due = due_day(f);
      if (due ? *due < today : today - utc_day(f) >= UNDATED_OVERDUE_DAYS) hit.push_back(f);
    }
    out[key] = std::move(hit);
  }

  std::vector<json> upcoming;
  for (const auto& f : search({"deadline", "agreement", "promise_theirs", "promise_mine"}, facts::DEFAULT_DAYS, UPCOMING_LIMIT))
    if (auto due = due_day(f); due && *due >= today && *due <= today + UPCOMING_DAYS) upcoming.push_back(f);
  // ISO strings sort by date; the stable sort keeps search order for equal due strings.
  std::stable_sort(upcoming.begin(), upcoming.end(), [](const json& a, const json& b) { return str(a, "due") < str(b, "due"); });
  out["upcoming"] = upcoming;

  // Only price facts use the caller's `days` window; every other section searches
  // facts::DEFAULT_DAYS.
  json money = search({"price"}, days, MONEY_LIMIT);
  json in = json::array(), outgo = json::array(), unknown = json::array();
  for (const auto& f : money) {
    std::string dir = str(f, "money_dir");
    (dir == "in" ? in : dir == "out" ? outgo : unknown).push_back(f);
  }
  out["money"] = money;
  out["money_in"] = in;
  out["money_out"] = outgo;
  out["money_unknown"] = unknown;

  json renewals = json::array();
  for (const auto& f : search({}, facts::DEFAULT_DAYS, RENEWAL_SCAN)) {
    // Checked before anything is added, so the list never grows past RENEWALS_MAX.
    if (renewals.size() >= size_t(RENEWALS_MAX)) break;
    if (!renewal_re().search(str(f, "text"))) continue;
    auto due = due_day(f);
    // An unreadable due date keeps the fact. A dated one is kept unless more than 30 days past:
    // today-30 stays, today-31 is dropped.
    if (!due || *due >= today - RENEWAL_PAST_DAYS) renewals.push_back(f);
  }
  out["renewals"] = renewals;

  json silent = json::array();
  std::set<std::string> looked;
  // Starting at today-13 covers today-13 through today, so any contact in those 14 UTC days rules
  // a name out.
  const RecentContacts recent(today - SILENT_DAYS + 1);
  for (const auto& f : search({"price", "agreement", "promise_theirs"}, 90, SILENT_SCAN)) {
    if (silent.size() >= size_t(SILENT_MAX)) break;
    for (const char* k : {"org", "who"}) {
      if (silent.size() >= size_t(SILENT_MAX)) break;
      std::string name = text::strip(str(f, k));
      // Names are deduplicated case-insensitively across org and who of every fact, so a repeated
      // name is looked up once, even when that lookup found nothing.
      if (name.empty() || !looked.insert(text::lower(name)).second) continue;
      std::vector<std::string> names = cards::aliases_of(name);
      if (recent.any(names)) continue;  // heard from within the last 14 days: not silent
      json last = cards::last_contact(names);
      if (!last.is_object()) continue;
      // The last contact's UTC day; today-14 or earlier makes the name silent.
      long last_day = long(std::floor(last.value("ts", 0.0) / 86400.0));
      if (today - last_day >= SILENT_DAYS) silent.push_back({{"name", name}, {"last", last}, {"fact", f}});
    }
  }
  out["silent"] = silent;
  out["days"] = days;
  return out;
}

std::string render(const json& r, CiteBook* book) {
  // Returns a reference to a static empty array when the key is missing or not an array, so the
  // reference outlives the call.
  auto list = [&](const char* key) -> const json& {
    static const json none = json::array();
    auto it = r.find(key);
    return it != r.end() && it->is_array() ? *it : none;
  };
  std::vector<std::string> blocks;
  blocks.push_back("# Где деньги лежат (окно " + std::to_string(r.value("days", DEFAULT_DAYS)) + " дн.)");
  blocks.push_back(block("Нам обещали и не сделали", list("overdue_theirs"), book));
  blocks.push_back(block("Мы обещали и не сделали", list("overdue_mine"), book));
  blocks.push_back(block("Ближайшие сроки (14 дней)", list("upcoming"), book));
  blocks.push_back(block("Нам платят / нам должны", list("money_in"), book));
  blocks.push_back(block("Мы платим / мы должны", list("money_out"), book));
  blocks.push_back(block("Деньги без направления (старые факты — уточнять по источнику)", list("money_unknown"), book));
  blocks.push_back(block("Продления и лицензии", list("renewals"), book));
  const json& silent = list("silent");
  if (silent.empty()) {
    blocks.push_back("**Замолчали**\n- нет");
  } else {
    std::string b = "**Замолчали (нет контакта 14+ дней при открытых деньгах или договорённостях)**";
    for (const auto& s : silent) {
      const json& last = s.contains("last") ? s["last"] : json::object();
      const json& fact = s.contains("fact") ? s["fact"] : json::object();
      // Each entry shows the name, the local date of the last contact as dd.mm.yy, its chat, and
      // the fact's text cut to 120 characters. A missing "last" prints the date of time 0.
      b += "\n- " + str(s, "name") + ": последний контакт " + timefmt::local(last.value("ts", 0.0), "%d.%m.%y") + " · " +
           str(last, "chat") + "; повод: " + text::cut(str(fact, "text"), 120, "");
      if (book && !str(fact, "ref").empty()) b += " " + book->mark_ref(str(fact, "ref"));
    }
    blocks.push_back(std::move(b));
  }
  return text::join(blocks, "\n\n");
}

}  // namespace kelvory::money
