// The VMware workload ("vmware") of the Druva reports: its records and client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "agent/imports/druva/druvaV1/api/endpoints/endpoints.h"
#include "base/json/json.h"

namespace druvaV1::api::endpoints::vmware {

inline constexpr char kEndpoint[] = "vmware";

using endpoints::JobExecutionDetails;
using endpoints::DataTransfer;

// One element of the report "jobs/backups".
struct Job {
  int64_t JobId = 0;
  std::string VmName;
  int64_t BackupPolicyId = 0;
  int64_t BackupsetId = 0;
  JobExecutionDetails ExecutionDetails;
  vmware::DataTransfer DataTransfer;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobID", &Job::JobId),
                           json::Field("vmName", &Job::VmName),
                           json::Field("backupPolicyID", &Job::BackupPolicyId),
                           json::Field("backupsetID", &Job::BackupsetId),
                           json::Field("executionDetails", &Job::ExecutionDetails),
                           json::Field("dataTransfer", &Job::DataTransfer));
  }
  int64_t GetJobSessionId() const { return JobId; }
  api::JobSession ToJobSession(const std::string& endpoint) const {
    return api::JobSession{.Endpoint = endpoint,
                           .JobId = JobId,
                           .PolicyId = BackupPolicyId,
                           .BackupsetId = BackupsetId,
                           .StartTime = ExecutionDetails.StartTime,
                           .EndTime = ExecutionDetails.EndTime,
                           .Size = DataTransfer.DataTransferCloudInBytes,
                           .Status = ExecutionDetails.Status,
                           .Asset = VmName,
                           .ErrorCode = ExecutionDetails.ErrorCode,
                           .ErrorMessage = ExecutionDetails.ErrorMessage};
  }
};

struct RestoreExecutionDetails {
  std::string StartTime;
  std::string EndTime;
  std::string Status;
  uint64_t RestoredDataInBytes = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("startTime", &RestoreExecutionDetails::StartTime),
                           json::Field("endTime", &RestoreExecutionDetails::EndTime),
                           json::Field("status", &RestoreExecutionDetails::Status),
                           json::Field("restoredDataInBytes", &RestoreExecutionDetails::RestoredDataInBytes));
  }
};

// One element of the report "jobs/restores".
struct Restore {
  int64_t JobId = 0;
  RestoreExecutionDetails ExecutionDetails;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobID", &Restore::JobId),
                           json::Field("executionDetails", &Restore::ExecutionDetails));
  }
  int64_t GetRestoreId() const { return JobId; }
  api::Restore ToRestore(const std::string& endpoint) const {
    return api::Restore{.Endpoint = endpoint,
                        .RestoreId = JobId,
                        .StartTime = ExecutionDetails.StartTime,
                        .EndTime = ExecutionDetails.EndTime,
                        .Size = ExecutionDetails.RestoredDataInBytes,
                        .Status = ExecutionDetails.Status};
  }
};

struct PolicyRetention {
  std::string AllSnapshots{};
  std::string Weekly{};
  std::string Monthly{};
  std::string Yearly{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("allSnapshots", &PolicyRetention::AllSnapshots),
                           json::Field("weekly", &PolicyRetention::Weekly),
                           json::Field("monthly", &PolicyRetention::Monthly),
                           json::Field("yearly", &PolicyRetention::Yearly));
  }
};

// One element of the report "policies"; its retention object is read from the key
// "Retention" in any letter case.
struct Policy {
  int64_t PolicyId = 0;
  std::string PolicyName;
  std::string PolicyType;
  PolicyRetention Retention;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("policyId", &Policy::PolicyId),
                           json::Field("policyName", &Policy::PolicyName),
                           json::Field("policyType", &Policy::PolicyType),
                           json::Field("Retention", &Policy::Retention));
  }
  int64_t GetPolicyId() const { return PolicyId; }
  api::Policy ToPolicy(const api::Backupset& backupset) const {
    api::Policy p;
    p.PolicyId = PolicyId;
    p.PolicyName = PolicyName;
    p.PolicyType = PolicyType;
    p.BackupsetId = backupset.BackupsetId;
    p.BackupsetName = backupset.BackupsetName;
    p.AssetName = backupset.AssetName;
    p.Retention.Daily = ParseRetention(Retention.AllSnapshots);
    p.Retention.Weekly = ParseRetention(Retention.Weekly);
    p.Retention.Monthly = ParseRetention(Retention.Monthly);
    p.Retention.Yearly = ParseRetention(Retention.Yearly);
    return p;
  }
};

// One element of the report "backupsets".
struct Backupset {
  int64_t BackupsetId = 0;
  std::string Name;
  std::string BackupPolicyName;
  int64_t BackupPolicyId = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("backupsetID", &Backupset::BackupsetId),
                           json::Field("name", &Backupset::Name),
                           json::Field("backupPolicyName", &Backupset::BackupPolicyName),
                           json::Field("backupPolicyID", &Backupset::BackupPolicyId));
  }
  api::Backupset ToBackupset() const {
    return api::Backupset{.BackupsetId = BackupsetId,
                          .BackupsetName = Name,
                          .PolicyId = BackupPolicyId,
                          .PolicyName = BackupPolicyName,
                          .AssetName = Name};
  }
};

using EndpointApiClient = ReportClient<Job, Restore, Policy, Backupset>;

// The workload's client over the run's shared ApiClient.
std::shared_ptr<EndpointApiInterface> GetEndpointApiClient(std::shared_ptr<ApiClient> apiClient);

}  // namespace druvaV1::api::endpoints::vmware
