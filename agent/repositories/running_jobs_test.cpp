#include "agent/repositories/running_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/json.h"
#include "base/utils/task_group.h"
#include "testsupport/importdb/importdb.h"
#include "agent/setup/database.h"
#include "agent/sqlite/sqlite.h"

namespace repositories {
namespace {

struct Rec {
  int64_t JobId = 0;
  std::string Endpoint;
  std::string ToString() const { return json::Marshal(*this); }
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("job_id", &Rec::JobId),
                           json::Field("endpoint", &Rec::Endpoint));
  }
  bool operator==(const Rec&) const = default;
};

class RunningJobsTest : public testing::PreparedDbTest {
 protected:
  void InsertRaw(const std::string& connection_id, int type, const std::string& data) {
    auto db = sqlite::Database::Open(variables::GPATH + "/import.db");
    ASSERT_TRUE(db);
    auto q = db->Prepare("INSERT INTO running_jobs (connection_id, type, data) VALUES (?, ?, ?)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->BindText(1, connection_id));
    ASSERT_TRUE(q->BindInt64(2, type));
    ASSERT_TRUE(q->BindText(3, data));
    ASSERT_TRUE(q->Run());
  }

  std::map<int64_t, Rec> GetAll(const std::string& connection_id, RunningJobType type) {
    auto handler = GetRunningJobs<Rec>(connection_id, type);
    EXPECT_TRUE(handler);
    if (!handler) return {};
    auto jobs = handler->Get();
    EXPECT_TRUE(jobs) << jobs.error().Text();
    return jobs ? *jobs : std::map<int64_t, Rec>{};
  }
};

TEST_F(RunningJobsTest, ClumioTasksAreStoredOnce) {
  ClumioRunningTask task{0, "conn", "task-1", "backup"};
  ASSERT_TRUE(AddClumioRunningTask(task));
  ASSERT_TRUE(AddClumioRunningTask(task));  // INSERT OR IGNORE
  ASSERT_TRUE(AddClumioRunningTask({0, "conn", "task-1", "restore"}));
  ASSERT_TRUE(AddClumioRunningTask({0, "other", "task-1", "backup"}));

  auto backups = GetClumioRunningTasks("conn", "backup");
  ASSERT_TRUE(backups) << backups.error().Text();
  ASSERT_EQ(backups->size(), 1u);
  EXPECT_EQ(backups->front().TaskId, "task-1");
  EXPECT_EQ(backups->front().ConnectionId, "conn");
  EXPECT_EQ(backups->front().TaskCategory, "backup");

  ASSERT_TRUE(DeleteClumioRunningTask(backups->front().Id));
  ASSERT_TRUE(DeleteClumioRunningTask(backups->front().Id));
  backups = GetClumioRunningTasks("conn", "backup");
  ASSERT_TRUE(backups);
  EXPECT_TRUE(backups->empty());
  auto restores = GetClumioRunningTasks("conn", "restore");
  ASSERT_TRUE(restores);
  EXPECT_EQ(restores->size(), 1u);
}

TEST_F(RunningJobsTest, DataProtectorSessionsAreStoredOnce) {
  DataProtectorRunningSession s{0, "conn", "2024/01/01-1", "Daily 'x'", "backup"};
  ASSERT_TRUE(AddDataProtectorRunningSession(s));
  ASSERT_TRUE(AddDataProtectorRunningSession(s));
  ASSERT_TRUE(AddDataProtectorRunningSession({0, "conn", "2024/01/01-2", "Daily", "backup"}));
  ASSERT_TRUE(AddDataProtectorRunningSession({0, "conn", "2024/01/01-3", "R", "restore"}));

  auto list = GetDataProtectorRunningSessions("conn", "backup");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].SessionId, "2024/01/01-1");
  EXPECT_EQ((*list)[0].SessionName, "Daily 'x'");
  EXPECT_EQ((*list)[1].SessionId, "2024/01/01-2");
  ASSERT_TRUE(DeleteDataProtectorRunningSession((*list)[0].Id));
  list = GetDataProtectorRunningSessions("conn", "backup");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(RunningJobsTest, GenericStoreKeepsConnectionsAndTypesApart) {
  EXPECT_TRUE(GetAll("conn", RunningJobType::Backup).empty());

  ASSERT_TRUE(AddRunningJob("conn", RunningJobType::Backup, Rec{1, "a"}));
  ASSERT_TRUE(AddRunningJob("conn", RunningJobType::Backup, Rec{1, "a"}));  // duplicate
  ASSERT_TRUE(AddRunningJob("conn", RunningJobType::Backup, Rec{2, "b"}));
  ASSERT_TRUE(AddRunningJob("conn", RunningJobType::Restore, Rec{3, "c"}));
  ASSERT_TRUE(AddRunningJob("other", RunningJobType::Backup, Rec{4, "d"}));

  auto backups = GetAll("conn", RunningJobType::Backup);
  ASSERT_EQ(backups.size(), 2u);
  std::vector<Rec> recs;
  for (const auto& [id, rec] : backups) recs.push_back(rec);
  EXPECT_EQ(recs, (std::vector<Rec>{{1, "a"}, {2, "b"}}));

  auto restores = GetAll("conn", RunningJobType::Restore);
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores.begin()->second, (Rec{3, "c"}));

  // Deleting twice: the second call succeeds without effect.
  const int64_t id = backups.begin()->first;
  ASSERT_TRUE(DeleteRunningJob(id));
  ASSERT_TRUE(DeleteRunningJob(id));
  EXPECT_EQ(GetAll("conn", RunningJobType::Backup).size(), 1u);
}

TEST_F(RunningJobsTest, DecodingRules) {
  // Unknown keys are ignored, missing keys leave the field empty, case is forgiven.
  InsertRaw("conn", 0, R"({"JOB_ID":7,"extra":[1,2]})");
  auto jobs = GetAll("conn", RunningJobType::Backup);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.begin()->second, (Rec{7, ""}));
}

TEST_F(RunningJobsTest, UndecodableRowFailsGetAndEndsTheWalk) {
  for (const char* bad :
       {"not json", "[1,2]", "42", "null", R"("text")", R"({"job_id":"seven"})"}) {
    SCOPED_TRACE(bad);
    testing::TempBase base;
    SetUp();
    ASSERT_TRUE(AddRunningJob("conn", RunningJobType::Backup, Rec{1, "a"}));
    InsertRaw("conn", 0, bad);
    auto handler = GetRunningJobs<Rec>("conn", RunningJobType::Backup);
    ASSERT_TRUE(handler);
    auto jobs = handler->Get();
    ASSERT_FALSE(jobs);

    auto it = handler->Lazy();
    ASSERT_TRUE(it) << it.error().Text();
    auto before = it->Current();
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().Text(), "no current item available");
    // The rows come in the database's order: the walk ends at the bad row, whichever it is.
    int good = 0;
    while (it->Next()) {
      auto cur = it->Current();
      ASSERT_TRUE(cur);
      EXPECT_EQ(cur->Job, (Rec{1, "a"}));
      ++good;
    }
    EXPECT_LE(good, 1);
    auto after = it->Current();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Text(), jobs.error().Text());
    EXPECT_FALSE(it->Next());
    EXPECT_TRUE(it->Close());
  }
}

TEST_F(RunningJobsTest, SeveralWalksOnOneHandler) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(AddRunningJob("conn", RunningJobType::Backup, Rec{i, "e"}));
  }
  auto handler = GetRunningJobs<Rec>("conn", RunningJobType::Backup);
  ASSERT_TRUE(handler);
  // A walk closed half-way, a walk left to its end, a walk given up without Close: the next
  // walk always gets the connection and sees every row.
  {
    auto it = handler->Lazy();
    ASSERT_TRUE(it);
    ASSERT_TRUE(it->Next());
    ASSERT_TRUE(it->Close());
  }
  {
    auto it = handler->Lazy();
    ASSERT_TRUE(it);
    int n = 0;
    while (it->Next()) ++n;
    EXPECT_EQ(n, 5);
    EXPECT_FALSE(it->Current());  // the rows have ended
  }
  {
    auto it = handler->Lazy();
    ASSERT_TRUE(it);
    ASSERT_TRUE(it->Next());
  }
  auto it = handler->Lazy();
  ASSERT_TRUE(it);
  int n = 0;
  while (it->Next()) ++n;
  EXPECT_EQ(n, 5);
  ASSERT_TRUE(it->Close());
  auto jobs = handler->Get();
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 5u);
  EXPECT_TRUE(handler->Close());
}

TEST_F(RunningJobsTest, ParallelWalksFromTenThreads) {
  constexpr int kRows = 50;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(AddRunningJob("conn", RunningJobType::Restore, Rec{i, "p"}));
  }
  auto handler = GetRunningJobs<Rec>("conn", RunningJobType::Restore);
  ASSERT_TRUE(handler);
  std::atomic<int> failures{0};
  std::atomic<int> owner{-1};
  std::atomic<int> overlap{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto it = handler->Lazy();
        if (!it) {
          ++failures;
          return;
        }
        owner = t;  // no other walk may run until this one releases its rows
        int64_t sum = 0;
        int n = 0;
        while (it->Next()) {
          auto cur = it->Current();
          if (owner.load() != t) ++overlap;
          if (!cur) {
            ++failures;
          } else {
            sum += cur->Job.JobId;
          }
          ++n;
          // Some walks stop early and close; the rest run to the end of the rows.
          if ((t + round) % 3 == 0 && n == 10) break;
        }
        const bool full = !((t + round) % 3 == 0);
        if (full && (n != kRows || sum != kRows * (kRows - 1) / 2)) ++failures;
        if (!full && n != 10) ++failures;
        if (!it->Close()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_TRUE(handler->Close());
}

// An importer may start a walk on its own thread and hand the iterator to a task of a group:
// the walk then ends there (closed half-way, given up, or run to the end of the rows), and the
// thread that started it walks again, even while the task still holds it.
TEST_F(RunningJobsTest, AWalkHandedToATaskEndsThere) {
  constexpr int kRows = 4;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(AddRunningJob("conn", RunningJobType::Backup, Rec{i, "t"}));
  }
  auto handler = GetRunningJobs<Rec>("conn", RunningJobType::Backup);
  ASSERT_TRUE(handler);
  enum class End { kClose, kDrop, kRunOut };
  for (End end : {End::kClose, End::kDrop, End::kRunOut}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto it = handler->Lazy();
    ASSERT_TRUE(it) << it.error().Text();
    ASSERT_TRUE(it->Next());
    auto walk = std::make_shared<JobIterator<Rec>>(std::move(*it));
    std::atomic<int> task_rows{1};
    utils::TaskGroup group(1);
    // The task keeps the only reference, so with kDrop the iterator is destroyed on its thread.
    group.Go([walk = std::move(walk), end, &task_rows]() mutable -> utils::Status {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let Lazy below wait
      switch (end) {
        case End::kClose:
          if (walk->Next()) ++task_rows;
          return walk->Close();
        case End::kDrop:
          if (walk->Next()) ++task_rows;
          walk.reset();
          return {};
        case End::kRunOut:
          while (walk->Next()) ++task_rows;
          return {};
      }
      return {};
    });
    // Waits until the task has given the walk back, then walks every row.
    auto again = handler->Lazy();
    ASSERT_TRUE(again) << again.error().Text();
    int n = 0;
    while (again->Next()) ++n;
    EXPECT_EQ(n, kRows);
    EXPECT_TRUE(again->Close());
    ASSERT_TRUE(group.Wait());
    EXPECT_EQ(task_rows.load(), end == End::kRunOut ? kRows : 2);
  }
  auto jobs = handler->Get();
  ASSERT_TRUE(jobs) << jobs.error().Text();
  EXPECT_EQ(jobs->size(), static_cast<size_t>(kRows));
}

TEST_F(RunningJobsTest, QueryFailureIsReturned) {
  auto db = sqlite::Database::Open(base_.DbPath());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("DROP TABLE running_jobs"));
  auto handler = GetRunningJobs<Rec>("conn", RunningJobType::Backup);
  ASSERT_TRUE(handler);
  auto it = handler->Lazy();
  ASSERT_FALSE(it);
  EXPECT_NE(it.error().Text().find("running_jobs"), std::string::npos) << it.error().Text();
  EXPECT_FALSE(handler->Get());
  EXPECT_FALSE(AddRunningJob("conn", RunningJobType::Backup, Rec{1, "x"}));
}

}  // namespace
}  // namespace repositories
