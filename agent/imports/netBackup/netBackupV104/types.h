// The NetBackup REST API's answers as the importer reads them, and the importer's own rows.
// Unknown keys are ignored; a missing key or null leaves the field empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace netBackupV104 {

// The connection's settings.
struct Config {
  std::string ApiUrl;
  std::string Username;
  std::string Password;
  std::string DomainType;
  std::string DomainName;
};

// One entry of a job's try-logs.
struct TryLogEntry {
  std::string Message;
  std::string Severity;
  std::string Timestamp;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("message", &TryLogEntry::Message),
                           json::Field("severity", &TryLogEntry::Severity, json::OmitEmpty),
                           json::Field("timestamp", &TryLogEntry::Timestamp));
  }
  bool operator==(const TryLogEntry&) const = default;
};

struct tryLogsAttributes {
  std::vector<TryLogEntry> TryLogEntries;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tryLogEntries", &tryLogsAttributes::TryLogEntries));
  }
  bool operator==(const tryLogsAttributes&) const = default;
};

struct tryLogsData {
  std::string Id;
  tryLogsAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &tryLogsData::Id),
                           json::Field("attributes", &tryLogsData::Attributes));
  }
  bool operator==(const tryLogsData&) const = default;
};

// The answer of "/admin/jobs/<n>/try-logs".
struct tryLogsResponse {
  std::vector<tryLogsData> Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("data", &tryLogsResponse::Data));
  }
  bool operator==(const tryLogsResponse&) const = default;
};

struct jobSessionListAttributes {
  uint64_t JobId = 0;
  std::string PolicyName;
  uint64_t ParentJobId = 0;
  uint64_t Size = 0;  // kilobytes
  std::string State;
  // Never sent by the server: the try-logs of a stored orphan.
  std::optional<tryLogsResponse> Logs;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobId", &jobSessionListAttributes::JobId),
                           json::Field("policyName", &jobSessionListAttributes::PolicyName),
                           json::Field("parentJobId", &jobSessionListAttributes::ParentJobId),
                           json::Field("kilobytesTransferred", &jobSessionListAttributes::Size),
                           json::Field("state", &jobSessionListAttributes::State),
                           json::Field("logs", &jobSessionListAttributes::Logs));
  }
  bool operator==(const jobSessionListAttributes&) const = default;
};

// One item of a job list; also the record kept in running_jobs.
struct jobSessionListData {
  std::string Id;
  jobSessionListAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &jobSessionListData::Id),
                           json::Field("attributes", &jobSessionListData::Attributes));
  }
  bool operator==(const jobSessionListData&) const = default;

  bool IsParent() const {
    return Attributes.ParentJobId == 0 || Attributes.ParentJobId == Attributes.JobId;
  }
  // The stored form: compact JSON, every key written, "logs" null when absent.
  std::string ToString() const { return json::Marshal(*this); }
};

// "data" -> "attributes" of a job detail.
struct jobSessionDetailAttributes {
  std::string PolicyName;
  int64_t Status = 0;
  std::string StartTime;
  std::string EndTime;
  uint64_t JobId = 0;
  std::string ScheduleType;
  uint64_t RetentionLevel = 0;
  std::string JobType;
  std::string ClientName;
  static constexpr auto JsonFields() {
    using A = jobSessionDetailAttributes;
    return std::make_tuple(
        json::Field("policyName", &A::PolicyName), json::Field("status", &A::Status),
        json::Field("startTime", &A::StartTime), json::Field("endTime", &A::EndTime),
        json::Field("jobId", &A::JobId), json::Field("scheduleType", &A::ScheduleType),
        json::Field("retentionLevel", &A::RetentionLevel), json::Field("jobType", &A::JobType),
        json::Field("clientName", &A::ClientName));
  }
};
struct jobSessionDetailData {
  jobSessionDetailAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("attributes", &jobSessionDetailData::Attributes));
  }
};
struct jobSessionDetailResponse {
  jobSessionDetailData Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("data", &jobSessionDetailResponse::Data));
  }
};

// One parent's result before conversion.
struct jobSessionResponse {
  std::string PolicyName;
  int64_t Status = 0;
  std::string StartTime;
  std::string EndTime;
  uint64_t Size = 0;  // kilobytes of the whole family
  uint64_t SessionId = 0;
  std::string Level;
  int64_t ExpirationAt = 0;  // the retention period in seconds
  std::string Type;
  std::string Assets;
  std::string Logs;
  static constexpr auto JsonFields() {
    using R = jobSessionResponse;
    return std::make_tuple(
        json::Field("policy_name", &R::PolicyName), json::Field("status", &R::Status),
        json::Field("start_time", &R::StartTime), json::Field("end_time", &R::EndTime),
        json::Field("size", &R::Size), json::Field("session_id", &R::SessionId),
        json::Field("level", &R::Level), json::Field("expiration_at", &R::ExpirationAt),
        json::Field("type", &R::Type), json::Field("assets", &R::Assets),
        json::Field("logs", &R::Logs));
  }
};

struct retentionLevelAttributes {
  int64_t RetentionPeriodInSeconds = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("retentionPeriodInSeconds",
                                       &retentionLevelAttributes::RetentionPeriodInSeconds));
  }
};
struct retentionLevelData {
  std::string Id;
  retentionLevelAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &retentionLevelData::Id),
                           json::Field("attributes", &retentionLevelData::Attributes));
  }
};
struct retentionLevelsResponse {
  std::vector<retentionLevelData> Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("data", &retentionLevelsResponse::Data));
  }
};

// Policies.
struct policyListData {
  std::string Id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &policyListData::Id));
  }
};
struct policyClient {
  std::string HostName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("hostName", &policyClient::HostName));
  }
};
struct policyDetail {
  std::string PolicyName;
  std::vector<policyClient> Clients;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("policyName", &policyDetail::PolicyName),
                           json::Field("clients", &policyDetail::Clients));
  }
};
struct policyDetailAttributes {
  policyDetail Policy;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("policy", &policyDetailAttributes::Policy));
  }
};
struct policyDetailData {
  policyDetailAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("attributes", &policyDetailData::Attributes));
  }
};
struct policyDetailResponse {
  policyDetailData Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("data", &policyDetailResponse::Data));
  }
};

struct protectPlanPolicyName {
  std::string PolicyName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("policyName", &protectPlanPolicyName::PolicyName));
  }
};
struct protectPlanDefinition {
  protectPlanPolicyName Policy;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("policy", &protectPlanDefinition::Policy));
  }
};
struct protectPlanAttributes {
  std::string WorkloadType;
  protectPlanDefinition PolicyDefinition;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workloadType", &protectPlanAttributes::WorkloadType),
                           json::Field("policyDefinition", &protectPlanAttributes::PolicyDefinition));
  }
};
struct protectPlanListData {
  std::string Id;
  protectPlanAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &protectPlanListData::Id),
                           json::Field("attributes", &protectPlanListData::Attributes));
  }
};
struct commonAssetAttributes {
  std::string DisplayName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("displayName", &commonAssetAttributes::DisplayName));
  }
};
struct protectPlanAssetAttributes {
  commonAssetAttributes CommonAssetAttributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("commonAssetAttributes",
                                       &protectPlanAssetAttributes::CommonAssetAttributes));
  }
};
struct protectPlanAssetListData {
  std::string Id;
  protectPlanAssetAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &protectPlanAssetListData::Id),
                           json::Field("attributes", &protectPlanAssetListData::Attributes));
  }
};

// One policy or plan before it is split into pairs.
struct policyResponse {
  std::string Name;
  std::vector<std::string> Assets;
};

// The importer's rows, copied into the shared records by the processors.
struct policyItem {
  std::string PolicyName;
  std::string AssetName;
};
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
struct restoreItem {
  std::string Status;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Size;
  std::string SessionId;
};

}  // namespace netBackupV104
