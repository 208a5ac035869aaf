#include "agent/imports/commvault/commvaultV1132/processor/policy/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace commvaultV1132::processor::policy {
namespace {

TEST(CommvaultPolicyProcessTest, RemovesExactDuplicatesKeepingTheFirst) {
  struct Case {
    std::string name;
    std::vector<utils::Policy> in;
    std::vector<utils::Policy> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"later duplicate dropped",
       {{"P", "a"}, {"Q", "b"}, {"P", "a"}, {"P", "c"}},
       {{"P", "a"}, {"Q", "b"}, {"P", "c"}}},
      {"letter case counts", {{"P", "a"}, {"p", "a"}, {"P", "A"}}, {{"P", "a"}, {"p", "a"}, {"P", "A"}}},
      {"empty assets", {{"P", ""}, {"P", ""}, {"", ""}}, {{"P", ""}, {"", ""}}},
      {"both texts count", {{"P", "Q"}, {"Q", "P"}, {"PQ", ""}}, {{"P", "Q"}, {"Q", "P"}, {"PQ", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Process(c.in), c.want);
  }
}

}  // namespace
}  // namespace commvaultV1132::processor::policy
