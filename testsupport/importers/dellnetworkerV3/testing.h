// What the NetWorker importer's tests share: the warnings of the run log, and a replayed
// NetWorker REST API on loopback (TLS with a test CA that the request helper trusts) with a
// recording sleeper.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/dellnetworker/dellnetworkerV3/api/client.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "base/utils/clock.h"
#include "testsupport/httpfake/replay.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/temp/temp.h"

namespace dellnetworkerV3::api::testing {

// Shared login of the fixture. Settings() gives the client kUser and kPassword, while kBasic is
// the word Basic, a space and then the text of kBase64, so the two must change together.
inline constexpr char kUser[] = "admin";
inline constexpr char kPassword[] = "s3cret!";
inline constexpr char kBasic[] = "Basic YWRtaW46czNjcmV0IQ==";
inline constexpr char kBase64[] = "YWRtaW46czNjcmV0IQ==";
// Begins and ends with a slash, so targets are appended without a leading one: "jobgroups/100"
// becomes "/nwrestapi/v3/global/jobgroups/100".
inline constexpr char kApi[] = "/nwrestapi/v3/global/";

// Copies the messages while holding LogMutex, so the result stays valid after the stack is cleared
// or grows. Other severities are skipped and the order of the stack is kept.
inline std::vector<std::string> Warnings() {
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  std::vector<std::string> out;
  for (const auto& log : variables::LogStack) {
    if (log.Severity == utils::BACKEND_LOG_WARNING) out.push_back(log.Message);
  }
  return out;
}

// The window 2024-05-01T13:00:00Z .. 2024-05-02T12:50:00Z as the listings ask for it.
inline constexpr char kJobsQuery[] =
    "q=endTime%3A%5B%272024-05-01T13%3A00%3A00Z%27+TO+%272024-05-02T12%3A50%3A00Z%27%5D";
// Starts with the whole text of kJobsQuery and adds the job type, so the two "jobs?" routes differ
// only in this suffix.
inline constexpr char kRestoresQuery[] =
    "q=endTime%3A%5B%272024-05-01T13%3A00%3A00Z%27+TO+%272024-05-02T12%3A50%3A00Z%27%5D"
    "+and+type%3A%22recover+job%22";

// The recorded server: a workflow Weekly/Nightly (root job 100) with a backup action job, its
// save jobs and a clone job, a standalone save job 200, two recover jobs, and the policies
// Weekly (a client group) and Gold (a VMware group).
inline void ReplayServer(httpfake::Replayer& p) {
  // Puts kApi before each target. The query belongs to the target in its encoded form, so a change
  // in how the client escapes or orders parameters shows up as a different target.
  auto on = [&p](const std::string& target, httpfake::Reply reply) -> httpfake::Route& {
    return p.On("GET", kApi + target, std::move(reply));
  };
  on("protectionpolicies", "protectionpolicies.json");
  on("protectiongroups/Linux%20Servers", "protectiongroup_linux.json");
  on("protectiongroups/VM%20Group", "protectiongroup_vms.json");
  // The same group name is written "Linux+Servers" in a query but "Linux%20Servers" in a path, as
  // in the route above.
  on("clients?q=protectionGroups%3ALinux+Servers", "clients_linux.json");
  on("vmware/vms?q=uuid%3A5012a3b4-1111%2C5012a3b4-2222", "vms.json");
  on(std::string("jobs?") + kJobsQuery, "jobs.json");
  on("jobgroups/100", "jobgroup_100.json");
  on("jobgroups/200", "jobgroup_200.json");
  // Two filters travel as two "q" parameters of one request, not as one joined expression.
  on("sessions?q=rootJobId%3A100&q=mode%3ASaving", "sessions_saving_100.json");
  on("sessions?q=rootJobId%3A200&q=mode%3ASaving", "sessions_saving_200.json");
  on("sessions?q=jobId%3A105", "sessions_clone_105.json");
  on("backups?q=id%3Ass-1%2Css-2", "backups.json");
  on("backups/ss-1/instances", "instances_ss-1.json");
  on("backups/ss-2/instances", "instances_ss-2.json");
  on(std::string("jobs?") + kRestoresQuery, "restores.json");
  on("sessions?q=jobId%3A500&q=mode%3ARecovering", "sessions_recovering_500.json");
  // Recover job 501 has no sessions, which is why WantRestores expects "0" for it.
  on("sessions?q=jobId%3A501&q=mode%3ARecovering", "sessions_empty.json");
}

// What the recorded server gives.
inline std::vector<utils::JobSession> WantSessions() {
  // Times are Unix seconds: 1714600800 is 2024-05-01T22:00:00Z, inside the queried window. The
  // first session's 1717282800 lies 31 days after its end, whereas the other two repeat their end
  // time there. Its 2149580800 exceeds 2147483647, so a signed 32-bit total would not hold it.
  return {
      {"Weekly|Nightly|Backup", "Failed", 1714600800, 1714604400, "2149580800", "101",
       "incremental", 1717282800, "backup",
       R"([{"name":"srv01.example.com"},{"name":"srv02.example.com"}])",
       R"([{"date":"1714602600","error_code":"","message":"save: unable to open /data"}])"},
      {"Weekly|Nightly|Clone", "Succeeded", 1714604400, 1714606200, "3145728", "105", "full",
       1714606200, "copy", R"([{"name":"srv01.example.com"}])", ""},
      {"ws17.example.com", "Succeeded", 1714622400, 1714624200, "0", "200", "incremental",
       1714624200, "backup", R"([{"name":"ws17.example.com"}])", ""},
  };
}
inline std::vector<utils::Policy> WantPolicies() {
  // One row for each pair of action and machine: three actions with two machines each give six
  // rows.
  return {
      {"Weekly|Nightly|Backup", "srv01.example.com"}, {"Weekly|Nightly|Backup", "srv02.example.com"},
      {"Weekly|Nightly|Clone", "srv01.example.com"},  {"Weekly|Nightly|Clone", "srv02.example.com"},
      {"Gold|VMs|vm backup", "vm01.example.com"},     {"Gold|VMs|vm backup", "vm02.example.com"},
  };
}
inline std::vector<utils::RestoreEvidence> WantRestores() {
  return {
      {"500", 1714615200, 1714615800, "Succeeded", "5220"},
      {"501", 1714618800, 1714619100, "Failed", "0"},
  };
}

// Gives each test its own CA, server and sleeper, and swaps the request helper's process-wide
// settings for the length of the test.
class ProductTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << dir_.error();
    auto ca = httpfake::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    // The CA has to exist first, because the server is started with it.
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product) << product.error().Text();
    product_ = std::move(*product);
    // The old settings must be read before the next line replaces them, since TearDown puts them
    // back.
    saved_ = http::DefaultClientSettings();
    http::SetDefaultClientSettings({.sleeper = &sleeper_, .ca_file = ca_.ca_file});
    utils::ClearLogStack();
  }
  void TearDown() override {
    // The installed settings point at sleeper_, a member of this fixture, so they must be replaced
    // before the fixture is destroyed.
    http::SetDefaultClientSettings(saved_);
    utils::ClearLogStack();
  }

  // Reads the port of the running server, so it can be used only after SetUp has succeeded.
  Config Settings() const {
    return Config{.Host = "127.0.0.1",
                  .Port = std::to_string(product_->port()),
                  .Username = kUser,
                  .Password = kPassword};
  }
  ApiClient Client() const { return ApiClient(Settings()); }
  // The API's address of `path`.
  std::string Url(const std::string& path) const { return product_->Url(kApi + path); }
  // A route below the API's base path.
  httpfake::Route& On(const std::string& target, httpfake::Reply reply) {
    return product_->On("GET", kApi + target, std::move(reply));
  }
  // Several filters become several values of the one key "q", in the given order. With no filters
  // QueryParams keeps its default.
  static http::RequestConfig Get(std::string path, std::vector<std::string> q = {}) {
    http::RequestConfig rc;
    rc.Method = "GET";
    rc.URL = std::move(path);
    if (!q.empty()) rc.QueryParams = httpclient::Values{{"q", std::move(q)}};
    return rc;
  }
  // Counts GET requests only. The path is given below kApi, as for On().
  size_t RequestsTo(const std::string& path) const {
    return product_->RequestsTo("GET", kApi + path).size();
  }

  // Declared first and therefore destroyed last, so the folder outlives the server that was
  // started with the CA made in it.
  temp::Dir dir_{"plv-networker"};
  httpfake::TestCa ca_;
  std::unique_ptr<httpfake::Replayer> product_;
  http::ClientSettings saved_;
  utils::RecordingSleeper sleeper_;
};

}  // namespace dellnetworkerV3::api::testing
