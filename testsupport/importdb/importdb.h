// Test helpers: a temporary base folder, and a fixture with a prepared import.db in one.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/repositories/db.h"
#include "agent/setup/database.h"
#include "agent/variables/variables.h"
#include "testsupport/temp/temp.h"

namespace repositories::testing {

// Makes a fresh temporary folder the base folder; removes it and restores the base folder at
// the end.
class TempBase {
 public:
  TempBase() : saved_(variables::GPATH) { variables::GPATH = dir_.path(); }
  ~TempBase() { variables::GPATH = saved_; }
  TempBase(const TempBase&) = delete;
  TempBase& operator=(const TempBase&) = delete;

  const std::string& Dir() const { return dir_.path(); }
  std::string DbPath() const { return dir_.File("import.db"); }

 private:
  temp::Dir dir_{"plv-repo"};
  std::string saved_;
};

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
