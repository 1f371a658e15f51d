#include "automation/scheduler.h"

#include <pthread.h>

#include <chrono>
#include <exception>

#include "core/util/log.h"

namespace kelvory::scheduler {

Scheduler::Scheduler() : Scheduler(Options{}) {}
Scheduler::Scheduler(Options opt) : opt_(std::move(opt)) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::add(std::string context, Step step) {
  std::lock_guard lock(mu_);
  steps_.push_back(Entry{std::move(context), std::move(step)});
}

std::vector<std::string> Scheduler::steps() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : steps_) out.push_back(e.context);
  return out;
}

void Scheduler::start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::trigger() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

void Scheduler::run_pass() {
  std::lock_guard pass_lock(pass_mu_);
  std::vector<Entry> steps;
  {
    std::lock_guard lock(mu_);
    steps = steps_;
  }
  for (const auto& e : steps) {
    if (stop_) break;
    try {
      e.step();
    } catch (const std::exception& ex) {
      log::failure(e.context, ex);
    } catch (...) {
      log::write("error", e.context + ": unknown error");
    }
  }
  {
    std::lock_guard lock(mu_);
    ++passes_;
  }
  done_cv_.notify_all();
}

bool Scheduler::wait_passes(int n, double timeout_s) {
  std::unique_lock lock(mu_);
  return done_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return passes_ >= n; });
}

void Scheduler::loop() {
  std::string name = opt_.thread_name.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::duration<double>(opt_.period_s), [&] { return stop_ || wake_; });
      if (stop_) return;
      wake_ = false;
    }
    run_pass();
  }
}

}  // namespace kelvory::scheduler
