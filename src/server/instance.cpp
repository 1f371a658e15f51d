#include "server/instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/paths.h"
#include "core/util/log.h"
#include "core/util/threads.h"

namespace kelvory::server::instance {

namespace fs = std::filesystem;

namespace {

// The socket address of `p`; false when the path does not fit.
bool address(const fs::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Waits up to `ms` for `fd` to be readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

}  // namespace

fs::path socket_path() { return paths::HOME / "app.sock"; }

bool ask_show(double timeout_s) {
  sockaddr_un a{};
  if (!address(socket_path(), a)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(fd, "show\n", 5, MSG_NOSIGNAL) == 5 &&
      readable(fd, int(timeout_s * 1000))) {
    char buf[8] = {};
    ok = ::recv(fd, buf, sizeof buf - 1, 0) >= 2 && std::strncmp(buf, "ok", 2) == 0;
  }
  ::close(fd);
  return ok;
}

Listener::Listener(std::function<void()> on_show) : on_show_(std::move(on_show)) {
  sockaddr_un a{};
  fs::path p = socket_path();
  if (!address(p, a)) {
    log::warn("instance: the data home's path is too long for {}", p.filename().string());
    return;
  }
  std::error_code ec;
  fs::remove(p, ec);  // left by an application that ended without its cleanup; app.lock is ours
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  mode_t old = ::umask(0177);  // the socket file: owner only
  bool bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  ::umask(old);
  if (!bound) {
    log::warn("instance: cannot listen on {}: {}", p.filename().string(), std::strerror(errno));
    ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

Listener::~Listener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    std::error_code ec;
    fs::remove(socket_path(), ec);
  }
}

void Listener::loop() {
  threads::name_current("instance");
  while (!stop_) {
    if (!readable(fd_, 200)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    bool same_user = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    char buf[16] = {};
    if (same_user && readable(c, 1000) && ::recv(c, buf, sizeof buf - 1, 0) >= 4 && std::strncmp(buf, "show", 4) == 0) {
      log::info("instance: a second launch asked for the window");
      if (on_show_) on_show_();
      ::send(c, "ok\n", 3, MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

}  // namespace kelvory::server::instance
