// The AWS Backup operations the importer uses (REST-JSON), one function per operation, each
// reading one page. Times arrive as JSON numbers of epoch seconds (often fractional or in
// exponent form); the fraction is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/imports/awsBackup/awsapi/awsapi.h"
#include "base/json/json.h"

namespace awsapi {

// Epoch seconds read from a JSON number; absent: 0. A value that is no finite number within the
// years 1 to 9999 is a read error.
struct EpochSeconds {
  int64_t value = 0;
  friend bool operator==(const EpochSeconds&, const EpochSeconds&) = default;
};
utils::Status JsonRead(const json::Value& j, EpochSeconds& v);
void JsonWrite(json::Writer& w, const EpochSeconds& v);

struct BackupPlanSummary {
  std::string BackupPlanId;
  std::string BackupPlanName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("BackupPlanId", &BackupPlanSummary::BackupPlanId),
                           json::Field("BackupPlanName", &BackupPlanSummary::BackupPlanName));
  }
};

struct BackupSelectionSummary {
  std::string SelectionId;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("SelectionId", &BackupSelectionSummary::SelectionId));
  }
};

struct BackupRule {
  std::string RuleId;
  std::optional<int64_t> DeleteAfterDays;  // from Lifecycle
};

struct CreatedBy {
  std::string BackupPlanId;
  std::string BackupRuleId;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("BackupPlanId", &CreatedBy::BackupPlanId),
                           json::Field("BackupRuleId", &CreatedBy::BackupRuleId));
  }
};

struct BackupJob {
  std::string BackupJobId;
  std::string State;
  std::optional<std::string> MessageCategory;
  std::optional<std::string> StatusMessage;
  EpochSeconds StartBy;
  EpochSeconds CreationDate;
  EpochSeconds CompletionDate;
  std::optional<int64_t> BackupSizeInBytes;
  std::string ResourceArn;
  std::optional<std::string> ResourceName;
  std::optional<awsapi::CreatedBy> CreatedBy;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("BackupJobId", &BackupJob::BackupJobId),
                           json::Field("State", &BackupJob::State),
                           json::Field("MessageCategory", &BackupJob::MessageCategory),
                           json::Field("StatusMessage", &BackupJob::StatusMessage),
                           json::Field("StartBy", &BackupJob::StartBy),
                           json::Field("CreationDate", &BackupJob::CreationDate),
                           json::Field("CompletionDate", &BackupJob::CompletionDate),
                           json::Field("BackupSizeInBytes", &BackupJob::BackupSizeInBytes),
                           json::Field("ResourceArn", &BackupJob::ResourceArn),
                           json::Field("ResourceName", &BackupJob::ResourceName),
                           json::Field("CreatedBy", &BackupJob::CreatedBy));
  }
};

struct RestoreJob {
  std::string RestoreJobId;
  std::string Status;
  EpochSeconds CreationDate;
  EpochSeconds CompletionDate;
  std::optional<int64_t> BackupSizeInBytes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("RestoreJobId", &RestoreJob::RestoreJobId),
                           json::Field("Status", &RestoreJob::Status),
                           json::Field("CreationDate", &RestoreJob::CreationDate),
                           json::Field("CompletionDate", &RestoreJob::CompletionDate),
                           json::Field("BackupSizeInBytes", &RestoreJob::BackupSizeInBytes));
  }
};

template <class T>
struct Page {
  std::vector<T> items;
  std::string next_token;  // empty: the last page
};

// The requests, for the signing tests.
Call ListBackupPlansCall(const std::string& token);
Call ListBackupSelectionsCall(const std::string& plan_id, const std::string& token);
Call GetBackupSelectionCall(const std::string& plan_id, const std::string& selection_id);
Call GetBackupPlanCall(const std::string& plan_id);
// `after` and `before`: "YYYY-MM-DDThh:mm:ssZ".
Call ListBackupJobsCall(const std::string& after, const std::string& before,
                        const std::string& token);
Call ListRestoreJobsCall(const std::string& after, const std::string& before,
                         const std::string& token);

utils::Result<Page<BackupPlanSummary>> ListBackupPlans(const Config& c, const std::string& token);
utils::Result<Page<BackupSelectionSummary>> ListBackupSelections(const Config& c,
                                                                 const std::string& plan_id,
                                                                 const std::string& token);
// The selection's Resources.
utils::Result<std::vector<std::string>> GetBackupSelection(const Config& c,
                                                           const std::string& plan_id,
                                                           const std::string& selection_id);
// The plan's rules.
utils::Result<std::vector<BackupRule>> GetBackupPlan(const Config& c, const std::string& plan_id);
utils::Result<Page<BackupJob>> ListBackupJobs(const Config& c, const std::string& after,
                                              const std::string& before,
                                              const std::string& token);
utils::Result<Page<RestoreJob>> ListRestoreJobs(const Config& c, const std::string& after,
                                                const std::string& before,
                                                const std::string& token);

}  // namespace awsapi
