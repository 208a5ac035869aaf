#include "agent/variables/variables.h"

#include <gtest/gtest.h>

namespace {

TEST(VariablesTest, DebugCopyFolderFollowsTheBaseFolder) {
  variables::GPATH.clear();
  EXPECT_EQ(variables::DebugCopyFolder("storage/Tool"), "storage/Tool");
  variables::GPATH = "/srv/base";
  EXPECT_EQ(variables::DebugCopyFolder("storage/Tool"), "/srv/base/storage/Tool/debug");
  EXPECT_EQ(variables::InBaseFolder("storage/../x"), "/srv/base/x");
  variables::GPATH.clear();
}

}  // namespace
