// Backup jobs of the window as job sessions: the job listing of every vault, each job's detail
// from the vault that listed it, the policy and retention of the job's asset, and the
// conversion of times, size, level, assets and logs. The listing and the details serve the
// restores too (restore.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/imports/azureBackup/azureBackupV1/client.h"
#include "agent/utils/records.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace azureBackupV1 {

// One entry of a job listing.
struct jobSessionProperties {
  std::string EntityFriendlyName;
  std::string Status;
  std::string StartTime;
  std::string EndTime;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("entityFriendlyName", &jobSessionProperties::EntityFriendlyName),
                           json::Field("status", &jobSessionProperties::Status),
                           json::Field("startTime", &jobSessionProperties::StartTime),
                           json::Field("endTime", &jobSessionProperties::EndTime));
  }
};

struct jobSessionResponse {
  std::string SessionId;
  jobSessionProperties Properties;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &jobSessionResponse::SessionId),
                           json::Field("properties", &jobSessionResponse::Properties));
  }
};

// A job's detail.
struct PropertyBag {
  std::optional<std::string> VMName;
  std::optional<std::string> RecoveryPointExpiryTimeInUTC;
  std::optional<std::string> BackupType;
  std::optional<std::string> BackupSize;
  std::optional<std::string> DataTransferredInKB;
  std::optional<std::string> DataTransferredInMb;
  std::optional<std::string> DataTransferredInGB;
  std::optional<std::string> DataTransferredInTB;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("VM Name", &PropertyBag::VMName, json::OmitEmpty),
        json::Field("Recovery Point Expiry Time in UTC", &PropertyBag::RecoveryPointExpiryTimeInUTC,
                    json::OmitEmpty),
        json::Field("Backup Type", &PropertyBag::BackupType, json::OmitEmpty),
        json::Field("Backup Size", &PropertyBag::BackupSize, json::OmitEmpty),
        json::Field("Data Transferred (in KB)", &PropertyBag::DataTransferredInKB, json::OmitEmpty),
        json::Field("Data Transferred (in MB)", &PropertyBag::DataTransferredInMb, json::OmitEmpty),
        json::Field("Data Transferred (in GB)", &PropertyBag::DataTransferredInGB, json::OmitEmpty),
        json::Field("Data Transferred (in TB)", &PropertyBag::DataTransferredInTB, json::OmitEmpty));
  }
};

struct jobSessionDetailExtendedInfo {
  std::optional<PropertyBag> Bag;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("propertyBag", &jobSessionDetailExtendedInfo::Bag));
  }
};

struct jobSessionDetailError {
  std::optional<int64_t> ErrorCode;
  std::optional<std::string> ErrorString;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("errorCode", &jobSessionDetailError::ErrorCode),
                           json::Field("errorString", &jobSessionDetailError::ErrorString));
  }
};

struct jobSessionDetailProperties {
  std::optional<std::vector<jobSessionDetailError>> ErrorDetails;
  std::string EntityFriendlyName;
  std::string Status;
  std::string StartTime;
  std::string EndTime;
  jobSessionDetailExtendedInfo ExtendedInfo;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("errorDetails", &jobSessionDetailProperties::ErrorDetails),
        json::Field("entityFriendlyName", &jobSessionDetailProperties::EntityFriendlyName),
        json::Field("status", &jobSessionDetailProperties::Status),
        json::Field("startTime", &jobSessionDetailProperties::StartTime),
        json::Field("endTime", &jobSessionDetailProperties::EndTime),
        json::Field("extendedInfo", &jobSessionDetailProperties::ExtendedInfo));
  }
};

// The retention of one policy schedule.
struct RetentionInfo {
  std::string DurationType;
  int64_t Count = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("durationType", &RetentionInfo::DurationType),
                           json::Field("count", &RetentionInfo::Count));
  }
};

struct jobSessionDetailResponse {
  std::string SessionId;
  jobSessionDetailProperties Properties;
  // Set from the run's table, not read from the answer.
  std::optional<std::string> PolicyName;
  std::optional<RetentionInfo> Retention;

  // The answer has no keys of these two names at its top level; they show in debug data.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &jobSessionDetailResponse::SessionId),
                           json::Field("properties", &jobSessionDetailResponse::Properties),
                           json::Field("PolicyName", &jobSessionDetailResponse::PolicyName),
                           json::Field("Retention", &jobSessionDetailResponse::Retention));
  }
};

// The eleven fields of a JobSession.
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
};

class JobSessionProcessor {
 public:
  virtual ~JobSessionProcessor() = default;
  virtual std::vector<utils::JobSession> ProcessJobSessions(const std::vector<jobSessionItem>& items) const = 0;
};

class PrepareJobSessionProcessor final : public JobSessionProcessor {
 public:
  std::vector<utils::JobSession> ProcessJobSessions(const std::vector<jobSessionItem>& items) const override;
};

// The help link that ends the text of the failed session made for a job whose machine is gone.
inline constexpr char kVmGoneMessage[] =
    "Could not perform the operation as VM no longer exists. Stop protecting virtual machine "
    "without deleting backup data. More details at http://go.microsoft.com/fwlink/?LinkId=808124";
inline constexpr int64_t kVmGoneCode = 808124;

// The job listing's filter of the window and the operation ("Backup", "Restore").
std::string jobFilter(const std::string& start, const std::string& end, const std::string& operation);

// The retention of a policy; none when the policy has none.
std::optional<RetentionInfo> getRetentionInfo(const policyResponse& policy);

// The failed detail that stands for a listed job whose detail is gone.
jobSessionDetailResponse createFailedJobSession(const jobSessionResponse& job);

// Start and end in Unix seconds.
utils::Result<std::pair<int64_t, int64_t>> processSessionTimes(const jobSessionDetailResponse& detail);
// The size in bytes from "Backup Size" or a "Data Transferred" field; "0" without either.
utils::Result<std::string> calculateSize(const std::optional<PropertyBag>& bag);
std::string determineJobLevel(const std::optional<PropertyBag>& bag);
int64_t getRetentionMultiplier(const std::string& durationType);
std::string processLogs(const jobSessionDetailResponse& detail, int64_t endTime);

// One session; the caller has already put the start time in place of an empty end time.
utils::Result<jobSessionItem> processJobSession(const jobSessionDetailResponse& detail);
// Every detail that is not "InProgress", in order; the first error ends it.
utils::Result<std::vector<jobSessionItem>> processJobSessions(std::vector<jobSessionDetailResponse> details);

}  // namespace azureBackupV1
