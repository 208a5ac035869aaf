// The policy step: the schedules and the nodes associated with them.
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/client.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/commands.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/processors.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/replies.h"
#include "agent/utils/location_error.h"

namespace IBMStorageProtectV8122 {

utils::Result<std::vector<policyItem>> IBMStorageProtectClient::GetPolicies() {
  auto body = makeRequestPost(kCommandPath, queryPolicies());
  if (!body) return utils::Fail(utils::WrapErr(body.error()));
  auto rows = ParseRows<policyItem>(*body);
  if (!rows) return utils::Fail(utils::WrapErr(rows.error()));
  return rows;
}

std::vector<utils::Policy> IBMStorageProtectPolicyProcessor::ProcessPolicies(
    const std::vector<policyItem>& rows) const {
  std::vector<utils::Policy> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(utils::Policy{.PolicyName = makePolicyName(row.DomainName, row.ScheduleName),
                                .AssetName = makeAssetName(row.NodeName, row.TcpName)});
  }
  return out;
}

std::string makePolicyName(const std::optional<std::string>& domainName,
                           std::string_view scheduleName) {
  if (!domainName) return std::string(scheduleName);
  return std::string(scheduleName) + " (" + *domainName + ")";
}

std::string makeAssetName(std::string_view nodeName, const std::optional<std::string>& tcpName) {
  if (!tcpName) return std::string(nodeName);
  if (nodeName.empty()) return *tcpName;
  return std::string(nodeName) + " (" + *tcpName + ")";
}

bool isPolicyInList(const policyItem& policy, const std::vector<policyItem>& list) {
  for (const auto& other : list) {
    if (other.ScheduleName == policy.ScheduleName &&
        other.DomainName.value_or("") == policy.DomainName.value_or("") &&
        other.NodeName == policy.NodeName &&
        other.TcpName.value_or("") == policy.TcpName.value_or("")) {
      return true;
    }
  }
  return false;
}

}  // namespace IBMStorageProtectV8122
