/*
 * Runs DataProtectorClient against a loopback HTTPS server that gives scripted replies and records
 * what it receives. The fixture starts that server, makes its CA the default for HTTP clients and
 * puts a fake clock and a recording sleeper in the global place, so token lifetimes and retry
 * waits can be checked exactly. A test first scripts the routes, then calls the client, then
 * compares the result with the recorded requests, waits and warnings. The default client settings
 * and the log stack are shared by the whole process, so the fixture resets them around each test.
 */
#include "agent/imports/dataProtector/dataProtectorV10/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "base/utils/clock.h"
#include "testsupport/httpfake/replay.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importdb/tempbase.h"
#include "testsupport/temp/temp.h"

namespace dataProtectorV10 {
namespace {

using httpfake::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kUser[] = "CORP\\backup.reader";
// Holds characters that form encoding has to change: @ becomes %40, the space +, & %26 and = %3D.
// An unescaped & would end the password field early.
constexpr char kPassword[] = "P@ss w0rd&x=1";
// Has to equal the access token in token.json, because the login test compares the bearer header
// with it.
constexpr char kToken[] = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.ZHAtc3RhbmQtaW4tdG9rZW4.c2lnbmF0dXJlLWRw";
constexpr char kTokenPath[] = "/auth/realms/DataProtector/protocol/openid-connect/token";
constexpr char kSpecs[] = "/dp-gui/dp-scheduler-gui/restws/backupspec";
constexpr char kCommand[] = "/dp-rest-cli-bridge/restws/command";
constexpr char kOutput[] = "/dp-rest-cli-bridge/restws/output";

// Takes the log mutex while it copies, and keeps the order of the stack, so tests can match
// warnings by position.
std::vector<std::string> Warnings() {
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  std::vector<std::string> out;
  for (const auto& log : variables::LogStack) {
    if (log.Severity == utils::BACKEND_LOG_WARNING) out.push_back(log.Message);
  }
  return out;
}

// A loopback port with nobody listening on it.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero from the initialiser, which lets the system choose a free one; getsockname
  // then reads back which it was.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket was bound but did not listen, so a connection to this port is refused instead of
  // waiting for an answer.
  close(fd);
  return ntohs(addr.sin_port);
}

// The order of the members matters: clock_, sleeper_ and scoped_ are each built from the ones
// before, and are destroyed in reverse.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << dir_.error();
    auto ca = httpfake::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product) << product.error().Text();
    product_ = std::move(*product);
    // Kept before the next line overwrites the process-wide settings, so that TearDown can put
    // them back for tests that follow.
    saved_ = http::DefaultClientSettings();
    // Without this CA the client would reject the server's certificate and each login would fail,
    // as the test with another CA shows.
    http::SetDefaultClientSettings({.ca_file = ca_.ca_file});
    // Drops messages left by earlier tests, so Warnings() reports those of the current test alone.
    utils::ClearLogStack();
  }
  void TearDown() override {
    http::SetDefaultClientSettings(saved_);
    utils::ClearLogStack();
  }

  // Connects by the name localhost, the same host Url() uses. A small maxPages lets a test reach
  // the page bound with a few scripted pages.
  std::unique_ptr<DataProtectorClient> Client(int maxPages = kit::kMaxPages) {
    return std::make_unique<DataProtectorClient>(
        Config{.Hostname = "localhost", .Username = kUser, .Password = kPassword},
        ClientOptions{.port = product_->port(), .max_pages = maxPages});
  }
  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(product_->port()) + path;
  }
  // Sets no headers or body; the headers that the tests find on a read were added by the client.
  RequestConfig Get(const std::string& path) const {
    return RequestConfig{.Method = "GET", .URL = Url(path)};
  }
  // Counts the token requests the server recorded, whatever it answered, so a renewal shows as a
  // step of one.
  size_t Logins() const { return product_->RequestsTo("POST", kTokenPath).size(); }
  // Gives the waits of the whole test so far, in one unit, so that a list can mix 500 ms with
  // whole seconds.
  std::vector<milliseconds> Waits() const {
    std::vector<milliseconds> out;
    for (auto d : sleeper_->Sleeps()) out.push_back(std::chrono::duration_cast<milliseconds>(d));
    return out;
  }

  temp::Dir dir_{"plv-dataprotector"};
  httpfake::TestCa ca_;
  std::unique_ptr<httpfake::Replayer> product_;
  http::ClientSettings saved_;
  // The clock starts at a fixed moment, 2024-05-02 12:00:00 UTC, and moves under the test's
  // control, so expiry does not depend on how fast the test runs.
  std::shared_ptr<utils::FakeClock> clock_ = std::make_shared<utils::FakeClock>(
      std::chrono::system_clock::time_point(seconds(1714651200)));
  // Gets a bare pointer and does not own the clock, so clock_ has to be declared first and outlive
  // it.
  std::shared_ptr<utils::RecordingSleeper> sleeper_ =
      std::make_shared<utils::RecordingSleeper>(clock_.get());
  // The client is not handed a clock or sleeper by the tests; it meets these two through the
  // global place, which has to be filled before a client is used.
  utils::ScopedGlobalClock scoped_{clock_, sleeper_};
  // The run's log files (a token that arrives expired is noted there) go to a folder of the test.
  repositories::testing::TempBase base_;
};

TEST_F(ClientTest, LogsInWithTheFormAndSendsTheBearerToken) {
  product_->On("POST", kTokenPath, "token.json");
  product_->On("GET", kSpecs, Reply::Status(200, R"({"items":[]})"));
  auto client = Client();
  auto body = client->request(Get(kSpecs));
  ASSERT_TRUE(body) << body.error().Text();

  auto requests = product_->Requests();
  // The caller asked for one read. The login came first because the client had no token yet.
  ASSERT_EQ(requests.size(), 2u);
  const auto& login = requests[0];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.target, kTokenPath);
  // The fields are in alphabetical order, and the backslash of the user name is sent as %5C. The
  // comparison is exact, so a changed field or order fails here.
  EXPECT_EQ(login.body,
            "client_id=dp-gui&grant_type=password&password=P%40ss+w0rd%26x%3D1"
            "&refresh_token=string&username=CORP%5Cbackup.reader");
  EXPECT_EQ(login.Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  // No token exists at this point, and the JSON headers of ordinary requests must not leak into
  // the form login.
  EXPECT_FALSE(login.Header("Authorization"));
  EXPECT_FALSE(login.Header("Accept"));
  EXPECT_TRUE(login.tls);

  const auto& read = requests[1];
  EXPECT_EQ(read.Header("Authorization").value_or(""), std::string("Bearer ") + kToken);
  EXPECT_EQ(read.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(read.Header("Accept").value_or(""), "application/json");
  EXPECT_EQ(read.body, "");
}

// The lifetime of 300 s less a margin of 60 s leaves 240 s of use. At exactly 240 s the token is
// still used, at 241 s a new login is made.
TEST_F(ClientTest, TokenRenewedOnceItsLifetimeLessAMinuteHasPassed) {
  product_->On("POST", kTokenPath, "token.json");  // expires_in 300
  // The last reply of a route goes on answering, so this one serves all three reads.
  product_->On("GET", kSpecs, Reply::Status(200, "{}"));
  auto client = Client();
  ASSERT_TRUE(client->request(Get(kSpecs)));
  clock_->Advance(seconds(240));
  ASSERT_TRUE(client->request(Get(kSpecs)));
  EXPECT_EQ(Logins(), 1u);
  clock_->Advance(seconds(1));
  ASSERT_TRUE(client->request(Get(kSpecs)));
  EXPECT_EQ(Logins(), 2u);
}

TEST_F(ClientTest, ARefusedTokenLeadsToOneNewLoginPerRun) {
  product_->On("POST", kTokenPath, "token.json");
  // The first read takes the 401 and, after a new login, the 200. The second read gets the last
  // 401, and by then the run's one new login is spent.
  product_->On("GET", kSpecs, Reply::Status(401, "expired"))
      .Then(Reply::Status(200, "first"))
      .Then(Reply::Status(401, "refused again"));
  auto client = Client();
  EXPECT_EQ(client->request(Get(kSpecs)).value_or("failed"), "first");
  EXPECT_EQ(Logins(), 2u);

  // The query still reaches the same route, but the expected error text below ends at the path:
  // queries are left out of error messages.
  auto second = client->request(Get(kSpecs + std::string("?x=1")));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "request error: refused again\n Status: 401 Unauthorized\n URL: " +
                                       Url(kSpecs));
  EXPECT_EQ(Logins(), 2u);
  // A refused token is an answer from the server, so it does not enter the waits used for requests
  // that got none.
  EXPECT_THAT(Waits(), IsEmpty());
}

// A token whose lifetime is under the minute's margin arrives expired and is used; its refusal
// costs one login and the request once more, and leaves the run's one new login for a refusal
// of a token declared valid untouched.
TEST_F(ClientTest, RefusedTokenThatArrivedExpiredIsReplacedForThatRequest) {
  // Written out here instead of read from token.json because the lifetime must lie under the
  // margin: 30 s less 60 s is already past on arrival.
  product_->On("POST", kTokenPath, Reply::Status(200, std::string(R"({"access_token":")") + kToken +
                                                          R"(","expires_in":30})"));
  // The seven replies are used up as 2, 1, 3 and 1 by the four reads below. The third read meets
  // two refusals: the first is put down to the expired arrival, the second costs the run's one new
  // login.
  product_->On("GET", kSpecs, Reply::Status(401, "expired"))
      .Then(Reply::Status(200, "first"))
      .Then(Reply::Status(200, "second"))
      .Then(Reply::Status(401, "expired"))
      .Then(Reply::Status(401, "expired"))
      .Then(Reply::Status(200, "third"))
      .Then(Reply::Status(401, "refused again"));
  auto client = Client();
  EXPECT_EQ(client->request(Get(kSpecs)).value_or("failed"), "first");
  EXPECT_EQ(Logins(), 2u);
  clock_->Advance(seconds(30));  // within the minute: the same token
  EXPECT_EQ(client->request(Get(kSpecs)).value_or("failed"), "second");
  EXPECT_EQ(Logins(), 2u);
  // Refused, sent again with a new token, refused again: the run's one new login.
  EXPECT_EQ(client->request(Get(kSpecs)).value_or("failed"), "third");
  // Two logins more than before: one replaced the token that arrived expired, the other was the
  // run's single new login.
  EXPECT_EQ(Logins(), 4u);
  auto last = client->request(Get(kSpecs));
  ASSERT_FALSE(last);
  EXPECT_EQ(kit::StatusOf(last.error()), 401);
  // The last read still gets its replacement for a token that arrived expired, which makes five,
  // but the second refusal finds the run's new login used and ends in the 401.
  EXPECT_EQ(Logins(), 5u);
  EXPECT_THAT(Waits(), IsEmpty());
}

// An answered request is final whatever its status: even 429 and 503 are not tried again. Success
// means 200 or 201, so 202 counts as a failure too.
TEST_F(ClientTest, StatusesOtherThan200And201FailAtOnce) {
  product_->On("POST", kTokenPath, "token.json");
  struct Case {
    int status;
    bool ok;
  };
  for (Case c : std::vector<Case>{{200, true}, {201, true}, {202, false}, {403, false},
                                  {404, false}, {429, false}, {500, false}, {503, false}}) {
    SCOPED_TRACE(c.status);
    // A path for each status keeps the request counts apart, since all cases share one server.
    const std::string path = "/api/v1/status/" + std::to_string(c.status);
    product_->On("GET", path, Reply::Status(c.status, "answer body"));
    auto body = Client()->request(Get(path));
    // Has to be fatal: the lines below read body.error(), which needs a failed result.
    ASSERT_EQ(static_cast<bool>(body), c.ok);
    if (!c.ok) {
      EXPECT_THAT(body.error().Text(), HasSubstr("request error: answer body\n Status: " +
                                                 std::to_string(c.status)));
      EXPECT_EQ(kit::StatusOf(body.error()), c.status);
      EXPECT_EQ(product_->RequestsTo("GET", path).size(), 1u);
    }
  }
  EXPECT_THAT(Waits(), IsEmpty());
}

// Only a request that gets no answer is repeated. The wait starts at 500 ms and doubles, and the
// last one is held at 60 s where doubling would give 64 s.
TEST_F(ClientTest, RequestsWithoutAnswerAreTriedEightTimes) {
  product_->On("POST", kTokenPath, "token.json");
  product_->On("GET", kSpecs, Reply::Drop());
  auto body = Client()->request(Get(kSpecs));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("error while sending request: "));
  EXPECT_EQ(product_->RequestsTo("GET", kSpecs).size(), 8u);
  // Eight waits for eight attempts: the last failure is followed by a wait as well, before the
  // error is returned.
  EXPECT_THAT(Waits(), ElementsAre(milliseconds(500), seconds(1), seconds(2), seconds(4),
                                   seconds(8), seconds(16), seconds(32), seconds(60)));
  // 0.5 + 1 + 2 + 4 + 8 + 16 + 32 + 60 gives 123.5 s, the longest one dead request can hold up a
  // run through waits.
  EXPECT_EQ(sleeper_->Total(), milliseconds(123500));

  // An answer after a few failures ends the attempts.
  product_->On("GET", "/api/v1/flaky", Reply::Drop()).Then(Reply::Drop()).Then(Reply::Status(200, "ok"));
  EXPECT_EQ(Client()->request(Get("/api/v1/flaky")).value_or("failed"), "ok");
}

// Unlike a read, which is sent up to eight times, the login is not repeated when the connection
// fails, so the error arrives without a wait.
TEST_F(ClientTest, TheLoginIsOneAttemptAndRefusedConnectionsFailIt) {
  // Built by hand because Client() points at the running server's port.
  DataProtectorClient client(Config{.Hostname = "localhost", .Username = kUser, .Password = kPassword},
                             ClientOptions{.port = ClosedPort()});
  auto body = client.request(Get(kSpecs));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("error while sending request: "));
  EXPECT_THAT(body.error().Text(), HasSubstr("Path: imports/dataProtector/dataProtectorV10/client.cpp"));
  EXPECT_THAT(Waits(), IsEmpty());
}

// A failed login must not quote its answer or its request, as either may hold the token or the
// password. Each case fails in a different way: a refusal, a field of the wrong type, a body that
// is no JSON, and a redirect.
TEST_F(ClientTest, LoginFailuresNeverShowTheSecrets) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // The token itself is well formed, but the lifetime is a string, so decoding fails while the
  // token is in the body. The error has to name the field and leave out the value.
  const std::string leaky = std::string(R"({"access_token":")") + kToken + R"(","expires_in":"soon"})";
  std::vector<Case> cases = {
      {Reply::File("token_refused.json", 401), "Error: request error: 401 Unauthorized\nPath: "},
      {Reply::Status(200, leaky), "expires_in"},
      {Reply::Status(200, "<html>" + std::string(kToken)), "Error: "},
      {Reply::Status(307).Header("Location", "https://127.0.0.2:9/steal"),
       "Error: request error: 307 Temporary Redirect\nPath: "},
  };
  for (auto& c : cases) {
    // A new server for each case gives it its own login reply and a request count that starts at
    // zero.
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    (*product)->On("POST", kTokenPath, c.reply);
    DataProtectorClient client(Config{.Hostname = "localhost", .Username = kUser, .Password = kPassword},
                               ClientOptions{.port = (*product)->port()});
    auto body = client.request(Get(kSpecs));
    ASSERT_FALSE(body);
    const std::string text = body.error().Text();
    SCOPED_TRACE(text);
    EXPECT_THAT(text, HasSubstr(c.want));
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
    // This piece of the password has no character that form encoding changes, so it would be found
    // in plain and in encoded text alike.
    EXPECT_THAT(text, Not(HasSubstr("w0rd")));
    // Under this heading other decoding errors quote the answer, as the session test with a bad
    // startTime shows; a login error must not have it.
    EXPECT_THAT(text, Not(HasSubstr("Debug Data")));
    EXPECT_EQ((*product)->Requests().size(), 1u);  // no read after a failed login, no redirect
  }
}

// The JSON escapes decode to a real line break, which inside a header would start a second header.
// The client refuses the token while building the read, so nothing but the login goes out.
TEST_F(ClientTest, ATokenThatIsNoHeaderValueIsNeverSentNorTriedAgain) {
  product_->On("POST", kTokenPath,
               Reply::Status(200, R"({"access_token":"tok\r\nX-Injected: 1","expires_in":300})"));
  product_->On("GET", kSpecs, Reply::Status(200, "{}"));
  auto body = Client()->request(Get(kSpecs));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("error while creating request: "));
  // Strict on purpose of the fragment: even the word "token" in the message would fail this check.
  EXPECT_THAT(body.error().Text(), Not(HasSubstr("tok")));
  EXPECT_TRUE(product_->RequestsTo("GET", kSpecs).empty());
  // A request that cannot be built would fail the same way again, so it is not treated like a
  // missing answer.
  EXPECT_THAT(Waits(), IsEmpty());
}

TEST_F(ClientTest, AServerCertificateOfAnotherCaFailsTheLogin) {
  temp::Dir other("plv-dataprotector-other");
  auto otherCa = httpfake::TestCa::Create(other.path(), "other");
  ASSERT_TRUE(otherCa);
  // The server keeps its certificate from the fixture's CA while clients now know only the other
  // one. TearDown restores the settings.
  http::SetDefaultClientSettings({.ca_file = otherCa->ca_file});
  product_->On("POST", kTokenPath, "token.json");
  auto body = Client()->request(Get(kSpecs));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("error while sending request: "));
  // The TLS handshake breaks off before any HTTP is sent, so the credentials did not leave the
  // client.
  EXPECT_TRUE(product_->RequestsTo("POST", kTokenPath).empty());
}

TEST_F(ClientTest, SessionsArePagedByOffsetUntilTheTotal) {
  product_->On("POST", kTokenPath, "token.json");
  // Builds a page of n sessions numbered upwards from `from`, so page(50, 50, 120) holds the names
  // ending in 50 to 99.
  auto page = [](int from, int n, int total) {
    std::string body = R"({"sessions":[)";
    for (int i = 0; i < n; ++i) {
      if (i > 0) body += ",";
      body += R"({"name":"2024/05/01-)" + std::to_string(from + i) + R"("})";
    }
    return body + R"(],"totalCount":)" + std::to_string(total) + "}";
  };
  // The parameters are in another order here than in the recorded query below, so routes match
  // whatever the order.
  const std::string q = "/api/v1/sessions?includeTotalCount=true&pageSize=50&pageOffset=";
  product_->On("POST", q + "0", Reply::Status(200, page(0, 50, 120)));
  product_->On("POST", q + "50", Reply::Status(200, page(50, 50, 120)));
  product_->On("POST", q + "100", Reply::Status(200, page(100, 20, 120)));
  auto sessions = Client()->getSessions("2024-05-01T13:00:00Z", "2024-05-02T12:50:00Z",
                                        {"BACKUP", "COPY"});
  ASSERT_TRUE(sessions) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 120u);
  EXPECT_EQ(sessions->back().Name, "2024/05/01-119");
  auto requests = product_->RequestsTo("POST", "/api/v1/sessions");
  // 50 + 50 + 20 reaches the total of 120, so no fourth request is made to find an empty page.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "includeTotalCount=true&pageOffset=0&pageSize=50");
  EXPECT_EQ(requests[0].body,
            R"({"fromTime":"2024-05-01T13:00:00Z","toTime":"2024-05-02T12:50:00Z","typeName":["BACKUP","COPY"]})");
  EXPECT_EQ(requests[0].Header("Content-Type").value_or(""), "application/json");
}

// Paging trusts the total only as far as the pages bear it out: it stops when the total is
// missing, when a page is empty, and when a page comes again.
TEST_F(ClientTest, PagingEndsWithoutTotalOnEmptyPagesAndOnRepeats) {
  product_->On("POST", kTokenPath, "token.json");
  const std::string q = "/api/v1/sessions?includeTotalCount=true&pageSize=50&pageOffset=";
  // No total: one page.
  product_->On("POST", q + "0", Reply::Status(200, R"({"sessions":[{"name":"a"}]})"))
      // A total that an empty page contradicts.
      .Then(Reply::Status(200, R"({"sessions":[],"totalCount":500})"))
      // A server that ignores the offset.
      .Then(Reply::Status(200, R"({"sessions":[{"name":"a"}],"totalCount":500})"));
  // The same content as at offset 0. The client notices the repeat, drops the second copy and logs
  // a warning, which is why the result has one session.
  product_->On("POST", q + "50", Reply::Status(200, R"({"sessions":[{"name":"a"}],"totalCount":500})"));
  auto client = Client();
  auto one = client->getSessions("s", "e", {"BACKUP"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto none = client->getSessions("s", "e", {"BACKUP"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto repeated = client->getSessions("s", "e", {"BACKUP"});
  ASSERT_TRUE(repeated) << repeated.error().Text();
  EXPECT_EQ(repeated->size(), 1u);
  // The list holds exactly one entry, so neither the missing total nor the empty page is worth a
  // warning.
  EXPECT_THAT(Warnings(), ElementsAre(HasSubstr("repeated a page")));

  // A walk past the page bound fails.
  auto bounded = Client(2);
  // The two pages differ, so the repeat check does not end the walk, and the total of 500 asks for
  // more. The bound of 2 then gives an error instead of a partial list.
  product_->On("GET", "/api/v1/sessions/s/objects?includeTotalCount=true&pageSize=50&pageOffset=0",
               Reply::Status(200, R"({"objects":[{"client":"a"}],"totalCount":500})"));
  product_->On("GET", "/api/v1/sessions/s/objects?includeTotalCount=true&pageSize=50&pageOffset=50",
               Reply::Status(200, R"({"objects":[{"client":"b"}],"totalCount":500})"));
  auto objects = bounded->GetSessionObjects("s");
  ASSERT_FALSE(objects);
  EXPECT_THAT(objects.error().Text(), HasSubstr("did not end after 2 pages"));
}

// A session name is one path segment. Its slashes become %2F, or the name would split into three
// segments, and ".." becomes %2E%2E, or it could be resolved to the parent path.
TEST_F(ClientTest, SessionNamesAreEscapedAsPathSegments) {
  product_->On("POST", kTokenPath, "token.json");
  product_->On("GET", "/api/v1/sessions/2024%2F05%2F01-12", Reply::Status(200, R"({"name":"2024/05/01-12","endTime":"2024-05-01T20:00:00Z"})"));
  product_->On("GET", "/api/v1/sessions/a%20b", Reply::Status(200, R"({"name":"a b"})"));
  product_->On("GET", "/api/v1/sessions/%2E%2E", Reply::Status(200, R"({"name":".."})"));
  product_->On("GET", "/api/v1/sessions/2024%2F05%2F01-12/objects?includeTotalCount=true&pageOffset=0&pageSize=50",
               Reply::Status(200, R"({"objects":[{"client":"srv01","size":5}]})"));
  product_->On("GET", "/idb/sessions/2024%2F05%2F01-12/messages?level=warning&retainFormatting=true",
               Reply::Status(200, R"({"messages":[{"strings":["w"],"level":"warning"}]})"));
  // Without a level the parameter is left out altogether, not sent empty.
  product_->On("GET", "/idb/sessions/2024%2F05%2F01-12/messages?retainFormatting=true",
               Reply::Status(200, R"({"messages":[]})"));
  auto client = Client();
  auto s = client->GetSession("2024/05/01-12");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Ended());
  // On failure value_or yields an empty name, so an error shows up as a mismatch here.
  EXPECT_EQ(client->GetSession("a b").value_or(Session{}).Name, "a b");
  EXPECT_EQ(client->GetSession("..").value_or(Session{}).Name, "..");
  auto objects = client->GetSessionObjects("2024/05/01-12");
  ASSERT_TRUE(objects) << objects.error().Text();
  EXPECT_EQ(objects->size(), 1u);
  auto warnings = client->GetSessionMessages("2024/05/01-12", "warning");
  ASSERT_TRUE(warnings);
  EXPECT_EQ(warnings->size(), 1u);
  auto all = client->GetSessionMessages("2024/05/01-12", std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_THAT(product_->Unmatched(), IsEmpty());
}

// Only the status decides. A real 404 gives an empty result, while "404" in the name or body of a
// 500 or 502 must remain an error.
TEST_F(ClientTest, NotFoundIsToldByTheStatusCode) {
  product_->On("POST", kTokenPath, "token.json");
  product_->On("GET", "/api/v1/sessions/gone", Reply::Status(404, "Session not found"));
  product_->On("GET", "/api/v1/sessions/404", Reply::Status(500, "session 404: 404 Not Found"));
  // The session vanishes between the first and second page: the 404 ends the walk and the object
  // already read is kept.
  product_->On("GET", "/api/v1/sessions/gone/objects?includeTotalCount=true&pageSize=50&pageOffset=0",
               Reply::Status(200, R"({"objects":[{"client":"a","size":1}],"totalCount":120})"));
  product_->On("GET", "/api/v1/sessions/gone/objects?includeTotalCount=true&pageSize=50&pageOffset=50",
               Reply::Status(404, "gone"));
  product_->On("GET", "/api/v1/sessions/404/objects?includeTotalCount=true&pageSize=50&pageOffset=0",
               Reply::Status(500, "404"));
  product_->On("GET", "/idb/sessions/gone/messages?retainFormatting=true", Reply::Status(404));
  product_->On("GET", "/idb/sessions/404/messages?retainFormatting=true", Reply::Status(502, "404"));
  product_->On("GET", "/api/v1/sessions/bad", Reply::Status(200, R"({"name":"bad","startTime":7})"));
  auto client = Client();

  auto gone = client->GetSession("gone");
  ASSERT_TRUE(gone) << gone.error().Text();
  // An empty name is how callers recognise an unknown session; the import uses it to tell that
  // apart from one still running.
  EXPECT_TRUE(gone->Name.empty());
  EXPECT_FALSE(gone->Ended());
  auto goneObjects = client->GetSessionObjects("gone");
  ASSERT_TRUE(goneObjects) << goneObjects.error().Text();
  EXPECT_EQ(goneObjects->size(), 1u);
  auto goneMessages = client->GetSessionMessages("gone", std::nullopt);
  ASSERT_TRUE(goneMessages);
  EXPECT_TRUE(goneMessages->empty());

  auto s404 = client->GetSession("404");
  ASSERT_FALSE(s404);
  EXPECT_THAT(s404.error().Text(), HasSubstr("Status: 500 Internal Server Error"));
  EXPECT_THAT(s404.error().Text(), HasSubstr("Path: imports/dataProtector/dataProtectorV10/client.cpp"));
  EXPECT_FALSE(client->GetSessionObjects("404"));
  EXPECT_FALSE(client->GetSessionMessages("404", std::nullopt));

  auto bad = client->GetSession("bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("startTime"));
  // Errors from reading a session do quote the answer, with its quotation marks escaped, unlike
  // those of the login.
  EXPECT_THAT(bad.error().Text(), HasSubstr("Debug Data:\n\"{\\\"name\\\":\\\"bad\\\""));
}

TEST_F(ClientTest, CommandBridgeOutputs) {
  product_->On("POST", kTokenPath, "token.json");
  // The bridge's answer for a command that has not finished: it has no lines yet, only the id
  // under which the output is fetched later.
  auto pending = [](const std::string& runId) {
    return Reply::Status(200, R"({"result":{"status":"running","runid":")" + runId + R"(","cli_output":[]}})");
  };
  const std::string done = R"({"output":{"output":["VM Name : web01"]}})";
  struct Case {
    std::string name;
    std::vector<Reply> outputs;  // answers to the output requests, in turn
    std::vector<std::string> lines;
    // The expected number of output requests, and of the one-second waits, since one goes before
    // each fetch.
    size_t fetches;
    bool fails;
  };
  std::vector<Case> cases = {
      {"polls while 500 or no output file", {Reply::Status(500, "busy"), Reply::Status(404, R"({"error":"Output file not Found"})"), Reply::Status(200, done)}, {"VM Name : web01"}, 3, false},
      {"six failures give no lines", {Reply::Status(500)}, {}, 6, false},
      {"another failure gives no lines at once", {Reply::Status(403, "forbidden")}, {}, 1, false},
      {"an output that does not decode fails", {Reply::Status(200, R"({"output":{"output":"web01"}})")}, {}, 1, true},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The space has to survive the query string, or the output route would not match.
    const std::string runId = "run " + std::to_string(++n);
    const std::string name = "2024/05/01-" + std::to_string(n);
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    (*product)->On("POST", kTokenPath, "token.json");
    (*product)->On("POST", kCommand, pending(runId));
    // The reference allows further replies to be added in turn. A case with a single reply has it
    // repeated, so one scripted 500 answers all six fetches.
    auto& route = (*product)->On("GET", std::string(kOutput) + "?runId=" + runId, c.outputs.front());
    for (size_t i = 1; i < c.outputs.size(); ++i) route.Then(c.outputs[i]);
    DataProtectorClient client(Config{.Hostname = "localhost", .Username = kUser, .Password = kPassword},
                               ClientOptions{.port = (*product)->port()});
    // The sleeper is shared by all cases, so only waits after this count belong to the current
    // one.
    const size_t waitsBefore = sleeper_->Sleeps().size();
    auto lines = client.GetSessionObjectsFromCommand(name);
    EXPECT_EQ((*product)->RequestsTo("GET", kOutput).size(), c.fetches);
    // One second before the first fetch and between fetches.
    auto waits = Waits();
    EXPECT_EQ(waits.size() - waitsBefore, c.fetches);
    for (size_t i = waitsBefore; i < waits.size(); ++i) EXPECT_EQ(waits[i], seconds(1));
    if (c.fails) {
      ASSERT_FALSE(lines);
      EXPECT_THAT(lines.error().Text(), HasSubstr("Debug Data:"));
      // A failed result has no lines to compare.
      continue;
    }
    ASSERT_TRUE(lines) << lines.error().Text();
    EXPECT_EQ(*lines, c.lines);
    auto command = (*product)->RequestsTo("POST", kCommand);
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command[0].body, R"({"name":"omnidb","options":"-session )" + name + R"( -detail","wait":5000})");
  }
}

// When the first answer already carries the whole listing, its nine lines are returned at once,
// without a fetch or a wait.
TEST_F(ClientTest, ACompleteCommandNeedsNoOutputRequest) {
  product_->On("POST", kTokenPath, "token.json");
  product_->On("POST", kCommand, "command_vm_listing.json");
  auto lines = Client()->GetSessionObjectsFromCommand("2024/05/02-3");
  ASSERT_TRUE(lines) << lines.error().Text();
  EXPECT_EQ(lines->size(), 9u);
  EXPECT_TRUE(product_->RequestsTo("GET", kOutput).empty());
  EXPECT_THAT(Waits(), IsEmpty());
  EXPECT_EQ(product_->RequestsTo("POST", kCommand)[0].body,
            R"({"name":"omnidb","options":"-session 2024/05/02-3 -detail","wait":5000})");
}

// The name becomes part of the option text of a command, where a space or a leading dash could add
// options. Such names are skipped with a warning and give an empty list, so one odd name does not
// fail the run.
TEST_F(ClientTest, HostileSessionNamesNeverReachTheBridge) {
  product_->On("POST", kTokenPath, "token.json");
  product_->On("POST", kCommand, "command_vm_listing.json");
  const std::vector<std::string> names = {"-help", "x -delete", "a;b", "a\"b", "a\nb", "a b", "",
                                          std::string(129, 'a'), "ä"};
  auto client = Client();
  for (const auto& name : names) {
    auto lines = client->GetSessionObjectsFromCommand(name);
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->empty());
  }
  EXPECT_TRUE(product_->RequestsTo("POST", kCommand).empty());
  auto warnings = Warnings();
  // One warning for each name, in the order of the list, which the indexes below rely on.
  ASSERT_EQ(warnings.size(), names.size());
  EXPECT_EQ(warnings[0], "Session name not sent to the command bridge: \"-help\"");
  // The line break is written as an escape, so a name cannot start a new line in the log.
  EXPECT_EQ(warnings[4], "Session name not sent to the command bridge: \"a\\nb\"");
  EXPECT_EQ(warnings[6], "Session name not sent to the command bridge: \"\"");
}

}  // namespace
}  // namespace dataProtectorV10
