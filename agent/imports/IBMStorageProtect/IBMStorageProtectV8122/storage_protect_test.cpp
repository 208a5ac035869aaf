// Everything that goes over the wire, against a stand-in Operations Center on loopback (TLS
// with a test CA) that answers each command by a distinctive part of its text: the command
// client (the request, the answers it accepts or refuses, the reply shapes it reads, the
// retention and log commands of a session) and the importer's run end to end through increment
// mode with the stand-in hub.
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/storage_protect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/http/hub.h"
#include "agent/http/request.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/client.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/commands.h"
#include "agent/imports/kit/status_error.h"
#include "agent/repositories/tool_settings.h"
#include "base/httpclient/client.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/temp/temp.h"

namespace IBMStorageProtectV8122 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

constexpr char kUser[] = "tsm-reader";
constexpr char kPassword[] = "Pl4nted-S3cret!oc";
constexpr char kBasic[] = "Basic dHNtLXJlYWRlcjpQbDRudGVkLVMzY3JldCFvYw==";
constexpr char kFrom[] = "2024-05-01 10:00:00";
constexpr char kTo[] = "2024-05-02 08:50:00";
constexpr char kLocated[] = "\nPath: imports/IBMStorageProtect/IBMStorageProtectV8122/";

// Distinctive parts of the commands.
constexpr char kPolicies[] = "FROM CLIENT_SCHEDULES CS LEFT JOIN ASSOCIATIONS";
constexpr char kSummary[] = "FROM SUMMARY_EXTENDED AS SE";
constexpr char kEvents[] = "FROM EVENTS E LEFT JOIN DOMAINSVIEW";
constexpr char kRestores[] = "ACTIVITY IN ('RESTORE'";

// The Operations Center's command endpoint on loopback over TLS. Every command must be a POST
// to /oc/api/cli/issueCommand with the client's headers and basic authentication; the first
// rule whose part occurs in the command answers it. A request that breaks a rule of the
// endpoint, or that no rule answers, gets 400 or 404 and is kept in Problems().
class StandIn {
 public:
  StandIn(const httpfake::TestCa& ca, std::string authorization)
      : authorization_(std::move(authorization)) {
    auto server = httpfake::Server::Start({.cert_file = ca.cert_file, .key_file = ca.key_file});
    if (!server) {
      ADD_FAILURE() << server.error().Text();
      return;
    }
    server_ = std::move(*server);
    server_->On("*", ".*", [this](const httpfake::RecordedRequest& r) { return Handle(r); });
  }
  ~StandIn() {
    if (server_) server_->Stop();
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string Url() const { return server_ ? server_->Url() : std::string("https://127.0.0.1:1"); }

  // Commands holding `part` get `answer`.
  StandIn& On(std::string part, httpfake::Answer answer) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(part), std::move(answer)});
    return *this;
  }
  // The next command holding `part` gets `answer`; later ones go on to the rules after it.
  StandIn& Once(std::string part, httpfake::Answer answer) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(part), std::move(answer), Rule::kOnce});
    return *this;
  }
  // Commands holding `part` get `status` with an echo of the request, as a debugging proxy
  // would answer.
  StandIn& Echo(std::string part, int status) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(part), httpfake::Answer::Status(status), Rule::kEcho});
    return *this;
  }
  // ... or the file's content (testdata/), as a JSON answer with this status.
  StandIn& OnFile(std::string part, const std::string& file, int status = 200) {
    httpfake::Answer answer = httpfake::Answer::Status(status, File(file));
    answer.headers.emplace_back("Content-Type", "application/json");
    return On(std::move(part), std::move(answer));
  }
  void Clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }

  static std::string File(const std::string& name) {
    return temp::ReadFile(std::string(PLV_TEST_DATA_DIR) + "/" + name);
  }

  std::vector<httpfake::RecordedRequest> Requests() const {
    return server_ ? server_->Requests() : std::vector<httpfake::RecordedRequest>{};
  }
  // The command texts that arrived, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> Problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }

 private:
  struct Rule {
    enum Use { kAlways, kOnce, kEcho, kUsed };
    std::string part;
    httpfake::Answer answer;
    Use use = kAlways;
  };

  httpfake::Answer Handle(const httpfake::RecordedRequest& r) {
    std::lock_guard lock(mu_);
    std::string wrong;
    if (r.method != "POST") wrong = "method " + r.method;
    if (r.target != "/oc/api/cli/issueCommand") wrong = "target " + r.target;
    if (r.Header("Content-Type").value_or("") != "text/plain") wrong = "Content-Type";
    if (r.Header("Accept").value_or("") != "application/json") wrong = "Accept";
    if (r.Header("OC-API-VERSION").value_or("") != "1.0") wrong = "OC-API-VERSION";
    if (r.Header("Authorization").value_or("") != authorization_) wrong = "Authorization";
    if (!wrong.empty()) {
      problems_.push_back("wrong " + wrong + " for: " + r.body);
      return httpfake::Answer::Status(400, "wrong " + wrong);
    }
    for (Rule& rule : rules_) {
      if (rule.use == Rule::kUsed || r.body.find(rule.part) == std::string::npos) continue;
      if (rule.use == Rule::kEcho) return httpfake::Answer::Echo(rule.answer.status, r);
      if (rule.use == Rule::kOnce) rule.use = Rule::kUsed;
      return rule.answer;
    }
    problems_.push_back("no rule for: " + r.body);
    return httpfake::Answer::Status(404, "no rule");
  }

  std::string authorization_;
  std::unique_ptr<httpfake::Server> server_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> problems_;
};

// ---------------------------------------------------------------------------------------------
// The command client

httpfake::Answer Json(int status, std::string body, std::string reason = {}) {
  httpfake::Answer a = httpfake::Answer::Status(status, std::move(body));
  a.reason = std::move(reason);
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << dir_.error();
    auto ca = httpfake::TestCa::Create(dir_.path(), "oc");
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    oc_ = std::make_unique<StandIn>(ca_, kBasic);
    saved_ = http::DefaultClientSettings();
    http::ClientSettings settings = saved_;
    settings.ca_file = ca_.ca_file;  // the seam every own client reads
    http::SetDefaultClientSettings(settings);
  }
  void TearDown() override {
    http::SetDefaultClientSettings(saved_);
    if (oc_) {
      EXPECT_THAT(oc_->Problems(), ::testing::IsEmpty());
    }
  }

  IBMStorageProtectClient Client(
      kit::OwnClientOptions options = IBMStorageProtectClient::DefaultOptions()) {
    return IBMStorageProtectClient(
        Config{.ApiUrl = oc_->Url(), .Username = kUser, .Password = kPassword}, std::move(options));
  }

  temp::Dir dir_{"plv-ibm"};
  httpfake::TestCa ca_;
  std::unique_ptr<StandIn> oc_;
  http::ClientSettings saved_;
};

TEST_F(ClientTest, OneCommandIsOnePostWithTheClientsHeaders) {
  oc_->OnFile(kPolicies, "policies.json");
  auto rows = Client().GetPolicies();
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->size(), 4u);
  auto requests = oc_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/oc/api/cli/issueCommand");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("OC-API-VERSION"), "1.0");
  EXPECT_EQ(r.Header("Authorization"), kBasic);
  EXPECT_EQ(r.body, queryPolicies());
}

TEST_F(ClientTest, Answers) {
  const std::string command = "SELECT 1 FROM STATUS";
  const std::string tail =
      ". path: /cli/issueCommand. response body: {\"msg\":\"x\"}. request body: " + command;
  struct Case {
    const char* name;
    httpfake::Answer answer;
    std::string want;  // the body, or the error's whole text
    int status;        // kit::StatusOf of the error
  };
  const std::vector<Case> cases = {
      {"200", Json(200, "[]"), "[]", 0},
      {"201", Json(201, "[[]]"), "[[]]", 0},
      // A 204 has no body on the wire, whatever the server meant to send.
      {"204 is refused even with a body", Json(204, R"({"msg":"x"})"),
       "status: 204 No Content. path: /cli/issueCommand. response body: . request body: " + command,
       204},
      {"401", Json(401, R"({"msg":"x"})"), "status: 401 Unauthorized" + tail, 401},
      {"500", Json(500, R"({"msg":"x"})"), "status: 500 Internal Server Error" + tail, 500},
      {"500 with its own reason phrase", Json(500, R"({"msg":"x"})", "Server Error"),
       "status: 500 Server Error" + tail, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oc_->Clear();
    oc_->On(command, c.answer);
    auto body = Client().makeRequestPost(kCommandPath, command);
    if (c.status == 0) {
      ASSERT_TRUE(body) << body.error().Text();
      EXPECT_EQ(*body, c.want);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().Text(), c.want);
      EXPECT_EQ(kit::StatusOf(body.error()), c.status);
    }
  }
  EXPECT_EQ(oc_->Requests().size(), cases.size());  // never repeated
}

TEST_F(ClientTest, NoAnswerIsTheTransportsError) {
  oc_->On("SELECT", httpfake::Answer::Drop());
  auto dropped = Client().makeRequestPost(kCommandPath, "SELECT 1");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(httpclient::KindOf(dropped.error()), httpclient::ErrorKind::kTransport);
  EXPECT_EQ(oc_->Requests().size(), 1u);

  // A server that thinks longer than the whole-exchange limit (shortened here).
  oc_->Clear();
  httpfake::Answer slow = Json(200, "[]");
  slow.delay = std::chrono::seconds(3);
  oc_->On("SELECT", slow);
  auto stalled =
      Client({.timeout = std::chrono::milliseconds(300)}).makeRequestPost(kCommandPath, "SELECT 2");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(httpclient::KindOf(stalled.error()), httpclient::ErrorKind::kTransport);

  // An empty address: no scheme, no host, nothing sent.
  IBMStorageProtectClient nowhere(Config{.ApiUrl = "", .Username = kUser, .Password = kPassword});
  auto none = nowhere.GetPolicies();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr(std::string(kLocated) + "policies.cpp:"));

  for (const auto& e : {dropped.error(), stalled.error(), none.error()}) {
    EXPECT_THAT(e.Text(), Not(HasSubstr(kPassword)));
    EXPECT_THAT(e.Text(), Not(HasSubstr("dHNtLXJlYWRlcjpQbDRudGVkLVMzY3JldCFvYw")));
  }
}

TEST_F(ClientTest, ServerOfAnUnknownAuthorityIsNeverTrusted) {
  temp::Dir other_dir("plv-ibm-impostor");
  auto other = httpfake::TestCa::Create(other_dir.path(), "impostor");
  ASSERT_TRUE(other) << other.error().Text();
  StandIn impostor(*other, kBasic);
  impostor.OnFile(kPolicies, "policies.json");
  IBMStorageProtectClient client(
      Config{.ApiUrl = impostor.Url(), .Username = kUser, .Password = kPassword});
  auto rows = client.GetPolicies();
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().Text(), Not(HasSubstr(kPassword)));
  for (const auto& r : impostor.Requests()) EXPECT_FALSE(r.Header("Authorization"));
}

TEST_F(ClientTest, ReplyShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> schedules;  // empty with `ok` false: unreadable
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty array", "[]", {}, true},
      {"null", "null", {}, true},
      {"two inner arrays of objects, joined in order",
       StandIn::File("shape_two_inner.json"),
       {"S1", "S2", "S3", "S4"},
       true},
      {"one level of array", StandIn::File("shape_one_level.json"), {}, false},
      {"a number where text belongs", StandIn::File("shape_wrong_type_policy.json"), {}, false},
      {"an object", R"({"items":[]})", {}, false},
      {"HTML", StandIn::File("not_json.html"), {}, false},
      {"truncated", StandIn::File("policies.json").substr(0, 120), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oc_->Clear();
    oc_->On(kPolicies, Json(200, c.body));
    auto rows = Client().GetPolicies();
    if (!c.ok) {
      ASSERT_FALSE(rows);
      // The policy command's error is located, without the reply as debug data.
      EXPECT_THAT(rows.error().Text(), HasSubstr(std::string(kLocated) + "policies.cpp:"));
      EXPECT_THAT(rows.error().Text(), Not(HasSubstr("Debug Data")));
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> schedules;
    for (const auto& r : *rows) schedules.push_back(r.ScheduleName);
    EXPECT_EQ(schedules, c.schedules);
  }
  // Absent and null texts stay apart from empty ones.
  oc_->Clear();
  oc_->OnFile(kPolicies, "shape_two_inner.json");
  auto rows = Client().GetPolicies();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].DomainName, "D");
  EXPECT_EQ((*rows)[0].TcpName, std::nullopt);
  EXPECT_EQ((*rows)[3].DomainName, std::nullopt);
}

TEST_F(ClientTest, SessionsRestoresAndLogsCarryTheUnreadableReply) {
  const std::string html = StandIn::File("not_json.html");
  oc_->On(kSummary, Json(200, html));
  oc_->OnFile(kEvents, "shape_wrong_type.json");
  auto sessions = Client().GetJobSessions(kFrom, kTo);
  ASSERT_FALSE(sessions);
  // Both commands went out before either reply was read; the summary's reply is reported.
  EXPECT_EQ(oc_->Requests().size(), 2u);
  EXPECT_THAT(sessions.error().Text(), HasSubstr(std::string(kLocated) + "sessions.cpp:"));
  EXPECT_THAT(sessions.error().Text(), HasSubstr("Debug Data:\n\"\\u003c!DOCTYPE html\\u003e\\n"));

  oc_->Clear();
  oc_->OnFile(kSummary, "summary.json");
  oc_->OnFile(kEvents, "shape_wrong_type.json");  // "SIZE":"12"
  sessions = Client().GetJobSessions(kFrom, kTo);
  ASSERT_FALSE(sessions);
  EXPECT_THAT(sessions.error().Text(), HasSubstr("SIZE"));
  EXPECT_THAT(sessions.error().Text(), HasSubstr(R"(\"SIZE\": \"12\")"));

  oc_->Clear();
  oc_->On(kRestores, Json(200, html));
  auto restores = Client().GetRestores(kFrom, kTo);
  ASSERT_FALSE(restores);
  EXPECT_THAT(restores.error().Text(), HasSubstr(std::string(kLocated) + "restores.cpp:"));
  EXPECT_THAT(restores.error().Text(), HasSubstr("Debug Data:\n\"\\u003c!DOCTYPE html\\u003e\\n"));

  oc_->Clear();
  oc_->On("FROM ACTLOG", Json(200, "[{\"items\":[]}]"));
  auto logs = Client().GetJobSessionLogs(1, 2, "FS01", "", "", "BACKUP");
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().Text(), HasSubstr(std::string(kLocated) + "logs.cpp:"));
  EXPECT_THAT(logs.error().Text(), HasSubstr("Debug Data:\n\"[{\\\"items\\\":[]}]\""));
}

TEST_F(ClientTest, SessionsJoinSummaryThenEvents) {
  oc_->OnFile(kSummary, "summary.json");
  oc_->OnFile(kEvents, "events.json");
  auto rows = Client().GetJobSessions(kFrom, kTo);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 7u);
  EXPECT_EQ((*rows)[1].NodeName, "O'BRIEN");
  EXPECT_EQ((*rows)[1].LogDate.Secs, 1714589000);
  EXPECT_EQ((*rows)[3].Action, std::nullopt);
  EXPECT_EQ((*rows)[4].ActivityType, "Incremental Forever - Incremental");
  EXPECT_EQ((*rows)[6].Status, "Missed");
  EXPECT_EQ((*rows)[6].SessionId, -1);
  EXPECT_THAT(oc_->Commands(), ElementsAre(querySummary(kFrom, kTo), queryEvents(kFrom, kTo)));

  // A failed events request is reported before either reply is read.
  oc_->Clear();
  oc_->On(kSummary, Json(200, "not json"));
  oc_->On(kEvents, Json(403, "forbidden"));
  rows = Client().GetJobSessions(kFrom, kTo);
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().Text(),
              StartsWith("Error: status: 403 Forbidden. path: /cli/issueCommand."));
}

TEST_F(ClientTest, RetentionOfASession) {
  oc_->OnFile("B.NODE_NAME = 'O''BRIEN'", "retention_14_30.json");
  oc_->OnFile("A.NODE_NAME = 'O''BRIEN'", "empty.json");
  oc_->On("B.NODE_NAME = 'FS01'", Json(200, R"([[{"items":[]},{"items":[{"RETONLY":"9"}]}]])"));
  oc_->On("B.NODE_NAME = 'FS02'", Json(500, "DB2 error"));
  oc_->On("B.NODE_NAME = 'FS03'", Json(200, "<html>"));
  auto client = Client();

  // Five hours: only the first is asked for.
  auto r = client.GetJobSessionRetention(1714572000, 1714572000 + 5 * 3600, "O'BRIEN", "BACKUP");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Retonly, "14");
  EXPECT_EQ(r->DefaultRetonly, "30");
  EXPECT_EQ(oc_->Commands().back(), queryRetention(1714572000, 1714575600, "O'BRIEN", "BACKUP"));

  r = client.GetJobSessionRetention(1714572000, 1714572600, "O'BRIEN", "ARCHIVE");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Retonly, "");
  EXPECT_EQ(r->DefaultRetonly, "");
  EXPECT_EQ(oc_->Commands().back(), queryRetention(1714572000, 1714572600, "O'BRIEN", "ARCHIVE"));

  // Only the first object of the first inner array counts.
  r = client.GetJobSessionRetention(1, 2, "FS01", "BACKUP");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Retonly, "");

  // Errors come back as they are, not located, so their status can be read.
  r = client.GetJobSessionRetention(1, 2, "FS02", "BACKUP");
  ASSERT_FALSE(r);
  EXPECT_EQ(kit::StatusOf(r.error()), 500);
  EXPECT_THAT(r.error().Text(),
              StartsWith("status: 500 Internal Server Error. path: /cli/issueCommand."));
  r = client.GetJobSessionRetention(1, 2, "FS03", "BACKUP");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("Path:")));
}

TEST_F(ClientTest, ActivityLogOfASession) {
  // A huge answer is read whole.
  std::string rows;
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) rows += ",";
    rows += R"({"DATE_TIME":{"type":93,"secs":)" + std::to_string(1714572000 + i) +
            R"(,"tzo":0},"MESSAGE":"ANE4005E Error processing '/data/f)" + std::to_string(i) +
            R"('"})";
  }
  oc_->On("FROM ACTLOG", Json(200, "[[{\"items\":[" + rows + "]}]]"));
  auto client = Client();
  auto logs = client.GetJobSessionLogs(1714572000, 1714590005, "O'BRIEN", "DAILY_INCR", "17,18,1",
                                       "BACKUP");
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(logs->size(), 5000u);
  EXPECT_EQ(oc_->Commands().back(),
            *queryLogs(1714572000, 1714590005, "O'BRIEN", "DAILY_INCR", "17,18,1", "BACKUP"));
  EXPECT_THAT(oc_->Commands().back(),
              HasSubstr("NODENAME = 'O''BRIEN' AND SCHEDNAME = 'DAILY_INCR'"));
  EXPECT_THAT(oc_->Commands().back(), HasSubstr(" AND SESSION IN (17,18,1)"));

  // Nothing to look for: nothing sent.
  const size_t sent = oc_->Requests().size();
  logs = client.GetJobSessionLogs(1, 2, "", "", "", "BACKUP");
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->empty());
  EXPECT_EQ(oc_->Requests().size(), sent);
}

TEST(ConvertDateToApiFormat, ClockOfTheTextsOwnOffset) {
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T10:00:00+02:00"), "2024-05-01 10:00:00");
  EXPECT_EQ(convertDateToApiFormat("2024-05-02T08:50:00+02:00"), "2024-05-02 08:50:00");
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T23:30:00-03:00"), "2024-05-01 23:30:00");
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T10:00:00Z"), "2024-05-01 10:00:00");
  auto bad = convertDateToApiFormat("2024-05-01 10:00:00");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("parsing time"));
}

// ---------------------------------------------------------------------------------------------
// The run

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

// The harness's product certificate, signed by the CA that the own clients trust.
httpfake::TestCa ProductCa(const std::string& caFile) {
  const std::string stem = caFile.substr(0, caFile.size() - std::string("-ca.pem").size());
  return httpfake::TestCa{caFile, stem + "-server.pem", stem + "-server.key"};
}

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

  // Nothing of the credentials in what the run printed, reported or logged.
  void ExpectNoSecrets(const importertest::Outcome& out) {
    std::vector<std::string> texts = {out.printed};
    if (out.report) texts.push_back(out.report->body.dump());
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(h_.BaseDir() + "/storage/logs", ec)) {
      if (entry.is_regular_file()) texts.push_back(temp::ReadFile(entry.path().string()));
    }
    EXPECT_GE(texts.size(), 2u);
    for (const std::string& text : texts) {
      EXPECT_THAT(text, Not(HasSubstr(kPassword)));
      EXPECT_THAT(text, Not(HasSubstr("dHNtLXJlYWRlcjpQbDRudGVkLVMzY3JldCFvYw")));
    }
  }

  std::string LastUpdated() {
    auto stored = repositories::GetToolSettingsById(h_.Connection().Id);
    EXPECT_TRUE(stored) << stored.error().Text();
    return stored ? stored->LastUpdated : "";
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
  EXPECT_NE(LastUpdated(), "");
  ExpectNoSecrets(out);

  // The next run's credentials are refused at the first command: nothing is delivered.
  const std::string before = LastUpdated();
  oc_.Clear();
  oc_.On(kPolicies, httpfake::Answer::Status(401, R"({"message":"ANR2120E Not authorized."})"));
  out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(LastUpdated(), before);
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
  std::string before = LastUpdated();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oc_.Clear();
    oc_.On(c.part, c.answer);
    Replay();
    importertest::Outcome out = h_.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(LastUpdated(), before);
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
  int reports = 0;
  for (const auto& r : out.hub) reports += r.call == hub::Call::kLogs ? 1 : 0;
  EXPECT_EQ(reports, 2);
}

// A server (or a gateway before it) that echoes every command with its headers: the error
// quotes the answer, and with it the Authorization header, which must not leave the agent.
TEST_F(StorageProtectRunTest, EchoedCommandsShowNoCredential) {
  for (int status : {400, 401}) {
    SCOPED_TRACE(status);
    oc_.Clear();
    oc_.Echo("SELECT", status);
    importertest::Outcome out = h_.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_THAT(out.error, HasSubstr("status: " + kit::StatusLine(status, "") +
                                     ". path: /cli/issueCommand. response body: POST "));
    EXPECT_THAT(out.error, HasSubstr("Authorization: Basic [redacted]"));
    EXPECT_THAT(
        importertest::Leaks(h_, out, {kPassword, importertest::BasicValue(kUser, kPassword)}),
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
