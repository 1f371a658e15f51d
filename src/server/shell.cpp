#include "server/shell.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/threads.h"
#include "core/util/timefmt.h"
#include "ops/metrics.h"
#include "server/instance.h"
#include "server/server.h"
#include "server/window.h"

namespace kelvory::server {

namespace fs = std::filesystem;

void rotate_log(const fs::path& logs_dir) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  fs::path log = logs_dir / "app.log";
  auto size = fs::file_size(log, ec);
  if (!ec && size > static_cast<uintmax_t>(LOG_ROTATE_BYTES)) {
    fs::remove(logs_dir / "app.1.log", ec);
    fs::rename(log, logs_dir / "app.1.log", ec);
  }
}

bool open_log_file(const fs::path& logs_dir) {
  try {
    rotate_log(logs_dir);
    fs::path log = logs_dir / "app.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    bool ok = ::dup2(fd, 1) >= 0 && ::dup2(fd, 2) >= 0;
    ::close(fd);
    if (!ok) return false;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("--- start %s ---\n", timefmt::local(timefmt::now(), "%Y-%m-%dT%H:%M:%S").c_str());
    std::fflush(stdout);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw IoError("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw IoError("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_for_server(int port, double limit_s) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    try {
      http::Request rq;
      rq.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      rq.timeout = 1;
      rq.connect_timeout = 1;
      auto r = http::send(rq);
      if (r.status > 0) return true;
    } catch (const std::exception&) {
    }
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit_s) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

static bool have_display() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

fs::path window_module_path() {
  if (const char* e = std::getenv("KELVORY_WINDOW_MODULE"); e && *e) return e;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path(ec) : exe.parent_path()) / WINDOW_MODULE;
}

WindowRunner window_runner() {
  if (!have_display()) return {};
  fs::path lib = window_module_path();
  std::error_code ec;
  if (!fs::is_regular_file(lib, ec)) return {};
  // Loaded once and kept for the life of the process (GTK cannot be unloaded).
  void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    log::warn("window: cannot load {}: {}", lib.string(), why ? why : "?");
    return {};
  }
  using Entry = int (*)(State*, const char*);
  auto entry = reinterpret_cast<Entry>(::dlsym(h, WINDOW_ENTRY));
  if (!entry) {
    log::warn("window: {} has no entry point", lib.string());
    return {};
  }
  return [entry](State& state, const std::string& url) { return entry(&state, url.c_str()); };
}

namespace {

// SIGTERM and SIGINT taken by one waiting thread instead of killing the process mid-write: they
// are blocked in the calling thread before the state starts its threads (which inherit the
// mask), and the waiter stops the state's server, which ends serve(). Unblocked again in the
// calling thread at the end of serve, so that a second signal during the state's end
// terminates at once.
class StopOnSignal {
 public:
  StopOnSignal() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~StopOnSignal() { release(); }
  // Ends the waiter (before the state it watches ends) and unblocks the signals here.
  void release() {
    done_ = true;
    if (waiter_.joinable()) waiter_.join();
    if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    blocked_ = false;
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  void watch(State& state) {
    waiter_ = std::thread([this, &state] {
      threads::name_current("signals");
      while (!done_) {
        timespec slice{0, 100 * 1000 * 1000};
        int sig = ::sigtimedwait(&set_, nullptr, &slice);
        if (sig <= 0) continue;
        log::info("exit: signal {}", sig);
        state.stop_turn();  // its stream ends, so the server's workers can finish
        state.stop();
        return;
      }
    });
  }

 private:
  sigset_t set_{}, old_{};
  bool blocked_ = true;
  std::atomic<bool> done_{false};
  std::thread waiter_;
};

}  // namespace

int run_serve(int port, bool open_browser) { return run_serve(port, open_browser, Options{}); }

int run_serve(int port, bool open_browser, Options opt) {
  StopOnSignal signals;
  State state(std::move(opt));
  signals.watch(state);
  struct Release {
    StopOnSignal& s;
    ~Release() { s.release(); }
  } release{signals};
  state.serve(port, open_browser);
  // The metrics queue is saved and its first batch sent (here, not in the signal's thread).
  metrics::stop();
  return 0;
}

int run_app(const WindowRunner& window, bool minimized) {
  if (!window || !have_display()) return run_serve(0, !minimized);
  State state;  // takes the single-instance lock first
  state.start_hidden = minimized;
  instance::Listener door([&state] { state.show_window(); });
  open_log_file(paths::HOME / "logs");
  int port = free_port();
  std::thread server([&state, port] {
    try {
      state.serve(port, false);
    } catch (const std::exception& e) {
      log::failure("server", e);
    }
  });
  wait_for_server(port);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + TOKEN() + "&vibrant=1";
  int rc = window(state, url);
  metrics::stop();
  state.stop();
  if (server.joinable()) server.join();
  return rc;
}

}  // namespace kelvory::server
