#include "agent/imports/veeam/veaamV12/processors.h"

namespace veeamV12 {

std::vector<utils::Policy> PreparePolicy::ProcessPolicies(
    const std::vector<policyItem>& items) const {
  std::vector<utils::Policy> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    out.push_back(utils::Policy{.PolicyName = item.PolicyName, .AssetName = item.AssetName});
  }
  return out;
}

std::vector<utils::JobSession> PrepareJobSessionProcessor::ProcessJobSessions(
    const std::vector<jobSessionItem>& items) const {
  std::vector<utils::JobSession> out;
  out.reserve(items.size());
  for (const auto& i : items) {
    out.push_back(utils::JobSession{.PolicyName = i.PolicyName,
                                    .Status = i.Status,
                                    .StartTime = i.StartTime,
                                    .EndTime = i.EndTime,
                                    .Size = i.Size,
                                    .SessionId = i.SessionId,
                                    .Level = i.Level,
                                    .ExpirationAt = i.ExpirationAt,
                                    .Type = i.Type,
                                    .Assets = i.Assets,
                                    .Logs = i.Logs});
  }
  return out;
}

std::vector<utils::RestoreEvidence> PrepareRestoreProcessor::ProcessRestores(
    const std::vector<restoreItem>& items) const {
  std::vector<utils::RestoreEvidence> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    out.push_back(utils::RestoreEvidence{.SessionId = item.SessionId,
                                         .StartTime = item.StartTime,
                                         .EndTime = item.EndTime,
                                         .Status = item.Status,
                                         .Size = item.Size});
  }
  return out;
}

}  // namespace veeamV12
