#include "core/util/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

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
  long tid = 0;
};

long current_tid() {
#ifdef SYS_gettid
  return static_cast<long>(::syscall(SYS_gettid));
#else
  return 0;
#endif
}

std::mutex g_mu;
std::map<std::thread::id, Info> g_threads;

void enter(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::lock_guard lock(g_mu);
  g_threads[std::this_thread::get_id()] = Info{name, timefmt::now(), "", 0, current_tid()};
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

json list(bool every_thread) {
  json out = json::array();
  std::set<long> known;
  {
    std::lock_guard lock(g_mu);
    for (auto& [id, t] : g_threads) {
      known.insert(t.tid);
      out.push_back({{"name", t.name},
                     {"tid", t.tid},
                     {"started", t.started},
                     {"activity", t.activity},
                     {"activity_at", t.activity_at > 0 ? json(t.activity_at) : json(nullptr)}});
    }
  }
  if (!every_thread) return out;
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<long, std::string>> others;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    long tid = std::strtol(it->path().filename().c_str(), nullptr, 10);
    if (tid <= 0 || known.count(tid)) continue;
    std::ifstream f(it->path() / "comm");
    std::string comm;
    std::getline(f, comm);
    others.emplace_back(tid, comm.empty() ? std::to_string(tid) : comm);
  }
  std::sort(others.begin(), others.end());
  for (auto& [tid, name] : others)
    out.push_back({{"name", name}, {"tid", tid}, {"started", nullptr}, {"activity", ""}, {"activity_at", nullptr}});
  return out;
}

}  // namespace kelvory::threads
