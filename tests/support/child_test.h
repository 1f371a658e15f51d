#pragma once
// Runs one test of this test binary in a child process (for crashes and signals the parent then
// inflicts): the child gets `env_name`=`value` in its environment and its standard output goes
// to /dev/null.
#include <spawn.h>
#include <sys/types.h>

#include <string>

namespace kelvory::testkit {

// The child's pid, or -1 when it could not be started.
pid_t spawn_child_test(const std::string& test_name, const std::string& env_name, const std::string& value);

}  // namespace kelvory::testkit
