#pragma once
// Jobs of the scheduler pass that use the agent: each takes the busy lock without waiting, runs
// at most once a day (recorded in the configuration before it runs), and opens its own
// conversation.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/util/json_store.h"

namespace kelvory::scheduler {
class Scheduler;
}
namespace kelvory::narration {
struct Story;
}

namespace kelvory::server {
class State;

// What the shows keep between passes: today's calendar rows, read again after 300 s.
struct ShowsState {
  std::mutex mu;
  double rows_at = -1;
  json rows = json::array();
};

// The one place that registers the scheduler's pass, in this order: "caps tick",
// "plaud autosync", "msg index", "morning digest", "money weekly", "shows", "watch". Each step has
// its own guard (its context is its log prefix), so a failing one never stops the later ones.
void register_scheduled(State& s, scheduler::Scheduler& sched);

// The morning digest: with a non-empty `morning_at`, the agreement accepted and credentials, once
// a day from `morning_at` on (no upper bound: an app opened in the afternoon runs it at once). The
// day is recorded before the digest runs, so a failing one is not retried the same day.
void morning_tick(State& s);

// A show: the due slot (only the newest of those due; older ones are marked done), else with
// `show_on_calendar` the calendar break about to start. Recorded as done before it runs.
void shows_tick(State& s);

// Runs one automatic digest in a new conversation while the caller holds the busy lock; `label`
// is "morning", a slot, "cal:HH:MM" or "phone". A failure removes the turn's pending digest-log
// records, is logged with `context` and notified as `digest_failed`; it does not propagate.
void auto_digest(State& s, const std::string& label, const std::string& context);

// After a digest (and its narration): the notification that opens the conversation and the push to
// the phone. Nothing when the story was stopped by the user.
void digest_ready(State& s, const std::string& conv_id, double msg_ts, const std::string& label,
                  const std::shared_ptr<narration::Story>& story);

// The phone's "fresh episode": answers at once ({status: fresh|running|started|busy, …}) while the
// work runs in the background.
json request_digest(State& s);
// Seconds an episode takes, learned from the narrated shows (180 without any; 45…600).
double digest_eta(State& s);

// Today's agenda rows the shows look at (cached for 300 s).
json show_calendar_rows(State& s);

// The weekly money review: Mondays (local) from `morning_at` (or 09:00) plus 5 minutes. The due
// moment is a local date and time built with the zone's rules; when it falls past midnight
// ("23:58" + 5 min) it is due on Tuesday at 00:03. Returns the due moment when today is its day
// and it has come, nullopt otherwise. Ignores the switch and the once-a-day mark.
std::optional<double> money_weekly_due_at(const json& cfg, double now);

// One scheduler step: the review runs when due, switched on (`money_weekly` not false), the
// agreement accepted, the assistant reachable, the facts registry not empty, not yet run today
// (`last_money_weekly`) and the busy lock free. Errors are logged with "money weekly: ".
void money_weekly_tick(State& s);

}  // namespace kelvory::server
