/*
 * Starts this same test binary again, running only `test_name`, with `env_name` set to `value`,
 * standard output sent to /dev/null, and returns its pid or -1.
 */
#include "support/child_test.h"

#include <fcntl.h>

#include <filesystem>
#include <vector>

extern char** environ;

namespace kelvory::testkit {

pid_t spawn_child_test(const std::string& test_name, const std::string& env_name, const std::string& value) {
  std::string filter = "--gtest_filter=" + test_name;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string prefix = env_name + "=";
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) env_s.push_back(*e);
  env_s.push_back(prefix + value);
  std::vector<char*> envp, argv = {exe.data(), filter.data(), nullptr};
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 opens on /dev/null in the child.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace kelvory::testkit
