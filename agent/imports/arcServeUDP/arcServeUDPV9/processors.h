// Job history rows turned into the agent's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/arcServeUDP/arcServeUDPV9/client.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace arcServeUDPV9 {

// An RFC 3339 window text as the 'YYYY-MM-DDThh:mm:ss' literal of the same instant in UTC.
utils::Result<std::string> convertDateToApiFormat(std::string_view rfc3339);
// A CONVERT style 126 text ("2024-05-01T13:00:00", optionally with a fraction), read as UTC.
utils::Result<int64_t> convertApiDateToTimestamp(std::string_view text);

std::string resolveJobStatus(int64_t status);
std::string resolveJobType(int64_t type);
std::string resolveJobLevel(int64_t level);
std::string resolveLogSeverity(int64_t severity);

// Days of retention from the plan's XML for the job's retention flag; 0 when none is found.
int64_t getRetentionDaysFromXML(int64_t retentionFlag, std::string_view policyXML);
// The Logs JSON of a job's log items ("" for none).
utils::Result<std::string> resolveLogs(std::string_view logs);
// Bytes of the first size named in a restore's messages; 0 when none is.
int64_t getSizeFromLogMessages(std::string_view messages);

struct PolicyProcessor {
  std::vector<utils::Policy> Process(std::vector<utils::Policy> policies) const { return policies; }
};
struct JobSessionProcessor {
  utils::Result<std::vector<utils::JobSession>> Process(const std::vector<Session>& rows) const;
};
struct RestoreEvidenceProcessor {
  utils::Result<std::vector<utils::RestoreEvidence>> Process(
      const std::vector<RestoreSession>& rows) const;
};

}  // namespace arcServeUDPV9
