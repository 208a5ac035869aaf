#include "agent/imports/awsBackup/awsapi/backup.h"

#include <cmath>

#include "base/httpclient/encoding.h"

namespace awsapi {
namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr double kFirst = -62135596800.0;
constexpr double kLast = 253402300799.0;

struct PlansAnswer {
  std::vector<BackupPlanSummary> BackupPlansList;
  std::string NextToken;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("BackupPlansList", &PlansAnswer::BackupPlansList),
                           json::Field("NextToken", &PlansAnswer::NextToken));
  }
};
struct SelectionsAnswer {
  std::vector<BackupSelectionSummary> BackupSelectionsList;
  std::string NextToken;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("BackupSelectionsList", &SelectionsAnswer::BackupSelectionsList),
        json::Field("NextToken", &SelectionsAnswer::NextToken));
  }
};
struct Selection {
  std::vector<std::string> Resources;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Resources", &Selection::Resources));
  }
};
struct SelectionAnswer {
  Selection BackupSelection;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("BackupSelection", &SelectionAnswer::BackupSelection));
  }
};
struct Lifecycle {
  std::optional<int64_t> DeleteAfterDays;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("DeleteAfterDays", &Lifecycle::DeleteAfterDays));
  }
};
struct Rule {
  std::string RuleId;
  std::optional<awsapi::Lifecycle> Lifecycle;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("RuleId", &Rule::RuleId),
                           json::Field("Lifecycle", &Rule::Lifecycle));
  }
};
struct Plan {
  std::vector<Rule> Rules;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("Rules", &Plan::Rules)); }
};
struct PlanAnswer {
  Plan BackupPlan;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("BackupPlan", &PlanAnswer::BackupPlan));
  }
};
struct JobsAnswer {
  std::vector<BackupJob> BackupJobs;
  std::string NextToken;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("BackupJobs", &JobsAnswer::BackupJobs),
                           json::Field("NextToken", &JobsAnswer::NextToken));
  }
};
struct RestoresAnswer {
  std::vector<RestoreJob> RestoreJobs;
  std::string NextToken;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("RestoreJobs", &RestoresAnswer::RestoreJobs),
                           json::Field("NextToken", &RestoresAnswer::NextToken));
  }
};

template <class T>
utils::Result<T> SendAndRead(const Config& c, const Call& call) {
  auto r = Send(c, call);
  if (!r) return utils::Fail(r.error());
  T out{};
  if (auto st = json::UnmarshalInto(r->body, out); !st) {
    return utils::Fail(Unreadable(call, st.error()));
  }
  return out;
}

std::string Seg(const std::string& id) { return httpclient::EscapePathSegment(id); }

void AddToken(Call& c, const std::string& token) {
  if (!token.empty()) c.query.emplace_back("nextToken", token);
}

}  // namespace

utils::Status JsonRead(const json::Value& j, EpochSeconds& v) {
  if (!j.is_number()) return utils::Fail("not a number of epoch seconds");
  double d = j.get<double>();
  if (!std::isfinite(d) || d < kFirst || d > kLast) {
    return utils::Fail("not a time within the years 1 to 9999");
  }
  v.value = static_cast<int64_t>(std::trunc(d));
  return {};
}

void JsonWrite(json::Writer& w, const EpochSeconds& v) { w.Int(v.value); }

Call ListBackupPlansCall(const std::string& token) {
  Call c{.service = "backup", .operation = "ListBackupPlans", .path = "/backup/plans/"};
  AddToken(c, token);
  return c;
}

Call ListBackupSelectionsCall(const std::string& plan_id, const std::string& token) {
  Call c{.service = "backup", .operation = "ListBackupSelections",
         .path = "/backup/plans/" + Seg(plan_id) + "/selections/"};
  AddToken(c, token);
  return c;
}

Call GetBackupSelectionCall(const std::string& plan_id, const std::string& selection_id) {
  return Call{.service = "backup", .operation = "GetBackupSelection",
              .path = "/backup/plans/" + Seg(plan_id) + "/selections/" + Seg(selection_id)};
}

Call GetBackupPlanCall(const std::string& plan_id) {
  return Call{.service = "backup", .operation = "GetBackupPlan",
              .path = "/backup/plans/" + Seg(plan_id) + "/"};
}

Call ListBackupJobsCall(const std::string& after, const std::string& before,
                        const std::string& token) {
  Call c{.service = "backup", .operation = "ListBackupJobs", .path = "/backup-jobs/"};
  c.query = {{"completeAfter", after}, {"completeBefore", before}};
  AddToken(c, token);
  return c;
}

Call ListRestoreJobsCall(const std::string& after, const std::string& before,
                         const std::string& token) {
  Call c{.service = "backup", .operation = "ListRestoreJobs", .path = "/restore-jobs/"};
  c.query = {{"completeAfter", after}, {"completeBefore", before}};
  AddToken(c, token);
  return c;
}

utils::Result<Page<BackupPlanSummary>> ListBackupPlans(const Config& c, const std::string& token) {
  auto a = SendAndRead<PlansAnswer>(c, ListBackupPlansCall(token));
  if (!a) return utils::Fail(a.error());
  return Page<BackupPlanSummary>{std::move(a->BackupPlansList), std::move(a->NextToken)};
}

utils::Result<Page<BackupSelectionSummary>> ListBackupSelections(const Config& c,
                                                                 const std::string& plan_id,
                                                                 const std::string& token) {
  auto a = SendAndRead<SelectionsAnswer>(c, ListBackupSelectionsCall(plan_id, token));
  if (!a) return utils::Fail(a.error());
  return Page<BackupSelectionSummary>{std::move(a->BackupSelectionsList), std::move(a->NextToken)};
}

utils::Result<std::vector<std::string>> GetBackupSelection(const Config& c,
                                                           const std::string& plan_id,
                                                           const std::string& selection_id) {
  auto a = SendAndRead<SelectionAnswer>(c, GetBackupSelectionCall(plan_id, selection_id));
  if (!a) return utils::Fail(a.error());
  return std::move(a->BackupSelection.Resources);
}

utils::Result<std::vector<BackupRule>> GetBackupPlan(const Config& c, const std::string& plan_id) {
  auto a = SendAndRead<PlanAnswer>(c, GetBackupPlanCall(plan_id));
  if (!a) return utils::Fail(a.error());
  std::vector<BackupRule> rules;
  for (const Rule& r : a->BackupPlan.Rules) {
    rules.push_back({r.RuleId, r.Lifecycle ? r.Lifecycle->DeleteAfterDays : std::nullopt});
  }
  return rules;
}

utils::Result<Page<BackupJob>> ListBackupJobs(const Config& c, const std::string& after,
                                              const std::string& before,
                                              const std::string& token) {
  auto a = SendAndRead<JobsAnswer>(c, ListBackupJobsCall(after, before, token));
  if (!a) return utils::Fail(a.error());
  return Page<BackupJob>{std::move(a->BackupJobs), std::move(a->NextToken)};
}

utils::Result<Page<RestoreJob>> ListRestoreJobs(const Config& c, const std::string& after,
                                                const std::string& before,
                                                const std::string& token) {
  auto a = SendAndRead<RestoresAnswer>(c, ListRestoreJobsCall(after, before, token));
  if (!a) return utils::Fail(a.error());
  return Page<RestoreJob>{std::move(a->RestoreJobs), std::move(a->NextToken)};
}

}  // namespace awsapi
