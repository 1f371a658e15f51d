#pragma once
// Fake command-line programs for tests: small shell scripts in the "bin" folder of a temporary
// folder; "bin" is put first on PATH while the object lives (PATH is restored afterwards). Every
// run appends its arguments as one line to "<name>.calls" in the temporary folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvory::testkit {

class FakePrograms {
 public:
  // `only` = PATH holds the fake folder alone (a program that is not faked is then missing).
  explicit FakePrograms(bool only = false);
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path bin() const { return dir_ / "bin"; }

  // A program running `body` under /bin/sh (PATH inside the script includes the system folders).
  std::filesystem::path add(const std::string& name, const std::string& body);

  // whisper-cli that prints `text` on standard output (and a line on its error output).
  std::filesystem::path whisper_echo(const std::string& text);
  // whisper-cli that sleeps `seconds` before printing anything.
  std::filesystem::path whisper_sleep(double seconds);
  // whisper-cli that ignores SIGTERM, writes the pid of its sleeping child to `pid_file` and waits.
  std::filesystem::path whisper_stubborn(const std::filesystem::path& pid_file);
  // A program that fails with exit status 1 and a message on its error output.
  std::filesystem::path failing(const std::string& name);

  // Runs so far and the argument lines of each run.
  int calls(const std::string& name) const;
  std::vector<std::string> call_args(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_path_;
};

// True when a process is gone (no such pid, or a zombie waiting to be reaped).
bool process_gone(int pid);

}  // namespace kelvory::testkit
