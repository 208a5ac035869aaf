// The block storage half of the policy step: the Oracle-defined and the compartments' volume
// backup policies, and one row per assignment of such a policy to a volume, boot volume or
// volume group.
#pragma once

#include <vector>

#include "agent/imports/oracleBackup/oracleBackupV1/types/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace oracleBackupV1::policyBlockStorage {

// Rows of volumes, then boot volumes, then volume groups. The policy lists must succeed; an
// asset list that fails in a compartment, or an asset whose assignments cannot be read, leaves
// those assets out with a warning.
utils::Result<std::vector<utils::Policy>> GetPolicies(const types::Api& oc,
                                                      const types::CompartmentIds& compartments);

}  // namespace oracleBackupV1::policyBlockStorage
