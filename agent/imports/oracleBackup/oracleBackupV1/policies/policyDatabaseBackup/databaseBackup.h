// Policy rows of database protection: one per protected database of each protection policy.
#pragma once

#include <optional>
#include <vector>

#include "agent/imports/oracleBackup/ociapi/types.h"
#include "agent/utils/records.h"

namespace oracleBackupV1::policyDatabaseBackup {

// One policy per OCID, in the order first seen; policies without an OCID are dropped.
std::vector<ociapi::ProtectionPolicySummary> RemoveDuplicateProtectionPolicies(
    const std::vector<ociapi::ProtectionPolicySummary>& policies);

// The row of one protected database. `database` is its looked-up record, or none when the
// lookup failed; the database is then named by its OCID, as it is when the record has no
// dbName. A protected database without a database OCID gives no row.
std::optional<utils::Policy> ProtectedDatabaseRow(
    const ociapi::ProtectionPolicySummary& policy, const ociapi::ProtectedDatabaseSummary& protectedDb,
    const std::optional<ociapi::Database>& database);

}  // namespace oracleBackupV1::policyDatabaseBackup
