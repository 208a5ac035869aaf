// For the processors' and the run's tests: a client that answers from tables and records what
// it was asked, and small builders of tasks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/imports/clumio/clumioV1/client.h"
#include "agent/imports/kit/status_error.h"
#include "agent/repositories/running_jobs.h"

namespace clumioV1::testing {

class FakeClient final : public ClientInterface {
 public:
  utils::Result<Task> FindTask(const std::string& taskId) override {
    found.push_back(taskId);
    auto it = tasks.find(taskId);
    if (it == tasks.end()) {
      return utils::Fail(kit::RequestError(404, "Not Found", R"({"error_message":"not found"})",
                                           "https://api.test/tasks/" + taskId));
    }
    return it->second;
  }
  utils::Result<std::vector<Task>> GetBackupTasks(const std::string& start,
                                                  const std::string& end) override {
    windows.emplace_back(start, end);
    return backups;
  }
  Config GetConfig() const override { return config; }
  utils::Result<std::pair<std::vector<Policy>, std::vector<PolicyAsset>>> GetPolicies() override {
    return std::make_pair(policies, pairs);
  }
  utils::Result<std::vector<Task>> GetRestoreTasks(const std::string& start,
                                                   const std::string& end) override {
    windows.emplace_back(start, end);
    return restores;
  }
  utils::Result<std::vector<TaskDetail>> GetTaskDetails(const std::string& taskId) override {
    detailsAsked.push_back(taskId);
    auto it = details.find(taskId);
    if (it == details.end()) return utils::Fail("request error: no details");
    return it->second;
  }
  utils::Result<TaskProtectionStatistic> GetTaskProtectionStatistics(
      const std::string& assetId, const std::string& from, const std::string& to) override {
    statsAsked.emplace_back(assetId, from, to);
    if (statsError) return utils::Fail(*statsError);
    auto it = sizes.find(assetId);
    return TaskProtectionStatistic{it == sizes.end() ? 0 : it->second};
  }

  // The answers.
  Config config;
  std::vector<Policy> policies;
  std::vector<PolicyAsset> pairs;
  std::vector<Task> backups;
  std::vector<Task> restores;
  std::map<std::string, utils::Result<Task>> tasks;  // FindTask; missing ids answer 404
  std::map<std::string, std::vector<TaskDetail>> details;  // missing ids fail
  std::map<std::string, uint64_t> sizes;                   // by asset id; missing: 0
  std::optional<std::string> statsError;

  // What was asked.
  std::vector<std::string> found;
  std::vector<std::string> detailsAsked;
  std::vector<std::tuple<std::string, std::string, std::string>> statsAsked;
  std::vector<std::pair<std::string, std::string>> windows;
};

// A task that ended: created and started at `created`, ended at `end`.
inline Task Ended(std::string id, std::string type, std::string assetId, std::string assetType,
                  std::string status, std::string created, std::string end) {
  return Task{.Id = std::move(id),
              .Status = std::move(status),
              .CreatedTime = created,
              .StartTime = created,
              .EndTime = std::move(end),
              .Level = std::move(type),
              .AssetId = std::move(assetId),
              .AssetType = std::move(assetType)};
}

// A task still running.
inline Task Running(std::string id, std::string type, std::string assetId, std::string created) {
  return Task{.Id = std::move(id),
              .Status = "in_progress",
              .CreatedTime = created,
              .StartTime = created,
              .EndTime = std::nullopt,
              .Level = std::move(type),
              .AssetId = std::move(assetId),
              .AssetType = "aws_ec2_instance"};
}

// The connection's stored running tasks as (task id, category), in the store's order.
inline std::vector<std::pair<std::string, std::string>> Stored(const std::string& connectionId) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* category : {"BACKUP", "RESTORE"}) {
    auto rows = repositories::GetClumioRunningTasks(connectionId, category);
    if (!rows) return {{"error", rows.error().Text()}};
    for (const auto& row : *rows) out.emplace_back(row.TaskId, row.TaskCategory);
  }
  return out;
}

}  // namespace clumioV1::testing
