#pragma once
// Small synchronisation pieces of the server: the busy lock, the turn's event queue and the
// confirmation waiter.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/util/json_store.h"

namespace kelvory::server {

// One permit, taken without waiting, released by whichever thread finishes the work.
class BusyLock {
 public:
  bool try_acquire() { return !held_.exchange(true); }
  void release() { held_ = false; }
  bool held() const { return held_; }

 private:
  std::atomic<bool> held_{false};
};

// Owns the permit while alive; handed from the request handler to the worker so that no path,
// exceptions included, can leak it.
class BusyGuard {
 public:
  BusyGuard() = default;
  explicit BusyGuard(BusyLock* lock) : lock_(lock) {}
  BusyGuard(BusyGuard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
  BusyGuard& operator=(BusyGuard&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = o.lock_;
      o.lock_ = nullptr;
    }
    return *this;
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() { release(); }
  void release() {
    if (lock_) lock_->release();
    lock_ = nullptr;
  }
  bool owns() const { return lock_ != nullptr; }

 private:
  BusyLock* lock_ = nullptr;
};

// {type, data} of the chat stream; `end` marks the end of a turn.
struct Event {
  std::string type;
  json data;
  bool end = false;
};

// Unbounded queue, one producer (the turn's worker) and one consumer (the stream relay).
class EventQueue {
 public:
  void put(Event e) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  // The next event, or nullopt after `timeout` without one.
  std::optional<Event> get(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !q_.empty(); })) return std::nullopt;
    Event e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
};

// An event one thread sets and another waits on with a time limit.
class Waiter {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The life of the shared state as seen by its background threads. Counted tasks (a chat turn,
// the connector check pass) enter and leave; the state's end raises `stopping`, waits a bounded
// time for them, and then marks itself gone. Work that cannot be waited for (a connector check
// stuck in a library call) touches the state only through run(), which does nothing once the
// state is gone and holds the end off while it runs.
class Lifeline {
 public:
  // False once the end began: the task must not start.
  bool enter() {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ++tasks_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --tasks_;
    cv_.notify_all();
  }
  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  // Runs `f` while the state is alive; false when it is gone.
  template <typename F>
  bool run(F&& f) {
    std::lock_guard lock(mu_);
    if (!alive_) return false;
    f();
    return true;
  }
  // Raises `stopping`, waits up to `wait` for the counted tasks, then marks the state gone.
  // Returns the tasks still running.
  int end(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, wait, [&] { return tasks_ == 0; });
    alive_ = false;
    return tasks_;
  }
  // Waits up to `d` unless the end begins; true when it began.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopping_; });
  }
  void notify() { cv_.notify_all(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool alive_ = true;
  int tasks_ = 0;
};

}  // namespace kelvory::server
