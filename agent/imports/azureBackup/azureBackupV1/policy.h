// Protected items and backup policies of every vault: the run's Policy records (one per policy
// and asset that uses it) and the asset and policy levels of the run's table, which the job
// sessions read for their policy names and retention.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/imports/azureBackup/azureBackupV1/client.h"
#include "agent/utils/records.h"
#include "base/json/json.h"

namespace azureBackupV1 {

struct assetProperties {
  std::string FriendlyName;
  std::optional<std::string> ComputerName;
  std::optional<std::string> PolicyId;
  std::optional<std::string> PolicyName;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("friendlyName", &assetProperties::FriendlyName),
                           json::Field("computerName", &assetProperties::ComputerName),
                           json::Field("policyId", &assetProperties::PolicyId),
                           json::Field("policyName", &assetProperties::PolicyName));
  }
};

// One protected item.
struct assetResponse {
  assetProperties Properties;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("properties", &assetResponse::Properties));
  }
};

struct policyItem {
  std::string PolicyName;
  std::string AssetName;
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

// The name a protected item is recorded under: the computer name for a friendly name that is a
// path (when the item has a non-empty one), else the friendly name.
std::string getAssetName(const assetProperties& asset);
// The policy a protected item names: "policyName" when present (also empty), else the last part
// of "policyId"; none when the item names neither.
std::optional<std::string> getPolicyName(const assetProperties& asset);

}  // namespace azureBackupV1
