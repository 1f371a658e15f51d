#pragma once
// The server side of the watch: when a tick may run, the tick thread (sync, extras, the tick,
// notifications), the cheap model of background jobs and the /api/watch endpoints. The state of
// it lives here, one object per server state; every field is an atomic or behind `mu`.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/util/json_store.h"

namespace kelvory::responses {
class CheapModel;
}

namespace kelvory::server {

class State;

inline constexpr double WATCH_UI_SEEN_S = 90;   // the page polled within this: the window is open
inline constexpr int WATCH_SYNC_SKIPS = 4;      // failed syncs in a row that skip the tick
inline constexpr int WATCH_TICK_FAILS = 3;      // failed ticks in a row that move the cursor
inline constexpr size_t WATCH_BODY_CHARS = 110;

struct WatchState {
  std::atomic<double> last_start{0};     // moment the last tick started (memory only)
  std::atomic<bool> running{false};      // a tick thread runs
  std::atomic<bool> sync_running{false}; // the tick's own sync, when the state has no index upkeep
  std::atomic<int> sync_failures{0};
  std::atomic<int> tick_failures{0};
  std::atomic<bool> full_told{false};    // the queue-full notice was shown for this overflow
  std::mutex mu;                         // llm
  std::shared_ptr<responses::CheapModel> llm;
  config::Env llm_env;                   // the settings `llm` was made with
  // Test seams: the meetings of the day and the notification display (both empty: the real ones).
  std::function<json()> meetings;
  std::function<void(const std::string& title, const std::string& body)> notify;
};

// The scheduler step: runs the guards in order; when all pass, stamps the tick start and the
// index sync, sets both running flags and starts the tick thread. True when it started one.
bool watch_tick(State& s);
// The tick thread's body in the caller's thread (sync, extras, meetings, the tick, notices).
// Clears both running flags at the end.
void watch_run(State& s);
// Meetings of the day ({names, start, subject}) from the system calendar and, when enabled and
// signed in, the Exchange calendar. Errors give what was collected so far.
json watch_meetings(State& s);
// Title and body of the notification for newly found cards (kind order: the first decides).
std::pair<std::string, std::string> watch_notice(const json& cards);
// {on, every_min, last_run, pending} for /api/state.
json watch_status(State& s);

}  // namespace kelvory::server
