#include "agent/imports/dataProtector/dataProtectorV10/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/clock.h"

namespace dataProtectorV10 {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// 2024-05-02 12:00:00 UTC.
constexpr int64_t kNow = 1714651200;
constexpr int64_t kHundredYears = 876000LL * 3600;

// The product's sessions as the processors read them, from memory.
class FakeClient final : public Client {
 public:
  std::map<std::string, std::vector<SessionObject>> objects;
  std::map<std::string, std::vector<SessionMessage>> messages;  // by name, any level
  std::map<std::string, std::vector<std::string>> listings;
  bool messagesFail = false;
  std::vector<std::string> calls;

  utils::Result<Session> GetSession(const std::string& name) override {
    calls.push_back("session " + name);
    return Session{};
  }
  utils::Result<std::vector<SessionObject>> GetSessionObjects(const std::string& name) override {
    calls.push_back("objects " + name);
    return objects[name];
  }
  utils::Result<std::vector<SessionMessage>> GetSessionMessages(
      const std::string& name, const std::optional<std::string>& level) override {
    calls.push_back("messages " + name + " " + level.value_or("-"));
    if (messagesFail) return utils::Fail("request error: boom");
    return messages[name];
  }
  utils::Result<std::vector<std::string>> GetSessionObjectsFromCommand(
      const std::string& name) override {
    calls.push_back("listing " + name);
    return listings[name];
  }
};

Session Ended(std::string name, std::string spec, std::string status = "COMPLETED") {
  Session s;
  s.Name = std::move(name);
  s.Id = "id-" + s.Name;
  s.BackupSpecification = std::move(spec);
  s.TypeName = "BACKUP";
  s.StatusName = std::move(status);
  s.BackupTypeName = "Full";
  s.StartTime = "2024-05-01T22:00:00+02:00";  // 1714593600
  s.EndTime = "2024-05-01T20:30:00.250Z";      // 1714595400
  return s;
}

SessionObject Object(std::string client, int64_t size, std::string protection = "DAYS",
                     std::string until = "2024-06-01T00:00:00Z") {
  return SessionObject{std::move(client), size, {std::move(protection), std::move(until)}};
}

SessionMessage Message(std::vector<std::string> strings, std::string time = "2024-05-01T20:00:00Z",
                       std::string level = "warning") {
  return SessionMessage{std::move(strings), std::move(level), std::move(time)};
}

class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest()
      : clock_(std::make_shared<utils::FakeClock>(
            std::chrono::system_clock::time_point(std::chrono::seconds(kNow)))),
        scoped_(clock_) {
    tool_.ConnectionId = "conn-7";
  }

  RunningStore Store() {
    return [this](const repositories::DataProtectorRunningSession& s) -> utils::Status {
      stored_.push_back(s);
      return {};
    };
  }

  utils::Result<utils::JobSession> One(const Session& s) {
    JobSessionProcessor p(tool_, client_, Store());
    auto got = p.Process({s});
    if (!got) return utils::Fail(got.error());
    if (got->size() != 1) return utils::Fail("want one job session, got " + std::to_string(got->size()));
    return got->front();
  }

  std::shared_ptr<utils::FakeClock> clock_;
  utils::ScopedGlobalClock scoped_;
  repositories::ToolSetting tool_;
  FakeClient client_;
  std::vector<repositories::DataProtectorRunningSession> stored_;
};

TEST_F(ProcessorTest, JobSessionRecords) {
  struct Case {
    std::string name;
    Session session;
    std::vector<SessionObject> objects;
    std::vector<std::string> listing;
    // Wanted fields.
    std::string size;
    int64_t expiration;
    std::string assets;
  };
  Session vm = Ended("2024/05/01-3", "VEAgent vcenter-prod");
  Session vmNoObjects = Ended("2024/05/01-4", "VEAgent vcenter-prod");
  Session notVm = Ended("2024/05/01-5", "VEAgentvcenter");
  const std::vector<Case> cases = {
      {"sizes summed, clients once each, retention of the first object",
       Ended("2024/05/01-1", "fs nightly"),
       {Object("srv01", 100), Object("srv02", 50, "PERMANENT"), Object("srv01", 7)},
       {},
       "157",
       1717200000,
       R"([{"name":"srv01"},{"name":"srv02"}])"},
      {"PERMANENT on the first object: a hundred years after now",
       Ended("2024/05/01-2", "fs nightly"),
       {Object("srv01", 1, "PERMANENT", "")},
       {},
       "1",
       kNow + kHundredYears,
       R"([{"name":"srv01"}])"},
      {"no objects: null assets, size 0, expires at its start",
       Ended("2024/05/01-6", "fs nightly"), {}, {}, "0", 1714593600, "null"},
      {"empty protection time: expires at its start",
       Ended("2024/05/01-7", "fs nightly"), {Object("srv01", 5, "DAYS", "")}, {}, "5", 1714593600,
       R"([{"name":"srv01"}])"},
      {"virtual machines from the listing's VM Name lines",
       vm,
       {Object("esx01", 10)},
       {"Object name: /vcenter-prod/[ds1]", "  VM Name : /DC1/vm/web01 (GUID: 4211c9a3-55c4)  ",
        "VM Name: db:02", "VM Name without colon", "VM Name: db:02", "Object type: VEAgent"},
       "10",
       1717200000,
       R"j([{"name":"/DC1/vm/web01 (GUID: 4211c9a3-55c4)"},{"name":"db:02"},{"name":"db:02"}])j"},
      {"virtual machines: a listing without names falls back to the first client",
       Ended("2024/05/01-8", "VEAgent x"), {Object("esx02", 1), Object("esx03", 1)},
       {"no names here"}, "2", 1717200000, R"([{"name":"esx02"}])"},
      {"virtual machines: nothing at all gives an empty list",
       vmNoObjects, {}, {}, "0", 1714593600, "[]"},
      {"the prefix needs its blank",
       notVm, {Object("h", 1)}, {"VM Name: never"}, "1", 1717200000, R"([{"name":"h"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_.objects[c.session.Name] = c.objects;
    client_.listings[c.session.Name] = c.listing;
    auto got = One(c.session);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Size, c.size);
    EXPECT_EQ(got->ExpirationAt, c.expiration);
    EXPECT_EQ(got->Assets, c.assets);
    EXPECT_EQ(got->SessionId, c.session.Name);
    EXPECT_EQ(got->StartTime, 1714593600);
    EXPECT_EQ(got->EndTime, 1714595400);
  }
  // Only virtual machine sessions ask the command bridge.
  std::vector<std::string> listings;
  for (const auto& call : client_.calls) {
    if (call.starts_with("listing ")) listings.push_back(call);
  }
  EXPECT_EQ(listings, (std::vector<std::string>{"listing 2024/05/01-3", "listing 2024/05/01-8",
                                                "listing 2024/05/01-4"}));
  EXPECT_THAT(stored_, IsEmpty());
}

TEST_F(ProcessorTest, NamesTypesAndLevels) {
  Session s = Ended("2024/05/01-12", "MSSQL täglich", "Completed/Errors");
  s.TypeName = "COPY";
  s.BackupTypeName = "Incremental";
  auto got = One(s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->PolicyName, "MSSQL TÄGLICH");
  EXPECT_EQ(got->Status, "Completed/Errors");
  EXPECT_EQ(got->Type, "copy");
  EXPECT_EQ(got->Level, "incremental");

  const std::vector<std::pair<std::string, std::string>> types = {
      {"COPY", "copy"}, {"REPLICATION", "replication"}, {"VERIFICATION", "verify"},
      {"BACKUP", "backup"}, {"copy", "backup"}, {"", "backup"}};
  for (const auto& [in, want] : types) EXPECT_EQ(resolveType(in), want) << in;

  const std::vector<std::pair<std::string, std::string>> levels = {
      {"Full", "full"},
      {"INCR full", "full"},
      {"Incr copy", "full"},
      {"Incremental", "incremental"},
      {"incr1", "incremental"},
      {"Delta", "incremental"},
      {"Differential", "differential"},
      {"Trans", "transactional"},
      {"TRANSACTION LOG", "transactional"},
      {"incr trans", "incremental"},
      {"Snapshot", "not_defined"},
      {"", "not_defined"},
  };
  for (const auto& [in, want] : levels) EXPECT_EQ(resolveLevel(in), want) << in;
}

TEST_F(ProcessorTest, LogsOfSessionsThatDidNotComplete) {
  std::vector<SessionMessage> fifteen;
  for (int i = 1; i <= 15; ++i) {
    fifteen.push_back(Message({"Warning " + std::to_string(i), "line two"},
                              "2024-05-01T20:00:" + std::string(i < 10 ? "0" : "") +
                                  std::to_string(i) + "Z"));
  }
  const std::string at2048(2048, 'x');
  const std::string at2047(2047, 'y');
  struct Case {
    std::string name;
    std::string status;
    std::vector<SessionMessage> messages;
    bool fail;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"completed: no logs and no message request", "COMPLETED", {Message({"never"})}, false, "[]"},
      {"a failed read counts as no messages", "Failed", {}, true, "[]"},
      {"no messages", "Failed", {}, false, "[]"},
      {"a time that does not read gives 0; strings joined by line feeds", "Completed/Warnings",
       {Message({"a", "b", "c"}, "yesterday", "minor")}, false,
       R"([{"date":"0","error_code":"minor","message":"a\nb\nc"}])"},
      {"2048 bytes are cut, 2047 are not", "Failed",
       {Message({at2048}), Message({at2047})}, false,
       R"([{"date":"1714593600","error_code":"warning","message":")" + std::string(2044, 'x') +
           R"(..."},{"date":"1714593600","error_code":"warning","message":")" + at2047 + R"("}])"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Ended("s" + std::to_string(++n), "fs", c.status);
    client_.messages[s.Name] = c.messages;
    client_.messagesFail = c.fail;
    client_.calls.clear();
    auto got = One(s);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Logs, c.want);
    bool asked = false;
    for (const auto& call : client_.calls) asked = asked || call == "messages " + s.Name + " warning";
    EXPECT_EQ(asked, c.status != "COMPLETED");
  }

  client_.messagesFail = false;
  client_.messages["many"] = fifteen;
  auto got = One(Ended("many", "fs", "Failed"));
  ASSERT_TRUE(got) << got.error().Text();
  std::string want = "[";
  for (int i = 6; i <= 15; ++i) {
    if (i > 6) want += ",";
    want += R"({"date":")" + std::to_string(1714593600 + i) +
            R"(","error_code":"warning","message":"Warning )" + std::to_string(i) +
            R"(\nline two"})";
  }
  EXPECT_EQ(got->Logs, want + "]");
}

TEST_F(ProcessorTest, RunningSessionsAreStoredNotDelivered) {
  Session running = Ended("2024/05/02-1", "fs");
  running.EndTime.reset();
  Session emptyEnd = Ended("2024/05/02-2", "fs");
  emptyEnd.EndTime = "";
  JobSessionProcessor jobs(tool_, client_, Store());
  auto got = jobs.Process({running, emptyEnd, Ended("2024/05/01-1", "fs")});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().SessionId, "2024/05/01-1");
  EXPECT_EQ(stored_, (std::vector<repositories::DataProtectorRunningSession>{
                         {0, "conn-7", "id-2024/05/02-1", "2024/05/02-1", "BACKUP"},
                         {0, "conn-7", "id-2024/05/02-2", "2024/05/02-2", "BACKUP"}}));
  // A running session is not read further.
  for (const auto& call : client_.calls) EXPECT_THAT(call, Not(HasSubstr("2024/05/02")));

  RestoreEvidenceProcessor restores(tool_, client_, Store());
  stored_.clear();
  auto r = restores.Process({running});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(*r, IsEmpty());
  EXPECT_EQ(stored_, (std::vector<repositories::DataProtectorRunningSession>{
                         {0, "conn-7", "id-2024/05/02-1", "2024/05/02-1", "RESTORE"}}));
}

TEST_F(ProcessorTest, FailuresNameWhatWasWrong) {
  Session badStart = Ended("a", "fs");
  badStart.StartTime = "2024-05-01 22:00:00";
  auto got = One(badStart);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("Debug Data:\n\"2024-05-01 22:00:00\""));
  EXPECT_THAT(got.error().Text(), HasSubstr("Path: imports/dataProtector/dataProtectorV10/"));

  Session badRetention = Ended("b", "fs");
  client_.objects["b"] = {Object("h", 1, "DAYS", "01.06.2024")};
  got = One(badRetention);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("\"01.06.2024\""));

  client_.objects["2024/05/01-9"] = {Object("h", INT64_MAX), Object("h", 1)};
  got = One(Ended("2024/05/01-9", "fs"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("session \"2024/05/01-9\": the sizes"));

  auto store = [](const repositories::DataProtectorRunningSession&) -> utils::Status {
    return utils::Fail("database is locked");
  };
  Session running = Ended("c", "fs");
  running.EndTime.reset();
  auto failed = JobSessionProcessor(tool_, client_, store).Process({running});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("database is locked"));
}

TEST_F(ProcessorTest, RestoreSizesFromTheLastMessage) {
  struct Case {
    std::string name;
    std::vector<SessionMessage> messages;
    std::string size;
  };
  const std::vector<Case> cases = {
      {"the number before MB in the third string from the end",
       {Message({"x", "y", "z"}), Message({"Restored", "2048 MB", "of data", "done"})}, "2147483648"},
      {"the first match counts; a tab is white space too",
       {Message({"7\tMB then 9 MB", "b", "c"})}, "7340032"},
      {"two strings", {Message({"2048 MB", "done"})}, "0"},
      {"no blank before MB", {Message({"2048MB", "b", "c"})}, "0"},
      {"an earlier message does not count", {Message({"5 MB", "b", "c"}), Message({"none"})}, "0"},
      {"the product overflows", {Message({"9223372036854775 MB", "b", "c"})}, "0"},
      {"the digits overflow", {Message({"99999999999999999999 MB", "b", "c"})}, "0"},
      {"no messages", {}, "0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Ended("R-" + std::to_string(++n), "", "Completed");
    s.TypeName = "RESTORE";
    client_.messages[s.Name] = c.messages;
    auto got = RestoreEvidenceProcessor(tool_, client_, Store()).Process({s});
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), (utils::RestoreEvidence{"id-" + s.Name, 1714593600, 1714595400,
                                                    "Completed", c.size}));
  }
  // Restores read all messages, without a level.
  EXPECT_EQ(client_.calls.front(), "messages R-1 -");

  client_.messagesFail = true;
  auto got = RestoreEvidenceProcessor(tool_, client_, Store()).Process({Ended("R-x", "")});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->front().Size, "0");
}

TEST(DateTest, WindowAndApiTimes) {
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T10:00:00-03:00").value_or("?"), "2024-05-01T13:00:00Z");
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T10:00:00.9Z").value_or("?"), "2024-05-01T10:00:00Z");
  EXPECT_FALSE(convertDateToApiFormat("2024-05-01"));
  EXPECT_EQ(convertApiDateToTimestamp("2024-05-01T13:00:00.999+00:00").value_or(-1), 1714568400);
  EXPECT_FALSE(convertApiDateToTimestamp("2024-05-01T13:00:00"));
}

}  // namespace
}  // namespace dataProtectorV10
