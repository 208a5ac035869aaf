#include "agent/command/increment/increment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include <sys/stat.h>

#include "agent/repositories/tool_settings.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "agent/utils/redact.h"
#include "agent/variables/variables.h"
#include "testsupport/hub/hub.h"
#include "testsupport/importer/importer.h"

namespace increment {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// An importer that delivers fixed lists and remembers how it was called.
class TestExecutor final : public imports::ToolExecutor {
 public:
  // Filled by a test before the run, and compared afterwards with what the hub decoded.
  std::vector<utils::JobSession> jobs;
  std::vector<utils::Policy> policies;
  std::vector<utils::RestoreEvidence> restores;

  // Execute is const in the interface, so the record of the call has to be mutable.
  mutable int calls = 0;
  mutable std::string start, end;
  mutable std::map<std::string, std::string> settings;

  // The window strings are kept unparsed, so a test sees their exact format. The status of send is
  // returned as it is: a failure while the records are stored or uploaded therefore comes back to
  // the pipeline as the importer's own.
  utils::Status Execute(repositories::ToolSetting, const http::RetrieveConnectionParamsResponse& p,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone&, const imports::SendDataToServer& send) const override {
    ++calls;
    start = startDate;
    end = endDate;
    settings = p.Result.Settings;
    return send(jobs, policies, restores);
  }
};

class IncrementTest : public ::testing::Test {
 protected:
  // Now is 2024-05-02 12:00:00 UTC: 09:00 at -03:00.
  IncrementTest() { h_.Settings({{"host", "db.example"}}).ResumeDate("2024-05-01T10:00:00-03:00"); }

  fs::path WorkFolder() const { return h_.WorkFolder(); }
  // Keeps the order of the report's array; the checks on the last message rely on that.
  static std::vector<std::string> Messages(const hub::HubRequest& report) {
    std::vector<std::string> out;
    for (const auto& m : report.body["messages"]) out.push_back(m["message"].get<std::string>());
    return out;
  }

  // Has to stand before h_: members are initialised in the order of their declaration, and h_
  // copies this pointer. The test and the harness then share one importer, so lists set later
  // still reach the run.
  std::shared_ptr<TestExecutor> executor_ = std::make_shared<TestExecutor>();
  importertest::Harness h_{{.tool = "Veeam Backup", .version = "12", .executor = executor_}};
};

// Follows the same records through three views: the raw requests, the rows of the uploaded file
// and the records decoded from them.
TEST_F(IncrementTest, RunDeliversRecordsToTheHubAndReportsSuccess) {
  // The ampersand in the asset name and the angle brackets in the log text must arrive unchanged,
  // since the rows are compared with these very strings.
  utils::JobSession first{.PolicyName = "Daily",
                          .Status = "success",
                          .StartTime = 1714550000,
                          .EndTime = 1714553600,
                          .Size = "1024",
                          .SessionId = "s-1",
                          .Level = "full",
                          .ExpirationAt = 0,
                          .Type = "backup",
                          .Assets = utils::AssetsJson({{"Files & Folders"}, {"vm-1"}}),
                          .Logs = utils::LogsJson({{"2024-05-01", "0", "ok <done>"}})};
  utils::JobSession second = first;
  // The copies differ in id, expiration and assets only, so these three fields are what would show
  // two rows being mixed up.
  second.SessionId = "s-2";
  second.ExpirationAt = 1717000000;
  // vm-1 is repeated on purpose. The names are Files & Folders and vm-1, then vm-1 again, then
  // vm-2 from the policy: four mentions but three distinct names, and the report must say "Assets:
  // 3".
  second.Assets = utils::AssetsJson({{"vm-1"}});
  executor_->jobs = {first, second};
  executor_->policies = {{"Daily", "vm-2"}};
  executor_->restores = {{"r-1", 1714551000, 0, "success", "77"}};
  // An inactive connection is skipped.
  auto inactive = h_.Connection();
  // The inactive connection goes first in the list, so the run has to step over it and still reach
  // the active one.
  inactive.IsActive = false;
  inactive.ConnectionId = "inactive";

  importertest::Outcome out = h_.Run({inactive, h_.Connection()});
  EXPECT_EQ(out.printed,
            "Operation: increment, Name: Primary server, Tool: Veeam Backup was processed "
            "successfully\n");
  EXPECT_TRUE(out.succeeded);
  EXPECT_EQ(out.error, "");

  // The importer's window: from the hub's date to ten minutes before now, in its zone.
  EXPECT_EQ(executor_->calls, 1);
  EXPECT_EQ(executor_->start, "2024-05-01T10:00:00-03:00");
  // Ten minutes before 09:00 local time is 08:50.
  EXPECT_EQ(executor_->end, "2024-05-02T08:50:00-03:00");
  EXPECT_EQ(executor_->settings.at("host"), "db.example");

  const auto& requests = out.hub;
  // Fatal when it fails, because the lines below index the three requests.
  ASSERT_EQ(requests.size(), 3u);
  // The hub's own count agrees with the outcome's, so no request went by unnoticed.
  EXPECT_EQ(h_.Hub().Requests().size(), 3u);
  EXPECT_EQ(requests[0].call, hub::Call::kSettings);
  EXPECT_EQ(requests[1].call, hub::Call::kUpload);
  EXPECT_EQ(requests[2].call, hub::Call::kLogs);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.signature_ok) << hub::CallName(r.call);
    EXPECT_EQ(r.connection_id, "conn 1");
    // A missing header becomes an empty text and fails the comparison, instead of reading an empty
    // optional.
    EXPECT_EQ(r.raw.Header("X-Connection-Agent-Id").value_or(""), "agent-42");
    EXPECT_EQ(r.raw.Header("X-Tenant").value_or(""), "tenant/7");
    EXPECT_EQ(r.raw.Header("Accept").value_or(""), "application/json");
  }
  const auto& settings = requests[0];
  EXPECT_EQ(settings.raw.method, "GET");
  // The space in "conn 1" has to be percent-encoded in the path, while the id is compared in its
  // plain form above.
  EXPECT_EQ(settings.raw.path, "/connections/conn%201/agent/settings");
  // A GET carries no body, so its signature is the one over the empty text.
  EXPECT_EQ(settings.raw.Header("X-Connection-Agent-Signature").value_or(""), h_.Hub().Sign(""));

  // The upload: the window fields, then the file, signed over the file's hash.
  const auto& upload = requests[1];
  EXPECT_EQ(upload.raw.path, "/connections/conn%201/agent/data-collect/inventory");
  ASSERT_EQ(upload.raw.parts.size(), 3u);
  EXPECT_EQ(upload.raw.parts[0].name, "started_at");
  EXPECT_EQ(upload.raw.parts[1].name, "ended_at");
  EXPECT_EQ(upload.raw.parts[2].name, "data");
  EXPECT_EQ(upload.raw.parts[2].content_type, "application/octet-stream");
  // The hub gets local time without the offset: 10:00:00 as in the resume date, not 13:00:00 as it
  // would be in UTC.
  EXPECT_EQ(upload.started_at, "2024-05-01 10:00:00");
  EXPECT_EQ(upload.ended_at, "2024-05-02 08:50:00");
  // Empty when the hub could not open the upload; export_error then says why.
  ASSERT_TRUE(upload.export_file) << upload.export_error;
  const hub::ExportFile& file = *upload.export_file;
  // The name carries the time of the run in UTC, 12-00-00, unlike the window fields, which are
  // local.
  EXPECT_EQ(file.file_name, "palvera_2024-05-02_12-00-00_.db");
  ASSERT_EQ(file.job_sessions.size(), 2u);
  // Within a chunk, rows land in the order their encryption finished: match them by id.
  auto sessions = file.job_sessions;
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a.at("session_id") < b.at("session_id"); });
  // The loop pairs sorted rows with jobs by index, which holds only while the jobs themselves
  // stand in the order of their ids.
  ASSERT_LT(executor_->jobs[0].SessionId, executor_->jobs[1].SessionId);
  for (size_t i = 0; i < 2; ++i) {
    const auto& row = sessions[i];
    const auto& want = executor_->jobs[i];
    EXPECT_EQ(row.at("policy_name"), want.PolicyName);
    EXPECT_EQ(row.at("status"), want.Status);
    // The rows hold text, so numbers are compared in their decimal form.
    EXPECT_EQ(row.at("start_time"), std::to_string(want.StartTime));
    EXPECT_EQ(row.at("end_time"), std::to_string(want.EndTime));
    EXPECT_EQ(row.at("size"), want.Size);
    EXPECT_EQ(row.at("session_id"), want.SessionId);
    EXPECT_EQ(row.at("level"), want.Level);
    EXPECT_EQ(row.at("type"), want.Type);
    EXPECT_EQ(row.at("assets"), want.Assets);
    EXPECT_EQ(row.at("logs"), want.Logs);
  }
  // An expiration of 0 is exported as an empty text, while the restore's end time of 0 further
  // down stays "0". The two zeros are not treated alike.
  EXPECT_EQ(sessions[0].at("expiration_at"), "");
  EXPECT_EQ(sessions[1].at("expiration_at"), "1717000000");
  ASSERT_EQ(file.policies.size(), 1u);
  EXPECT_EQ(file.policies[0].at("policy_name"), "Daily");
  EXPECT_EQ(file.policies[0].at("asset_name"), "vm-2");
  ASSERT_EQ(file.restore_evidences.size(), 1u);
  EXPECT_EQ(file.restore_evidences[0].at("session_id"), "r-1");
  EXPECT_EQ(file.restore_evidences[0].at("start_time"), "1714551000");
  EXPECT_EQ(file.restore_evidences[0].at("end_time"), "0");
  EXPECT_EQ(file.restore_evidences[0].at("status"), "success");
  EXPECT_EQ(file.restore_evidences[0].at("size"), "77");
  // The same rows decoded back: the records exactly as the importer delivered them.
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.job_sessions, executor_->jobs);
  EXPECT_EQ(out.policies, executor_->policies);
  EXPECT_EQ(out.restores, executor_->restores);

  // The report: status 1 and the run's messages, the success line last.
  const auto& report = requests[2];
  EXPECT_EQ(report.raw.path, "/connections/conn%201/agent/data-collect/logs");
  // Status 1 stands for a successful run; the failure tests below expect 2.
  EXPECT_EQ(report.body["status"], 1);
  EXPECT_EQ(report.body["current_version"], "1.5.20");
  EXPECT_EQ(report.body["started_at"], "2024-05-01 10:00:00");
  EXPECT_EQ(report.body["ended_at"], "2024-05-02 08:50:00");
  // Matches the whole list in order, so an additional, missing or moved message fails the test.
  EXPECT_THAT(
      Messages(report),
      ElementsAre("Importing data to server...",
                  "Total Job Sessions: 2, Policies: 1, Restores: 1, Assets: 3", "Removing files...",
                  "Operation: increment, Name: Primary server, Tool: Veeam Backup was "
                  "processed successfully"));
  for (const auto& m : report.body["messages"]) {
    EXPECT_EQ(m["severity"], 1);
    EXPECT_EQ(m["date"], "2024-05-02 12:00:00");
  }
  ASSERT_TRUE(out.report);
  // The outcome's view of the report must agree with the raw request it was taken from.
  EXPECT_EQ(out.report->raw.path, report.raw.path);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.MessageTexts(), Messages(report));
  ASSERT_EQ(out.messages.size(), 4u);
  EXPECT_EQ(out.messages[3].Severity, 1);
  EXPECT_EQ(out.messages[3].Date, "2024-05-02 12:00:00");

  auto stored = repositories::GetToolSettingsById(h_.Connection().Id);
  ASSERT_TRUE(stored);
  // Read back from the database after the run: the stored date is the start of the window,
  // 10:00:00, not its end at 08:50:00 the next day.
  EXPECT_EQ(stored->LastUpdated, "2024-05-01 10:00:00");
  // A successful run leaves no work folder and no info log file, and it never had to wait.
  EXPECT_FALSE(fs::exists(WorkFolder()));
  EXPECT_FALSE(fs::exists(utils::LogFilePath(utils::LogLevel::Info, "2024-05-02")));
  EXPECT_TRUE(h_.Sleeper().Sleeps().empty());
}

// How the upload ends by the hub's answers; the waits go through the recording sleeper.
TEST_F(IncrementTest, UploadOutcomes) {
  struct Case {
    std::string name;
    std::vector<httpfake::Answer> answers;
    // Upload requests the hub must have seen, the first try included. In the retried cases this is
    // one more than the waits: 5 waits give 6 uploads.
    size_t uploads;
    size_t waits;
    bool ok;
    std::string error;  // part of the failure's text
  };
  auto status = [](int s, std::string body = "{}") { return httpfake::Answer::Status(s, body); };
  // Of these answers only 404 is tried again, after a wait, and the sixth 404 in a row is final.
  // The others end the upload at the first answer; the redirect is reported as status 302 and not
  // followed. A message in the hub's body finds its way into the error text.
  std::vector<Case> cases = {
      {"404 five times then 201",
       {status(404), status(404), status(404), status(404), status(404), status(201)},
       6,
       5,
       true,
       ""},
      {"404 six times",
       {status(404), status(404), status(404), status(404), status(404), status(404)},
       6,
       5,
       false,
       "status 404"},
      {"401", {status(401)}, 1, 0, false, "status 401"},
      {"401 with message",
       {status(401, R"({"message":"token revoked"})")},
       1,
       0,
       false,
       "token revoked"},
      {"503", {status(503)}, 1, 0, false, std::string(http::kServerErrorText)},
      {"no answer", {httpfake::Answer::Drop()}, 1, 0, false, "failed"},
      {"302", {httpfake::Answer::Redirect(302, "/elsewhere")}, 1, 0, false, "status 302"},
  };
  executor_->jobs = {utils::JobSession{.SessionId = "s-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub for each case, so request counts start at zero and no scripted answer is left over
    // from the case before. It takes the harness's secret, or the signature check on the report
    // would fail.
    auto started = hub::StandInHub::Start(importertest::kSecret);
    ASSERT_TRUE(started);
    auto& hub = *started;
    // Must be set before Process, which would otherwise call the harness's hub.
    variables::GUrl = hub->Url();
    for (const auto& a : c.answers) hub->Script(hub::Call::kUpload, a);
    utils::RecordingSleeper sleeper;
    // A copy, so the replaced sleeper ends with this case and the harness keeps its own.
    Dependencies deps = h_.Deps();
    deps.services.sleeper = &sleeper;

    // The flag asks for feedback: a failure's text comes back in the result. With false, as in the
    // next test, it is printed and the feedback stays empty.
    ProcessResult result = Process(h_.Connection(), true, deps);
    EXPECT_EQ(result.ok, c.ok);
    if (!c.ok) {
      EXPECT_THAT(result.feedback, HasSubstr(c.error));
      EXPECT_THAT(result.feedback, HasSubstr("\n Stack: "));
    }
    EXPECT_EQ(hub->RequestsOf(hub::Call::kUpload).size(), c.uploads);
    // Compares the number and the length of the waits at once. Five waits of 300 seconds would
    // take 25 minutes if they were not just recorded.
    EXPECT_EQ(sleeper.Sleeps(), std::vector<std::chrono::nanoseconds>(c.waits, 300s));
    EXPECT_FALSE(fs::exists(WorkFolder()));
    auto reports = hub->RequestsOf(hub::Call::kLogs);
    // The scripted answers apply to uploads only, so the report gets through and is sent once
    // whichever way the upload ended.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].signature_ok);
    EXPECT_EQ(reports[0].body["status"], c.ok ? 1 : 2);
    if (!c.ok) {
      std::string last = Messages(reports[0]).back();
      EXPECT_THAT(last, HasSubstr("Operation: increment, Name: Primary server, Tool: Veeam "
                                  "Backup, Error: "));
      EXPECT_THAT(last, HasSubstr(c.error));
    }
  }
}

// A run whose settings request fails ends there: no importer, no work folder, no report.
TEST_F(IncrementTest, SettingsFailureSendsNoReport) {
  struct Case {
    httpfake::Answer answer;
    std::string printed;
    bool logged_as_error;
  };
  // The case without an error log has to come first. Both share one base folder, and the file
  // written for the 503 would still be there.
  const Case cases[] = {
      {httpfake::Answer::Status(401, "{}"), "error retrieving connection params\n", false},
      {httpfake::Answer::Status(503, "down"), std::string(http::kServerErrorText) + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    h_.Hub().Script(hub::Call::kSettings, c.answer);
    // The hub is shared by the cases, so only the growth of its request list says what this run
    // sent.
    size_t before = h_.Hub().Requests().size();
    ::testing::internal::CaptureStdout();
    ProcessResult result = Process(h_.Connection(), false, h_.Deps());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.feedback, "");
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(h_.Hub().Requests().size(), before + 1);  // the settings request only
    EXPECT_EQ(executor_->calls, 0);
    EXPECT_FALSE(fs::exists(WorkFolder()));
    bool error_log = fs::exists(utils::LogFilePath(utils::LogLevel::Error, "2024-05-02"));
    EXPECT_EQ(error_log, c.logged_as_error);
  }
  EXPECT_TRUE(h_.Hub().RequestsOf(hub::Call::kLogs).empty());
}

// Counting the assets, and the ways a run fails after its work folder exists: the folder goes
// away (a copy of its files stays when GDebug is set) and the hub hears of the failure.
TEST_F(IncrementTest, FailuresAfterTheWorkFolderExists) {
  // A null list of assets counts none; empty names are not counted.
  executor_->jobs = {utils::JobSession{.SessionId = "s-1", .Assets = "null"},
                     utils::JobSession{.SessionId = "s-2", .Assets = R"([{"name":""}])"}};
  // A policy without an asset name adds nothing either, so the total below is 0 although two
  // sessions and a policy were delivered.
  executor_->policies = {{"Daily", ""}};
  ASSERT_TRUE(Process(h_.Connection(), true, h_.Deps()).ok);
  auto reports = h_.Hub().RequestsOf(hub::Call::kLogs);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(Messages(reports[0]),
              ::testing::Contains("Total Job Sessions: 2, Policies: 1, Restores: 0, Assets: 0"));

  // Assets that are not JSON fail the run after the export file was written; with GDebug
  // set, the export file is kept as the debug copy.
  variables::GDebug = true;
  executor_->jobs = {utils::JobSession{.SessionId = "s-3", .Assets = "not json"}};
  ProcessResult result = Process(h_.Connection(), true, h_.Deps());
  // Cleared before the checks, since a fatal one would leave the test with the process-wide flag
  // still set.
  variables::GDebug = false;
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.feedback, HasSubstr("not json"));  // the debug data
  EXPECT_THAT(result.feedback, HasSubstr("\n Stack: "));
  // The run failed between writing the export file and uploading it, so the hub saw no second
  // upload.
  EXPECT_EQ(h_.Hub().RequestsOf(hub::Call::kUpload).size(), 1u);  // the first run's only
  EXPECT_FALSE(fs::exists(WorkFolder()));
  const fs::path debug = fs::path(h_.BaseDir()) / "storage" / "Veeam Backup" / "debug";
  ASSERT_TRUE(fs::exists(debug));
  // Counted as well as matched by name, because the loop alone would pass on an empty folder.
  int copies = 0;
  for (const auto& e : fs::directory_iterator(debug)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::StartsWith("palvera_"));
    ++copies;
  }
  EXPECT_EQ(copies, 1);
  // Reports pile up in the hub over the whole test: index 1 is this run, index 2 the next.
  reports = h_.Hub().RequestsOf(hub::Call::kLogs);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].body["status"], 2);

  // An importer that fails on its own: its error is reported, the folder removed.
  class Failing final : public imports::ToolExecutor {
   public:
    utils::Status Execute(repositories::ToolSetting, const http::RetrieveConnectionParamsResponse&,
                          const std::string&, const std::string&, const utils::Zone&,
                          const imports::SendDataToServer&) const override {
      // Returns without calling send, so no records are delivered.
      return utils::Fail("product unreachable");
    }
  };
  imports::Registry failing;
  // The tool name and version are the ones the harness's connection uses; with others the lookup
  // would end the run before this importer is reached.
  failing["Veeam Backup"] =
      imports::ToolInfo{"Veeam Backup", {{"12", std::make_shared<const Failing>()}}};
  Dependencies deps = h_.Deps();
  // The dependencies hold only a pointer, so the registry has to live until Process returns.
  deps.registry = &failing;
  ::testing::internal::CaptureStdout();
  result = Process(h_.Connection(), false, deps);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.feedback, "");
  // Without feedback a general line is printed first and the importer's own text after it. The
  // report instead joins both in its last message.
  EXPECT_EQ(out,
            "Operation: increment, Name: Primary server, Tool: Veeam Backup was not processed "
            "correctly, see logs for more information\nproduct unreachable\n");
  EXPECT_FALSE(fs::exists(WorkFolder()));
  reports = h_.Hub().RequestsOf(hub::Call::kLogs);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(Messages(reports[2]).back(),
            "Operation: increment, Name: Primary server, Tool: Veeam Backup, Error: product "
            "unreachable");

  // A tool the registry lacks: nothing printed in feedback mode, nothing sent but the
  // settings request.
  imports::Registry empty;
  deps.registry = &empty;
  size_t before = h_.Hub().Requests().size();
  ::testing::internal::CaptureStdout();
  result = Process(h_.Connection(), true, deps);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.feedback, "");
  // The settings request goes out before the tool is looked up, which is why exactly one request
  // is added.
  EXPECT_EQ(h_.Hub().Requests().size(), before + 1);
}

// A product that echoes what it was sent and answers with megabytes: whatever the importer
// makes of it, no credential of the connection leaves the agent, every quote of the answer is
// cut, and the secrets are forgotten when the connection's run ends.
TEST_F(IncrementTest, EchoedCredentialsAndHugeAnswersLeaveNothingBehind) {
  // Static because the member functions of a local class may not use automatic variables of the
  // function around it.
  static const std::string kPassword = "s3cret-Pa55 word&more";
  static const std::string kToken = "tok-0123456789abcdef";
  // The credentials stand in the first 105 bytes, ahead of 10,485,760 filler characters. Cutting
  // the text therefore keeps them, and only redaction can take them out.
  static const std::string kBody = "POST /login HTTP/1.1\r\nAuthorization: Bearer " + kToken +
                                   "\r\n\r\n{\"password\":\"" + kPassword + "\"} " +
                                   std::string(10 << 20, 'x');
  class Echoing final : public imports::ToolExecutor {
   public:
    // Names the setting whose value is to be redacted. The token is no setting, so Execute has to
    // register it itself, before anything can quote it.
    std::vector<std::string> CredentialKeys() const override { return {"password"}; }
    utils::Status Execute(repositories::ToolSetting, const http::RetrieveConnectionParamsResponse&,
                          const std::string&, const std::string&, const utils::Zone&,
                          const imports::SendDataToServer&) const override {
      utils::AddSecret(kToken);  // as a client does with a token it received
      utils::MakeLog("product said: " + kPassword, utils::LogLevel::Warning);
      // Puts the password into the error text, and both credentials into the debug data that
      // travels with it.
      return utils::Fail(utils::WrapErrWithDebug(
          utils::Error("login failed for password=" + kPassword), kBody));
    }
  };
  imports::Registry registry;
  registry["Veeam Backup"] =
      imports::ToolInfo{"Veeam Backup", {{"12", std::make_shared<const Echoing>()}}};
  h_.Settings({{"password", kPassword}, {"host", "db.example"}});
  // Run works with the harness's own dependencies, so a changed copy would have no effect here.
  // The pointer is taken back below because the registry is local to this test.
  h_.Deps().registry = &registry;
  importertest::Outcome out = h_.Run();
  h_.Deps().registry = nullptr;

  EXPECT_FALSE(out.succeeded);
  for (const std::string& secret : {kPassword, kToken}) {
    EXPECT_THAT(h_.WhereMentioned(out, secret), ::testing::IsEmpty());
  }
  // Shows that the text did reach these places and was replaced there; without this, the checks
  // above would also pass if nothing had been written at all.
  EXPECT_THAT(h_.WhereMentioned(out, "[redacted]"),
              ::testing::IsSupersetOf({"printed output", "hub report"}));
  // The 10 MB body: its first 4 KiB and its size, in the error, the log line and the report.
  const std::string marker = "... (" + std::to_string(kBody.size()) + " bytes)";
  EXPECT_THAT(out.error, HasSubstr(marker));
  // One quote of 4096 bytes fits under this limit with its surrounding text; two of them would
  // already reach 8192.
  EXPECT_LT(out.printed.size(), 8192u);
  ASSERT_TRUE(out.report);  // its messages are cut shorter still
  EXPECT_LT(out.report->body.dump().size(), 16384u);
  EXPECT_THAT(h_.WhereMentioned(out, marker), ::testing::Contains("log file log_error_2024-05-02.txt"));
  for (const auto& e : fs::directory_iterator(fs::path(h_.BaseDir()) / "storage" / "logs")) {
    EXPECT_LT(fs::file_size(e.path()), 16384u) << e.path();
  }
  // The run is over: its secrets are forgotten.
  EXPECT_EQ(utils::Redact(kPassword), kPassword);
}

// Files that may hold what a product answered are the owner's alone, whatever the umask.
TEST_F(IncrementTest, WorkFoldersLogFilesAndDebugCopiesAreOwnerOnly) {
  // With no mask, the modes on disk are those the agent asked for. Under a mask such as 077 a file
  // requested as 0666 would come out as 0600 and the check would prove nothing.
  const mode_t old = umask(0);
  variables::GDebug = true;
  // Stays at a value that differs from 0700 if the importer is never called, so the comparison
  // below then fails.
  fs::perms work = fs::perms::unknown;
  class Peeking final : public imports::ToolExecutor {
   public:
    // Execute is const and the work folder is gone once Process returns, so the permissions are
    // read during the run and written through this pointer to the test's variable, which must
    // outlive the importer.
    explicit Peeking(std::string folder, fs::perms* seen) : folder_(std::move(folder)), seen_(seen) {}
    utils::Status Execute(repositories::ToolSetting, const http::RetrieveConnectionParamsResponse&,
                          const std::string&, const std::string&, const utils::Zone&,
                          const imports::SendDataToServer& send) const override {
      *seen_ = fs::status(folder_).permissions();
      // Assets that are not JSON fail the run after the export file exists, which together with
      // GDebug leaves the debug copy examined below.
      return send({utils::JobSession{.SessionId = "s-3", .Assets = "not json"}}, {}, {});
    }

   private:
    std::string folder_;
    fs::perms* seen_;
  };
  imports::Registry registry;
  registry["Veeam Backup"] = imports::ToolInfo{
      "Veeam Backup", {{"12", std::make_shared<const Peeking>(h_.WorkFolder(), &work)}}};
  Dependencies deps = h_.Deps();
  deps.registry = &registry;
  ProcessResult result = Process(h_.Connection(), true, deps);
  variables::GDebug = false;
  // The mask belongs to the whole process, so it is put back before the first check.
  umask(old);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(work, fs::perms(0700));
  const fs::path debug = fs::path(h_.BaseDir()) / "storage" / "Veeam Backup" / "debug";
  EXPECT_EQ(fs::status(debug).permissions(), fs::perms(0700));
  int copies = 0;
  for (const auto& e : fs::directory_iterator(debug)) {
    EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms(0600)) << e.path();
    ++copies;
  }
  EXPECT_EQ(copies, 1);
  int logs = 0;
  for (const auto& e : fs::directory_iterator(fs::path(h_.BaseDir()) / "storage" / "logs")) {
    EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms(0600)) << e.path();
    ++logs;
  }
  // The loop checks nothing when the folder is empty, so at least one log file is required.
  EXPECT_GT(logs, 0);
}

}  // namespace
}  // namespace increment
