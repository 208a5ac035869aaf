// For the tests of the Commvault importer: a Command Center stand-in on loopback (TLS with a
// test CA) that routes by method and endpoint path and answers "Jobs" by the body's offset and
// job type list, a fixture that makes the request helper trust it, with a fixed clock and a
// recording sleeper, and the check that a text shows none of the test credentials.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/commvault/commvaultV1132/api/client.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "base/json/json.h"
#include "base/utils/clock.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importer/checks.h"
#include "testsupport/temp/temp.h"

namespace commvaultV1132::testing {

inline constexpr char kUser[] = "admin";
// The password of the tests and its Base64 form as the login must carry it.
inline const std::string kPlainPassword = "pässwörd";
inline constexpr char kPasswordBase64[] = "cMOkc3N3w7ZyZA==";
// The token of login.json.
inline constexpr char kToken[] = "QSDK 3b9f1c2d7e4a6b8c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c";
inline constexpr char kApi[] = "/commandcenter/api/";

// 2024-05-02 12:00:00 UTC.
inline constexpr int64_t kStart = 1714651200;
inline std::chrono::system_clock::time_point At(int64_t unix) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
}

// No test credential (the password, plain or as the login sends it, and the token) in `text`.
inline void ExpectNoSecret(const std::string& text) {
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(kPasswordBase64)));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(kPlainPassword)));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(kToken)));
}

inline std::vector<std::string> Warnings() {
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  std::vector<std::string> out;
  for (const auto& log : variables::LogStack) {
    if (log.Severity == utils::BACKEND_LOG_WARNING) out.push_back(log.Message);
  }
  return out;
}

// What the "Jobs" body asked for.
struct JobsAsk {
  std::vector<int> types;
  int64_t offset = -1;
};
inline JobsAsk ReadJobsAsk(const std::string& body) {
  JobsAsk ask;
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return ask;
  const json::Value& j = *v;
  if (j.contains("pagingConfig") && j["pagingConfig"].contains("offset"))
    ask.offset = j["pagingConfig"]["offset"].get<int64_t>();
  if (j.contains("jobFilter") && j["jobFilter"].contains("jobTypeList"))
    ask.types = j["jobFilter"]["jobTypeList"].get<std::vector<int>>();
  return ask;
}

using httpfake::Answer;
using httpfake::RecordedRequest;
using Handler = std::function<Answer(const RecordedRequest&)>;

// An answer with a file's content (JSON).
inline Answer FileAnswer(const std::string& file, int status = 200) {
  Answer a;
  a.status = status;
  a.body = importertest::TestFile(PLV_TEST_DATA_DIR, file);
  a.headers = {{"Content-Type", "application/json"}};
  return a;
}
inline Answer Text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

class Standin {
 public:
  // A stand-in serving TLS with `ca`'s server certificate.
  explicit Standin(const httpfake::TestCa& ca) {
    auto server = httpfake::Server::Start({.cert_file = ca.cert_file, .key_file = ca.key_file});
    EXPECT_TRUE(server) << server.error().Text();
    if (!server) return;
    server_ = std::move(*server);
    server_->On("*", ".*", [this](const RecordedRequest& r) { return Dispatch(r); });
  }
  ~Standin() {
    if (server_) server_->Stop();
  }

  // "https://127.0.0.1:<port>".
  std::string Url() const { return server_ ? server_->Url() : std::string(); }

  // Answers `method` at the endpoint (the path below "/commandcenter/api/"; "login" for the
  // login).
  void On(const std::string& method, const std::string& endpoint, Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[{method, std::string(kApi) + endpoint}] = std::move(handler);
  }
  void On(const std::string& method, const std::string& endpoint, const std::string& file,
          int status = 200) {
    Answer a = FileAnswer(file, status);
    On(method, endpoint, [a](const RecordedRequest&) { return a; });
  }
  // Answers every request that no route matches, in place of the 404 of an unmatched request
  // (such requests are then not kept in Unmatched()).
  void OnAnyRequest(Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    any_ = std::move(handler);
  }
  // "Jobs": the pages of the job sessions' list and of the restores' list (offsets 0, 50, ...).
  void OnJobs(std::vector<std::string> sessionPages, std::vector<std::string> restorePages) {
    std::vector<Answer> sessions, restores;
    for (const auto& f : sessionPages) sessions.push_back(FileAnswer(f));
    for (const auto& f : restorePages) restores.push_back(FileAnswer(f));
    On("POST", "Jobs", [sessions, restores](const RecordedRequest& r) {
      JobsAsk ask = ReadJobsAsk(r.body);
      const auto& pages = ask.types == std::vector<int>{5} ? restores : sessions;
      if (ask.offset < 0 || ask.offset % 50 != 0 ||
          static_cast<size_t>(ask.offset / 50) >= pages.size()) {
        return Text(400, "unexpected offset");
      }
      return pages[static_cast<size_t>(ask.offset / 50)];
    });
  }
  // "JobDetails": the file named for the body's job id (details_<id>.json).
  void OnJobDetails(std::function<std::optional<Answer>(int64_t)> special = nullptr) {
    On("POST", "JobDetails", [special](const RecordedRequest& r) {
      auto v = json::Parse(r.body);
      int64_t id = v && v->contains("jobId") ? (*v)["jobId"].get<int64_t>() : 0;
      if (special) {
        if (auto a = special(id)) return *a;
      }
      return FileAnswer("details_" + std::to_string(id) + ".json");
    });
  }

  std::vector<RecordedRequest> Requests() const {
    return server_ ? server_->Requests() : std::vector<RecordedRequest>{};
  }
  std::vector<RecordedRequest> RequestsTo(const std::string& method,
                                          const std::string& endpoint) const {
    std::vector<RecordedRequest> out;
    for (auto& r : Requests()) {
      if (r.method == method && r.path == std::string(kApi) + endpoint) out.push_back(r);
    }
    return out;
  }
  size_t Logins() const { return RequestsTo("POST", "login").size(); }
  std::vector<std::string> Unmatched() const {
    std::lock_guard<std::mutex> lock(mu_);
    return unmatched_;
  }
  // The most requests that were being answered at one time (each answer's handler counts
  // from its start to its end; `hold` keeps every handler busy that long).
  int MaxInFlight() const { return max_in_flight_; }
  void Hold(std::chrono::milliseconds hold) { hold_ = hold; }

 private:
  Answer Dispatch(const RecordedRequest& r) {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = routes_.find({r.method, r.path});
      if (it != routes_.end()) {
        handler = it->second;
      } else if (any_) {
        handler = any_;
      } else {
        unmatched_.push_back(r.method + " " + r.target);
        return Text(404, "");
      }
    }
    int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    if (hold_.load().count() > 0) std::this_thread::sleep_for(hold_.load());
    Answer a = handler(r);
    --in_flight_;
    return a;
  }

  std::unique_ptr<httpfake::Server> server_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler any_;  // OnAnyRequest's
  std::vector<std::string> unmatched_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<std::chrono::milliseconds> hold_{std::chrono::milliseconds(0)};
};

// A stand-in trusted by the request helper, a fixed clock and a recording sleeper.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << dir_.error();
    auto ca = httpfake::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    standin_ = std::make_unique<Standin>(ca_);
    saved_ = http::DefaultClientSettings();
    http::SetDefaultClientSettings({.sleeper = &sleeper_, .ca_file = ca_.ca_file});
    utils::ClearLogStack();
  }
  void TearDown() override {
    standin_.reset();
    http::SetDefaultClientSettings(saved_);
    utils::ClearLogStack();
  }

  std::unique_ptr<commvaultV1132::api::ApiClient> Client(int maxPages = kit::kMaxPages) {
    return Client(standin_->Url(), maxPages);
  }
  std::unique_ptr<commvaultV1132::api::ApiClient> Client(const std::string& url,
                                                         int maxPages = kit::kMaxPages) {
    namespace api = commvaultV1132::api;
    return std::make_unique<api::ApiClient>(
        api::Config{.ApiURL = api::TrimApiURL(url), .Username = kUser, .Password = kPasswordBase64},
        api::ClientOptions{.clock = &clock_, .max_pages = maxPages});
  }

  temp::Dir dir_{"plv-commvault"};
  httpfake::TestCa ca_;
  std::unique_ptr<Standin> standin_;
  http::ClientSettings saved_;
  utils::FakeClock clock_{At(kStart)};
  utils::RecordingSleeper sleeper_{&clock_};
};

}  // namespace commvaultV1132::testing
