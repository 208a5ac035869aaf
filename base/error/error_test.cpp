#include "base/error/error.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ErrorTest, NilAndPlainErrors) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "");
  EXPECT_FALSE(nil.Cause());

  Error plain("boom");
  EXPECT_TRUE(plain);
  EXPECT_EQ(plain.Text(), "boom");
  EXPECT_FALSE(plain.Cause());
}

TEST(ErrorTest, WrapfKeepsTheCause) {
  Error cause("disk full");
  Error wrapped = Wrapf("failed to write: ", cause, "!");
  EXPECT_EQ(wrapped.Text(), "failed to write: disk full!");
  ASSERT_TRUE(wrapped.Cause());
  EXPECT_EQ(wrapped.Cause().Text(), "disk full");
}

TEST(ErrorTest, ResultAndStatus) {
  Result<int> ok = 3;
  Result<int> bad = Fail("nope");
  EXPECT_FALSE(ErrorOf(ok));
  EXPECT_EQ(ErrorOf(bad).Text(), "nope");
  EXPECT_TRUE(ToStatus(Error()));
  EXPECT_EQ(ToStatus(Error("x")).error().Text(), "x");
}

}  // namespace
}  // namespace utils
