// The answers of the Command Center API that the reading steps decode (only the keys they
// read), and the numbers of the product's vocabulary that they use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace commvaultV1132::api::endpoints {

// --- Job list ("Jobs") ----------------------------------------------------------------------

inline constexpr int JobCategoryAll = 0;
inline constexpr int JobCategoryRunning = 1;
inline constexpr int JobCategoryFinished = 2;
inline constexpr int PageLimit = 50;

// Operation types ("opType").
inline constexpr int JobTypeBackup = 4;
inline constexpr int JobTypeRestore = 5;
inline constexpr int JobTypeAuxCopy = 13;
inline constexpr int JobTypeSynthFullBackup = 14;
inline constexpr int JobTypeSnapToTape = 60;
inline constexpr int JobTypeBackupCopyWorkflow = 61;
inline constexpr int JobTypeArchive = 98;
inline constexpr int JobTypeAuxCopyScalable = 104;
inline constexpr int JobTypeReplication = 105;
inline constexpr int JobTypeVM = 144;
inline constexpr int JobTypeVMSyntheticFull = 147;

// Backup levels ("backupLevel").
inline constexpr int JobLevelIdCopy = 0;
inline constexpr int JobLevelIdFull = 1;
inline constexpr int JobLevelIdIncremental = 2;
inline constexpr int JobLevelIdDifferential = 4;
inline constexpr int JobLevelIdSynthFull = 64;

inline constexpr int64_t BigDataAppsApplicationId = 64;

struct JobSubclient {
  std::string ClientName;
  std::string InstanceName;
  int64_t ApplicationId = 0;
  std::string CommCellName;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clientName", &JobSubclient::ClientName),
                           json::Field("instanceName", &JobSubclient::InstanceName),
                           json::Field("applicationId", &JobSubclient::ApplicationId),
                           json::Field("commCellName", &JobSubclient::CommCellName));
  }
};

struct JobSummary {
  int64_t JobId = 0;
  int64_t VsaParentJobID = 0;
  int64_t SizeOfApplication = 0;
  int OpType = 0;
  std::string Status;
  std::string JobType;
  int BackupLevel = 0;
  std::string BackupLevelName;
  int64_t JobStartTime = 0;
  int64_t JobEndTime = 0;
  std::string AppTypeName;
  std::string DestClientName;
  std::string PendingReason;
  std::string PendingReasonErrorCode;
  JobSubclient Subclient;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("jobId", &JobSummary::JobId),
        json::Field("vsaParentJobID", &JobSummary::VsaParentJobID),
        json::Field("sizeOfApplication", &JobSummary::SizeOfApplication),
        json::Field("opType", &JobSummary::OpType), json::Field("status", &JobSummary::Status),
        json::Field("jobType", &JobSummary::JobType),
        json::Field("backupLevel", &JobSummary::BackupLevel),
        json::Field("backupLevelName", &JobSummary::BackupLevelName),
        json::Field("jobStartTime", &JobSummary::JobStartTime),
        json::Field("jobEndTime", &JobSummary::JobEndTime),
        json::Field("appTypeName", &JobSummary::AppTypeName),
        json::Field("destClientName", &JobSummary::DestClientName),
        json::Field("pendingReason", &JobSummary::PendingReason),
        json::Field("pendingReasonErrorCode", &JobSummary::PendingReasonErrorCode),
        json::Field("subclient", &JobSummary::Subclient));
  }
};

struct Job {
  JobSummary Summary;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobSummary", &Job::Summary));
  }
};

struct JobsResponse {
  int64_t TotalRecordsWithoutPaging = 0;
  std::vector<Job> Jobs;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("totalRecordsWithoutPaging", &JobsResponse::TotalRecordsWithoutPaging),
        json::Field("jobs", &JobsResponse::Jobs));
  }
};

// --- Job details ("JobDetails") -------------------------------------------------------------
// Written back as JSON in the empty policy name warning: exactly these keys, in this order,
// absent objects and texts that may be null written as null.

struct VmStatusEntry {
  std::string VmName;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("vmName", &VmStatusEntry::VmName));
  }
};

struct ClientStatus {
  std::optional<std::vector<VmStatusEntry>> VmStatus;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("vmStatus", &ClientStatus::VmStatus));
  }
};

struct JobPlan {
  int64_t PlanId = 0;
  std::optional<std::string> PlanName;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("planId", &JobPlan::PlanId),
                           json::Field("planName", &JobPlan::PlanName));
  }
};

struct JobTaskData {
  int64_t TaskId = 0;
  std::string TaskName;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("taskId", &JobTaskData::TaskId),
                           json::Field("taskName", &JobTaskData::TaskName));
  }
};

struct DetailSubclient {
  std::string ClientName;
  std::string SubclientName;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clientName", &DetailSubclient::ClientName),
                           json::Field("subclientName", &DetailSubclient::SubclientName));
  }
};

struct JobStoragePolicy {
  std::string StoragePolicyName;
  int64_t StoragePolicyId = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("storagePolicyName", &JobStoragePolicy::StoragePolicyName),
                           json::Field("storagePolicyId", &JobStoragePolicy::StoragePolicyId));
  }
};

struct JobGeneralInfo {
  std::string JobStartedFrom;
  int64_t RetainedUntil = 0;
  JobPlan Plan;
  std::optional<JobTaskData> TaskData;
  DetailSubclient Subclient;
  JobStoragePolicy StoragePolicy;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobStartedFrom", &JobGeneralInfo::JobStartedFrom),
                           json::Field("retainedUntil", &JobGeneralInfo::RetainedUntil),
                           json::Field("plan", &JobGeneralInfo::Plan),
                           json::Field("taskData", &JobGeneralInfo::TaskData),
                           json::Field("subclient", &JobGeneralInfo::Subclient),
                           json::Field("storagePolicy", &JobGeneralInfo::StoragePolicy));
  }
};

struct JobProgressInfo {
  std::string ReasonForJobDelay;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("reasonForJobDelay", &JobProgressInfo::ReasonForJobDelay));
  }
};

struct JobDetailInfo {
  std::optional<ClientStatus> ClientStatusInfo;
  JobGeneralInfo GeneralInfo;
  JobProgressInfo ProgressInfo;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clientStatusInfo", &JobDetailInfo::ClientStatusInfo),
                           json::Field("generalInfo", &JobDetailInfo::GeneralInfo),
                           json::Field("progressInfo", &JobDetailInfo::ProgressInfo));
  }
};

struct JobDetailJob {
  JobDetailInfo JobDetail;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobDetail", &JobDetailJob::JobDetail));
  }
};

struct JobDetailResponse {
  JobDetailJob Job;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("job", &JobDetailResponse::Job));
  }
};

// --- Job events ("Events") ------------------------------------------------------------------

struct JobEvent {
  std::string EventCodeString;
  std::string Description;
  int64_t TimeSource = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("eventCodeString", &JobEvent::EventCodeString),
                           json::Field("description", &JobEvent::Description),
                           json::Field("timeSource", &JobEvent::TimeSource));
  }
};

struct JobEventsResponse {
  std::vector<JobEvent> CommservEvents;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("CommservEvents", &JobEventsResponse::CommservEvents));
  }
};

// --- Schedule policies ----------------------------------------------------------------------

inline constexpr int DataProtectionPolicyType = 0;
inline constexpr int AuxiliaryCopyPolicyType = 1;
inline constexpr int BackupCopyPolicyType = 3;
inline constexpr int VirtualServerApplicationId = 106;
inline constexpr int VmContentVMNameType = 9;

struct PolicyTaskFlags {
  bool IsIndexBackup = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("isIndexBackup", &PolicyTaskFlags::IsIndexBackup));
  }
};

struct PolicyTask {
  std::string TaskName;
  int64_t TaskId = 0;
  int64_t AssociatedObjects = 0;
  int PolicyType = 0;
  PolicyTaskFlags TaskFlags;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("taskName", &PolicyTask::TaskName),
                           json::Field("taskId", &PolicyTask::TaskId),
                           json::Field("associatedObjects", &PolicyTask::AssociatedObjects),
                           json::Field("policyType", &PolicyTask::PolicyType),
                           json::Field("taskFlags", &PolicyTask::TaskFlags));
  }
};

struct SchedulePolicy {
  PolicyTask Task;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("task", &SchedulePolicy::Task));
  }
};

struct SchedulePoliciesResponse {
  std::vector<SchedulePolicy> TaskDetail;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("taskDetail", &SchedulePoliciesResponse::TaskDetail));
  }
};

struct SchedulePolicyAssociation {
  int64_t SubclientId = 0;
  int ApplicationId = 0;
  int64_t ClientGroupId = 0;
  std::optional<std::string> ClientName;
  std::optional<int64_t> PlanId;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subclientId", &SchedulePolicyAssociation::SubclientId),
                           json::Field("applicationId", &SchedulePolicyAssociation::ApplicationId),
                           json::Field("clientGroupId", &SchedulePolicyAssociation::ClientGroupId),
                           json::Field("clientName", &SchedulePolicyAssociation::ClientName),
                           json::Field("planId", &SchedulePolicyAssociation::PlanId));
  }
};

struct PolicyTaskInfo {
  std::optional<std::vector<SchedulePolicyAssociation>> Associations;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("associations", &PolicyTaskInfo::Associations));
  }
};

struct SchedulePolicyDetails {
  PolicyTaskInfo TaskInfo;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("taskInfo", &SchedulePolicyDetails::TaskInfo));
  }
};

struct PlanEntity {
  int ApplicationId = 0;
  std::string ClientName;
  int64_t SubclientId = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("applicationId", &PlanEntity::ApplicationId),
                           json::Field("clientName", &PlanEntity::ClientName),
                           json::Field("subclientId", &PlanEntity::SubclientId));
  }
};

struct PlanAssociations {
  std::optional<std::vector<PlanEntity>> Entities;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Entities", &PlanAssociations::Entities));
  }
};

struct AssociatedClient {
  std::string ClientName;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clientName", &AssociatedClient::ClientName));
  }
};

struct ClientGroupDetails {
  std::vector<AssociatedClient> AssociatedClients;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("associatedClients", &ClientGroupDetails::AssociatedClients));
  }
};

struct ClientGroup {
  ClientGroupDetails ClientGroupDetail;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clientGroupDetail", &ClientGroup::ClientGroupDetail));
  }
};

struct VmContentChild {
  std::string DisplayName;
  int Type = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("displayName", &VmContentChild::DisplayName),
                           json::Field("type", &VmContentChild::Type));
  }
};

struct SubClientVmContent {
  std::vector<VmContentChild> Children;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("children", &SubClientVmContent::Children));
  }
};

struct SubClientEntityInfo {
  std::string ClientName;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clientName", &SubClientEntityInfo::ClientName));
  }
};

struct SubClient {
  std::optional<SubClientVmContent> VmContent;
  SubClientEntityInfo SubClientEntity;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("vmContent", &SubClient::VmContent),
                           json::Field("subClientEntity", &SubClient::SubClientEntity));
  }
};

struct SubclientResponse {
  std::vector<SubClient> SubClientProperties;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("subClientProperties", &SubclientResponse::SubClientProperties));
  }
};

}  // namespace commvaultV1132::api::endpoints
