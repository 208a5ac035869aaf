// Data Protector's backup specifications and object operations turned into policy pairs.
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
      const std::vector<Specification>& specifications,
      const std::vector<ObjectOperation>& objectOperations) = 0;
};

// The pairs of the specifications, in order, then those of the object operations; duplicates
// are kept. Never fails on the product's data: missing parts read as empty.
class PolicyProcessor final : public PolicyProcessorInterface {
 public:
  utils::Result<std::vector<utils::Policy>> Process(
      const std::vector<Specification>& specifications,
      const std::vector<ObjectOperation>& objectOperations) override;
};

// One pair per distinct asset of a specification's objects (first-seen order), or one pair
// with an empty asset when they give none.
std::vector<utils::Policy> processSpecifications(const std::vector<Specification>& specifications);
// One pair with an empty asset per operation of type exactly "copy" or "verification".
std::vector<utils::Policy> processObjectOperations(const std::vector<ObjectOperation>& operations);
// The name of a specification: its name for the type "datalist" (letter case aside), else its
// type, a blank and its name; upper-cased (UpperName). Its sessions carry the same name.
std::string resolvePolicyName(std::string_view type, std::string_view name);
// The asset names of one object: for a "veagent" specification the virtual machines of the
// object's data center (last path element, without its " (GUID:" suffix, trimmed), or its
// virtualization server when it lists none; for any other, the object's client.
std::vector<std::string> resolvePolicyAssets(std::string_view specificationType,
                                             const SpecificationObject& object);

}  // namespace dataProtectorV10
