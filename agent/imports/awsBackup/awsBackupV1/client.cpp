#include "agent/imports/awsBackup/awsBackupV1/client.h"

#include "agent/imports/awsBackup/awsBackupV1/assets.h"
#include "agent/imports/kit/pager.h"
#include "agent/imports/kit/settings.h"
#include "agent/utils/location_error.h"
#include "base/utils/clock.h"

namespace awsBackupV1 {

Config ConfigFromSettings(const std::map<std::string, std::string>& settings) {
  return Config{.AccessKey = kit::Setting(settings, "access_key"),
                .SecretKey = kit::Setting(settings, "secret_key"),
                .Region = kit::Setting(settings, "region")};
}

std::string ApiTime(const utils::Time& t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }

std::unique_ptr<Client> GetClient(Config config, awsapi::Resolver resolve) {
  return std::make_unique<AwsBackupClient>(std::move(config), std::move(resolve));
}

utils::Status AwsBackupClient::CreateSession() {
  // The keys and the region are checked when the first request is built, as AWS checks them
  // only at the first call.
  AwsConfig = awsapi::Config{.access_key = config.AccessKey,
                             .secret_key = config.SecretKey,
                             .region = config.Region,
                             .resolve = resolve_};
  LocalPolicies.clear();
  return {};
}

utils::Result<std::vector<policyItem>> AwsBackupClient::GetPolicies() {
  LocalPolicies.clear();
  std::vector<awsapi::BackupPlanSummary> plans;
  auto walked = kit::WalkCursor({.name = "backup plans"}, [&](const std::string& token)
                                    -> utils::Result<std::string> {
    auto page = awsapi::ListBackupPlans(AwsConfig, token);
    if (!page) return utils::Fail(page.error());
    plans.insert(plans.end(), page->items.begin(), page->items.end());
    return page->next_token;
  });
  if (!walked) return utils::Fail(utils::WrapErr(walked.error()));
  LocalPolicies = plans;

  NameLookup lookup = [this](std::string_view service, const std::string& id) {
    return LookupName(AwsConfig, service, id);
  };
  std::vector<policyItem> rows;
  for (const auto& plan : plans) {
    std::vector<awsapi::BackupSelectionSummary> selections;
    auto listed = kit::WalkCursor(
        {.name = "backup selections"},
        [&](const std::string& token) -> utils::Result<std::string> {
          auto page = awsapi::ListBackupSelections(AwsConfig, plan.BackupPlanId, token);
          if (!page) return utils::Fail(page.error());
          selections.insert(selections.end(), page->items.begin(), page->items.end());
          return page->next_token;
        });
    if (!listed) return utils::Fail(utils::WrapErr(listed.error()));
    if (selections.empty()) {
      if (!plan.BackupPlanName.empty()) rows.push_back({plan.BackupPlanName, ""});
      continue;
    }
    for (const auto& selection : selections) {
      auto resources =
          awsapi::GetBackupSelection(AwsConfig, plan.BackupPlanId, selection.SelectionId);
      if (!resources) return utils::Fail(utils::WrapErr(resources.error()));
      if (resources->empty()) {
        rows.push_back({plan.BackupPlanName, ""});
        continue;
      }
      for (const std::string& resource : *resources) {
        rows.push_back({plan.BackupPlanName, getResourceName(resource, lookup)});
      }
    }
  }
  return rows;
}

utils::Result<std::vector<jobSessionItem>> AwsBackupClient::GetJobSessions(
    const utils::Time& start, const utils::Time& end) {
  std::vector<awsapi::BackupJob> jobs;
  auto walked = kit::WalkCursor({.name = "backup jobs"}, [&](const std::string& token)
                                    -> utils::Result<std::string> {
    auto page = awsapi::ListBackupJobs(AwsConfig, ApiTime(start), ApiTime(end), token);
    if (!page) return utils::Fail(page.error());
    jobs.insert(jobs.end(), page->items.begin(), page->items.end());
    return page->next_token;
  });
  if (!walked) return utils::Fail(utils::WrapErr(walked.error()));

  PlanRules rules = [this](const std::string& plan_id) {
    return awsapi::GetBackupPlan(AwsConfig, plan_id);
  };
  const auto now = utils::GlobalClock().Now();
  std::vector<jobSessionItem> rows;
  for (const auto& job : jobs) {
    if (SkippedJobState(job.State)) continue;
    auto row = createJobSessionItem(job, LocalPolicies, rules, now);
    if (!row) return utils::Fail(utils::WrapErr(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

utils::Result<std::vector<restoreItem>> AwsBackupClient::GetRestores(const utils::Time& start,
                                                                     const utils::Time& end) {
  std::vector<awsapi::RestoreJob> jobs;
  auto walked = kit::WalkCursor({.name = "restore jobs"}, [&](const std::string& token)
                                    -> utils::Result<std::string> {
    auto page = awsapi::ListRestoreJobs(AwsConfig, ApiTime(start), ApiTime(end), token);
    if (!page) return utils::Fail(page.error());
    jobs.insert(jobs.end(), page->items.begin(), page->items.end());
    return page->next_token;
  });
  if (!walked) return utils::Fail(utils::WrapErr(walked.error()));
  std::vector<restoreItem> rows;
  for (const auto& job : jobs) {
    if (!SkippedRestoreStatus(job.Status)) rows.push_back(convertToRestoreItem(job));
  }
  return rows;
}

}  // namespace awsBackupV1
