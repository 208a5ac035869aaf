// Policy pairs without exact duplicates.
#pragma once

#include <vector>

#include "agent/utils/records.h"

namespace commvaultV1132::processor::policy {

// Keeps each pair whose policy name and asset name (both compared exactly, letter case
// included) no earlier pair had, in the order of first appearance.
std::vector<utils::Policy> Process(const std::vector<utils::Policy>& policies);

}  // namespace commvaultV1132::processor::policy
