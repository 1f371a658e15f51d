#pragma once
// The running application's door for a second launch: a Unix socket in the data home
// (app.sock, the owner only). A second `kelvory` that finds the application running asks through
// it for the window to be shown, and ends.
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace kelvory::server::instance {

// HOME/app.sock.
std::filesystem::path socket_path();

// Asks the running application to show its window; true when it answered.
bool ask_show(double timeout_s = 2);

// Answers on socket_path() from its own thread: each "show" from a process of the same user
// calls `on_show` (from that thread). Stops and removes the socket when destroyed.
class Listener {
 public:
  explicit Listener(std::function<void()> on_show);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool listening() const { return fd_ >= 0; }

 private:
  void loop();
  std::function<void()> on_show_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvory::server::instance
