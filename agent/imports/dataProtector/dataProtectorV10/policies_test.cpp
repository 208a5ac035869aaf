#include "agent/imports/dataProtector/dataProtectorV10/policies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace dataProtectorV10 {
namespace {

using utils::Policy;

std::vector<BackupSpec> Specs(const std::string& json) {
  auto decoded = json::Unmarshal<BackupSpecificationResponse>(json);
  EXPECT_TRUE(decoded) << decoded.error().Text();
  return decoded ? decoded->Items : std::vector<BackupSpec>{};
}

TEST(PolicyProcessorTest, SpecificationsAndOperationsAsPairs) {
  struct Case {
    std::string name;
    std::string backupSpecs;  // the "items" of a backup spec answer
    std::vector<ObjectOperation> operations;
    std::vector<Policy> want;
  };
  const std::vector<Case> cases = {
      {"datalist in any case gives its name alone",
       R"([{"type":"DataList","name":"nightly","objects":{"items":[{"client":"srv01"}]}}])",
       {},
       {{"NIGHTLY", "srv01"}}},
      {"other types give type and name",
       R"([{"type":"MSSQL","name":"db01","objects":{"items":[{"client":"sql01"}]}}])",
       {},
       {{"MSSQL DB01", "sql01"}}},
      {"names are upper-cased beyond ASCII",
       R"([{"type":"datalist","name":"täglich","objects":{"items":[]}}])",
       {},
       {{"TÄGLICH", ""}}},
      {"two objects on one client give one pair, in first-seen order",
       R"([{"type":"datalist","name":"fs","objects":{"items":[
           {"client":"b"},{"client":"a"},{"client":"b"}]}}])",
       {},
       {{"FS", "b"}, {"FS", "a"}}},
      {"no objects give one pair with an empty asset",
       R"([{"type":"datalist","name":"empty"}])",
       {},
       {{"EMPTY", ""}}},
      {"virtual machines: last path element without the GUID suffix",
       R"j([{"type":"VEAgent","name":"vms","objects":{"items":[{"client":"vc01",
           "virtualDataCenter":{"virtualizationServer":"vc01.example","virtualHosts":{"host":[
             {"name":"/DC1/vm/Prod/web01 (GUID: 4211c9a3-55c4-f2b1-9a1f-0f3a2b4c5d6e)"},
             {"name":"  db02  "},
             {"name":"/DC1/vm/web01"}]}}}]}}])j",
       {},
       {{"VEAGENT VMS", "web01"}, {"VEAGENT VMS", "db02"}}},
      {"virtual machines: no host entry gives the virtualization server",
       R"([{"type":"veagent","name":"vms","objects":{"items":[
           {"virtualDataCenter":{"virtualizationServer":"vc01.example","virtualHosts":{"host":[]}}}]}}])",
       {},
       {{"VEAGENT VMS", "vc01.example"}}},
      {"virtual machines: an object without data center gives an empty asset",
       R"([{"type":"veagent","name":"vms","objects":{"items":[{"client":"x","virtualDataCenter":null}]}}])",
       {},
       {{"VEAGENT VMS", ""}}},
      {"copy and verification operations give pairs, other kinds none",
       "[]",
       {{"copy-weekly", "copy"}, {"verify-all", "verification"}, {"Copy2", "Copy"},
        {"consolidate", "consolidation"}},
       {{"COPY-WEEKLY", ""}, {"VERIFY-ALL", ""}}},
      {"duplicates stay",
       R"([{"type":"datalist","name":"a","objects":{"items":[{"client":"h"}]}},
           {"type":"datalist","name":"A","objects":{"items":[{"client":"h"}]}}])",
       {{"a", "copy"}},
       {{"A", "h"}, {"A", "h"}, {"A", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PolicyProcessor().Process(Specs(R"({"items":)" + c.backupSpecs + "}"),
                                         c.operations);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PolicyProcessorTest, PolicyNameMatchesTheSessionsName) {
  // A session's policy name is its "backupSpecification" upper-cased by the same function.
  EXPECT_EQ(resolvePolicyName("datalist", "nightly"), "NIGHTLY");
  EXPECT_EQ(resolvePolicyName("MSSQL", "db01"), "MSSQL DB01");
  EXPECT_EQ(resolvePolicyName("Oracle8", "éclair"), "ORACLE8 ÉCLAIR");
}

}  // namespace
}  // namespace dataProtectorV10
