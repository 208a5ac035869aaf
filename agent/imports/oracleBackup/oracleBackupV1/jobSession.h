// The run's job-session rows, gathered from the five sources and handed on as the hub's job
// sessions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/utils/records.h"

namespace oracleBackupV1 {

struct jobSessionItem {
  std::string PolicyName;
  std::string Status;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Size;
  std::string SessionId;
  std::string Level;
  int64_t ExpirationAt = 0;
  std::string Type;
  std::string Assets;
  std::string Logs;
  friend bool operator==(const jobSessionItem&, const jobSessionItem&) = default;
};

// A source's row, field by field.
jobSessionItem ToJobSessionItem(const utils::JobSession& row);

class JobSessionProcessor {
 public:
  virtual ~JobSessionProcessor() = default;
  virtual std::vector<utils::JobSession> ProcessJobSessions(
      const std::vector<jobSessionItem>& items) const = 0;
};

// Copies each row field by field, in order.
class PrepareJobSessionProcessor final : public JobSessionProcessor {
 public:
  std::vector<utils::JobSession> ProcessJobSessions(
      const std::vector<jobSessionItem>& items) const override;
};

}  // namespace oracleBackupV1
