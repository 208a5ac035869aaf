// The Clumio run and its running tasks: a client answering from tables, the running records in
// a real import.db, the completion callback recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/imports/clumio/clumioV1/clumio.h"
#include "testsupport/importers/clumioV1/testing.h"
#include "agent/repositories/db.h"
#include "agent/utils/logs.h"
#include "agent/variables/variables.h"
#include "testsupport/importdb/importdb.h"

namespace clumioV1 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::Ended;
using testing::FakeClient;
using testing::Running;
using testing::Stored;
using Row = std::pair<std::string, std::string>;

constexpr char kConnection[] = "conn-7";
constexpr char kStart[] = "2024-05-01T13:00:00Z";
constexpr char kEnd[] = "2024-05-02T12:50:00Z";

Task Backup(std::string id, std::string created = "2024-05-01T14:00:00Z") {
  return Ended(std::move(id), "aws_ec2_instance_incremental_backup", "a-1", "aws_ec2_instance",
               "completed", created, "2024-05-01T15:00:00Z");
}
Task Restore(std::string id) {
  return Ended(std::move(id), "aws_ebs_volume_restore", "a-1", "aws_ebs_volume", "completed",
               "2024-05-01T16:00:00Z", "2024-05-01T16:12:00Z");
}

std::vector<std::string> Warnings() {
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  std::vector<std::string> out;
  for (const auto& log : variables::LogStack) {
    if (log.Severity == utils::BACKEND_LOG_WARNING) out.push_back(log.Message);
  }
  return out;
}

class ClumioRunTest : public repositories::testing::PreparedDbTest {
 protected:
  void SetUp() override {
    PreparedDbTest::SetUp();
    utils::ClearLogStack();
    tool_.ConnectionId = kConnection;
    client_.pairs = {{"p-1", "Gold", "a-1", "web-01"}};
  }
  void TearDown() override { utils::ClearLogStack(); }

  void Store(const std::string& taskId, const std::string& category) {
    auto st = repositories::AddClumioRunningTask({0, kConnection, taskId, category});
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Runs with a callback that records what it got (and the stored rows at that moment), and
  // gives `fail` when set.
  utils::Status RunOnce(std::optional<std::string> fail = std::nullopt) {
    return clumioV1::Run(tool_, client_, kStart, kEnd,
               [&](const std::vector<utils::JobSession>& sessions,
                   const std::vector<utils::Policy>& policies,
                   const std::vector<utils::RestoreEvidence>& restores) -> utils::Status {
                 ++calls_;
                 sessionIds_.clear();
                 restoreIds_.clear();
                 for (const auto& s : sessions) sessionIds_.push_back(s.SessionId);
                 for (const auto& r : restores) restoreIds_.push_back(r.SessionId);
                 policies_ = policies;
                 storedAtCallback_ = Stored(kConnection);
                 if (fail) return utils::Fail(*fail);
                 return {};
               });
  }

  repositories::ToolSetting tool_;
  FakeClient client_;
  int calls_ = 0;
  std::vector<std::string> sessionIds_;
  std::vector<std::string> restoreIds_;
  std::vector<utils::Policy> policies_;
  std::vector<Row> storedAtCallback_;
};

TEST_F(ClumioRunTest, EndedStoredTasksFollowTheWindowsAndGoAfterTheCallback) {
  Store("t-old", "BACKUP");
  Store("r-old", "RESTORE");
  client_.tasks.emplace("t-old", Backup("t-old", "2024-04-30T22:00:00Z"));
  client_.tasks.emplace("r-old", Restore("r-old"));
  client_.backups = {Backup("t-1")};
  client_.restores = {Restore("r-1")};

  auto st = RunOnce();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(calls_, 1);
  EXPECT_THAT(sessionIds_, ElementsAre("t-1", "t-old"));
  EXPECT_THAT(restoreIds_, ElementsAre("r-1", "r-old"));
  EXPECT_THAT(policies_, ElementsAre(utils::Policy{"Gold", "web-01"}));
  EXPECT_THAT(client_.found, ElementsAre("t-old", "r-old"));
  EXPECT_THAT(client_.windows, ElementsAre(Row{kStart, kEnd}, Row{kStart, kEnd}));
  // Still stored while the callback ran; gone after it succeeded.
  EXPECT_THAT(storedAtCallback_, ElementsAre(Row{"t-old", "BACKUP"}, Row{"r-old", "RESTORE"}));
  EXPECT_THAT(Stored(kConnection), IsEmpty());
  EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(ClumioRunTest, RunningTasksStayStored) {
  Store("t-long", "BACKUP");
  client_.tasks.emplace("t-long", Running("t-long", "x_backup", "a-1", "2024-04-30T22:00:00Z"));
  client_.backups = {Running("t-new", "x_backup", "a-1", "2024-05-02T12:40:00Z")};
  Task queued = Running("r-new", "x_restore", "a-1", "2024-05-02T12:45:00Z");
  client_.restores = {queued};

  auto st = RunOnce();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(sessionIds_, IsEmpty());
  EXPECT_THAT(restoreIds_, IsEmpty());
  EXPECT_THAT(Stored(kConnection),
              UnorderedElementsAre(Row{"t-long", "BACKUP"}, Row{"t-new", "BACKUP"},
                                   Row{"r-new", "RESTORE"}));
}

TEST_F(ClumioRunTest, ATaskTheProductNoLongerKnowsIsDropped) {
  Store("t-gone", "BACKUP");
  Store("t-old", "BACKUP");
  client_.tasks.emplace("t-old", Backup("t-old"));

  auto st = RunOnce();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(sessionIds_, ElementsAre("t-old"));
  EXPECT_THAT(Warnings(), ElementsAre("Running task t-gone (BACKUP) is no longer known to the "
                                      "product and was dropped"));
  EXPECT_THAT(storedAtCallback_,
              UnorderedElementsAre(Row{"t-gone", "BACKUP"}, Row{"t-old", "BACKUP"}));
  EXPECT_THAT(Stored(kConnection), IsEmpty());
}

TEST_F(ClumioRunTest, OtherLookUpFailuresFailTheRunAndKeepEveryRecord) {
  for (int status : {500, 401, 403, 429}) {
    SCOPED_TRACE(status);
    utils::ClearLogStack();
    Store("t-old", "BACKUP");
    Store("t-bad", "BACKUP");
    client_.tasks.clear();
    client_.tasks.emplace("t-old", Backup("t-old"));
    client_.tasks.emplace("t-bad", utils::Fail(kit::RequestError(status, "", "{}",
                                                                 "https://api.test/tasks/t-bad")));
    calls_ = 0;
    auto st = RunOnce();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("request error: {}\n Status: " +
                                             std::to_string(status)));
    EXPECT_EQ(calls_, 0);
    EXPECT_THAT(Stored(kConnection),
                UnorderedElementsAre(Row{"t-old", "BACKUP"}, Row{"t-bad", "BACKUP"}));
    EXPECT_THAT(Warnings(), IsEmpty());
  }
  // A transport failure too.
  client_.tasks.erase("t-bad");
  client_.tasks.emplace("t-bad", utils::Fail(std::string(
                                     "error while sending request: GET https://api.test/tasks/t-bad."
                                     " Error: connection refused")));
  ASSERT_FALSE(RunOnce());
  EXPECT_EQ(Stored(kConnection).size(), 2u);
}

TEST_F(ClumioRunTest, EachTaskOnceWhenTheWindowListsAStoredTask) {
  // After a failed run the window does not move: its tasks are listed again.
  Store("t-1", "BACKUP");
  Store("t-2", "BACKUP");
  Store("r-1", "RESTORE");
  client_.tasks.emplace("t-2", Running("t-2", "x_backup", "a-1", "2024-05-02T12:40:00Z"));
  client_.backups = {Backup("t-1"), Running("t-2", "x_backup", "a-1", "2024-05-02T12:40:00Z")};
  client_.restores = {Restore("r-1")};

  auto st = RunOnce();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(sessionIds_, ElementsAre("t-1"));
  EXPECT_THAT(restoreIds_, ElementsAre("r-1"));
  EXPECT_THAT(client_.found, ElementsAre("t-2"));  // the ended ones are not asked for
  // t-2 still runs: its record stays, once.
  EXPECT_THAT(Stored(kConnection), ElementsAre(Row{"t-2", "BACKUP"}));
}

TEST_F(ClumioRunTest, AFailedCallbackKeepsEveryRecord) {
  Store("t-old", "BACKUP");
  Store("t-gone", "BACKUP");
  Store("r-old", "RESTORE");
  client_.tasks.emplace("t-old", Backup("t-old"));
  client_.tasks.emplace("r-old", Restore("r-old"));

  auto st = RunOnce("upload failed: 500 Internal Server Error");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "upload failed: 500 Internal Server Error");
  EXPECT_EQ(calls_, 1);
  EXPECT_THAT(Stored(kConnection),
              UnorderedElementsAre(Row{"t-old", "BACKUP"}, Row{"t-gone", "BACKUP"},
                                   Row{"r-old", "RESTORE"}));

  // The next run delivers them again.
  ASSERT_TRUE(RunOnce());
  EXPECT_THAT(sessionIds_, ElementsAre("t-old"));
  EXPECT_THAT(restoreIds_, ElementsAre("r-old"));
  EXPECT_THAT(Stored(kConnection), IsEmpty());
}

TEST_F(ClumioRunTest, BackupRecordsAreDeletedFirstAndAFailedDeletionEndsTheRun) {
  Store("r-old", "RESTORE");
  Store("t-old", "BACKUP");
  Store("t-gone", "BACKUP");
  client_.tasks.emplace("t-old", Backup("t-old"));
  client_.tasks.emplace("r-old", Restore("r-old"));

  auto st = clumioV1::Run(tool_, client_, kStart, kEnd,
                [](const std::vector<utils::JobSession>&, const std::vector<utils::Policy>&,
                   const std::vector<utils::RestoreEvidence>&) -> utils::Status {
                  // From here on the store refuses to delete restore records.
                  auto made = repositories::ExecStatement(
                      "CREATE TRIGGER keep_restores BEFORE DELETE ON clumio_running_tasks "
                      "WHEN old.task_category = 'RESTORE' BEGIN SELECT RAISE(ABORT, 'locked'); "
                      "END",
                      [](sqlite::Statement&) -> utils::Status { return {}; });
                  if (!made) return utils::Fail(made.error());
                  return {};
                });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("locked"));
  EXPECT_THAT(Stored(kConnection), ElementsAre(Row{"r-old", "RESTORE"}));
}

TEST_F(ClumioRunTest, AFailedListEndsTheRunBeforeTheCallback) {
  client_.tasks.emplace("t-old", Backup("t-old"));
  Store("t-old", "BACKUP");
  client_.backups = {Ended("t-1", "x_backup", "a-1", "aws_ec2_instance", "completed",
                           "2024-05-01T14:00:00Z", "")};
  auto st = RunOnce();
  ASSERT_FALSE(st);
  EXPECT_EQ(calls_, 0);
  EXPECT_THAT(Stored(kConnection), ElementsAre(Row{"t-old", "BACKUP"}));
}

}  // namespace
}  // namespace clumioV1
