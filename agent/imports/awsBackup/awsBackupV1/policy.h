// The policy step's rows: one per plan, selection and selected resource, each resource shown by
// its display name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/records.h"
#include "base/error/error.h"

namespace awsBackupV1 {

struct policyItem {
  std::string PolicyName;
  std::string AssetName;
  friend bool operator==(const policyItem&, const policyItem&) = default;
};

class PolicyProcessor {
 public:
  virtual ~PolicyProcessor() = default;
  virtual std::vector<utils::Policy> ProcessPolicies(const std::vector<policyItem>& items) const = 0;
};

class PreparePolicy final : public PolicyProcessor {
 public:
  std::vector<utils::Policy> ProcessPolicies(const std::vector<policyItem>& items) const override;
};

// A resource's name in its own service (the ARN's service text, the resource id or, for
// "kafka", the whole ARN); empty when none was found.
using NameLookup = std::function<std::string(std::string_view service, const std::string& id)>;

// The display text of a selection's resource: "default (name)" or the default name alone (an
// S3 bucket's name is its own id). A service outside the table adds the warning
// "Service not defined: %s.\n ARN: %s". A text that is not an ARN (the wildcard "*") stands as
// it is, with the warning "Resource is not an ARN: %s".
std::string getResourceName(const std::string& resource, const NameLookup& lookup);

}  // namespace awsBackupV1
