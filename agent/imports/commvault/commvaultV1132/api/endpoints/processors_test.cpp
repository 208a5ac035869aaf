#include "agent/imports/commvault/commvaultV1132/api/endpoints/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/importers/commvaultV1132/testing.h"

namespace commvaultV1132::api::endpoints {
namespace {

using commvaultV1132::testing::Warnings;

constexpr int64_t kPermanent = 4102444799;

// Events numbered 1..n.
std::vector<JobEvent> Events(int n) {
  std::vector<JobEvent> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({"19:" + std::to_string(i), "event " + std::to_string(i), 1000 + i});
  }
  return out;
}

std::string LogsJson(std::vector<utils::JobSessionLog> logs) { return utils::LogsJson(logs); }

// One job as the list and the details answer give it, and what the mapping makes of it. A case
// checks only the results it names; `warnings` always (the run's warnings, in order).
struct Case {
  std::string name;
  std::function<void(JobSummary&, JobDetailResponse&, std::vector<JobEvent>&)> setup;
  std::string detailsJson;  // the details as the product sent them (instead of the base ones)
  std::optional<std::string> type;
  std::optional<std::string> level;
  std::optional<int64_t> retention;
  std::optional<std::string> logs;
  std::optional<std::string> assets;
  std::optional<std::string> policy;
  std::vector<std::string> warnings;
};

TEST(CommvaultMappingTest, Table) {
  const std::string cut(2044, 'x');
  const std::string emptyPolicyWarning =
      "Empty policy name.\n Job Details Response: "
      R"({"job":{"jobDetail":{"clientStatusInfo":null,"generalInfo":{"jobStartedFrom":"Scheduled",)"
      R"("retainedUntil":0,"plan":{"planId":0,"planName":null},"taskData":null,"subclient":)"
      R"({"clientName":"","subclientName":""},"storagePolicy":{"storagePolicyName":"",)"
      R"("storagePolicyId":0}},"progressInfo":{"reasonForJobDelay":""}}}})";
  auto op = [](int opType, std::string jobType = "Backup") {
    return [opType, jobType](JobSummary& j, JobDetailResponse&, std::vector<JobEvent>&) {
      j.OpType = opType;
      j.JobType = jobType;
    };
  };
  auto level = [](int id, std::string name) {
    return [id, name](JobSummary& j, JobDetailResponse&, std::vector<JobEvent>&) {
      j.BackupLevel = id;
      j.BackupLevelName = name;
    };
  };
  auto retained = [](int64_t until, std::string jobType = "Backup") {
    return [until, jobType](JobSummary& j, JobDetailResponse& d, std::vector<JobEvent>&) {
      d.Job.JobDetail.GeneralInfo.RetainedUntil = until;
      j.JobType = jobType;
    };
  };
  auto failed = [](int events, std::string pending = "", std::string delay = "") {
    return [=](JobSummary& j, JobDetailResponse& d, std::vector<JobEvent>& e) {
      j.Status = "Failed";
      j.PendingReason = pending;
      j.PendingReasonErrorCode = pending.empty() ? "" : "7:21";
      d.Job.JobDetail.ProgressInfo.ReasonForJobDelay = delay;
      e = Events(events);
    };
  };
  auto vms = [](std::optional<std::vector<std::string>> names, bool withStatus = true) {
    return [=](JobSummary& j, JobDetailResponse& d, std::vector<JobEvent>&) {
      j.AppTypeName = "Virtual Server";
      if (!withStatus) return;
      ClientStatus status;
      if (names) {
        status.VmStatus.emplace();
        for (const auto& n : *names) status.VmStatus->push_back({n});
      }
      d.Job.JobDetail.ClientStatusInfo = status;
    };
  };
  auto index = [](std::string client, std::string instance, int64_t app) {
    return [=](JobSummary& j, JobDetailResponse&, std::vector<JobEvent>&) {
      j.Subclient = {client, instance, app, "cs01"};
    };
  };
  auto names = [](std::optional<std::string> task, std::optional<std::string> plan,
                  std::string startedFrom = "Scheduled", std::string storagePolicy = "SP") {
    return [=](JobSummary&, JobDetailResponse& d, std::vector<JobEvent>&) {
      JobGeneralInfo& g = d.Job.JobDetail.GeneralInfo;
      g.TaskData.reset();
      if (task) g.TaskData = JobTaskData{9, *task};
      g.Plan.PlanName = plan;
      g.JobStartedFrom = startedFrom;
      g.StoragePolicy.StoragePolicyName = storagePolicy;
      g.Subclient.SubclientName = "sc1";
    };
  };

  const std::vector<Case> cases = {
      // Job types.
      {.name = "backup", .setup = op(4), .type = "backup"},
      {.name = "synthetic full", .setup = op(14), .type = "backup"},
      {.name = "snap to tape", .setup = op(60), .type = "backup"},
      {.name = "vm", .setup = op(144, "VM Admin"), .type = "backup"},
      {.name = "vm synthetic full", .setup = op(147, "VM Admin"), .type = "backup"},
      {.name = "aux copy", .setup = op(13, "Aux Copy"), .type = "copy"},
      {.name = "backup copy", .setup = op(61, "Backup Copy"), .type = "copy"},
      {.name = "aux copy scalable", .setup = op(104, "Aux Copy"), .type = "copy"},
      {.name = "archive", .setup = op(98, "Archive"), .type = "archive"},
      {.name = "replication", .setup = op(105, "Replication"), .type = "replication"},
      {.name = "live update", .setup = op(4, "Live Update"), .type = ""},
      {.name = "live update in capitals", .setup = op(4, "LIVE UPDATE"), .type = ""},
      {.name = "Backup word", .setup = op(31, "Snap Backup"), .type = "backup"},
      {.name = "backup word in lower case",
       .setup = op(31, "snap backup"),
       .type = "",
       .warnings = {"Job type not defined: snap backup. Operation type: 31"}},
      // Levels.
      {.name = "copy level", .setup = level(0, "Copy"), .level = "full"},
      {.name = "full", .setup = level(1, "Full"), .level = "full"},
      {.name = "synthetic full level", .setup = level(64, "Synthetic Full"), .level = "full"},
      {.name = "incremental", .setup = level(2, "Incremental"), .level = "incremental"},
      {.name = "differential", .setup = level(4, "Differential"), .level = "differential"},
      {.name = "unknown level",
       .setup = level(8, "Synthetic Log"),
       .level = "not_defined",
       .warnings = {"Job level not defined: Synthetic Log. Backup level id: 8"}},
      // Retention.
      {.name = "kept for ever", .setup = retained(-1), .retention = kPermanent},
      {.name = "kept until", .setup = retained(1717000000), .retention = 1717000000},
      {.name = "Archive without end", .setup = retained(0, "Archive"), .retention = kPermanent},
      {.name = "archive in lower case", .setup = retained(0, "archive"), .retention = 2000},
      // Logs.
      {.name = "completed has no logs",
       .setup = [](JobSummary&, JobDetailResponse&, std::vector<JobEvent>& e) { e = Events(3); },
       .logs = ""},
      {.name = "twelve events keep ten",
       .setup = failed(12),
       .logs = LogsJson({{"1001", "19:1", "event 1"},
                         {"1002", "19:2", "event 2"},
                         {"1003", "19:3", "event 3"},
                         {"1004", "19:4", "event 4"},
                         {"1005", "19:5", "event 5"},
                         {"1006", "19:6", "event 6"},
                         {"1007", "19:7", "event 7"},
                         {"1008", "19:8", "event 8"},
                         {"1009", "19:9", "event 9"},
                         {"1010", "19:10", "event 10"}})},
      {.name = "pending reason",
       .setup = failed(0, "Waiting for media", "Delayed"),
       .logs = LogsJson({{"1000", "7:21", "Waiting for media"}})},
      {.name = "delay reason",
       .setup = failed(0, "", "Delayed"),
       .logs = LogsJson({{"1000", "", "Delayed"}})},
      {.name = "no reason at all", .setup = failed(0), .logs = ""},
      {.name = "message at the limit",
       .setup =
           [](JobSummary& j, JobDetailResponse&, std::vector<JobEvent>& e) {
             j.Status = "Failed";
             e = {{"1:1", std::string(2048, 'x'), 5}, {"1:2", std::string(2047, 'y'), 6}};
           },
       .logs = LogsJson({{"5", "1:1", cut + "..."}, {"6", "1:2", std::string(2047, 'y')}})},
      // Assets.
      {.name = "destination client", .assets = R"([{"name":"fs-01"}])"},
      {.name = "commcell when no destination",
       .setup = [](JobSummary& j, JobDetailResponse&,
                   std::vector<JobEvent>&) { j.DestClientName = ""; },
       .assets = R"([{"name":"cs01"}])"},
      {.name = "escaped name",
       .setup = [](JobSummary& j, JobDetailResponse&,
                   std::vector<JobEvent>&) { j.DestClientName = "a&b"; },
       .assets = R"([{"name":"a\u0026b"}])"},
      {.name = "index server",
       .setup = index("cs01_IndexServer", "classicIndexInstance", 64),
       .assets = R"([{"name":"cs01"}])"},
      {.name = "index server instance in other case",
       .setup = index("cs01_IndexServer", "ClassicIndexInstance", 64),
       .assets = R"([{"name":"fs-01"}])"},
      {.name = "machines A, B, A",
       .setup = vms(std::vector<std::string>{"A", "B", "A"}),
       .assets = R"([{"name":"A"},{"name":"B"}])"},
      {.name = "no machine list", .setup = vms(std::nullopt), .assets = ""},
      {.name = "empty machine list", .setup = vms(std::vector<std::string>{}), .assets = ""},
      {.name = "no client status", .setup = vms(std::nullopt, false), .assets = ""},
      // Policy names.
      {.name = "task before plan", .setup = names("Task A", "Gold"), .policy = "Task A"},
      {.name = "plan scheduled for deletion",
       .setup = names("", "Gold : scheduled for deletion : scheduled for deletion"),
       .policy = "Gold"},
      {.name = "plan", .setup = names(std::nullopt, "Gold"), .policy = "Gold"},
      {.name = "empty plan name", .setup = names(std::nullopt, ""), .policy = ""},
      {.name = "interactive",
       .setup = names(std::nullopt, std::nullopt, "INTERACTIVE"),
       .policy = "Interactive sc1"},
      {.name = "unavailable storage policy",
       .setup = names(std::nullopt, std::nullopt, "Scheduled", "unavailable"),
       .policy = "Interactive sc1"},
      {.name = "no name",
       .detailsJson = R"({"job":{"jobDetail":{"generalInfo":{"jobStartedFrom":"Scheduled"}}}})",
       .policy = "",
       .warnings = {emptyPolicyWarning}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ClearLogStack();
    JobSummary job;
    job.JobId = 41;
    job.OpType = 4;
    job.JobType = "Backup";
    job.Status = "Completed";
    job.BackupLevel = 1;
    job.JobStartTime = 1000;
    job.JobEndTime = 2000;
    job.DestClientName = "fs-01";
    job.Subclient = {"fs-01", "DefaultInstanceName", 33, "cs01"};
    JobDetailResponse details;
    details.Job.JobDetail.GeneralInfo.TaskData = JobTaskData{9, "Task A"};
    std::vector<JobEvent> events;
    if (!c.detailsJson.empty()) {
      auto decoded = json::Unmarshal<JobDetailResponse>(c.detailsJson);
      ASSERT_TRUE(decoded) << decoded.error().Text();
      details = *decoded;
    }
    if (c.setup) c.setup(job, details, events);

    if (c.type) {
      EXPECT_EQ(resolveJobType(job), *c.type);
    }
    if (c.level) {
      EXPECT_EQ(resolveJobLevel(job), *c.level);
    }
    if (c.retention) {
      EXPECT_EQ(resolveRetentionFromJob(job, details), *c.retention);
    }
    if (c.logs) {
      EXPECT_EQ(NeedsEvents(job), job.Status != "Completed");
      EXPECT_EQ(LogsOf(job, details, events), *c.logs);
    }
    if (c.assets) {
      EXPECT_EQ(resolveAssets(job, details), *c.assets);
    }
    if (c.policy) {
      EXPECT_EQ(resolvePolicyName(details), *c.policy);
    }
    EXPECT_EQ(Warnings(), c.warnings);
  }
  utils::ClearLogStack();
}

TEST(CommvaultMappingTest, Records) {
  JobSummary job;
  job.JobId = 6201;
  job.Status = "Completed";
  job.JobStartTime = 1714590000;
  job.JobEndTime = 1714590600;
  job.SizeOfApplication = 4294967296;
  EXPECT_EQ(RestoreOf(job),
            (utils::RestoreEvidence{"6201", 1714590000, 1714590600, "Completed", "4294967296"}));
  EXPECT_EQ(SessionOf(job, "backup", "full", "Nightly", 7, R"([{"name":"a"}])", ""),
            (utils::JobSession{"Nightly", "Completed", 1714590000, 1714590600, "4294967296",
                               "6201", "full", 7, "backup", R"([{"name":"a"}])", ""}));
  EXPECT_EQ(RetentionOf(-5), kPermanent);
  EXPECT_EQ(RetentionOf(12), 12);
}

}  // namespace
}  // namespace commvaultV1132::api::endpoints
