/*
 * Turns a source's session into the run's own row and back, all eleven fields each way. The braces
 * fill fields by position, so their order must follow the struct declarations: two swapped fields
 * of one type would still compile.
 */
#include "agent/imports/oracleBackup/oracleBackupV1/jobSession.h"

namespace oracleBackupV1 {

jobSessionItem ToJobSessionItem(const utils::JobSession& r) {
  return jobSessionItem{r.PolicyName, r.Status,       r.StartTime, r.EndTime, r.Size, r.SessionId,
                        r.Level,      r.ExpirationAt, r.Type,      r.Assets,  r.Logs};
}

std::vector<utils::JobSession> PrepareJobSessionProcessor::ProcessJobSessions(
    const std::vector<jobSessionItem>& items) const {
  std::vector<utils::JobSession> out;
  out.reserve(items.size());
  for (const auto& i : items) {
    out.push_back(utils::JobSession{i.PolicyName, i.Status, i.StartTime, i.EndTime, i.Size,
                                    i.SessionId, i.Level, i.ExpirationAt, i.Type, i.Assets,
                                    i.Logs});
  }
  return out;
}

}  // namespace oracleBackupV1
