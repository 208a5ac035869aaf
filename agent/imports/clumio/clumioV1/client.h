// The client of the Clumio REST API: a static bearer token, every request a GET through the
// shared request helper, lists walked by their "_next" links.
//
//   Client client(Config{.ApiUrl = "https://us-west-2.api.clumio.com", .Token = token});
//   auto policies = client.GetPolicies();          // policies and their policy/asset pairs
//   auto tasks = client.GetBackupTasks(start, end); // window bounds as "2024-05-01T13:00:00Z"
//
// One client serves one run, on the run's thread. The token never reaches an error, a log line
// or debug data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/imports/kit/pager.h"
#include "base/error/error.h"
#include "base/httpclient/encoding.h"
#include "base/utils/timefmt.h"

namespace clumioV1 {

struct Config {
  // The API's address, used exactly as given: every path (and every next link) is appended to
  // it, with no "/" added or removed.
  std::string ApiUrl;
  std::string Token;     // a secret: never in an error, a log line or debug data
  utils::Zone Location;  // the run's time zone
};

// How a client is built; the defaults serve production.
struct ClientOptions {
  // The most pages one list may take before its walk fails.
  int max_pages = kit::kMaxPages;
};

// The "limit" of every paged list.
inline constexpr int maxPerPage = 50;

// One operation of a policy: its type and the retention of its first SLA.
struct PolicyOperation {
  std::string Type;
  std::string RetentionUnit;
  int64_t RetentionValue = 0;

  friend bool operator==(const PolicyOperation&, const PolicyOperation&) = default;
};

// A policy definition.
struct Policy {
  std::string Id;
  std::string PolicyName;
  std::vector<PolicyOperation> Operations;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// A protected asset of one of the six asset lists.
struct Asset {
  std::string Id;
  std::string PolicyId;
  std::string Name;

  friend bool operator==(const Asset&, const Asset&) = default;
};

// A policy and one asset it protects (empty asset id and name: a policy without assets).
struct PolicyAsset {
  std::string PolicyId;
  std::string PolicyName;
  std::string AssetId;
  std::string AssetName;

  friend bool operator==(const PolicyAsset&, const PolicyAsset&) = default;
};

// A task. Its start and end times are absent when the product sent none (or null), which is
// not the same as an empty text.
struct Task {
  std::string Id;
  std::string Status;
  std::string CreatedTime;
  std::optional<std::string> StartTime;
  std::optional<std::string> EndTime;
  std::string Level;  // the task's "type"
  std::string AssetId;
  std::string AssetType;

  friend bool operator==(const Task&, const Task&) = default;
};

// An error or warning entry of a task.
struct TaskDetail {
  std::string Message;
  std::string Severity;
  std::string Date;

  friend bool operator==(const TaskDetail&, const TaskDetail&) = default;
};

struct TaskProtectionStatistic {
  uint64_t Size = 0;
};

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  // GET /tasks/<id>. An answer whose status is not accepted keeps its status for
  // kit::StatusOf, although the error is located.
  virtual utils::Result<Task> FindTask(const std::string& taskId) = 0;
  // The tasks of the categories "backup" and "snapshot" created in the window.
  virtual utils::Result<std::vector<Task>> GetBackupTasks(const std::string& start,
                                                          const std::string& end) = 0;
  virtual Config GetConfig() const = 0;
  // The policies, and each policy with the assets it protects.
  virtual utils::Result<std::pair<std::vector<Policy>, std::vector<PolicyAsset>>> GetPolicies() = 0;
  // The tasks of the categories "restore" and "snapshot_restore" created in the window.
  virtual utils::Result<std::vector<Task>> GetRestoreTasks(const std::string& start,
                                                           const std::string& end) = 0;
  // The error and warning entries of a task.
  virtual utils::Result<std::vector<TaskDetail>> GetTaskDetails(const std::string& taskId) = 0;
  // The bytes transferred by the asset's activity that started in [from, to).
  virtual utils::Result<TaskProtectionStatistic> GetTaskProtectionStatistics(
      const std::string& assetId, const std::string& from, const std::string& to) = 0;
};

class Client final : public ClientInterface {
 public:
  explicit Client(Config config, ClientOptions options = {})
      : config_(std::move(config)), options_(options) {}

  utils::Result<Task> FindTask(const std::string& taskId) override;
  utils::Result<std::vector<Task>> GetBackupTasks(const std::string& start,
                                                  const std::string& end) override;
  Config GetConfig() const override { return config_; }
  utils::Result<std::pair<std::vector<Policy>, std::vector<PolicyAsset>>> GetPolicies() override;
  utils::Result<std::vector<Task>> GetRestoreTasks(const std::string& start,
                                                   const std::string& end) override;
  utils::Result<std::vector<TaskDetail>> GetTaskDetails(const std::string& taskId) override;
  utils::Result<TaskProtectionStatistic> GetTaskProtectionStatistics(
      const std::string& assetId, const std::string& from, const std::string& to) override;

  // Takes one page's body, keeps its items and gives the page's next link ("" when none).
  using PageHandler = std::function<utils::Result<std::string>(const std::string& body)>;

  // One GET of `url` (the address in full), with `query` added when given. 200 and 201 give
  // the body; any other status "request error: %s\n Status: %s\n URL: %s" (a
  // kit::StatusError) naming `url` as given.
  utils::Result<std::string> request(const std::string& url,
                                     const std::optional<httpclient::Values>& query);

  // Walks a list: `path` with `query` first, then ApiUrl followed by each page's next link,
  // without query values of its own. A link is followed only when it begins with a single "/"
  // and keeps the API's scheme, host and port; a repeated link ends the list with a warning;
  // a list longer than the page bound fails. Errors come back unwrapped.
  utils::Status paginate(const std::string& path, const httpclient::Values& query,
                         const PageHandler& handler);

 private:
  std::string resolveURL(const std::string& path) const { return config_.ApiUrl + path; }

  utils::Result<std::vector<Policy>> getPolicies();
  utils::Result<std::vector<Asset>> getAssets();
  utils::Result<std::vector<Asset>> getAwsEntityAssets();
  utils::Result<std::vector<Asset>> getAwsMsSqlAssets();
  utils::Result<std::vector<Asset>> getAwsS3Assets();
  utils::Result<std::vector<Asset>> getO365CommonAssets(const std::string& path);
  utils::Result<std::vector<Asset>> getO365SiteAssets();
  utils::Result<std::vector<Task>> getTasks(const std::string& start, const std::string& end,
                                            const std::vector<std::string>& categories);

  Config config_;
  ClientOptions options_;
};

// The filters' JSON texts, exactly as they are sent.
utils::Result<std::string> TaskFilter(const std::vector<std::string>& categories,
                                      const std::string& start, const std::string& end);
utils::Result<std::string> ProtectionStatsFilter(const std::string& assetId,
                                                 const std::string& from, const std::string& to);

}  // namespace clumioV1
