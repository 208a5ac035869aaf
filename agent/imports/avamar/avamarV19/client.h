// The Avamar REST client: a password-grant OAuth token, every request tried up to eight times
// on a fixed back-off schedule, page-numbered group and member lists, the activity reports of
// a window read by cell position, and the activity logs of a session.
//
//   auto client = avamarV19::GetClient(config);
//   auto groups = client->GetPolicies();
//   auto rows = client->GetJobSessions("2024-05-01T13:00:00.000Z", "2024-05-02T12:50:00.000Z");
//
// Every request is `ApiUrl` + path, so `ApiUrl` carries the API's base ("https://host/api").
// Each attempt goes over a client of its own (kit::OwnClient): a direct connection, 60 s for
// the whole exchange, the server's certificate verified. The password, the client secret and
// the token never reach an error, a log line or debug data; the token (kit::TokenSource) and
// the client's Basic value are secrets of the run, so an answer that echoes a request shows
// "[redacted]" in their place.
//
// One client serves one run, on the run's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/imports/kit/pager.h"
#include "agent/imports/kit/token_source.h"
#include "base/error/error.h"
#include "base/httpclient/encoding.h"
#include "base/json/json.h"

namespace utils {
class Clock;
class Sleeper;
}  // namespace utils

namespace avamarV19 {

// The importer's settings, from the hub's settings map. A missing key reads as empty text.
struct Config {
  std::string ApiUrl;  // used as given: every path is appended to it
  std::string Username;
  std::string Password;  // a secret
  std::string ClientId;
  std::string ClientSecret;  // a secret
};

// ---------------------------------------------------------------------------------------------
// Answers of the API

// One group of "/v1/groups", and the row it becomes.
struct policyItem {
  std::string Id;
  std::string Name;
  std::string Domain;
  std::string DatasetId;
  std::string Type;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &policyItem::Id), json::Field("name", &policyItem::Name),
                           json::Field("domain", &policyItem::Domain),
                           json::Field("datasetId", &policyItem::DatasetId),
                           json::Field("type", &policyItem::Type));
  }
  friend bool operator==(const policyItem&, const policyItem&) = default;
};

struct groupsResponse {
  std::vector<policyItem> Content;
  int64_t TotalPages = 0;
  bool Last = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("content", &groupsResponse::Content),
                           json::Field("totalPages", &groupsResponse::TotalPages),
                           json::Field("last", &groupsResponse::Last));
  }
};

struct GroupResponse {
  std::string Id;
  std::string Name;
  std::string Domain;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &GroupResponse::Id),
                           json::Field("name", &GroupResponse::Name),
                           json::Field("domain", &GroupResponse::Domain));
  }
};

// One member of a group, and the row it becomes.
struct assetItem {
  std::string Name;
  std::string MemberType;
  std::vector<int64_t> Plugins;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &assetItem::Name),
                           json::Field("memberType", &assetItem::MemberType),
                           json::Field("plugins", &assetItem::Plugins));
  }
  friend bool operator==(const assetItem&, const assetItem&) = default;
};

struct groupMembersResponse {
  std::vector<assetItem> Content;
  int64_t TotalPages = 0;
  bool Last = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("content", &groupMembersResponse::Content),
                           json::Field("totalPages", &groupMembersResponse::TotalPages),
                           json::Field("last", &groupMembersResponse::Last));
  }
};

struct datasetFlag {
  std::string Name;
  std::string Value;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &datasetFlag::Name),
                           json::Field("value", &datasetFlag::Value));
  }
};

struct datasetTarget {
  std::string Value;
  int64_t PluginNumber = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("value", &datasetTarget::Value),
                           json::Field("pluginNumber", &datasetTarget::PluginNumber));
  }
};

struct datasetResponse {
  std::string Name;
  std::vector<datasetFlag> Flags;
  std::vector<datasetTarget> Targets;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &datasetResponse::Name),
                           json::Field("flags", &datasetResponse::Flags),
                           json::Field("targets", &datasetResponse::Targets));
  }
};

// One page of an activity report: rows of cells, each cell a number or a text.
struct activityReportResponse {
  std::vector<std::vector<json::Value>> Content;
  bool Last = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("content", &activityReportResponse::Content),
                           json::Field("last", &activityReportResponse::Last));
  }
};

// One section of a session's "/logs" answer (a JSON list of them).
struct activityLogSection {
  std::string Title;
  std::string Content;
  int64_t Warnings = 0;
  int64_t Errors = 0;
  int64_t FatalErrors = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("title", &activityLogSection::Title),
                           json::Field("content", &activityLogSection::Content),
                           json::Field("warnings", &activityLogSection::Warnings),
                           json::Field("errors", &activityLogSection::Errors),
                           json::Field("fatalErrors", &activityLogSection::FatalErrors));
  }
};
using activityLogsResponse = std::vector<activityLogSection>;

// ---------------------------------------------------------------------------------------------
// Report rows, read by cell position (rows.h)

// A row of the report "All Backups".
struct backupItem {
  int64_t statusCode = 0;
  int64_t errorCode = 0;
  std::string startDateTime;
  std::string endDateTime;
  std::string client;
  std::string domain;
  std::string group;
  int64_t pluginNumber = 0;
  std::string expirationAt;
  int64_t size = 0;
  std::string sessionId;
  std::string statusCodeSummary;
  std::string errorCodeSummary;

  friend bool operator==(const backupItem&, const backupItem&) = default;
};

// A row of the report "Replication Source".
struct replicationItem {
  std::string client;
  int64_t pluginNumber = 0;
  std::string wid;
  std::string startDateTime;
  std::string endDateTime;
  int64_t size = 0;
  std::string statusCodeSummary;
  std::string errorCodeSummary;
  int64_t statusCode = 0;
  int64_t errorCode = 0;
  std::string sessionId;
  std::string groupId;

  friend bool operator==(const replicationItem&, const replicationItem&) = default;
};

// A row of the report "Restore".
struct restoreItem {
  int64_t statusCode = 0;
  std::string startTime;
  std::string endTime;
  int64_t size = 0;
  std::string sessionid;

  friend bool operator==(const restoreItem&, const restoreItem&) = default;
};

// The backup rows and the replication rows of a window.
struct JobSessionRows {
  std::vector<backupItem> Backups;
  std::vector<replicationItem> Replications;
};

// ---------------------------------------------------------------------------------------------
// The client

// What the processors use of the client.
class Client {
 public:
  virtual ~Client() = default;
  // All members of the group.
  virtual utils::Result<std::vector<assetItem>> GetAssets(const std::string& groupId) = 0;
  virtual utils::Result<datasetResponse> GetDataset(const std::string& datasetId) = 0;
  virtual utils::Result<GroupResponse> GetGroup(const std::string& groupId) = 0;
  // The plain text of the session's "Errors and Exceptions" section; empty when there is none
  // or the server answers 400.
  virtual utils::Result<std::string> GetJobSessionErrorLogs(const std::string& sessionId) = 0;
  // The session's whole activity log; empty when the server answers 400.
  virtual utils::Result<std::string> GetJobSessionLog(const std::string& sessionId) = 0;
  // The backup rows, then the replication rows, of the window (bounds in the form of
  // convertDateToApiFormat).
  virtual utils::Result<JobSessionRows> GetJobSessions(const std::string& startDate,
                                                       const std::string& endDate) = 0;
  // All groups of type REGULAR or REPLICATE.
  virtual utils::Result<std::vector<policyItem>> GetPolicies() = 0;
  virtual utils::Result<std::vector<restoreItem>> GetRestores(const std::string& startDate,
                                                              const std::string& endDate) = 0;
};

// The waits after failed attempts 1 to 8; the last one also follows the eighth failure.
inline constexpr std::chrono::milliseconds requestBackoffSchedule[] = {
    std::chrono::milliseconds(500), std::chrono::seconds(1),  std::chrono::seconds(2),
    std::chrono::seconds(4),        std::chrono::seconds(8),  std::chrono::seconds(16),
    std::chrono::seconds(32),       std::chrono::seconds(60)};

// How a client is built; the defaults serve production.
struct ClientOptions {
  // "Now" for the token's renewal; null: the process-wide clock.
  const utils::Clock* clock = nullptr;
  // The waits between attempts; null: the process-wide sleeper.
  utils::Sleeper* sleeper = nullptr;
  // The most pages one list or report may take before its walk fails.
  int max_pages = kit::kMaxPages;
  // One exchange, from connecting to the answer's last byte.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

class AvamarClient final : public Client {
 public:
  explicit AvamarClient(Config config, ClientOptions options = {});
  AvamarClient(const AvamarClient&) = delete;
  AvamarClient& operator=(const AvamarClient&) = delete;

  utils::Result<std::vector<assetItem>> GetAssets(const std::string& groupId) override;
  utils::Result<datasetResponse> GetDataset(const std::string& datasetId) override;
  utils::Result<GroupResponse> GetGroup(const std::string& groupId) override;
  utils::Result<std::string> GetJobSessionErrorLogs(const std::string& sessionId) override;
  utils::Result<std::string> GetJobSessionLog(const std::string& sessionId) override;
  utils::Result<JobSessionRows> GetJobSessions(const std::string& startDate,
                                               const std::string& endDate) override;
  utils::Result<std::vector<policyItem>> GetPolicies() override;
  utils::Result<std::vector<restoreItem>> GetRestores(const std::string& startDate,
                                                      const std::string& endDate) override;

  // The answer's body of `method` `path` with the page and the caller's query values, tried
  // on the back-off schedule. The token is made sure of first (its failure comes back located,
  // nothing sent); an answer of status 400, or one past the answer bound
  // (httpclient::ErrorKind::kTooLarge), ends the attempts at once; otherwise the last
  // attempt's error comes back as it is ("request error: 500 Internal Server Error" for a
  // refused answer, a kit::StatusError).
  utils::Result<std::string> sendRequest(const std::string& method, const std::string& path,
                                         const std::string& page, httpclient::Values query,
                                         const std::optional<std::string>& body);

 private:
  utils::Result<kit::Token> generateAccessToken();
  utils::Result<std::string> request(const std::string& method, const std::string& path,
                                     const std::string& page, const httpclient::Values& query,
                                     const std::optional<std::string>& body,
                                     const std::string& token);
  utils::Result<datasetResponse> getDataset(const std::string& datasetId);
  utils::Result<GroupResponse> getGroup(const std::string& groupId);
  utils::Result<std::vector<std::vector<json::Value>>> getActivityReport(
      const std::string& activityUrl, const std::string& activityType,
      const std::string& startDate, const std::string& endDate);
  utils::Result<std::vector<backupItem>> getBackupActivityReport(const std::string& startDate,
                                                                 const std::string& endDate);
  utils::Result<std::vector<replicationItem>> getReplicationActivityReport(
      const std::string& startDate, const std::string& endDate);
  utils::Result<std::vector<restoreItem>> getRestoreActivityReport(const std::string& startDate,
                                                                   const std::string& endDate);
  utils::Result<std::string> getActivityLog(const std::string& activityId);

  Config config_;
  ClientOptions options_;
  kit::TokenSource accessToken_;
};

// The client of a run.
std::unique_ptr<Client> GetClient(Config config, ClientOptions options = {});

// An RFC 3339 text as the same instant in UTC, "2006-01-02T15:04:05.000Z" (the milliseconds
// always ".000"). A text that does not parse gives the parse error.
utils::Result<std::string> convertDateToApiFormat(const std::string& date);

// Unix seconds of an API date, exactly "2006-01-02T15:04:05.000Z" read as UTC (the fraction
// dropped). Any other form gives the parse error.
utils::Result<int64_t> convertApiDateToTimestamp(const std::string& date);

}  // namespace avamarV19
