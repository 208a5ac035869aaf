// The importer's run end to end through increment mode with the stand-in hub and the stand-in
// Operations Center on loopback (TLS with a test CA).
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/storage_protect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/http/types/connection_params.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/commands.h"
#include "agent/imports/kit/status_error.h"
#include "agent/repositories/tool_settings.h"
#include "testsupport/importer/checks.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/importers/IBMStorageProtectV8122/testing.h"

namespace IBMStorageProtectV8122 {
namespace {

using namespace IBMStorageProtectV8122::testing;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// The window 2024-05-01T10:00:00+02:00 .. 2024-05-02T08:50:00+02:00 (now less ten minutes).
constexpr char kResume[] = "2024-05-01T10:00:00+02:00";
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1714633200)};  // 2024-05-02 07:00 UTC

std::string Assets(const std::string& name) { return R"([{"name":")" + name + R"("}])"; }

// The ten first of the twelve activity-log rows of O'BRIEN's session.
std::string ObrienLogs() {
  std::string out = "[";
  for (int i = 0; i < 10; ++i) {
    char file[8];
    std::snprintf(file, sizeof file, "%02d", i);
    if (i > 0) out += ",";
    out += R"({"date":")" + std::to_string(1714572000 + i * 60) +
           R"(","error_code":"ANE4005E","message":"ANE4005E Error processing '/data/file)" + file +
           R"(.dat': file not found"})";
  }
  return out + "]";
}

const std::vector<utils::JobSession>& WantSessions() {
  static const std::vector<utils::JobSession> sessions = {
      {"DAILY_INCR (STANDARD)", "0", 1714600800, 1714602300, "5368709120", "2301", "incremental",
       1714600800 + 14 * 86400, "backup", Assets("FS01 (fs01.corp.example)"), ""},
      {"DAILY_INCR (STANDARD)", "PLV-ERROR", 1714572000, 1714590000, "21474836480", "1", "full",
       1714572000 + 30 * 86400, "backup", Assets("O'BRIEN"), ObrienLogs()},
      {"MONTHLY_ARCH (ARCHDOM)", "0", 1714608000, 1714609800, "1073741824", "2310", "full",
       1714608000 + 365 * 86400, "archive", Assets("ARCH01 (arch01.corp.example)"), ""},
      {"(IDB) localhost", "0", 1714611600, 1714612500, "8589934592", "2320", "not_defined",
       int64_t{1714611600} + 863913600, "backup", Assets("localhost"), ""},
      {"(EXT) LAPTOP7 (STANDARD)", "8", 1714618800, 1714620600, "104857600", "2330", "not_defined",
       1714618800 + 30 * 86400, "backup", Assets("LAPTOP7 (laptop7.corp.example)"),
       R"([{"date":"1714620000","error_code":"ANR4991W",)"
       R"("message":"ANR4991W Files were skipped on LAPTOP7."}])"},
      {"DAILY_INCR (STANDARD)", "Missed", 1714600800, 1714604400, "0", "-1", "incremental",
       1714600800 + 30 * 86400, "backup", Assets("FS02 (fs02.corp.example)"),
       R"([{"date":"1714604400","error_code":"ANR2578W","message":"ANR2578W Schedule DAILY_INCR in )"
       R"(domain STANDARD for node FS02 has missed its scheduled start up window."}])"},
  };
  return sessions;
}

// The policy command's pairs, then the sessions' own.
const std::vector<utils::Policy> kWantPolicies = {
    {"DAILY_INCR (STANDARD)", "FS01 (fs01.corp.example)"},
    {"DAILY_INCR (STANDARD)", "O'BRIEN"},
    {"MONTHLY_ARCH (ARCHDOM)", ""},
    {"DBBACKUP_NIGHTLY", "localhost"},
    {"VM_DAILY (VMDOM)", "vm-web-01"},
    {"(EXT) LAPTOP7 (STANDARD)", "LAPTOP7 (laptop7.corp.example)"},
};

const std::vector<utils::RestoreEvidence> kWantRestores = {
    {"2401", 1714615200, 1714616100, "0", "2147483648"},
    {"2402", 1714616400, 1714617000, "-1", "524288"},
};

class StorageProtectRunTest : public ::testing::Test {
 protected:
  // `answerBound`: the products' answer bound of the run; none: the production one.
  explicit StorageProtectRunTest(std::optional<size_t> answerBound = std::nullopt)
      : h_({.tool = "IBM Storage Protect",
            .version = "8122",
            .executor = std::make_shared<IBMStorageProtect>(),
            .testdata = PLV_TEST_DATA_DIR,
            .now = kNow,
            .answer_bound = answerBound}),
        oc_(ProductCa(h_.CaFile()), kBasic) {
    h_.Settings({{"api_url", oc_.Url()}, {"username", kUser}, {"password", kPassword}})
        .ResumeDate(kResume);
  }
  ~StorageProtectRunTest() override { EXPECT_THAT(oc_.Problems(), ::testing::IsEmpty()); }

  // The server as the recorded replies have it.
  void Replay() {
    oc_.OnFile(kPolicies, "policies.json");
    oc_.OnFile(kSummary, "summary.json");
    oc_.OnFile(kEvents, "events.json");
    oc_.OnFile(kRestores, "restores.json");
    oc_.OnFile("B.NODE_NAME = 'FS01'", "retention_14_30.json");
    oc_.OnFile("B.NODE_NAME = 'O''BRIEN'", "retention_default_30.json");
    oc_.On("A.NODE_NAME = 'ARCH01'",
           httpfake::Answer::Status(500, "ANR2034E SELECT: No match found."));
    oc_.OnFile("B.NODE_NAME = 'VCENTER-DM'", "retention_nolimit.json");
    oc_.OnFile("B.NODE_NAME = 'LAPTOP7'", "empty.json");
    oc_.OnFile("B.NODE_NAME = 'FS02'", "empty.json");
    oc_.OnFile("NODENAME = 'O''BRIEN'", "logs_twelve.json");
    oc_.OnFile("NODENAME = 'LAPTOP7'", "empty.json");
    oc_.OnFile("NODENAME = 'FS02'", "logs_fs02.json");
  }

  // Nothing of the credentials in what the run printed, reported or logged (and it did report
  // or log).
  void ExpectNoSecrets(const importertest::Outcome& out) {
    EXPECT_TRUE(out.report || !importertest::AllFiles(h_.BaseDir() + "/storage/logs").empty());
    EXPECT_THAT(
        importertest::Leaks(h_, out, {kPassword, "dHNtLXJlYWRlcjpQbDRudGVkLVMzY3JldCFvYw"}),
        IsEmpty());
  }

  importertest::Harness h_;
  StandIn oc_;
};

TEST_F(StorageProtectRunTest, DeliversSessionsPoliciesAndRestores) {
  Replay();
  importertest::Outcome out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.uploads, 1);
  EXPECT_THAT(out.job_sessions, UnorderedElementsAreArray(WantSessions()));
  EXPECT_THAT(out.policies, UnorderedElementsAreArray(kWantPolicies));
  EXPECT_THAT(out.restores, UnorderedElementsAreArray(kWantRestores));

  // What the server was asked, in order: the window on the clock of its own offset, the
  // retention of each session but the database backup (first hour only), the log of each
  // session that was not a clean success.
  const std::vector<std::string> commands = oc_.Commands();
  ASSERT_EQ(commands.size(), 13u);
  EXPECT_EQ(commands[0], queryPolicies());
  EXPECT_EQ(commands[1], querySummary("2024-05-01 10:00:00", "2024-05-02 08:50:00"));
  EXPECT_THAT(commands[1],
              HasSubstr("SE.END_TIME BETWEEN '2024-05-01 10:00:00' AND '2024-05-02 08:50:00'"));
  EXPECT_EQ(commands[2], queryEvents("2024-05-01 10:00:00", "2024-05-02 08:50:00"));
  EXPECT_EQ(commands[3], queryRetention(1714600800, 1714602300, "FS01", "BACKUP"));
  EXPECT_EQ(commands[4], queryRetention(1714572000, 1714572000 + 3600, "O'BRIEN", "BACKUP"));
  EXPECT_THAT(commands[4], HasSubstr("B.NODE_NAME = 'O''BRIEN'"));
  EXPECT_THAT(commands[5], HasSubstr("NODENAME = 'O''BRIEN' AND SCHEDNAME = 'DAILY_INCR'"));
  EXPECT_THAT(commands[5], HasSubstr("+ 1714590005 SECONDS"));
  EXPECT_THAT(commands[5], HasSubstr(" AND SESSION IN (17,18,1)"));
  EXPECT_EQ(commands[6], queryRetention(1714608000, 1714609800, "ARCH01", "ARCHIVE"));
  EXPECT_EQ(commands[7], queryRetention(1714614000, 1714614900, "VCENTER-DM", "BACKUP"));
  EXPECT_EQ(commands[8], queryRetention(1714618800, 1714620600, "LAPTOP7", "BACKUP"));
  EXPECT_THAT(commands[9], HasSubstr("(NODENAME = 'LAPTOP7') OR"));
  EXPECT_THAT(commands[9], HasSubstr(" AND SESSION IN (2330)"));
  EXPECT_EQ(commands[10], queryRetention(1714600800, 1714600800 + 3600, "FS02", "BACKUP"));
  EXPECT_THAT(commands[11], HasSubstr("(NODENAME = 'FS02' AND SCHEDNAME = 'DAILY_INCR')"));
  EXPECT_THAT(commands[11], Not(HasSubstr("SESSION IN")));
  EXPECT_EQ(commands[12], queryRestores("2024-05-01 10:00:00", "2024-05-02 08:50:00"));

  EXPECT_THAT(out.MessageTexts(),
              IsSupersetOf({"Processing policies...", "Processing job sessions...",
                            "Processing restores..."}));
  for (const auto& m : out.messages) EXPECT_EQ(m.Severity, 1) << m.Message;
  EXPECT_NE(importertest::LastUpdated(h_), "");
  ExpectNoSecrets(out);

  // The next run's credentials are refused at the first command: nothing is delivered.
  const std::string before = importertest::LastUpdated(h_);
  oc_.Clear();
  oc_.On(kPolicies, httpfake::Answer::Status(401, R"({"message":"ANR2120E Not authorized."})"));
  out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(importertest::LastUpdated(h_), before);
  EXPECT_EQ(oc_.Commands().size(), 14u);
  EXPECT_THAT(out.error,
              HasSubstr("status: 401 Unauthorized. path: /cli/issueCommand. response body: "
                        R"({"message":"ANR2120E Not authorized."}. request body: )" +
                        queryPolicies()));
  EXPECT_THAT(out.error, HasSubstr(std::string(kLocated) + "policies.cpp:"));
  ExpectNoSecrets(out);
}

TEST_F(StorageProtectRunTest, FailingCommandsDeliverNothing) {
  struct Case {
    const char* name;
    std::string part;
    httpfake::Answer answer;
    std::string error;  // part of the run's error
    std::string file;   // the step's file in the error's location
  };
  auto html = httpfake::Answer::Status(200, StandIn::File("not_json.html"));
  auto truncated = httpfake::Answer::Status(200, StandIn::File("summary.json"));
  truncated.body_bytes_sent = 200;
  const std::vector<Case> cases = {
      {"summary answered 404", kSummary, httpfake::Answer::Status(404, "gone"),
       "status: 404 Not Found. path: /cli/issueCommand. response body: gone", "sessions.cpp"},
      {"events refused", kEvents, httpfake::Answer::Status(403, "no"),
       "status: 403 Forbidden. path: /cli/issueCommand. response body: no", "sessions.cpp"},
      {"events refused with a long page", kEvents,
       httpfake::Answer::Status(502, std::string(9000, 'p')),
       "status: 502 Bad Gateway. path: /cli/issueCommand. response body: " +
           std::string(4096, 'p') + "... (9000 bytes). request body: SELECT",
       "sessions.cpp"},
      {"restores as an HTML page", kRestores, html, "Debug Data:", "restores.cpp"},
      {"retention refused", "B.NODE_NAME = 'FS01'", httpfake::Answer::Status(401, "who?"),
       "status: 401 Unauthorized. path: /cli/issueCommand. response body: who?", "sessions.cpp"},
      {"log command with a number where text belongs", "NODENAME = 'O''BRIEN'",
       httpfake::Answer::Status(200, R"([[{"items":[{"MESSAGE":12}]}]])"), "MESSAGE", "logs.cpp"},
      {"summary cut short", kSummary, truncated, "", ""},
      {"summary connection dropped", kSummary, httpfake::Answer::Drop(), "", ""},
  };
  std::string before = importertest::LastUpdated(h_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oc_.Clear();
    oc_.On(c.part, c.answer);
    Replay();
    importertest::Outcome out = h_.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(importertest::LastUpdated(h_), before);
    EXPECT_THAT(out.error, HasSubstr(c.error));
    if (!c.file.empty()) {
      EXPECT_THAT(out.error, HasSubstr(std::string(kLocated) + c.file + ":"));
    }
    ExpectNoSecrets(out);
  }
}

// A run whose products' answers are bound to 64 KiB.
class StorageProtectBoundTest : public StorageProtectRunTest {
 protected:
  StorageProtectBoundTest() : StorageProtectRunTest(64 << 10) {}
};

// One reply past the bound ends that connection's run; the pass goes on with the next one.
TEST_F(StorageProtectBoundTest, AReplyPastTheBoundEndsOnlyItsConnection) {
  oc_.Once(kPolicies, httpfake::Answer::Huge(1 << 20));
  Replay();
  const repositories::ToolSetting second = importertest::AddConnection(h_);

  importertest::Outcome out = h_.Run({h_.Connection(), second});
  EXPECT_THAT(out.printed, HasSubstr("answer from " + oc_.Url() +
                                     "/oc/api/cli/issueCommand is larger than the bound of "
                                     "65536 bytes"));
  // The second connection was delivered and reported.
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_THAT(out.job_sessions, UnorderedElementsAreArray(WantSessions()));
  EXPECT_THAT(out.policies, UnorderedElementsAreArray(kWantPolicies));
  EXPECT_THAT(out.restores, UnorderedElementsAreArray(kWantRestores));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(importertest::ReportCount(out), 2);
}

// A server (or a gateway before it) that echoes every command with its headers: the error
// quotes the answer, and with it the Authorization header, which must not leave the agent, as
// it was sent or as a product's JSON writer or URL encoder escapes it (with a password that
// holds what those escape).
TEST_F(StorageProtectRunTest, EchoedCommandsShowNoCredential) {
  using httpfake::EchoShape;
  struct Case {
    int status;
    EchoShape shape;
    const char* body;   // how the quoted body starts
    const char* shown;  // what it shows of the credential
  };
  const Case cases[] = {
      {400, EchoShape::kPlain, "POST ", "Authorization: Basic [redacted]"},
      {401, EchoShape::kPlain, "POST ", "Authorization: Basic [redacted]"},
      {400, EchoShape::kEscaped, "echo: ", "Authorization%3a%20Basic%20[redacted]%0a"},
      {401, EchoShape::kEscaped, "echo: ", R"(Authorization: Basic [redacted]\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string password = c.shape == EchoShape::kEscaped
                                     ? importertest::HostileCredential(kPassword)
                                     : std::string(kPassword);
    h_.Settings({{"api_url", oc_.Url()}, {"username", kUser}, {"password", password}});
    oc_.Authorize("Basic " + importertest::BasicValue(kUser, password));
    oc_.Clear();
    oc_.Echo("SELECT", c.status, c.shape);
    importertest::Outcome out = h_.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_THAT(out.error, HasSubstr("status: " + kit::StatusLine(c.status, "") +
                                     ". path: /cli/issueCommand. response body: " + c.body));
    EXPECT_THAT(out.error, HasSubstr(c.shown));
    EXPECT_THAT(
        importertest::Leaks(h_, out, {password, importertest::BasicValue(kUser, password)}),
        ::testing::IsEmpty());
  }
}

TEST_F(StorageProtectRunTest, ExecuteHandsOverCommandPairsThenFurtherPairs) {
  Replay();
  http::RetrieveConnectionParamsResponse params;
  params.Result.Settings = {{"api_url", oc_.Url()}, {"username", kUser}, {"password", kPassword}};
  int calls = 0;
  std::vector<utils::JobSession> sessions;
  std::vector<utils::Policy> policies;
  std::vector<utils::RestoreEvidence> restores;
  imports::SendDataToServer send = [&](const auto& s, const auto& p,
                                       const auto& r) -> utils::Status {
    ++calls;
    sessions = s;
    policies = p;
    restores = r;
    return utils::Fail("the hub is away");
  };
  auto st = IBMStorageProtect().Execute({}, params, "2024-05-01T10:00:00+02:00",
                                        "2024-05-02T08:50:00+02:00", utils::Zone::UTC(), send);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the hub is away");  // the callback's error, unchanged
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sessions, WantSessions());
  EXPECT_THAT(policies, ElementsAreArray(kWantPolicies));
  EXPECT_THAT(restores, ElementsAreArray(kWantRestores));
}

TEST(IBMStorageProtectExecute, WindowThatIsNotRfc3339FailsBeforeAnyCommand) {
  http::RetrieveConnectionParamsResponse params;
  params.Result.Settings = {
      {"api_url", "https://127.0.0.1:1"}, {"username", "u"}, {"password", "p"}};
  int calls = 0;
  imports::SendDataToServer send = [&](const auto&, const auto&, const auto&) -> utils::Status {
    ++calls;
    return {};
  };
  for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"2024-05-01 10:00:00", "2024-05-02T08:50:00+02:00"},
           {"2024-05-01T10:00:00+02:00", "yesterday"}}) {
    auto st = IBMStorageProtect().Execute({}, params, start, end, utils::Zone::UTC(), send);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("parsing time"));
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace IBMStorageProtectV8122
