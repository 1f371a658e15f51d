#include "support/fake_programs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvory::testkit {
namespace fs = std::filesystem;

FakePrograms::FakePrograms(bool only) {
  std::string tmpl = (fs::temp_directory_path() / "kelvory-bin-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::create_directories(bin());
  const char* p = ::getenv("PATH");
  if (p) old_path_ = p;
  std::string path = bin().string();
  if (!only) path += ":" + old_path_.value_or("/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

FakePrograms::~FakePrograms() {
  if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  else ::unsetenv("PATH");
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path FakePrograms::add(const std::string& name, const std::string& body) {
  fs::path p = bin() / name;
  fs::path log = dir_ / (name + ".calls");
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << "#!/bin/sh\n"
    << "PATH=\"$PATH:/usr/local/bin:/usr/bin:/bin\"\n"
    << "echo \"$*\" >> '" << log.string() << "'\n"
    << body << "\n";
  f.close();
  ::chmod(p.c_str(), 0755);
  return p;
}

fs::path FakePrograms::whisper_echo(const std::string& text) {
  fs::path t = dir_ / "whisper-cli.out";
  std::ofstream(t, std::ios::binary | std::ios::trunc) << text;
  return add("whisper-cli", "echo 'whisper_init: loading model' >&2\ncat '" + t.string() + "'\n");
}

fs::path FakePrograms::whisper_sleep(double seconds) {
  return add("whisper-cli", "sleep " + std::to_string(seconds) + "\necho late\n");
}

fs::path FakePrograms::whisper_stubborn(const fs::path& pid_file) {
  return add("whisper-cli", "trap '' TERM\nsleep 60 &\necho $! > '" + pid_file.string() +
                                "'\nwait\n");
}

fs::path FakePrograms::failing(const std::string& name) {
  return add(name, "echo \"" + name + ": cannot read the input\" >&2\nexit 1\n");
}

std::vector<std::string> FakePrograms::call_args(const std::string& name) const {
  std::vector<std::string> out;
  std::ifstream f(dir_ / (name + ".calls"));
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

int FakePrograms::calls(const std::string& name) const { return int(call_args(name).size()); }

bool process_gone(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

}  // namespace kelvory::testkit
