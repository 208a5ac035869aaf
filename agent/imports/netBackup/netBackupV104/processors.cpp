#include "agent/imports/netBackup/netBackupV104/processors.h"

#include <utility>

namespace netBackupV104 {

std::vector<utils::Policy> ProcessPolicies(std::vector<policyItem> items) {
  std::vector<utils::Policy> out;
  out.reserve(items.size());
  for (auto& i : items) {
    utils::Policy p;
    p.PolicyName = std::move(i.PolicyName);
    p.AssetName = std::move(i.AssetName);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<utils::JobSession> ProcessJobSessions(std::vector<jobSessionItem> items) {
  std::vector<utils::JobSession> out;
  out.reserve(items.size());
  for (auto& i : items) {
    utils::JobSession s;
    s.PolicyName = std::move(i.PolicyName);
    s.Status = std::move(i.Status);
    s.StartTime = i.StartTime;
    s.EndTime = i.EndTime;
    s.Size = std::move(i.Size);
    s.SessionId = std::move(i.SessionId);
    s.Level = std::move(i.Level);
    s.ExpirationAt = i.ExpirationAt;
    s.Type = std::move(i.Type);
    s.Assets = std::move(i.Assets);
    s.Logs = std::move(i.Logs);
    out.push_back(std::move(s));
  }
  items.clear();
  return out;
}

std::vector<utils::RestoreEvidence> ProcessRestores(std::vector<restoreItem> items) {
  std::vector<utils::RestoreEvidence> out;
  out.reserve(items.size());
  for (auto& i : items) {
    utils::RestoreEvidence r;
    r.SessionId = std::move(i.SessionId);
    r.StartTime = i.StartTime;
    r.EndTime = i.EndTime;
    r.Status = std::move(i.Status);
    r.Size = std::move(i.Size);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace netBackupV104
