// Policy rows of block storage: one per assignment of a known volume backup policy to a volume,
// boot volume or volume group.
#pragma once

#include <string>
#include <vector>

#include "agent/imports/oracleBackup/ociapi/types.h"
#include "agent/utils/records.h"

namespace oracleBackupV1::policyBlockStorage {

// "<displayName> (<OCID>)".
std::string PolicyName(std::string_view displayName, std::string_view id);

// The rows of one asset: for each of its assignments, in order, a row naming the first known
// policy with the assignment's policy OCID (exact comparison) and the asset's display name.
// An assignment naming no known policy gives no row.
std::vector<utils::Policy> AssignmentRows(
    const std::vector<ociapi::Named>& knownPolicies, const ociapi::Named& asset,
    const std::vector<ociapi::VolumeBackupPolicyAssignment>& assignments);

}  // namespace oracleBackupV1::policyBlockStorage
