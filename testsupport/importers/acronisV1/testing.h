// For the client's and the endpoints' tests: a replayed Acronis API on loopback (TLS with a
// test CA that the request helper trusts), a fixed clock and a recording sleeper.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/acronis/acronisV1/api/client.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "base/utils/clock.h"
#include "testsupport/httpfake/replay.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importdb/tempbase.h"
#include "testsupport/temp/temp.h"

namespace acronisV1::api::testing {

inline constexpr char kClientId[] = "client-7f3a";
inline constexpr char kSecret[] = "s3cr3t-Key";
inline constexpr char kBasic[] = "Basic Y2xpZW50LTdmM2E6czNjcjN0LUtleQ==";
// The token of token.json, which expires at 1714662000 (2024-05-02 15:00:00 UTC).
inline constexpr char kToken[] = "eyJhbGciOiJSUzI1NiJ9.c3RhbmQtaW4tdG9rZW4.c2lnbmF0dXJl";
inline constexpr int64_t kTokenExpiry = 1714662000;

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

// A page body with these cursors' "after" (none: a last page).
inline std::string Page(const std::string& after) {
  if (after.empty()) return R"({"items":[],"paging":{"cursors":{}}})";
  return R"({"items":[],"paging":{"cursors":{"after":")" + after + R"("}}})";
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

  std::unique_ptr<ApiClient> Client(int maxPages = kit::kMaxPages) {
    return std::make_unique<ApiClient>(
        Config{.ApiUrl = product_->Url(), .ClientId = kClientId, .SecretKey = kSecret},
        ClientOptions{.clock = &clock_, .max_pages = maxPages});
  }
  static http::RequestConfig Get(std::string path) {
    http::RequestConfig rc;
    rc.Method = "GET";
    rc.URL = std::move(path);
    return rc;
  }
  size_t TokenRequests() const { return product_->RequestsTo("POST", "/api/2/idp/token").size(); }

  temp::Dir dir_{"plv-acronis"};
  httpfake::TestCa ca_;
  std::unique_ptr<httpfake::Replayer> product_;
  http::ClientSettings saved_;
  utils::FakeClock clock_{At(kTokenExpiry - 3600)};
  utils::RecordingSleeper sleeper_;
  // The run's log files (a token that arrives expired is noted there) go to a folder of the test.
  repositories::testing::TempBase base_;
};

}  // namespace acronisV1::api::testing
