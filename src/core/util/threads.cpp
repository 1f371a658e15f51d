#include "core/util/threads.h"

#include <pthread.h>

#include <map>
#include <mutex>

#include "core/util/log.h"
#include "core/util/timefmt.h"

namespace kelvory::threads {
namespace {

struct Info {
  std::string name;
  double started = 0;
  std::string activity;
  double activity_at = 0;
};

std::mutex g_mu;
std::map<std::thread::id, Info> g_threads;

void enter(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::lock_guard lock(g_mu);
  g_threads[std::this_thread::get_id()] = Info{name, timefmt::now(), "", 0};
}

void leave() {
  std::lock_guard lock(g_mu);
  g_threads.erase(std::this_thread::get_id());
}

std::function<void()> wrap(const std::string& name, std::function<void()> fn) {
  return [name, fn = std::move(fn)] {
    enter(name);
    try {
      fn();
    } catch (const std::exception& e) {
      log::failure(name, e);
    }
    leave();
  };
}

}  // namespace

void spawn(const std::string& name, std::function<void()> fn) { std::thread(wrap(name, std::move(fn))).detach(); }

std::thread start(const std::string& name, std::function<void()> fn) { return std::thread(wrap(name, std::move(fn))); }

void name_current(const std::string& name) { enter(name); }

void activity(const std::string& what) {
  std::lock_guard lock(g_mu);
  auto it = g_threads.find(std::this_thread::get_id());
  if (it == g_threads.end()) return;
  it->second.activity = what;
  it->second.activity_at = timefmt::now();
}

json list() {
  json out = json::array();
  std::lock_guard lock(g_mu);
  for (auto& [id, t] : g_threads)
    out.push_back({{"name", t.name},
                   {"started", t.started},
                   {"activity", t.activity},
                   {"activity_at", t.activity_at > 0 ? json(t.activity_at) : json(nullptr)}});
  return out;
}

}  // namespace kelvory::threads
