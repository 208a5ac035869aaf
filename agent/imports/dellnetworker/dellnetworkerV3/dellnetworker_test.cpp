// The NetWorker importer run end to end: increment mode against the stand-in hub and a replayed
// NetWorker REST API.
#include "agent/imports/dellnetworker/dellnetworkerV3/dellnetworker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/importers/dellnetworkerV3/testing.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"

namespace dellnetworkerV3 {
namespace {

using httpfake::Reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
namespace t = api::testing;

constexpr char kResume[] = "2024-05-01T10:00:00-03:00";
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1714654800)};  // 2024-05-02 13:00 UTC

class DellNetworkerRunTest : public ::testing::Test {
 protected:
  // `answer_bound`: the products' answer bound of the run, when not the production one.
  explicit DellNetworkerRunTest(std::optional<size_t> answer_bound = std::nullopt)
      : h_({.tool = "Dell NetWorker",
            .version = "3",
            .executor = std::make_shared<DellNetworker>(),
            .testdata = PLV_TEST_DATA_DIR,
            .now = kNow,
            .answer_bound = answer_bound}) {
    h_.Settings({{"host", "127.0.0.1"},
                 {"port", std::to_string(h_.Product().port())},
                 {"username", t::kUser},
                 {"password", t::kPassword}});
    h_.ResumeDate(kResume);
  }

  // Neither the password nor its Base64 form is anywhere the run left words.
  void ExpectNoSecret(const importertest::Outcome& out) {
    for (const std::string& secret : {std::string(t::kPassword), std::string(t::kBase64)}) {
      EXPECT_THAT(out.printed, Not(HasSubstr(secret)));
      for (const auto& m : out.MessageTexts()) EXPECT_THAT(m, Not(HasSubstr(secret)));
      for (const auto& r : out.hub) EXPECT_THAT(r.raw.body, Not(HasSubstr(secret)));
    }
  }

  importertest::Harness h_;
};

TEST_F(DellNetworkerRunTest, DeliversSessionsPoliciesAndRestores) {
  t::ReplayServer(h_.Product());
  importertest::Outcome out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_THAT(out.job_sessions, UnorderedElementsAreArray(t::WantSessions()));
  EXPECT_THAT(out.policies, UnorderedElementsAreArray(t::WantPolicies()));
  EXPECT_THAT(out.restores, UnorderedElementsAreArray(t::WantRestores()));

  auto texts = out.MessageTexts();
  EXPECT_THAT(texts, Contains("Processing policies..."));
  EXPECT_THAT(texts, Contains("Processing job sessions..."));
  EXPECT_THAT(texts, Contains("Processing restores..."));
  EXPECT_THAT(texts, Contains("Job type not defined: nsrmm job"));

  auto& p = h_.Product();
  auto listing = p.RequestsTo("GET", "/nwrestapi/v3/global/jobs");
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].target, std::string("/nwrestapi/v3/global/jobs?") + t::kJobsQuery);
  EXPECT_EQ(listing[1].target, std::string("/nwrestapi/v3/global/jobs?") + t::kRestoresQuery);
  for (const auto& r : p.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), t::kBasic) << r.target;
    EXPECT_EQ(r.Header("Accept"), "application/json") << r.target;
  }
  // The standalone job has no save set: its backups are never asked for.
  EXPECT_EQ(p.RequestsTo("GET", "/nwrestapi/v3/global/backups").size(), 1u);
  // Once a retention time was found, no further instances are asked for.
  EXPECT_EQ(p.RequestsTo("GET", "/nwrestapi/v3/global/backups/ss-2/instances").size(), 1u);
  ExpectNoSecret(out);
}

TEST_F(DellNetworkerRunTest, AJobGroupAnswered404FailsTheRun) {
  h_.Product().On("GET", "/nwrestapi/v3/global/jobgroups/100", Reply::Status(404, "not found"));
  t::ReplayServer(h_.Product());
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_THAT(out.error, HasSubstr("request error: not found\n Status: 404 Not Found\n URL: " +
                                   h_.Product().Url("/nwrestapi/v3/global/jobgroups/100") +
                                   "\nPath: imports/dellnetworker/dellnetworkerV3/"));
  // The restores are never read.
  EXPECT_TRUE(h_.Product().RequestsTo("GET", "/nwrestapi/v3/global/sessions").size() < 10);
  ExpectNoSecret(out);
}

TEST_F(DellNetworkerRunTest, AWrongPasswordStopsAtTheFirstRequest) {
  h_.Product().On("GET", "/nwrestapi/v3/global/protectionpolicies",
                  Reply::Status(401, R"({"message":"Unauthorized access"})"));
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_THAT(out.error, HasSubstr("request error: {\"message\":\"Unauthorized access\"}\n Status: "
                                   "401 Unauthorized\n URL: " +
                                   h_.Product().Url("/nwrestapi/v3/global/protectionpolicies")));
  EXPECT_EQ(h_.Product().Requests().size(), 1u);
  EXPECT_THAT(out.MessageTexts(), Not(Contains("Processing job sessions...")));
  ExpectNoSecret(out);
}

TEST_F(DellNetworkerRunTest, AnUnknownCertificateAuthorityFailsTheFirstRequest) {
  t::ReplayServer(h_.Product());
  // The harness trusts its CA; take that away, leaving the machine's trust store.
  http::ClientSettings settings = http::DefaultClientSettings();
  settings.ca_file.clear();
  http::SetDefaultClientSettings(settings);
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_THAT(out.error, HasSubstr("error while sending request: GET " +
                                   h_.Product().Url("/nwrestapi/v3/global/protectionpolicies")));
  ExpectNoSecret(out);
}

// A server that echoes whatever it is sent (a gateway or a debugging proxy): the error quotes
// the answer, and with it the Basic credentials, which must not leave the agent, as they were
// sent or as a product's JSON writer or URL encoder escapes them (with a password that holds
// what those escape).
TEST_F(DellNetworkerRunTest, EchoedRequestsShowNoCredential) {
  using httpfake::EchoShape;
  struct Case {
    int status;
    EchoShape shape;
    const char* shown;  // what the error shows of the echo
  };
  const Case cases[] = {
      {400, EchoShape::kPlain, "Authorization: Basic [redacted]"},
      {401, EchoShape::kPlain, "Authorization: Basic [redacted]"},
      {400, EchoShape::kEscaped, "Authorization%3a%20Basic%20[redacted]%0a"},
      {401, EchoShape::kEscaped, R"(Authorization: Basic [redacted]\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const bool escaped = c.shape == EchoShape::kEscaped;
    const std::string password =
        escaped ? importertest::HostileCredential(t::kPassword) : t::kPassword;
    h_.Settings({{"host", "127.0.0.1"},
                 {"port", std::to_string(h_.Product().port())},
                 {"username", t::kUser},
                 {"password", password}});
    h_.Product().OnAnyRequest(Reply::Echo(c.status, c.shape));
    importertest::Outcome out = h_.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_THAT(out.error, HasSubstr(c.shown));
    EXPECT_THAT(importertest::Leaks(h_, out,
                                    {password, importertest::BasicValue(t::kUser, password)}),
                ::testing::IsEmpty());
  }
}

class DellNetworkerSmallBound : public DellNetworkerRunTest {
 protected:
  DellNetworkerSmallBound() : DellNetworkerRunTest(64 << 10) {}
};

// One listing answered past the bound ends the first connection's run; the second connection
// of the pass is read, delivered and reported as usual.
TEST_F(DellNetworkerSmallBound, AnAnswerPastTheBoundEndsOnlyThatConnectionsRun) {
  h_.Product().On("GET", std::string(t::kApi) + "protectionpolicies", Reply::Huge(1 << 20))
      .Then("protectionpolicies.json");
  t::ReplayServer(h_.Product());
  const repositories::ToolSetting second = importertest::AddConnection(h_);
  importertest::Outcome out = h_.Run({h_.Connection(), second});
  EXPECT_THAT(out.printed, HasSubstr("answer from " +
                                     h_.Product().Url("/nwrestapi/v3/global/protectionpolicies") +
                                     " is larger than the bound of 65536 bytes"));
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_THAT(out.job_sessions, UnorderedElementsAreArray(t::WantSessions()));
  EXPECT_THAT(out.policies, UnorderedElementsAreArray(t::WantPolicies()));
  EXPECT_THAT(out.restores, UnorderedElementsAreArray(t::WantRestores()));
  std::vector<std::string> reported;
  for (const auto& r : out.hub) {
    if (r.call == hub::Call::kLogs) reported.push_back(r.connection_id);
  }
  EXPECT_THAT(reported, ::testing::ElementsAre("conn 1", "conn 2"));
}

TEST(DellNetworkerExecute, ABadWindowFailsBeforeAnyRequest) {
  utils::ClearLogStack();
  http::RetrieveConnectionParamsResponse params;
  bool called = false;
  auto st = DellNetworker().Execute({}, params, "2024-05-01 10:00:00", "2024-05-02T09:50:00-03:00",
                                    utils::Zone::UTC(),
                                    [&](const auto&, const auto&, const auto&) -> utils::Status {
                                      called = true;
                                      return {};
                                    });
  EXPECT_FALSE(st);
  EXPECT_FALSE(called);
  EXPECT_THAT(api::testing::Warnings(), ::testing::IsEmpty());
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  EXPECT_TRUE(variables::LogStack.empty());
}

}  // namespace
}  // namespace dellnetworkerV3
