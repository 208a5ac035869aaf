// The database half of the policy step: the protection policies of the database recovery
// service and one row per database each of them protects.
#pragma once

#include <vector>

#include "agent/imports/oracleBackup/oracleBackupV1/types/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace oracleBackupV1::policyDatabaseBackup {

// Policies are taken once per OCID, in the order first listed. The policy lists must succeed;
// a policy whose protected databases cannot all be listed gives no rows (with a warning); a
// database that cannot be looked up is named by its OCID.
utils::Result<std::vector<utils::Policy>> GetPolicies(const types::Api& oc,
                                                      const types::CompartmentIds& compartments);

}  // namespace oracleBackupV1::policyDatabaseBackup
