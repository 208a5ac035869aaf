// The command client against the stand-in Operations Center on loopback (TLS with a test CA):
// the request, the answers it accepts or refuses, the reply shapes it reads, the retention and
// log commands of a session.
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/commands.h"
#include "agent/imports/kit/status_error.h"
#include "base/httpclient/client.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importers/IBMStorageProtectV8122/testing.h"
#include "testsupport/temp/temp.h"

namespace IBMStorageProtectV8122 {
namespace {

using namespace IBMStorageProtectV8122::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The window that the session and restore tests put into their commands, already in the form that
// convertDateToApiFormat gives.
constexpr char kFrom[] = "2024-05-01 10:00:00";
constexpr char kTo[] = "2024-05-02 08:50:00";

// An empty `reason` leaves the status its standard phrase, so Json(500, ...) is reported as "500
// Internal Server Error"; a given one replaces it.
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
    // The old settings are kept before the change because they belong to the whole process:
    // without the restore in TearDown, later tests would look for a CA file of a directory that is
    // gone.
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
  // One request and no more: the credentials go out with the first attempt, without waiting for a
  // 401 to ask for them.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/oc/api/cli/issueCommand");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("OC-API-VERSION"), "1.0");
  EXPECT_EQ(r.Header("Authorization"), kBasic);
  // The body is the bare command text, with no JSON or form encoding around it, which is what the
  // text/plain header announces.
  EXPECT_EQ(r.body, queryPolicies());
}

TEST_F(ClientTest, Answers) {
  const std::string command = "SELECT 1 FROM STATUS";
  // What follows the status line in the error text. It is shared by the cases whose reply body
  // reaches the client, so "status: 401 Unauthorized" + tail is the whole expected message.
  const std::string tail =
      ". path: /cli/issueCommand. response body: {\"msg\":\"x\"}. request body: " + command;
  struct Case {
    const char* name;
    httpfake::Answer answer;
    std::string want;  // the body, or the error's whole text
    // 0 marks a case that must succeed; the loop below branches on it.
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
  // A failed ASSERT leaves the whole test, so later cases do not run; the trace names the case
  // that stopped it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clear takes away the previous case's answer but not the recorded requests, which the count
    // after the loop relies on.
    oc_->Clear();
    oc_->On(command, c.answer);
    auto body = Client().makeRequestPost(kCommandPath, command);
    if (c.status == 0) {
      ASSERT_TRUE(body) << body.error().Text();
      EXPECT_EQ(*body, c.want);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().Text(), c.want);
      // The code must be readable from the error itself, so that callers need not parse the
      // message.
      EXPECT_EQ(kit::StatusOf(body.error()), c.status);
    }
  }
  EXPECT_EQ(oc_->Requests().size(), cases.size());  // never repeated
}

TEST_F(ClientTest, NoAnswerIsTheTransportsError) {
  // The key is a piece of the command text: "SELECT" answers "SELECT 1" here and "SELECT 2"
  // further down.
  oc_->On("SELECT", httpfake::Answer::Drop());
  auto dropped = Client().makeRequestPost(kCommandPath, "SELECT 1");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(httpclient::KindOf(dropped.error()), httpclient::ErrorKind::kTransport);
  // A dropped connection must not lead to a second attempt, since a command is sent once whatever
  // becomes of it.
  EXPECT_EQ(oc_->Requests().size(), 1u);

  // A server that thinks longer than the whole-exchange limit (shortened here).
  oc_->Clear();
  httpfake::Answer slow = Json(200, "[]");
  // Ten times the 300 ms limit set below, so the client gives up well before the answer comes.
  slow.delay = std::chrono::seconds(3);
  oc_->On("SELECT", slow);
  auto stalled =
      Client({.timeout = std::chrono::milliseconds(300)}).makeRequestPost(kCommandPath, "SELECT 2");
  ASSERT_FALSE(stalled);
  // Running out of time is the same kind of error as a dropped connection, so callers tell neither
  // apart by kind.
  EXPECT_EQ(httpclient::KindOf(stalled.error()), httpclient::ErrorKind::kTransport);

  // An empty address: no scheme, no host, nothing sent.
  IBMStorageProtectClient nowhere(Config{.ApiUrl = "", .Username = kUser, .Password = kPassword});
  // The joined URL is just "/oc/api/cli/issueCommand". GetPolicies adds the place of the failure
  // to the error, hence the file name in its text.
  auto none = nowhere.GetPolicies();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr(std::string(kLocated) + "policies.cpp:"));

  // The three failures arise at different points of the exchange, and none of their texts may show
  // the credentials.
  for (const auto& e : {dropped.error(), stalled.error(), none.error()}) {
    EXPECT_THAT(e.Text(), Not(HasSubstr(kPassword)));
    EXPECT_THAT(e.Text(), Not(HasSubstr("dHNtLXJlYWRlcjpQbDRudGVkLVMzY3JldCFvYw")));
  }
}

// The client still reads the fixture's CA file, while this server's certificate comes from a
// second CA, so the TLS handshake has to fail.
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
  // Holds as well when nothing was recorded. What counts is that the password was not sent before
  // the certificate was checked.
  for (const auto& r : impostor.Requests()) EXPECT_FALSE(r.Header("Authorization"));
}

// The readable shape is an outer array of inner arrays of objects, each with its rows under
// "items". An empty array and null count as no rows, not as errors.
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
    // Every shape arrives with status 200, so a failure here comes from reading the body and not
    // from the HTTP exchange.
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
    // Compares order as well as content: the rows of the second inner array must follow those of
    // the first.
    EXPECT_EQ(schedules, c.schedules);
  }
  // Absent and null texts stay apart from empty ones.
  oc_->Clear();
  oc_->OnFile(kPolicies, "shape_two_inner.json");
  auto rows = Client().GetPolicies();
  ASSERT_TRUE(rows);
  // Rows 0 and 3 come from the two ends of the joined list. A missing text has to stay nullopt,
  // because an empty string would pass for a value that the server sent.
  EXPECT_EQ((*rows)[0].DomainName, "D");
  EXPECT_EQ((*rows)[0].TcpName, std::nullopt);
  EXPECT_EQ((*rows)[3].DomainName, std::nullopt);
}

// Unlike the policy command, these commands attach the reply they could not read to the error as
// debug data.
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
  // With a readable summary in place, the same broken events reply is now the one that gets
  // reported.
  oc_->OnFile(kSummary, "summary.json");
  oc_->OnFile(kEvents, "shape_wrong_type.json");  // "SIZE":"12"
  sessions = Client().GetJobSessions(kFrom, kTo);
  ASSERT_FALSE(sessions);
  EXPECT_THAT(sessions.error().Text(), HasSubstr("SIZE"));
  // The reply's own quotes are escaped inside the JSON string, which is why the backslashes are
  // part of the expected text.
  EXPECT_THAT(sessions.error().Text(), HasSubstr(R"(\"SIZE\": \"12\")"));

  oc_->Clear();
  oc_->On(kRestores, Json(200, html));
  auto restores = Client().GetRestores(kFrom, kTo);
  ASSERT_FALSE(restores);
  EXPECT_THAT(restores.error().Text(), HasSubstr(std::string(kLocated) + "restores.cpp:"));
  EXPECT_THAT(restores.error().Text(), HasSubstr("Debug Data:\n\"\\u003c!DOCTYPE html\\u003e\\n"));

  oc_->Clear();
  // One array level too few: the object sits directly in the outer array, so it is refused
  // although "items" itself is empty.
  oc_->On("FROM ACTLOG", Json(200, "[{\"items\":[]}]"));
  // The node name alone is enough for a command to be sent; schedule and session list may both be
  // empty.
  auto logs = Client().GetJobSessionLogs(1, 2, "FS01", "", "", "BACKUP");
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().Text(), HasSubstr(std::string(kLocated) + "logs.cpp:"));
  EXPECT_THAT(logs.error().Text(), HasSubstr("Debug Data:\n\"[{\\\"items\\\":[]}]\""));
}

// Checks the joined list by position: the summary's rows first, the events' rows after them.
TEST_F(ClientTest, SessionsJoinSummaryThenEvents) {
  oc_->OnFile(kSummary, "summary.json");
  oc_->OnFile(kEvents, "events.json");
  auto rows = Client().GetJobSessions(kFrom, kTo);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 7u);
  EXPECT_EQ((*rows)[1].NodeName, "O'BRIEN");
  EXPECT_EQ((*rows)[1].LogDate.Secs, 1714589000);
  // A null action is kept as absent.
  EXPECT_EQ((*rows)[3].Action, std::nullopt);
  EXPECT_EQ((*rows)[4].ActivityType, "Incremental Forever - Incremental");
  EXPECT_EQ((*rows)[6].Status, "Missed");
  // The events command gives -1 where it finds no session in the activity log, so this last row
  // has no usable session number.
  EXPECT_EQ((*rows)[6].SessionId, -1);
  // ElementsAre fixes the order and the number of commands: summary, then events, and nothing
  // else.
  EXPECT_THAT(oc_->Commands(), ElementsAre(querySummary(kFrom, kTo), queryEvents(kFrom, kTo)));

  // A failed events request is reported before either reply is read.
  oc_->Clear();
  // Both answers are bad on purpose. The 403 must win over the unreadable summary, which shows
  // that both exchanges are checked before any parsing starts.
  oc_->On(kSummary, Json(200, "not json"));
  oc_->On(kEvents, Json(403, "forbidden"));
  rows = Client().GetJobSessions(kFrom, kTo);
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().Text(),
              StartsWith("Error: status: 403 Forbidden. path: /cli/issueCommand."));
}

TEST_F(ClientTest, RetentionOfASession) {
  // The alias tells the commands apart: backups are matched by "B.NODE_NAME" and archives by
  // "A.NODE_NAME". The doubled quote is part of the key because the command carries the name as a
  // quoted literal.
  oc_->OnFile("B.NODE_NAME = 'O''BRIEN'", "retention_14_30.json");
  oc_->OnFile("A.NODE_NAME = 'O''BRIEN'", "empty.json");
  // The "9" stands in the second object of the inner array, behind an empty first one, so it must
  // not be picked up.
  oc_->On("B.NODE_NAME = 'FS01'", Json(200, R"([[{"items":[]},{"items":[{"RETONLY":"9"}]}]])"));
  oc_->On("B.NODE_NAME = 'FS02'", Json(500, "DB2 error"));
  oc_->On("B.NODE_NAME = 'FS03'", Json(200, "<html>"));
  auto client = Client();

  // Five hours: only the first is asked for.
  auto r = client.GetJobSessionRetention(1714572000, 1714572000 + 5 * 3600, "O'BRIEN", "BACKUP");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Retonly, "14");
  EXPECT_EQ(r->DefaultRetonly, "30");
  // 1714572000 + 3600 = 1714575600: the end four hours later never reaches the command.
  EXPECT_EQ(oc_->Commands().back(), queryRetention(1714572000, 1714575600, "O'BRIEN", "BACKUP"));

  r = client.GetJobSessionRetention(1714572000, 1714572600, "O'BRIEN", "ARCHIVE");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Retonly, "");
  EXPECT_EQ(r->DefaultRetonly, "");
  // A range of 600 seconds is under the hour and goes out unchanged. The archive table is asked
  // this time, and its empty reply gives two empty texts, not an error.
  EXPECT_EQ(oc_->Commands().back(), queryRetention(1714572000, 1714572600, "O'BRIEN", "ARCHIVE"));

  // Only the first object of the first inner array counts.
  r = client.GetJobSessionRetention(1, 2, "FS01", "BACKUP");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Retonly, "");

  // Errors come back as they are, not located, so their status can be read.
  r = client.GetJobSessionRetention(1, 2, "FS02", "BACKUP");
  ASSERT_FALSE(r);
  // The caller decides by this status, so the error must pass through without losing it.
  EXPECT_EQ(kit::StatusOf(r.error()), 500);
  EXPECT_THAT(r.error().Text(),
              StartsWith("status: 500 Internal Server Error. path: /cli/issueCommand."));
  r = client.GetJobSessionRetention(1, 2, "FS03", "BACKUP");
  ASSERT_FALSE(r);
  // An unreadable reply with status 200 is an error too, and it also comes back without a
  // location.
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("Path:")));
}

TEST_F(ClientTest, ActivityLogOfASession) {
  // A huge answer is read whole.
  std::string rows;
  // Each row gets its own second and file name, so the 5000 rows are all different.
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
  // The count shows that neither the client nor the reader cuts a long answer short.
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
  // An empty list and not an error, so a session without names or numbers just has no log.
  EXPECT_TRUE(logs->empty());
  EXPECT_EQ(oc_->Requests().size(), sent);
}

TEST(ConvertDateToApiFormat, ClockOfTheTextsOwnOffset) {
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T10:00:00+02:00"), "2024-05-01 10:00:00");
  EXPECT_EQ(convertDateToApiFormat("2024-05-02T08:50:00+02:00"), "2024-05-02 08:50:00");
  // In UTC this instant falls on the next day, at 02:30; the expected text keeps the local date
  // and hour.
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T23:30:00-03:00"), "2024-05-01 23:30:00");
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T10:00:00Z"), "2024-05-01 10:00:00");
  // The output form is not accepted as input: without the "T" and an offset the text does not
  // parse, so a date cannot be converted twice.
  auto bad = convertDateToApiFormat("2024-05-01 10:00:00");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("parsing time"));
}

}  // namespace
}  // namespace IBMStorageProtectV8122
