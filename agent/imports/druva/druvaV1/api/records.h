// The records into which every Druva workload turns what the service reports, so that the
// processing treats all workloads alike.
#pragma once

#include <cstdint>
#include <string>

namespace druvaV1::api {

// One backup job as the service reports it.
struct JobSession {
  std::string Endpoint;  // the workload key that produced it
  int64_t JobId = 0;
  int64_t PolicyId = 0;
  int64_t BackupsetId = 0;
  std::string StartTime;  // RFC 3339; may be empty
  std::string EndTime;    // RFC 3339; empty while the job runs
  uint64_t Size = 0;      // bytes transferred
  std::string Status;     // "Successful" for a job without failure
  std::string Asset;
  std::string ErrorCode;
  std::string ErrorMessage;

  friend bool operator==(const JobSession&, const JobSession&) = default;
};

// One restore job.
struct Restore {
  std::string Endpoint;
  int64_t RestoreId = 0;
  std::string StartTime;
  std::string EndTime;  // empty while running
  uint64_t Size = 0;    // bytes restored
  std::string Status;

  friend bool operator==(const Restore&, const Restore&) = default;
};

// How long a policy keeps backups; 0 where the service gives none or no number.
struct Retention {
  int64_t Daily = 0;    // days
  int64_t Weekly = 0;   // weeks
  int64_t Monthly = 0;  // months
  int64_t Yearly = 0;   // years

  friend bool operator==(const Retention&, const Retention&) = default;
};

// One policy as applied to one backupset.
struct Policy {
  int64_t PolicyId = 0;
  std::string PolicyType;
  std::string PolicyName;
  std::string PolicyFullName;  // type|name|backupset name, set by the workload table
  int64_t BackupsetId = 0;
  std::string BackupsetName;
  std::string AssetName;
  druvaV1::api::Retention Retention;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// One backupset.
struct Backupset {
  int64_t BackupsetId = 0;
  std::string BackupsetName;
  int64_t PolicyId = 0;
  std::string PolicyName;
  std::string AssetName;

  friend bool operator==(const Backupset&, const Backupset&) = default;
};

}  // namespace druvaV1::api
