// Test helpers: a temporary base folder, and a fixture with a prepared import.db in one.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/repositories/db.h"
#include "agent/setup/database.h"
#include "testsupport/importdb/tempbase.h"

namespace repositories::testing {

// A fixture whose base folder holds a freshly prepared import.db.
class PreparedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handle = DBConnection();
    ASSERT_TRUE(handle);
    auto s = setup::PrepareDatabase(*handle);
    ASSERT_TRUE(s) << s.error().Text();
  }

  TempBase base_;
};

}  // namespace repositories::testing
