// Test entry: the application log is silent unless KELVORY_TEST_LOG is set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/paths.h"
#include "core/util/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kelvory::log::set_quiet(std::getenv("KELVORY_TEST_LOG") == nullptr);
  kelvory::paths::init();
  return RUN_ALL_TESTS();
}
