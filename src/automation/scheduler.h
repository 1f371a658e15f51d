#pragma once
// The background scheduler of the server: one named thread that runs a pass every 30 seconds.
// A pass runs the registered steps in registration order, each under its own guard, so that a
// failing step only writes one log line ("<context>: <type>: <text>") and never stops the
// steps after it.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvory::scheduler {

inline constexpr double PERIOD_S = 30;

class Scheduler {
 public:
  using Step = std::function<void()>;

  struct Options {
    double period_s = PERIOD_S;          // sleep between passes
    std::string thread_name = "scheduler";
  };

  Scheduler();
  explicit Scheduler(Options opt);
  ~Scheduler();  // stops and joins
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a step; `context` is the log prefix of its failures ("msg index", "watch"). Steps may be
  // added while the thread runs; they join the next pass.
  void add(std::string context, Step step);
  std::vector<std::string> steps() const;

  // Starts the thread: it sleeps one period, runs a pass, and so on until stop().
  void start();
  // Ends the sleep at once and joins the thread (a running step finishes first).
  void stop();
  // True once stop() was called: long steps poll it.
  bool cancelled() const { return stop_; }

  // One pass in the caller's thread.
  void run_pass();
  // Wakes the thread for a pass now instead of at the end of its sleep.
  void trigger();
  // Passes completed so far; waits until at least `n` are done or `timeout_s` passed.
  int passes() const { return passes_; }
  bool wait_passes(int n, double timeout_s);

 private:
  struct Entry {
    std::string context;
    Step step;
  };
  void loop();

  Options opt_;
  mutable std::mutex mu_;        // steps_, wake_
  std::condition_variable cv_;   // sleep, trigger and stop
  std::condition_variable done_cv_;
  std::vector<Entry> steps_;
  bool wake_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> passes_{0};
  std::mutex pass_mu_;           // one pass at a time (the thread or run_pass)
  std::thread thread_;
};

}  // namespace kelvory::scheduler
