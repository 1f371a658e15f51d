#pragma once
// Product metrics: which features are used, counted with enumerations, numbers and flags.
//
// Keeps one process-wide queue of event rows (at most MAX_QUEUE, the oldest dropped first) in
// memory, saved to data/metrics.json once a minute by the sender thread "metrics", which posts
// batches of BATCH rows to the back-end's /metrics. Nothing the user wrote can leave: every
// string that goes into a row (event name, property keys and values, sender metadata) must be
// token-like (ASCII letters, digits and `_ . : / -`, at most MAX_VALUE characters); any other
// string is dropped, so a property can never carry a message, a name or a title.
//
// Threads: `track`, `track_at` and `add` are called from request handlers, chat workers, the
// watch and the scheduler; they never do I/O and never fail. One queue lock guards every change
// of the queue; posting happens outside it. `start` is called by the shared state's
// construction, `stop` by the shell when the window closes or `serve` ends, `release` by the
// shared state's end (it forgets the hooks that point into that state).
#include <functional>
#include <string>

#include "core/util/json_store.h"

namespace kelvory::metrics {

inline constexpr std::size_t MAX_QUEUE = 2000;
inline constexpr std::size_t MAX_PROPS = 12;
inline constexpr std::size_t MAX_VALUE = 64;
inline constexpr std::size_t MAX_KEY = 40;
inline constexpr std::size_t MAX_EVENT = 40;
inline constexpr std::size_t MAX_LIST = 8;
inline constexpr std::size_t BATCH = 200;
inline constexpr double EVERY_S = 60;
inline constexpr double KEEP_S = 604800;      // saved rows older than this are not loaded
inline constexpr double POST_TIMEOUT_S = 20;
inline constexpr double EXIT_TIMEOUT_S = 4;

// What the sender needs from its owner (the shared state).
struct Setup {
  std::function<std::string()> base_url;   // the back-end's base URL, "" when unset
  std::function<std::string()> token;      // the bearer; may throw
  std::function<bool()> on;                // the permission test (config metrics_enabled)
  std::function<std::string()> device_id;  // the installation identifier
  std::function<std::string()> lang;       // the interface language
  const void* owner = nullptr;             // who installed the hooks (see release)
  bool sender = true;                      // start the "metrics" thread
};

// --- recording (never blocks on I/O, never throws)
void track(const std::string& event, const json& props = json::object(), const json& user_props = nullptr);
void track_at(const std::string& surface, const std::string& event, const json& props = json::object(),
              const json& user_props = nullptr);
// Appends submitted events (the page's and the phone's): at most BATCH per call, entries that
// are not maps or have no valid name skipped. `meta` may hold app_version, device_id, lang.
void add(const json& events, const std::string& platform = "mac", const json& meta = nullptr);

// --- sending
enum class Outcome { ok, retry, drop };
// Posts one batch to the back-end (time-out in seconds).
Outcome post(const json& batch, double timeout = POST_TIMEOUT_S);
// Sends the queue in batches until it is empty or the first failure; returns the rows sent.
std::size_t flush();
// Empties the queue and deletes the saved file (the user switched metrics off).
void clear();
// Writes the queue to data/metrics.json (through data/metrics.tmp); failures ignored.
void save();

// --- life
// Stores the hooks, loads the saved queue (rows of the last 7 days) and starts the sender
// thread unless it runs already.
void start(Setup setup);
// Stops the sender, saves the queue, then (when permitted) posts the first BATCH rows once with
// the exit time-out, removing and saving them on success. Failures are ignored.
void stop();
// Forgets the hooks when `owner` installed them, ending the sender thread without sending.
void release(const void* owner);

// --- rows and buckets
// A property map bounded as the rows keep it (MAX_PROPS entries, token-like strings).
json bound(const json& props);
bool token_like(std::string_view s);
std::string len_bucket(std::size_t chars);
std::string secs_bucket(double secs);
std::string n_bucket(long long n);

// --- for tests and the benchmark
json queue_snapshot();
std::size_t queue_size();
void reset();   // empties the queue without touching the disk; forgets the logged status

}  // namespace kelvory::metrics
