// The client of one run: the connection settings, the driver connected to the product's
// configuration database (SQL Server or PostgreSQL), the facts read from the server, and every
// query of the importer in the dialect the settings choose.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/imports/kit/sql/settings.h"
#include "agent/imports/veeam/veaamV12/expiration.h"
#include "agent/sqlDrivers/sqlDrivers.h"
#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace veeamV12 {

// The connection settings: the database type and the settings that the kit reads for every
// SQL Server importer (Sql.Password is a secret: never log or show it).
struct Config {
  std::string DatabaseType;  // "mssql" selects SQL Server; anything else PostgreSQL
  kit::sql::Config Sql;

  // The record the driver's Setup takes: DatabaseType, then the kit's seven fields under their
  // names, in order.
  driver::Record Record() const;
};

// Reads the settings: "database_type" and the kit's seven (kit::sql::ReadConfig: "database_port"
// must be a decimal integer, else an error naming the setting and its value). A missing key
// reads as empty text.
utils::Result<Config> ReadConfig(const std::map<std::string, std::string>& settings);

// A window text (RFC 3339) as the clock reading of its own offset, "YYYY-MM-DD hh:mm:ss".
// The parser's error when it does not read.
utils::Result<std::string> convertDateToApiFormat(std::string_view rfc3339);

// One restore as read.
struct restoreItem {
  std::string Status;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Size;
  std::string SessionId;
};

// A root job of the run: its type, name and the asset names found for it, in order.
struct policyMap {
  std::uint32_t PolicyType = 0;
  std::string PolicyName;
  std::vector<std::string> AssetName;
};

// The run's root jobs by job id, in the order the jobs were first met.
class PoliciesMap {
 public:
  void clear() {
    ids_.clear();
    entries_.clear();
  }
  policyMap* find(const std::string& jobId);
  policyMap& add(const std::string& jobId, policyMap entry);
  // (job id, entry) pairs in the order added.
  std::vector<std::pair<std::string, policyMap*>> entries();
  std::vector<std::pair<std::string, const policyMap*>> entries() const;

 private:
  std::vector<std::string> ids_;
  std::map<std::string, policyMap> entries_;
};

// One policy and asset pair.
struct policyItem {
  std::string PolicyName;
  std::string AssetName;
  friend bool operator==(const policyItem&, const policyItem&) = default;
};

// One job session as delivered.
struct jobSessionItem {
  std::string PolicyName;
  std::string Status;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Size;
  std::string SessionId;
  std::string Level;
  int64_t ExpirationAt = 0;
  std::string Type;
  std::string Assets;
  std::string Logs;
};

// One log entry of a session as read.
struct jobSessionLogRow {
  std::string title;
  std::string errorCode;
  int64_t startTime = 0;
};

class VeeamClient {
 public:
  explicit VeeamClient(Config config) : config_(std::move(config)) {}

  // Connects the driver the settings name (the located driver error when that fails).
  utils::Status Setup();
  // The server's major version (12 when the server names none); below 11 is refused.
  utils::Status GetVersion();
  // The name of the machine that runs the server ("localhost" when the server names none).
  utils::Status GetMainHost();

  // The policies with their assets; fills the run's table of root jobs.
  utils::Result<std::vector<policyItem>> GetPolicies();
  // The backup job sessions of the root jobs (copy policies: of their worker jobs) that ended
  // in the window (texts of convertDateToApiFormat).
  utils::Result<std::vector<jobSessionItem>> GetJobSessions(const std::string& start,
                                                            const std::string& end);

  // The restores that ended in the window (texts of convertDateToApiFormat).
  utils::Result<std::vector<restoreItem>> GetRestores(const std::string& start,
                                                      const std::string& end);

  // The expiration of a session (see expiration.h), with the media pools read from the server.
  utils::Result<Expiration> calculateExpirationTime(std::string_view options,
                                                    const utils::Time& creation, bool isFull);
  // The expiration by the media pool `poolId`: no retention for an empty id or a pool without
  // row (when several rows come, the last counts).
  utils::Result<Expiration> getMediaPoolExpirationDate(const std::string& poolId,
                                                       const utils::Time& creation);

  // Closes the connection (once the run's lists are read).
  void Close() { sqlClient_.reset(); }

  int Version() const { return VERSION_; }
  const PoliciesMap& Policies() const { return policiesMap_; }
  const std::string& MainHost() const { return MAIN_HOST_; }
  bool IsSqlServer() const;

 private:
  // Policies.
  utils::Result<std::vector<std::string>> findAssetsByTapePolicy(const std::string& jobId,
                                                                 std::uint32_t jobType);
  utils::Result<std::vector<std::string>> getAssetsFromBackupTapeJob(const std::string& jobId);
  utils::Result<std::vector<std::string>> getAssetsFromFileTapeJob(const std::string& jobId);
  utils::Status getAssetsFromRootPolicies();
  // The workers of a policy job: (worker id, target file) in the order returned.
  utils::Result<std::vector<std::pair<std::string, std::string>>> getWorkers(
      const std::string& policyJobId);
  // Sessions.
  utils::Result<std::vector<std::string>> getVBRTaskSessions(const std::string& sessionId);
  utils::Result<std::vector<std::string>> getTaskSessions(const std::string& sessionId);
  utils::Result<std::vector<std::string>> GetTapeBackupHosts(const std::string& sessionId);
  utils::Result<std::vector<jobSessionLogRow>> getJobSessionLogs(const std::string& sessionId);
  // Names read by `statement` with `sessionId` bound; NULL names are left out.
  utils::Result<std::vector<std::string>> names(const std::string& statement,
                                                const std::vector<driver::Value>& args);

  // The local zone's name for PostgreSQL's AT TIME ZONE, or "Error getting timezone: %v".
  utils::Result<std::string> zoneName() const;
  // Runs a statement on the connected driver.
  utils::Status query(std::string_view statement, const std::vector<driver::Value>& args,
                      const driver::RowHandler& handler);

  Config config_;
  sqlDrivers::DriverPtr sqlClient_;
  int VERSION_ = 12;
  std::string MAIN_HOST_ = "localhost";
  PoliciesMap policiesMap_;
};

// A share path reduced to its server: backslashes become slashes, "//" and ":" are removed
// (left to right, no overlap), and everything from the first slash on is cut.
std::string shareObjectTransformer(std::string_view name);

// The asset name of an object: a share object of a copy, NAS or tape job is named after its
// server (of the host name when there is one), and the product's own machine ("This server",
// "localhost") after `mainHost`.
std::string resolveAssetName(std::uint32_t jobType, std::uint32_t objectType,
                             const std::string& assetName, const std::string& hostName,
                             const std::string& mainHost);

// The policies' pairs: a policy without assets gives (policy, ""); an asset that names policies
// gives those policies' assets (one level); repeated pairs are dropped, the first kept.
std::vector<policyItem> getAssetsInsidePoliciesAndFormatPolicies(const PoliciesMap& policies);

// The client of one run.
VeeamClient GetClient(Config config);

}  // namespace veeamV12
