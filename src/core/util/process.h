#pragma once
// Running outside programs: always from an argument vector (never a shell), in a process group
// of their own, with a time limit and a cancel flag. Output is drained while the program runs.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvory::process {

struct Options {
  double timeout = 0;                        // seconds; 0 = none
  std::function<bool()> cancelled;           // polled every few milliseconds
  std::string input;                         // written to standard input, then closed
  std::vector<std::string> env;              // extra "NAME=value" entries over the current environment
  std::filesystem::path cwd;                 // working folder (empty = ours)
  size_t max_output = 64u << 20;             // per stream; the rest is read and dropped
  double kill_grace = 0.5;                   // seconds between SIGTERM and SIGKILL to the group
};

struct Result {
  int exit_code = -1;        // -1 when killed by a signal
  int signal = 0;
  std::string out, err;
  bool timed_out = false;
  bool cancelled = false;
  bool ok() const { return exit_code == 0 && !timed_out && !cancelled; }
};

// Starts argv[0] (searched on PATH when it has no slash) and waits for it.
// Throws NotFound when the program cannot be started.
Result run(const std::vector<std::string>& argv, const Options& opt = {});

// Starts a program and does not wait (an opener, a notifier). Returns the pid or throws NotFound.
int spawn_detached(const std::vector<std::string>& argv);

// Full path of a program on PATH (or the path itself when it has a slash and is executable).
std::optional<std::filesystem::path> which(const std::string& name);

}  // namespace kelvory::process
