// For the Druva client's and workloads' tests: a replayed Druva API on loopback (TLS with a
// test CA that the request helper trusts), a fixed clock and a recording sleeper.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/druva/druvaV1/api/client.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "base/utils/clock.h"
#include "testsupport/httpfake/replay.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importdb/tempbase.h"
#include "testsupport/temp/temp.h"

namespace druvaV1::testing {

inline constexpr char kClientId[] = "druva-client-42";
inline constexpr char kSecret[] = "s3cr3t-Druva-7q";
inline constexpr char kBasic[] = "Basic ZHJ1dmEtY2xpZW50LTQyOnMzY3IzdC1EcnV2YS03cQ==";
inline constexpr char kOrg[] = "org 7/a";          // escaped in paths as org%207%2Fa
inline constexpr char kOrgPath[] = "org%207%2Fa";
// The token of token.json ("expires_in" 3600).
inline constexpr char kToken[] = "dRuVa.t0k3n.s1gn4tur3";
inline constexpr int64_t kNow = 1709640000;  // 2024-03-05T12:00:00Z

inline std::chrono::system_clock::time_point At(int64_t unix) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
}

inline std::vector<std::string> Warnings() {
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  std::vector<std::string> out;
  for (const auto& log : variables::LogStack) {
    if (log.Severity == utils::BACKEND_LOG_WARNING) out.push_back(log.Message);
  }
  return out;
}

// "/phoenix/<key>/v1/orgs/<org>/reports/<report>" as the stand-in sees it.
inline std::string Report(const std::string& key, const std::string& report) {
  return "/phoenix/" + key + "/v1/orgs/" + kOrgPath + "/reports/" + report;
}

class ProductTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << dir_.error();
    auto ca = httpfake::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product) << product.error().Text();
    product_ = std::move(*product);
    saved_ = http::DefaultClientSettings();
    http::SetDefaultClientSettings({.sleeper = &sleeper_, .ca_file = ca_.ca_file});
    utils::ClearLogStack();
  }
  void TearDown() override {
    http::SetDefaultClientSettings(saved_);
    utils::ClearLogStack();
  }

  std::shared_ptr<api::ApiClient> Client(std::string id = kClientId, std::string secret = kSecret) {
    return api::GetApiClient(api::Config{.ApiUrl = product_->Url(),
                                         .ClientId = std::move(id),
                                         .SecretKey = std::move(secret),
                                         .OrganizationId = kOrg,
                                         .Location = utils::Zone::UTC()},
                             api::ClientOptions{.clock = &clock_});
  }
  size_t TokenRequests() const { return product_->RequestsTo("POST", "/token").size(); }

  temp::Dir dir_{"plv-druva"};
  // The run's log files (a token that arrives expired is noted there) go to a folder of the test.
  repositories::testing::TempBase base_;
  httpfake::TestCa ca_;
  std::unique_ptr<httpfake::Replayer> product_;
  http::ClientSettings saved_;
  utils::FakeClock clock_{At(kNow)};
  utils::RecordingSleeper sleeper_;
};

}  // namespace druvaV1::testing
