#include "agent/imports/commvault/commvaultV1132/processor/policy/policy.h"

#include <set>
#include <string>
#include <utility>

namespace commvaultV1132::processor::policy {

std::vector<utils::Policy> Process(const std::vector<utils::Policy>& policies) {
  std::vector<utils::Policy> kept;
  std::set<std::pair<std::string, std::string>> seen;
  for (const utils::Policy& p : policies) {
    if (seen.emplace(p.PolicyName, p.AssetName).second) kept.push_back(p);
  }
  return kept;
}

}  // namespace commvaultV1132::processor::policy
