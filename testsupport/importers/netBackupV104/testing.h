// For the NetBackup client's tests: a primary server stand-in on loopback (TLS with a test CA
// that the client is given) whose login hands out a new token each time, a fixed clock and a
// recording sleeper, and the listing pages such a server answers.
//
//   class ClientTest : public netBackupV104::testing::PrimaryServerTest {};
//   TEST_F(ClientTest, ...) {
//     server_->On("GET", "/nb/items", [](const httpfake::RecordedRequest& r) {
//       return httpfake::Answer::Status(200, testing::Page(1, 2, R"({"next":null})"));
//     });
//     auto client = Client();
//     ASSERT_TRUE(client->MakeRequestLogin());
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/imports/kit/own_client.h"
#include "agent/imports/netBackup/netBackupV104/client.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "base/utils/clock.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importdb/tempbase.h"
#include "testsupport/temp/temp.h"

namespace netBackupV104::testing {

// 2024-05-02 12:00:00 UTC.
inline const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1714651200)};

// The login's answer: 201 with the token and its validity in seconds.
inline httpfake::Answer LoginAnswer(const std::string& token, int validity) {
  return httpfake::Answer::Status(201, R"({"token":")" + token + R"(","validity":)" +
                                           std::to_string(validity) + "}");
}

// A page body with the job ids [from, from + n) and the given pagination.
inline std::string Page(int from, int n, const std::string& pagination) {
  std::string body = R"({"data":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += ",";
    std::string id = std::to_string(from + i);
    body += R"({"id":")" + id + R"(","attributes":{"jobId":)" + id + "}}";
  }
  return body + R"(],"meta":{"pagination":)" + pagination + "}}";
}

// The ids [from, from + n) as texts, as Page writes them.
inline std::vector<std::string> Ids(int from, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(from + i));
  return out;
}

// Which page a listing request asks for: "first", "after=<cursor>" or "offset=<n>".
inline std::string PageKey(const httpfake::RecordedRequest& r) {
  auto q = httpfake::ParseQuery(r.query);
  if (q.count("page[offset]") != 0) return "offset=" + q["page[offset]"].front();
  if (q.count("page[after]") != 0) return "after=" + q["page[after]"].front();
  return "first";
}

// A primary server stand-in at server_->Url("/nb"): every POST /nb/login is counted and answered
// with the token "tok-<count>" valid for validity_ seconds. The clock stands at kNow and moves
// only when the test moves it; the client's pauses are recorded, not slept.
class PrimaryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.error().empty()) << dir_.error();
    auto ca = httpfake::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca.has_value()) << ca.error().Text();
    ca_ = *ca;
    auto server = httpfake::Server::Start({.cert_file = ca_.cert_file, .key_file = ca_.key_file});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    server_->On("POST", "/nb/login", [this](const httpfake::RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      ++logins_;
      return LoginAnswer("tok-" + std::to_string(logins_), validity_);
    });
    utils::ClearLogStack();
  }
  void TearDown() override { utils::ClearLogStack(); }

  // A client of the stand-in that trusts the test CA; "u" / "pw" unless `config` names others.
  std::unique_ptr<NetBackupClient> Client(Config config = {}) {
    config.ApiUrl = server_->Url("/nb");
    if (config.Username.empty()) config.Username = "u";
    if (config.Password.empty()) config.Password = "pw";
    return std::make_unique<NetBackupClient>(config, kit::OwnClientOptions{.ca_file = ca_.ca_file});
  }
  int Logins() {
    std::lock_guard<std::mutex> lock(mu_);
    return logins_;
  }
  // The requests the stand-in received with this method and path, in order.
  std::vector<httpfake::RecordedRequest> To(const std::string& method, const std::string& path) {
    std::vector<httpfake::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // The warnings recorded since the test started.
  static std::vector<std::string> Warnings() {
    std::lock_guard<std::mutex> lock(variables::LogMutex);
    std::vector<std::string> out;
    for (const auto& l : variables::LogStack) {
      if (l.Severity == utils::BACKEND_LOG_WARNING) out.push_back(l.Message);
    }
    return out;
  }

  temp::Dir dir_{"plv-nb-client"};
  httpfake::TestCa ca_;
  std::unique_ptr<httpfake::Server> server_;
  std::shared_ptr<utils::FakeClock> clock_ = std::make_shared<utils::FakeClock>(kNow);
  // The pause does not move the clock: renewal follows the test's own moves only.
  std::shared_ptr<utils::RecordingSleeper> sleeper_ = std::make_shared<utils::RecordingSleeper>();
  utils::ScopedGlobalClock scoped_{clock_, sleeper_};
  std::mutex mu_;
  int logins_ = 0;
  int validity_ = 3600;
  // The run's log files (a token that arrives expired is noted there) go to a folder of the test.
  repositories::testing::TempBase base_;
};

}  // namespace netBackupV104::testing
