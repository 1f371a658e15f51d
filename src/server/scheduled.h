#pragma once
// Jobs of the scheduler pass that use the agent: each takes the busy lock without waiting, runs
// at most once a day (recorded in the configuration before it runs), and opens its own
// conversation.
#include <optional>

#include "core/util/json_store.h"

namespace kelvory::server {
class State;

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
