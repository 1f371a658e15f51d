#include "server/notify.h"

#include <mutex>

#include "core/util/log.h"
#include "core/util/process.h"

namespace kelvory::notify {
namespace {
std::mutex g_mu;
std::shared_ptr<Backend> g_backend;
std::function<void(const json&)> g_on_open;
}  // namespace

void set_backend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(g_mu);
  g_backend = std::move(b);
}

std::shared_ptr<Backend> backend() {
  std::lock_guard lock(g_mu);
  return g_backend;
}

void set_on_open(std::function<void(const json&)> hook) {
  std::lock_guard lock(g_mu);
  g_on_open = std::move(hook);
}

void opened(const json& info) {
  std::function<void(const json&)> hook;
  {
    std::lock_guard lock(g_mu);
    hook = g_on_open;
  }
  if (!hook || !info.is_object() || info.empty()) return;
  try {
    hook(info);
  } catch (const std::exception& e) {
    log::failure("notify: open failed", e);
  }
}

bool app_active() {
  auto b = backend();
  try {
    return b && b->app_active();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> fallback_argv(const std::string& title, const std::string& body) {
  return {"notify-send", "--app-name=Kelvory Assistant", title, body};
}

void notify(const std::string& title, const std::string& body, const json& open, bool background_only) {
  if (background_only && app_active()) return;
  if (auto b = backend(); b && b->available()) {
    json info = json::object();
    if (open.is_object())
      for (auto it = open.begin(); it != open.end(); ++it)
        if (!it.value().is_null()) info[it.key()] = it.value();
    try {
      if (b->send(title, body, info)) return;
    } catch (const std::exception& e) {
      log::failure("notify: native send failed", e);
    }
  }
  try {
    process::run(fallback_argv(title, body), {.timeout = 10});
  } catch (const std::exception&) {
    // no notifier on this machine: nothing to show it with
  }
}

}  // namespace kelvory::notify
