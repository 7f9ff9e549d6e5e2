// Gives every test program its fresh state folder before its first test.
#include <gtest/gtest.h>

#include "StateDir.h"

namespace {

class StateDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(qtest::MakeStateDir()); }
  void TearDown() override { qtest::RemoveStateDir(); }
};

const auto* const g_registered = ::testing::AddGlobalTestEnvironment(new StateDirEnvironment);

}  // namespace
