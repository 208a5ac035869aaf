// Data Protector's backup specs and object operations turned into policy pairs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/dataProtector/dataProtectorV10/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace dataProtectorV10 {

class PolicyProcessorInterface {
 public:
  virtual ~PolicyProcessorInterface() = default;
  virtual utils::Result<std::vector<utils::Policy>> Process(
      const std::vector<BackupSpec>& backupSpecs,
      const std::vector<ObjectOperation>& objectOperations) = 0;
};

// The pairs of the backupSpecs, in order, then those of the object operations; duplicates
// are kept. Never fails on the product's data: missing parts read as empty.
class PolicyProcessor final : public PolicyProcessorInterface {
 public:
  utils::Result<std::vector<utils::Policy>> Process(
      const std::vector<BackupSpec>& backupSpecs,
      const std::vector<ObjectOperation>& objectOperations) override;
};

// One pair per distinct asset of a backup spec's objects (first-seen order), or one pair
// with an empty asset when they give none.
std::vector<utils::Policy> processBackupSpecs(const std::vector<BackupSpec>& backupSpecs);
// One pair with an empty asset per operation of type exactly "copy" or "verification".
std::vector<utils::Policy> processObjectOperations(const std::vector<ObjectOperation>& operations);
// The name of a backup spec: its name for the type "datalist" (letter case aside), else its
// type, a blank and its name; upper-cased (UpperName). Its sessions carry the same name.
std::string resolvePolicyName(std::string_view type, std::string_view name);
// The asset names of one object: for a "veagent" backup spec the virtual machines of the
// object's data center (last path element, without its " (GUID:" suffix, trimmed), or its
// virtualization server when it lists none; for any other, the object's client.
std::vector<std::string> resolvePolicyAssets(std::string_view specificationType,
                                             const SpecificationObject& object);

}  // namespace dataProtectorV10
