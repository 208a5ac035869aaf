// The REST client of the Azure Backup importer: a client-credentials token of the identity
// platform, authorised GETs of the management API (with the "Retry-After" wait and the
// "nextLink" walk of every listing), and the table of resource groups, vaults, protected
// assets and policies that one run fills.
//
//   AzureBackupClient client(Config{...}, Endpoints{});   // one client per run
//   if (auto s = client.MakeRequestLogin(); !s) return s;
//   if (auto s = client.getResourceGroups(); !s) return s;
//   if (auto s = client.getVaults(); !s) return s;
//   auto policies = client.GetPolicies();                    // policy.cpp
//
// One client serves one run, on the run's task; nothing of it outlives the run. The client
// secret and the token reach no error, log line or debug data.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/kit/pager.h"
#include "agent/imports/kit/token_source.h"
#include "agent/utils/records.h"
#include "base/error/error.h"
#include "base/httpclient/encoding.h"
#include "base/json/json.h"

namespace utils {
class Clock;
class Sleeper;
}  // namespace utils

namespace azureBackupV1 {

// The cloud's fixed hosts: base addresses without a closing "/".
struct Endpoints {
  std::string login = "https://login.microsoftonline.com";
  std::string management = "https://management.azure.com";
};

// The connection's credentials.
struct Config {
  std::string SubscriptionId;
  std::string DirectoryId;  // the tenant
  std::string ClientId;
  std::string ClientSecret;  // a secret: never in an error, a log line or debug data
};

// How a client is built; the defaults serve production.
struct ClientOptions {
  // "now" for the token's renewal; null: the process-wide clock.
  const utils::Clock* clock = nullptr;
  // The "Retry-After" waits; null: the process-wide sleeper.
  utils::Sleeper* sleeper = nullptr;
  // The most pages one listing may take before it fails.
  int max_pages = kit::kMaxPages;
};

// "Retry-After" is honoured at most this many times for one request; each wait is the named
// seconds plus kRetryAfterExtra, at most kRetryAfterLongest.
inline constexpr int kRetryAfterWaits = 5;
inline constexpr std::chrono::seconds kRetryAfterExtra{10};
inline constexpr std::chrono::seconds kRetryAfterLongest{120};

// --- Policies as the management API gives them -------------------------------------------------

struct RetentionDuration {
  int64_t Count = 0;
  std::string DurationType;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("count", &RetentionDuration::Count),
                           json::Field("durationType", &RetentionDuration::DurationType));
  }
};

struct RetentionSchedule {
  RetentionDuration Duration;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("retentionDuration", &RetentionSchedule::Duration));
  }
};

// The four schedules of a retention object.
struct RetentionPolicy {
  std::optional<RetentionSchedule> DailySchedule;
  std::optional<RetentionSchedule> WeeklySchedule;
  std::optional<RetentionSchedule> MonthlySchedule;
  std::optional<RetentionSchedule> YearlySchedule;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("dailySchedule", &RetentionPolicy::DailySchedule),
                           json::Field("weeklySchedule", &RetentionPolicy::WeeklySchedule),
                           json::Field("monthlySchedule", &RetentionPolicy::MonthlySchedule),
                           json::Field("yearlySchedule", &RetentionPolicy::YearlySchedule));
  }
};

struct SchedulePolicy {
  std::string ScheduleRunFrequency;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("scheduleRunFrequency", &SchedulePolicy::ScheduleRunFrequency));
  }
};

struct SubProtectionPolicy {
  std::optional<SchedulePolicy> Schedule;
  std::optional<RetentionPolicy> Retention;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("schedulePolicy", &SubProtectionPolicy::Schedule),
                           json::Field("retentionPolicy", &SubProtectionPolicy::Retention));
  }
};

struct VaultRetentionPolicy {
  std::optional<RetentionPolicy> VaultRetention;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("vaultRetention", &VaultRetentionPolicy::VaultRetention));
  }
};

struct PolicyProperties {
  std::optional<std::vector<SubProtectionPolicy>> SubProtection;
  std::optional<SchedulePolicy> Schedule;
  std::optional<VaultRetentionPolicy> VaultRetention;
  std::optional<RetentionPolicy> Retention;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subProtectionPolicy", &PolicyProperties::SubProtection),
                           json::Field("schedulePolicy", &PolicyProperties::Schedule),
                           json::Field("vaultRetentionPolicy", &PolicyProperties::VaultRetention),
                           json::Field("retentionPolicy", &PolicyProperties::Retention));
  }
};

// One backup policy. An entry made for an asset's policy before the vault's policy listing
// supplied it is an empty record.
struct policyResponse {
  std::string Name;
  std::optional<PolicyProperties> Properties;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &policyResponse::Name),
                           json::Field("properties", &policyResponse::Properties));
  }
};

// --- The run's table ---------------------------------------------------------------------------

// A table of names that keeps the order in which names were first added.
template <class V>
class Ordered {
 public:
  // The entry of `name`, added (empty) when missing.
  V& At(const std::string& name) {
    auto it = index_.find(name);
    if (it != index_.end()) return items_[it->second].second;
    index_.emplace(name, items_.size());
    items_.emplace_back(name, V{});
    return items_.back().second;
  }
  V* Find(const std::string& name) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string, V>> items_;
  std::map<std::string, size_t> index_;
};

using PolicyTable = Ordered<policyResponse>;  // policy name -> policy
using AssetTable = Ordered<PolicyTable>;      // asset name -> its policies
using VaultTable = Ordered<AssetTable>;       // vault name -> its assets
using AzurePath = Ordered<VaultTable>;        // resource group -> its vaults

// Takes the body of one listing page with the resource group and vault it was asked of
// (empty where the request is not made for a vault).
using BodyHandler = std::function<utils::Status(const std::string& body, const std::string& rg,
                                                const std::string& vault)>;

// One page of a listing: "value" is read by the handler, "nextLink" by the walk.
struct NextLinkPage {
  std::optional<std::string> NextLink;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("nextLink", &NextLinkPage::NextLink));
  }
};

struct jobSessionDetailResponse;
struct jobSessionItem;
struct policyItem;
struct restoreItem;

class AzureBackupClient {
 public:
  AzureBackupClient(Config config, Endpoints endpoints, ClientOptions options = {});
  AzureBackupClient(const AzureBackupClient&) = delete;
  AzureBackupClient& operator=(const AzureBackupClient&) = delete;

  // Fetches a new token now.
  utils::Status MakeRequestLogin();

  // The authorised GET: the token renewed when due, "Authorization: Bearer", the helper's
  // retries of failures without an answer, and the bounded "Retry-After" wait. 200 and 201
  // give the body; any other status a kit::StatusError "request error: ...".
  utils::Result<std::string> request(http::RequestConfig requestConfig);

  // One listing below the subscription: the page at `path` (with `query`, if any), then every
  // "nextLink" on the management host, each page's body to `handler`.
  utils::Status makeRequestGet(const std::string& path, const std::optional<httpclient::Values>& query,
                               const BodyHandler& handler, const std::string& rg,
                               const std::string& vault);

  // The management address of `path` below the subscription.
  std::string subscriptionUrl(const std::string& path) const;

  // The vault walk: `path` below every vault, resource groups and vaults in listing order.
  utils::Status walkVaults(const std::string& path, const std::optional<httpclient::Values>& query,
                           const BodyHandler& handler);

  // The first two levels of the table.
  utils::Status getResourceGroups();
  utils::Status getVaults();

  // policy.cpp
  utils::Result<std::vector<policyItem>> GetPolicies();
  // jobSession.cpp
  utils::Result<std::vector<jobSessionItem>> GetJobSessions(const std::string& start,
                                                            const std::string& end);
  utils::Result<std::vector<jobSessionDetailResponse>> fetchJobSessions(const std::string& start,
                                                                        const std::string& end,
                                                                        const std::string& operation);
  // restore.cpp
  utils::Result<std::vector<restoreItem>> GetRestores(const std::string& start,
                                                      const std::string& end);

  AzurePath& azurePath() { return azurePath_; }
  // "/resourceGroups/<rg>/providers/Microsoft.RecoveryServices/vaults/<vault>", escaped.
  static std::string VaultPath(const std::string& rg, const std::string& vault);

 private:
  utils::Result<kit::Token> fetchToken();
  utils::Status fetchAssets();
  utils::Result<std::vector<std::pair<std::string, std::vector<std::string>>>> fetchPolicies();

  Config config_;
  Endpoints endpoints_;
  ClientOptions options_;
  kit::TokenSource token_;
  AzurePath azurePath_;
};

}  // namespace azureBackupV1
