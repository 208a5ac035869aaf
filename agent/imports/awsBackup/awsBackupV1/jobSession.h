// The job-session step's rows: one per finished backup job of the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/imports/awsBackup/awsapi/backup.h"
#include "agent/utils/records.h"

namespace awsBackupV1 {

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

class JobSessionProcessor {
 public:
  virtual ~JobSessionProcessor() = default;
  virtual std::vector<utils::JobSession> ProcessJobSessions(
      const std::vector<jobSessionItem>& items) const = 0;
};

class PrepareJobSessionProcessor final : public JobSessionProcessor {
 public:
  std::vector<utils::JobSession> ProcessJobSessions(
      const std::vector<jobSessionItem>& items) const override;
};

// Jobs in these states are not finished and give no row.
bool SkippedJobState(const std::string& state);

// The rules of a plan's current version (GetBackupPlan).
using PlanRules =
    std::function<utils::Result<std::vector<awsapi::BackupRule>>(const std::string& plan_id)>;

// The row of one finished job. `plans` are the plans of the policy step; `now` gives the
// default expiry (now plus 999 calendar years). A failing `rules` call is the step's error.
utils::Result<jobSessionItem> createJobSessionItem(const awsapi::BackupJob& job,
                                                   const std::vector<awsapi::BackupPlanSummary>& plans,
                                                   const PlanRules& rules,
                                                   std::chrono::system_clock::time_point now);

// The part of the ARN after its last ":", and " (name)" when the job names its resource.
std::string getDefaultResourceName(const awsapi::BackupJob& job);

}  // namespace awsBackupV1
