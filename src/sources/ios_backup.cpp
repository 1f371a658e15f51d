/*
 * Runs the device tools and turns their output into results. devices() runs the listing program
 * twice, cable then network, and merges the results by udid. run() forks the backup program into
 * its own process group with stdout and stderr on one pipe, then reads it in polls of at most 100
 * ms. Percentages found by percent_in go to the progress callback, and the last other line becomes
 * the detail. A cancel sends SIGTERM, then SIGKILL after KILL_GRACE, and the exit status, the
 * folder found and classify decide the Outcome.
 */
#include "sources/ios_backup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "core/util/text.h"

namespace kelvory::ios_backup {

namespace {

std::string _lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool _has(const std::string& hay, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (hay.find(n) != std::string::npos) return true;
  return false;
}

// Each line is cut at its first space and kept only as 1–64 letters, digits and hyphens, so
// "00008030-001A (USB)" gives "00008030-001A".
std::vector<std::string> _udids(const std::string& out) {
  std::vector<std::string> ids;
  for (const std::string& line : text::split(out, '\n')) {
    std::string id = text::strip(line);
    // "<udid>" or "<udid> (USB)" / "<udid> (Network)" in newer versions
    if (auto sp = id.find(' '); sp != std::string::npos) id.resize(sp);
    bool ok = !id.empty() && id.size() <= 64 &&
              std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
    if (ok) ids.push_back(id);
  }
  return ids;
}

}  // namespace

fs::path default_dir() { return paths::DATA / "ios_backup"; }

// Tested in this order, so output naming both "password" and "passcode" is "password", and output
// with none of the words is "failed".
std::string classify(std::string_view output) {
  std::string o = _lower(output);
  if (_has(o, {"no device found", "device not found", "no device", "could not find device"})) return "no_device";
  if (_has(o, {"password"})) return "password";
  if (_has(o, {"trust", "pair", "passcode", "locked", "lockdownd"})) return "trust";
  return "failed";
}

// Reads up to three digits before the last '%': "[====]  45% Finished" gives 45, "150%" is out of
// range and gives nullopt, and a '%' with no digit before it gives nullopt.
std::optional<int> percent_in(std::string_view line) {
  size_t pct = line.rfind('%');
  if (pct == std::string_view::npos || pct == 0) return std::nullopt;
  size_t start = pct;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1])) && pct - start < 3) --start;
  if (start == pct) return std::nullopt;
  int v = std::stoi(std::string(line.substr(start, pct - start)));
  if (v < 0 || v > 100) return std::nullopt;
  return v;
}

std::vector<Device> devices() {
  // Checked first, so a missing tool raises NotFound instead of failing a run.
  if (!process::which(LIST_PROGRAM)) throw NotFound("idevice_id is not installed");
  std::vector<Device> out;
  process::Options o;
  o.timeout = LIST_TIMEOUT;
  auto usb = process::run({LIST_PROGRAM, "-l"}, o);
  for (const auto& id : _udids(usb.out)) out.push_back({id, false});
  auto net = process::run({LIST_PROGRAM, "-n"}, o);
  // An id already found by cable is skipped, so that device keeps network=false.
  for (const auto& id : _udids(net.out))
    if (std::none_of(out.begin(), out.end(), [&](const Device& d) { return d.udid == id; })) out.push_back({id, true});
  return out;
}

Outcome run(const std::string& udid, bool network, const fs::path& dir, const std::function<void(int)>& progress,
            const CancelFn& cancelled) {
  auto prog = process::which(BACKUP_PROGRAM);
  if (!prog) return {"missing_tool", "idevicebackup2 is not installed", {}};
  json_store::make_private_dir(dir);
  std::vector<std::string> argv = {prog->string()};
  // With no udid there is no -u, and the program picks the device itself.
  if (!udid.empty()) argv.insert(argv.end(), {"-u", udid});
  if (network) argv.push_back("-n");
  argv.insert(argv.end(), {"backup", dir.string()});

  int fds[2];
  // O_CLOEXEC keeps the pipe from leaking past exec; the copies dup2 makes on 1 and 2 lack the
  // flag and survive it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"failed", std::strerror(errno), {}};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {"failed", std::strerror(errno), {}};
  }
  // The child leads its own group so kill(-pid) reaches the program and its children, reads stdin
  // from /dev/null, and exits 127 if exec fails. The parent also calls setpgid, so the group
  // exists before any kill(-pid), and closes its write end so read sees end of file once the
  // writers close theirs.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(fds[1]);

  // all keeps up to 256 KiB of raw output for classify, line is capped at 4096 bytes, and
  // last_meaningful is the last non-empty line that is not a percentage.
  std::string all, line, last_meaningful;
  int last_pct = -1;
  bool stop_sent = false;
  auto stop_at = std::chrono::steady_clock::time_point::max();
  // Lines end at '\n' or '\r', so carriage-return redraws count as lines; a percentage is reported
  // only when it changes, so 45, 45, 46 calls progress twice.
  auto take_line = [&] {
    std::string l = text::strip(line);
    line.clear();
    if (l.empty()) return;
    if (auto p = percent_in(l)) {
      if (*p != last_pct && progress) progress(*p);
      last_pct = *p;
      return;
    }
    last_meaningful = l;
  };
  char buf[4096];
  for (;;) {
    // Checked on each turn, at most 100 ms apart; SIGTERM is sent once, and SIGKILL goes out on
    // each turn after the grace period until the pipe closes.
    if (cancelled && cancelled() && !stop_sent) {
      ::kill(-pid, SIGTERM);
      stop_sent = true;
      stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(KILL_GRACE * 1000));
    }
    if (stop_sent && std::chrono::steady_clock::now() > stop_at) ::kill(-pid, SIGKILL);
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    // A timeout or poll error loops again, which rechecks cancellation.
    if (r <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the reading.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (all.size() < (256u << 10)) all += c;
      if (c == '\n' || c == '\r') take_line();
      else if (line.size() < 4096) line += c;
    }
  }
  // Takes in a last line that had no newline.
  take_line();
  ::close(fds[0]);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);  // anything the program left behind in its group

  std::string detail = text::cut(last_meaningful, DETAIL_CHARS, "…");
  // A sent stop makes the outcome "cancelled" whatever the exit status.
  if (stop_sent) return {"cancelled", "", {}};
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok) {
    // The program names the device folder; without a given udid the newest folder is it.
    fs::path folder;
    if (!udid.empty()) {
      folder = dir / udid;
    } else {
      std::error_code ec;
      std::optional<fs::file_time_type> best;
      // Among subfolders holding Manifest.plist the latest write time wins; with >=, ties go to
      // the one listed later.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) || !fs::exists(it->path() / "Manifest.plist", ec)) continue;
        auto t = it->last_write_time(ec);
        if (!best || t >= *best) {
          best = t;
          folder = it->path();
        }
      }
    }
    // Success also needs Manifest.plist in the folder, even for a given udid.
    if (!folder.empty() && fs::exists(folder / "Manifest.plist")) return {"done", detail, folder};
    return {"failed", detail.empty() ? "no backup folder was written" : detail, {}};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return {"missing_tool", detail, {}};
  // classify reads the whole collected output, not only the detail line.
  std::string state = classify(all);
  log::warn("ios_backup: {} ({})", state, detail);
  return {state, detail, {}};
}

}  // namespace kelvory::ios_backup
