#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyBlockStorage/blockStorage.h"
#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyDatabaseBackup/databaseBackup.h"

namespace oracleBackupV1 {
namespace {

TEST(OciPolicyBlockStorage, AssignmentRows) {
  // Oracle-defined policies first, then a compartment's; "dup" appears twice with one OCID.
  const std::vector<ociapi::Named> known = {
      {"ocid1.volumebackuppolicy.oc1..gold", "gold"},
      {"ocid1.volumebackuppolicy.oc1..silver", "silver"},
      {"ocid1.volumebackuppolicy.oc1.iad.daily", "Daily"},
      {"ocid1.volumebackuppolicy.oc1.iad.daily", "shadowed"},
  };
  const ociapi::Named vol{"ocid1.volume.oc1.iad.v1", "data-vol"};
  struct Case {
    const char* name;
    std::vector<ociapi::VolumeBackupPolicyAssignment> assignments;
    std::vector<utils::Policy> want;
  };
  const std::vector<Case> cases = {
      {"one Oracle-defined policy",
       {{"a1", vol.Id, "ocid1.volumebackuppolicy.oc1..gold"}},
       {{"gold (ocid1.volumebackuppolicy.oc1..gold)", "data-vol"}}},
      {"two assignments keep their order; first policy of an OCID wins",
       {{"a1", vol.Id, "ocid1.volumebackuppolicy.oc1.iad.daily"},
        {"a2", vol.Id, "ocid1.volumebackuppolicy.oc1..silver"}},
       {{"Daily (ocid1.volumebackuppolicy.oc1.iad.daily)", "data-vol"},
        {"silver (ocid1.volumebackuppolicy.oc1..silver)", "data-vol"}}},
      {"unknown policy, case-different OCID and empty policy OCID give nothing",
       {{"a1", vol.Id, "ocid1.volumebackuppolicy.oc1..bronze"},
        {"a2", vol.Id, "OCID1.VOLUMEBACKUPPOLICY.OC1..GOLD"},
        {"a3", vol.Id, ""}},
       {}},
      {"no assignment", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policyBlockStorage::AssignmentRows(known, vol, c.assignments), c.want) << c.name;
  }
  // A known policy without an OCID is never matched by an assignment without one.
  EXPECT_TRUE(policyBlockStorage::AssignmentRows({{"", "nameless"}}, vol, {{"a", vol.Id, ""}}).empty());
}

TEST(OciPolicyDatabase, DuplicatesAndRows) {
  const std::vector<ociapi::ProtectionPolicySummary> listed = {
      {"ocid1.pp.2", "Silver"}, {"ocid1.pp.1", "Gold"}, {"ocid1.pp.2", "Silver"},
      {"", "no id"},           {"ocid1.pp.1", "Gold"}, {"ocid1.pp.3", "Bronze"},
  };
  const std::vector<ociapi::ProtectionPolicySummary> want = {
      {"ocid1.pp.2", "Silver"}, {"ocid1.pp.1", "Gold"}, {"ocid1.pp.3", "Bronze"}};
  const auto kept = policyDatabaseBackup::RemoveDuplicateProtectionPolicies(listed);
  ASSERT_EQ(kept.size(), want.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].Id, want[i].Id) << i;

  const ociapi::ProtectionPolicySummary gold{"ocid1.pp.1", "Gold"};
  struct Case {
    const char* name;
    ociapi::ProtectedDatabaseSummary protectedDb;
    std::optional<ociapi::Database> database;
    std::optional<utils::Policy> want;
  };
  const std::vector<Case> cases = {
      {"named by dbName", {"pd1", "ocid1.database.1"}, ociapi::Database{"ocid1.database.1", "SALES"},
       utils::Policy{"Gold (ocid1.pp.1)", "SALES"}},
      {"failed lookup: named by OCID", {"pd2", "ocid1.database.2"}, std::nullopt,
       utils::Policy{"Gold (ocid1.pp.1)", "ocid1.database.2"}},
      {"no dbName: named by OCID", {"pd3", "ocid1.database.3"}, ociapi::Database{"ocid1.database.3", ""},
       utils::Policy{"Gold (ocid1.pp.1)", "ocid1.database.3"}},
      {"no database OCID: no row", {"pd4", ""}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policyDatabaseBackup::ProtectedDatabaseRow(gold, c.protectedDb, c.database), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace oracleBackupV1
