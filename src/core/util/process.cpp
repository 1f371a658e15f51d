#include "core/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/util/errors.h"

extern char** environ;

namespace kelvory::process {
namespace {

using Clock = std::chrono::steady_clock;

struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

void make_pipe(Fds& p) {
  if (::pipe2(p.fd, O_CLOEXEC) != 0) throw IoError(std::string("pipe: ") + std::strerror(errno));
}

std::vector<std::string> build_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    bool overridden = false;
    for (auto& x : extra)
      if (x.compare(0, x.find('=') + 1, kv, 0, eq + 1) == 0) overridden = true;
    if (!overridden) env.push_back(std::move(kv));
  }
  for (auto& x : extra) env.push_back(x);
  return env;
}

std::vector<char*> cptrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> which(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::filesystem::path cand = std::filesystem::path(dir) / name;
    if (::access(cand.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(cand)) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv, const Options& opt) {
  if (argv.empty()) throw ValueError("empty command");
  auto exe = which(argv[0]);
  if (!exe) throw NotFound("program not found: " + argv[0]);

  Fds in, out, err;
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigdefault(&at, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  auto argp = cptrs(args);
  std::vector<std::string> envs = build_env(opt.env);
  auto envp = cptrs(envs);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe->c_str(), &fa, &at, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) throw NotFound("cannot start " + argv[0] + ": " + std::strerror(rc));
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  Result res;
  size_t written = 0;
  if (opt.input.empty()) in.close_end(1);
  else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  auto start = Clock::now();
  bool killing = false;
  Clock::time_point term_at{};
  char buf[65536];
  int status = 0;
  bool exited = false;
  Clock::time_point exit_at{};
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || !exited) {
    pollfd pf[3];
    int n = 0;
    if (out.fd[0] >= 0) pf[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) pf[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) pf[n++] = {in.fd[1], POLLOUT, 0};
    int pr = n ? ::poll(pf, nfds_t(n), 20) : (::usleep(5000), 0);
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n && pr > 0; ++i) {
      if (!pf[i].revents) continue;
      if (pf[i].fd == in.fd[1]) {
        ssize_t w = ::write(in.fd[1], opt.input.data() + written, opt.input.size() - written);
        if (w > 0) written += size_t(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = opt.input.size();
        if (written >= opt.input.size()) in.close_end(1);
        continue;
      }
      bool is_out = pf[i].fd == out.fd[0];
      ssize_t r = ::read(pf[i].fd, buf, sizeof buf);
      if (r > 0) {
        std::string& dst = is_out ? res.out : res.err;
        if (dst.size() < opt.max_output) dst.append(buf, std::min(size_t(r), opt.max_output - dst.size()));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        (is_out ? out : err).close_end(0);
      }
    }
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        exit_at = Clock::now();
      }
    }
    auto now = Clock::now();
    // A program that left a child of its own holding the pipes: stop reading after a short drain.
    if (exited && std::chrono::duration<double>(now - exit_at).count() > 2.0) break;
    if (!killing) {
      if (opt.timeout > 0 && std::chrono::duration<double>(now - start).count() > opt.timeout) {
        res.timed_out = true;
      } else if (opt.cancelled && opt.cancelled()) {
        res.cancelled = true;
      }
      if (res.timed_out || res.cancelled) {
        killing = true;
        term_at = now;
        ::kill(-pid, SIGTERM);
      }
    } else if (!exited && std::chrono::duration<double>(now - term_at).count() > opt.kill_grace) {
      ::kill(-pid, SIGKILL);
    }
    if (killing && exited) break;
  }
  if (!exited) ::waitpid(pid, &status, 0);
  if (killing) ::kill(-pid, SIGKILL);  // whatever of the group is left
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    res.signal = WTERMSIG(status);
  }
  return res;
}

int spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw ValueError("empty command");
  auto exe = which(argv[0]);
  if (!exe) throw NotFound("program not found: " + argv[0]);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none;  // the server blocks its stop signals in every thread; the program must not inherit that
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  auto argp = cptrs(args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe->c_str(), &fa, &at, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) throw NotFound("cannot start " + argv[0] + ": " + std::strerror(rc));
  // Reap it in the background so it does not linger as a zombie.
  std::thread([pid] {
    int st;
    ::waitpid(pid, &st, 0);
  }).detach();
  return pid;
}

}  // namespace kelvory::process
