#include "base/utils/fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace utils {
namespace {

TEST(UniqueFdTest, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd a(raw);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b.Close(), 0);
  EXPECT_EQ(b.Close(), 0);  // already closed: nothing to do
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace utils
