#pragma once
// Upkeep of the message index for the server: the hourly autosync (a scheduler step) and the
// extras pass (history backfill, attachment text, index tidying, embeddings, facts), each on a background
// thread. The running flag and the time stamp are shared with the watch tick, which runs its
// own sync and then the extras.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "memory/msg_index.h"

namespace kelvory::index_sync {

inline constexpr double AUTOSYNC_EVERY_S = 3600;

// What the upkeep needs from the server state.
struct Deps {
  config::Shared* cfg = nullptr;                            // the shared configuration
  std::function<msg_index::Sources()> sources;              // the open sources
  std::function<bool()> busy;                               // an agent turn holds the busy lock
  std::function<bool()> signed_in;                          // signed in to Microsoft
  std::function<std::optional<std::string>()> display_name; // Microsoft display name
  std::function<config::Env()> env;                         // the effective environment
  // Facts extraction with its person keys, fact vectors and alias stitching (the facts
  // registry supplies it); called only when the back-end can be reached.
  std::function<void(const std::optional<std::string>& display_name)> facts;
};

// True while an extras pass runs anywhere in the process.
bool extras_running();

class IndexSync {
 public:
  explicit IndexSync(Deps deps);
  ~IndexSync();  // stops and waits for the background passes
  IndexSync(const IndexSync&) = delete;
  IndexSync& operator=(const IndexSync&) = delete;

  // The scheduler step: when an hour passed since the last start, nothing runs, no agent turn
  // holds the busy lock, a source is open and the user is signed in or accepted the agreement,
  // starts sync + extras on a background thread. True when it started one.
  bool autosync_tick();

  // The extras pass in this thread; false when another pass holds the extras lock.
  bool extras(const std::optional<std::string>& display_name);
  // The same on a background thread (the watch tick after its sync).
  void start_extras(const std::optional<std::string>& display_name);

  // The index pass flag: begin() stamps `now` and sets it unless a pass is running.
  bool begin(double now);
  void end();
  bool running() const { return running_; }
  double last_start() const { return last_start_; }

  // Joins every background pass (tests, shutdown).
  void wait();
  // Asks the running passes to stop at their next check (between sources, chats, files and
  // batches) and refuses new ones; wait() then returns within moments.
  void stop();
  bool stopping() const { return stop_; }

 private:
  void spawn(const char* name, std::function<void()> body);

  CancelFn cancelled() const {
    return [this] { return stop_.load(); };
  }

  Deps deps_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<double> last_start_{0};
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu_;
  std::vector<Worker> workers_;
};

}  // namespace kelvory::index_sync
