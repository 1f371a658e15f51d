#pragma once
// Desktop notifications: a native backend when the window build provides one, the
// `notify-send` program otherwise.
#include <functional>
#include <memory>
#include <string>

#include "core/util/json_store.h"

namespace kelvory::notify {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool available() = 0;
  // The application is in front: a visible, not minimised window that has the focus.
  virtual bool app_active() = 0;
  // Shows a notification; a click brings the window forward and hands `user_info` to on_open.
  virtual bool send(const std::string& title, const std::string& body, const json& user_info) = 0;
};

void set_backend(std::shared_ptr<Backend> b);
std::shared_ptr<Backend> backend();

// What a click on a notification asks the page to open ({conversation_id, play}).
void set_on_open(std::function<void(const json&)> hook);
void opened(const json& user_info);  // called by the backend on a click

bool app_active();

// The server's one way to show a notification: silent when `background_only` and the app is in
// front; the native backend with `open` as user info; `notify-send` as the fallback.
void notify(const std::string& title, const std::string& body, const json& open = nullptr,
            bool background_only = false);

// The fallback program and its arguments (never a shell).
std::vector<std::string> fallback_argv(const std::string& title, const std::string& body);

}  // namespace kelvory::notify
