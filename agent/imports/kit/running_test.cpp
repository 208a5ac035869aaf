#include "agent/imports/kit/running.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agent/sqlite/sqlite.h"
#include "agent/utils/logs.h"
#include "agent/variables/variables.h"
#include "base/json/json.h"
#include "testsupport/importdb/importdb.h"

namespace kit {
namespace {

using repositories::ClumioRunningTask;
using repositories::RunningJobType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A product's task as a look-up gives it.
struct Task {
  std::string Id;
  std::string EndTime;
  bool operator==(const Task&) const = default;
};

// A running_jobs record shaped like the importers' own (job id, workload, window).
struct Rec {
  int64_t JobId = 0;
  std::string Endpoint;
  std::string StartTime;
  std::string ToString() const { return json::Marshal(*this); }
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("job_id", &Rec::JobId),
                           json::Field("endpoint", &Rec::Endpoint),
                           json::Field("start_time", &Rec::StartTime));
  }
};

class RunningFlowTest : public repositories::testing::PreparedDbTest {
 protected:
  void SetUp() override {
    PreparedDbTest::SetUp();
    utils::ClearLogStack();
  }
  void TearDown() override { utils::ClearLogStack(); }

  // Runs SQL on import.db directly (triggers, checks).
  void Exec(const std::string& sql) {
    auto db = sqlite::Database::Open(base_.DbPath());
    ASSERT_TRUE(db);
    auto st = db->Exec(sql);
    ASSERT_TRUE(st) << st.error().Text();
  }

  std::vector<std::string> ClumioIds(const std::string& category) {
    auto tasks = repositories::GetClumioRunningTasks("conn", category);
    EXPECT_TRUE(tasks);
    std::vector<std::string> ids;
    if (tasks) {
      for (const auto& t : *tasks) ids.push_back(t.TaskId);
    }
    return ids;
  }

  // The row id of a stored task (the store gives its rows in the database's order).
  template <class Row>
  static int64_t RowOf(const std::vector<StoredRecord<Row>>& stored, const std::string& job) {
    for (const auto& s : stored) {
      if (s.job_id == job) return s.row_id;
    }
    ADD_FAILURE() << "no stored record of " << job;
    return -1;
  }

  std::vector<std::string> Warnings() {
    std::lock_guard lock(variables::LogMutex);
    std::vector<std::string> out;
    for (const auto& log : variables::LogStack) {
      if (log.Severity == 2) out.push_back(log.Message);
    }
    return out;
  }

  // The product as the look-ups see it: task id to end time; a missing id is unknown.
  std::map<std::string, std::string> product_;
  int look_ups_ = 0;
  auto LookUpTask() {
    return [this](const ClumioRunningTask& r) -> utils::Result<LookUp<Task>> {
      ++look_ups_;
      auto it = product_.find(r.TaskId);
      if (it == product_.end()) return LookUp<Task>::Unknown();
      if (it->second.empty()) return LookUp<Task>::Running();
      return LookUp<Task>::Finished(Task{r.TaskId, it->second});
    };
  }
};

// Stored tasks split into finished (delivered), running (kept) and unknown (dropped with a
// warning); rows deleted after the delivery, backup rows before restore rows.
TEST_F(RunningFlowTest, SplitsDeliversAndDeletesAfterTheCallback) {
  for (const char* id : {"b-done", "b-running", "b-gone"}) {
    ASSERT_TRUE(repositories::AddClumioRunningTask({0, "conn", id, "BACKUP"}));
  }
  ASSERT_TRUE(repositories::AddClumioRunningTask({0, "conn", "r-done", "RESTORE"}));
  ASSERT_TRUE(repositories::AddClumioRunningTask({0, "other", "b-done", "BACKUP"}));
  product_ = {{"b-done", "2024-05-01T10:00:00Z"}, {"b-running", ""},
              {"r-done", "2024-05-01T11:00:00Z"}};

  std::vector<int64_t> deleted;
  RunningRecords running([&](int64_t id) {
    deleted.push_back(id);
    return repositories::DeleteClumioRunningTask(id);
  });
  auto backups = StoredClumioTasks("conn", "BACKUP");
  ASSERT_TRUE(backups) << backups.error().Text();
  ASSERT_EQ(backups->size(), 3u);
  const int64_t done = RowOf(*backups, "b-done"), running_row = RowOf(*backups, "b-running"),
                gone = RowOf(*backups, "b-gone");

  TakeOptions<ClumioRunningTask> drop;
  drop.drop_unknown = [](const StoredRecord<ClumioRunningTask>& r) {
    return "Task " + r.job_id + " is no longer known to the product; its record is removed";
  };
  auto b = running.Take(*backups, LookUpTask(), drop);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_THAT(b->finished, ElementsAre(Task{"b-done", "2024-05-01T10:00:00Z"}));
  EXPECT_THAT(b->finished_rows, ElementsAre(done));
  EXPECT_THAT(b->running_rows, ElementsAre(running_row));
  EXPECT_THAT(b->unknown_rows, ElementsAre(gone));
  EXPECT_THAT(Warnings(), ElementsAre("Task b-gone is no longer known to the product; its "
                                      "record is removed"));

  auto restores = StoredClumioTasks("conn", "RESTORE");
  ASSERT_TRUE(restores);
  auto r = running.Take(*restores, LookUpTask());
  ASSERT_TRUE(r);
  EXPECT_THAT(r->finished, ElementsAre(Task{"r-done", "2024-05-01T11:00:00Z"}));

  // Nothing is deleted before the delivery.
  EXPECT_THAT(deleted, IsEmpty());
  EXPECT_EQ(ClumioIds("BACKUP").size(), 3u);

  // A task that the run finds running is stored while processing; it stays.
  ASSERT_TRUE(repositories::AddClumioRunningTask({0, "conn", "b-new", "BACKUP"}));

  int calls = 0;
  ASSERT_TRUE(running.Deliver([&]() -> utils::Status {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 1);
  // Backup rows in the store's order (the finished and the dropped alike), then restore rows.
  std::vector<int64_t> backup_rows;
  for (const auto& s : *backups) {
    if (s.row_id != running_row) backup_rows.push_back(s.row_id);
  }
  backup_rows.push_back((*restores)[0].row_id);
  EXPECT_EQ(deleted, backup_rows);
  EXPECT_THAT(ClumioIds("BACKUP"), UnorderedElementsAre("b-running", "b-new"));
  EXPECT_THAT(ClumioIds("RESTORE"), IsEmpty());
  auto other = repositories::GetClumioRunningTasks("other", "BACKUP");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 1u);
  EXPECT_THAT(running.Consumed(), IsEmpty());
}

// Without the importer's word an unknown task stays, and no warning is recorded; a failed
// look-up ends the step with its error and marks nothing.
TEST_F(RunningFlowTest, KeepsUnknownRecordsAndStopsOnAFailedLookUp) {
  for (const char* id : {"done", "gone", "broken"}) {
    ASSERT_TRUE(repositories::AddClumioRunningTask({0, "conn", id, "BACKUP"}));
  }
  product_ = {{"done", "2024-05-01T10:00:00Z"}};
  auto stored = StoredClumioTasks("conn", "BACKUP");
  ASSERT_TRUE(stored);

  RunningRecords running(repositories::DeleteClumioRunningTask);
  auto failing = running.Take(
      *stored, [&](const ClumioRunningTask& r) -> utils::Result<LookUp<Task>> {
        if (r.TaskId == "broken") return utils::Fail("task broken: 503 Service Unavailable");
        return LookUpTask()(r);
      });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "task broken: 503 Service Unavailable");
  EXPECT_THAT(running.Consumed(), IsEmpty());

  const int64_t gone = RowOf(*stored, "gone");
  std::erase_if(*stored, [](const auto& s) { return s.job_id == "broken"; });
  auto taken = running.Take(*stored, LookUpTask());
  ASSERT_TRUE(taken);
  EXPECT_THAT(taken->unknown_rows, ElementsAre(gone));
  ASSERT_TRUE(running.Deliver([] { return utils::Status(); }));
  EXPECT_THAT(ClumioIds("BACKUP"), UnorderedElementsAre("gone", "broken"));
  EXPECT_THAT(Warnings(), IsEmpty());
}

class RunningJobsFlowTest : public RunningFlowTest {
 protected:
  // Stores records of the given job ids and gives them back as the store reads them.
  std::vector<StoredRecord<Rec>> Store(const std::vector<Rec>& recs) {
    for (const auto& rec : recs) {
      EXPECT_TRUE(repositories::AddRunningJob("conn", RunningJobType::Backup, rec));
    }
    auto stored = StoredJobs<Rec>("conn", RunningJobType::Backup,
                                  [](const Rec& r) { return std::to_string(r.JobId); });
    EXPECT_TRUE(stored) << stored.error().Text();
    return stored ? *stored : std::vector<StoredRecord<Rec>>{};
  }

  size_t StoredCount() {
    auto stored = StoredJobs<Rec>("conn", RunningJobType::Backup,
                                  [](const Rec& r) { return std::to_string(r.JobId); });
    EXPECT_TRUE(stored);
    return stored ? stored->size() : 0;
  }

  static utils::Result<LookUp<int64_t>> Ended(const Rec& r) {
    return LookUp<int64_t>::Finished(r.JobId);
  }
};

// A failing completion callback: its error comes back unchanged and no row is deleted.
TEST_F(RunningJobsFlowTest, FailingCallbackDeletesNothing) {
  auto stored = Store({{1, "vmware", "w1"}, {2, "nas", "w1"}});
  ASSERT_EQ(stored.size(), 2u);
  RunningRecords running(repositories::DeleteRunningJob);
  auto taken = running.Take(stored, Ended);
  ASSERT_TRUE(taken);
  EXPECT_THAT(taken->finished, ElementsAre(1, 2));

  const utils::Error upload("upload failed: 500 Internal Server Error");
  auto st = running.Deliver([&]() -> utils::Status { return utils::Fail(upload); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Impl(), upload.Impl());
  EXPECT_EQ(StoredCount(), 2u);
  EXPECT_THAT(running.Consumed(), ElementsAre(stored[0].row_id, stored[1].row_id));
}

// A failing deletion: the rows before it are gone, it and the rows after it stay, and the
// first failure is the result (the rows after it are not tried).
TEST_F(RunningJobsFlowTest, FailingDeletionReturnsTheFirstFailure) {
  auto stored = Store({{1, "vmware", "w1"}, {2, "nas", "w1"}, {3, "ahv", "w1"}});
  ASSERT_EQ(stored.size(), 3u);
  for (int i : {1, 2}) {
    Exec("CREATE TRIGGER keep_" + std::to_string(i) +
         " BEFORE DELETE ON running_jobs WHEN OLD.id = " + std::to_string(stored[i].row_id) +
         " BEGIN SELECT RAISE(ABORT, 'row " + std::to_string(i) + " is locked'); END;");
  }
  std::vector<int64_t> tried;
  RunningRecords running([&](int64_t id) {
    tried.push_back(id);
    return repositories::DeleteRunningJob(id);
  });
  ASSERT_TRUE(running.Take(stored, Ended));

  auto st = running.Deliver([] { return utils::Status(); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("row 1 is locked"));
  EXPECT_THAT(tried, ElementsAre(stored[0].row_id, stored[1].row_id));
  EXPECT_EQ(StoredCount(), 2u);
  EXPECT_THAT(running.Consumed(), ElementsAre(stored[1].row_id, stored[2].row_id));
}

// A job stored twice (listed running in two windows) is looked up and delivered once and both
// rows go; a job that the run's own window delivers is neither looked up nor delivered again.
TEST_F(RunningJobsFlowTest, DeliversEachJobOnce) {
  auto stored = Store({{7, "vmware", "w1"}, {8, "nas", "w1"}, {7, "vmware", "w2"},
                       {9, "ahv", "w2"}});
  ASSERT_EQ(stored.size(), 4u);
  std::vector<int64_t> asked;
  RunningRecords running(repositories::DeleteRunningJob);
  TakeOptions<Rec> options;
  options.delivered = {"9"};
  auto taken = running.Take(
      stored,
      [&](const Rec& r) -> utils::Result<LookUp<int64_t>> {
        asked.push_back(r.JobId);
        if (r.JobId == 8) return LookUp<int64_t>::Running();
        return LookUp<int64_t>::Finished(r.JobId);
      },
      options);
  ASSERT_TRUE(taken);
  EXPECT_THAT(asked, ElementsAre(7, 8));
  EXPECT_THAT(taken->finished, ElementsAre(7));
  EXPECT_THAT(taken->finished_rows,
              ElementsAre(stored[0].row_id, stored[2].row_id, stored[3].row_id));
  EXPECT_THAT(taken->running_rows, ElementsAre(stored[1].row_id));
  ASSERT_TRUE(running.Deliver([] { return utils::Status(); }));
  EXPECT_EQ(StoredCount(), 1u);

  // The Data Protector store keys its sessions by their id.
  ASSERT_TRUE(repositories::AddDataProtectorRunningSession(
      {0, "conn", "id-1", "2024/05/01-1", "BACKUP"}));
  auto sessions = StoredDataProtectorSessions("conn", "BACKUP");
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].job_id, "id-1");
  EXPECT_EQ((*sessions)[0].record.SessionName, "2024/05/01-1");
}

// Parallel walks mark the rows they consumed; each row is deleted once, in first-marked order.
TEST(RunningRecordsTest, ConsumeFromParallelTasks) {
  std::vector<int64_t> deleted;
  RunningRecords running([&](int64_t id) {
    deleted.push_back(id);
    return utils::Status();
  });
  std::vector<std::thread> walks;
  for (int t = 0; t < 8; ++t) {
    walks.emplace_back([&] {
      for (int64_t id = 1; id <= 50; ++id) running.Consume(id);
    });
  }
  for (auto& w : walks) w.join();
  EXPECT_EQ(running.Consumed().size(), 50u);
  ASSERT_TRUE(running.Deliver([] { return utils::Status(); }));
  std::set<int64_t> unique(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted.size(), 50u);
  EXPECT_EQ(unique.size(), 50u);
}

}  // namespace
}  // namespace kit
