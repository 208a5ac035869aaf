// The SQL Server driver against servers that misbehave: one that never answers the login, one
// that sends rows for ever and ignores the cancel, floods of messages, a value without end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/sqlDrivers/mssql/mssql.h"
#include "agent/sqlDrivers/mssql/odbc.h"
#include "testsupport/pgwire/pgwire.h"

namespace mssql {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// psqlODBC's connection string for the PostgreSQL stand-in.
std::string PgWireOdbc(const pgwire::Server& server) {
  return "Driver={PostgreSQL Unicode};Server=" + server.Host() +
         ";Port=" + std::to_string(server.Port()) +
         ";Database=stand-in;UID=tester;PWD={unused};CommLog=0;Debug=0";
}

// A listener on loopback that accepts connections and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) accepted_.push_back(c);
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (const int c : accepted_) close(c);
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;  // the thread's until it is joined
  std::thread thread_;
};

// A server that accepts the connection and never answers the pre-login: FreeTDS's own login
// time-out does not cover that wait, the agent's does.
TEST(HostileLoginTest, AServerThatNeverAnswersFailsTheLoginAtItsTimeOut) {
  SilentListener server;
  MSSQLDriver d;
  ASSERT_TRUE(d.Setup(driver::Record{{"DatabaseInstance", std::string("")},
                                     {"DatabaseHost", std::string("127.0.0.1")},
                                     {"DatabasePort", server.Port()},
                                     {"DatabaseName", std::string("x")},
                                     {"UseWindowsAuth", false},
                                     {"Username", std::string("agent")},
                                     {"Password", std::string("pw")}}));
  d.SetLoginTimeout(1s);
  const auto start = steady_clock::now();
  auto st = d.Connect();
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              StartsWith("error connection with MSSQL: the login did not finish within its "
                         "time-out of 1 s: "));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);  // about 1 s expected; far below the minutes it hung before
}

// Rows without end, every cancel ignored (psqlODBC reads the whole result within one call): the
// call is cancelled at the limit and its socket shut at the limit plus the drain, so the
// statement ends then with the limit's error, and the connection is closed.
TEST(HostileStatementTest, EndlessRowsIgnoringTheCancelEndAtTheLimitPlusTheDrain) {
  auto started = pgwire::Server::Start();
  ASSERT_TRUE(started) << started.error().Text();
  pgwire::Server& server = **started;
  auto conn = OdbcConnection::Create();
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE(
      (*conn)->Connect(PgWireOdbc(server), 5, driver::kDefaultMaxAnswerBytes, server.Port()));
  server.SetMode(pgwire::Mode::kEndless);
  const auto start = steady_clock::now();
  // Short limits: psqlODBC keeps every row it reads (some 200 MiB a second).
  auto rows = (*conn)->Execute("SELECT v FROM endless", {}, Limits{1 << 20, 250ms, 250ms});
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(),
            "database statement did not finish within the time limit of 0.25 s");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);  // about 0.5 s expected
  EXPECT_FALSE((*conn)->Connected());
  EXPECT_TRUE(server.AwaitClosed(1, 10s));
}

}  // namespace
}  // namespace mssql
