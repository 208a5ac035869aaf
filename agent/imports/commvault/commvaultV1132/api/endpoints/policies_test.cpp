#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/imports/commvault/commvaultV1132/api/endpoints/endpoints.h"
#include "testsupport/importers/commvaultV1132/testing.h"

namespace commvaultV1132::api::endpoints {
namespace {

using namespace commvaultV1132::testing;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using CommvaultPoliciesTest = StandinTest;

// The recorded schedule policies and everything they are associated with.
void OnPolicies(Standin& s) {
  s.On("POST", "login", "login.json");
  s.On("GET", "SchedulePolicy", "schedule_policies.json");
  for (int id : {11, 12, 13, 14, 15}) {
    s.On("GET", "SchedulePolicy/" + std::to_string(id), "policy_" + std::to_string(id) + ".json");
  }
  for (int id : {21, 22, 23}) {
    s.On("GET", "v2/Plan/" + std::to_string(id) + "/AssociatedEntities",
         "plan_" + std::to_string(id) + ".json");
  }
  s.On("GET", "ClientGroup/31", "clientgroup_31.json");
  for (int id : {41, 42, 43}) {
    s.On("GET", "Subclient/" + std::to_string(id), "subclient_" + std::to_string(id) + ".json");
  }
}

// The pairs of the recorded policies, duplicates included.
const std::vector<utils::Policy> kPairs = {
    // Plan 21: a client, then the machines of virtual server subclient 41; then client group 31.
    {"Gold VM schedule", "fs-01"},
    {"Gold VM schedule", "web-01"},
    {"Gold VM schedule", "vc01"},
    {"Gold VM schedule", "fs-01"},
    {"Gold VM schedule", "sql-01"},
    // Auxiliary copy, index backup and unassociated policies: no request.
    {"Aux copy schedule", ""},
    {"Index backup schedule", ""},
    {"Idle schedule", ""},
    // Associations null.
    {"Unassigned schedule", ""},
    // Single clients (one without name), subclient 42 without machines, subclient 43 without
    // properties, and a client group id with a virtual server subclient.
    {"Client schedule", "db-02"},
    {"Client schedule", ""},
    {"Client schedule", "hv-host-02"},
    {"Client schedule", ""},
    {"Client schedule", "hv-host-02"},
    // Plan 22 without entities; plan 23 with an empty list gives nothing.
    {"Plan edge schedule", ""},
};

TEST_F(CommvaultPoliciesTest, AssociationRules) {
  OnPolicies(*standin_);
  auto client = Client();
  auto pairs = EndpointApiClient(*client).GetPolicies();
  ASSERT_TRUE(pairs) << pairs.error().Text();
  EXPECT_THAT(*pairs, UnorderedElementsAreArray(kPairs));
  // The pairs of one association stay together, in their order.
  auto at = std::find(pairs->begin(), pairs->end(), utils::Policy{"Gold VM schedule", "web-01"});
  ASSERT_NE(at, pairs->end());
  ASSERT_NE(at + 1, pairs->end());
  EXPECT_EQ(*(at + 1), (utils::Policy{"Gold VM schedule", "vc01"}));

  // No request for the policies that need none; none for client group 31 read as a subclient.
  EXPECT_TRUE(standin_->Unmatched().empty());
  for (int id : {16, 17, 18, 19}) {
    EXPECT_TRUE(standin_->RequestsTo("GET", "SchedulePolicy/" + std::to_string(id)).empty());
  }
  EXPECT_EQ(standin_->RequestsTo("GET", "ClientGroup/31").size(), 1u);
  EXPECT_EQ(standin_->RequestsTo("GET", "Subclient/42").size(), 2u);
  EXPECT_EQ(standin_->Logins(), 1u);
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(CommvaultPoliciesTest, FailingRequests) {
  struct Case {
    std::string name;
    std::string endpoint;
    Answer answer;
    std::vector<std::string> contains;
    bool located;  // wrapped with the place that handed it on
  };
  const std::vector<Case> cases = {
      {"list", "SchedulePolicy", Text(503, "busy"), {"request error: busy\n Status: 503"}, false},
      {"list not JSON", "SchedulePolicy", Text(200, "<html>"), {"json"}, false},
      {"details", "SchedulePolicy/14", Text(500, "down"), {"Status: 500"}, true},
      {"details not JSON", "SchedulePolicy/14", Text(200, "oops"), {"Debug Data:\n\"oops\""}, true},
      {"plan", "v2/Plan/21/AssociatedEntities", Text(500, "plan down"), {"plan down"}, true},
      {"client group", "ClientGroup/31", Text(404, "no group"), {"no group"}, false},
      {"subclient", "Subclient/42", Text(500, "no subclient"), {"no subclient"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Standin s(ca_);
    OnPolicies(s);
    Answer answer = c.answer;
    s.On("GET", c.endpoint, [answer](const RecordedRequest&) { return answer; });  // replaces
    auto client = Client(s.Url());
    auto pairs = EndpointApiClient(*client).GetPolicies();
    ASSERT_FALSE(pairs);
    const std::string text = pairs.error().Text();
    for (const auto& part : c.contains) EXPECT_THAT(text, HasSubstr(part));
    EXPECT_EQ(text.rfind("Error: ", 0) == 0, c.located) << text;
    if (c.endpoint != "SchedulePolicy") {
      // Every other policy task ran to its end.
      for (int id : {11, 12, 13, 14, 15}) {
        EXPECT_EQ(s.RequestsTo("GET", "SchedulePolicy/" + std::to_string(id)).size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace commvaultV1132::api::endpoints
