#include "server/scheduled.h"

#include <cmath>

#include "core/config.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/facts.h"
#include "server/notify.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

constexpr double MONEY_WEEKLY_DELAY_S = 5 * 60;

// "HH:MM" -> seconds after midnight, or nullopt.
std::optional<int> hhmm(const std::string& s) {
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  for (int i : {0, 1, 3, 4})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  int h = (s[0] - '0') * 10 + (s[1] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 3600 + m * 60;
}

// The instant of a local wall-clock time `secs` after the start of `date`, with the offset that
// holds at that instant (a day with a clock change keeps 09:00 at 09:00).
std::optional<double> local_at(const std::string& date, double secs) {
  auto midnight = timefmt::local_midnight(date);
  if (!midnight) return std::nullopt;
  double t = *midnight + secs;
  return t + double(timefmt::utc_offset(*midnight) - timefmt::utc_offset(t));
}

}  // namespace

std::optional<double> money_weekly_due_at(const json& cfg, double now) {
  std::string at = cfg.is_object() && cfg.contains("morning_at") && cfg["morning_at"].is_string()
                       ? cfg["morning_at"].get<std::string>()
                       : "";
  auto secs = hhmm(at);
  if (!secs) secs = 9 * 3600;
  const std::string today = timefmt::local_date(now);
  // This week's Monday, or last week's when today is a Monday whose review spilled into Tuesday.
  for (int back = 0; back < 7; ++back) {
    std::string day = timefmt::local_date(now - back * 86400.0);
    if (timefmt::local(now - back * 86400.0, "%u") != "1") continue;
    auto due = local_at(day, *secs + MONEY_WEEKLY_DELAY_S);
    if (due && timefmt::local_date(*due) == today && now >= *due) return due;
    if (back > 0) break;
  }
  return std::nullopt;
}

void money_weekly_tick(State& s) {
  json cfg = s.cfg.snapshot();
  if (cfg.contains("money_weekly") && cfg["money_weekly"] == false) return;
  if (!config::eula_accepted(cfg)) return;
  const double now = timefmt::now();
  if (!money_weekly_due_at(cfg, now)) return;
  const std::string today = timefmt::local_date(now);
  if (cfg.value("last_money_weekly", "") == today) return;
  if (!s.has_credentials()) return;
  if (facts::count() < 1) return;
  if (!s.busy.try_acquire()) return;  // a turn runs: the next pass retries
  BusyGuard guard(&s.busy);
  const std::string title = i18n::t("money_auto_title");
  s.busy_set(std::nullopt, "schedule", title);
  s.cfg.update_and_save([&](json& c) { c["last_money_weekly"] = today; });

  s.drop_agent();
  auto agent = s.make_agent();
  json conv = s.new_conversation();
  const std::string id = conv["id"].get<std::string>();
  s.set_current(id);
  const std::string request = i18n::t("money_auto_request");
  s.update_conversation(id, [&](json& c) {
    c["title"] = title;
    c["messages"].push_back({{"role", "user"}, {"text", request}, {"ts", timefmt::now()}});
  });
  s.busy_set(id, "schedule", title);
  s.set_running(agent);
  // The turn keeps its blocks and citations with the answer, saves, and releases the lock.
  s.run_turn(std::move(guard), agent, id, request, "schedule", false);

  std::string answer;
  if (auto c = s.conversation(id); c && c->contains("messages") && !(*c)["messages"].empty()) {
    const json& last = (*c)["messages"].back();
    if (last.value("role", "") == "assistant" && !last.contains("incomplete")) answer = last.value("text", "");
  }
  if (answer.empty()) {
    log::warn("money weekly: the review gave no answer");
    return;
  }
  notify::notify(i18n::t("money_ready"), text::cut(answer, 120, ""), {{"conversation_id", id}});
}

}  // namespace kelvory::server
