// The Oracle Cloud Infrastructure calls of the OCI importer: one client per service, every
// request signed with the user's API key (kit/signers/ocisig.h) and tried by the importer's
// retry policy, and one function per operation the importer uses (operations.h).
//
//   auto c = ociapi::Client::Make(config, ociapi::Service::kBlockStorage, resolver);
//   if (!c) return ...;                    // missing settings, bad region, unreadable key
//   auto page = ociapi::ListVolumes(*c, compartmentId, token);
//
// Hosts are fixed per service and region (commercial realm); the resolver that the executor is
// built with turns (service, region) into the service's base address, so tests point every
// service at a stand-in. No key material, pass phrase or Authorization value ever reaches an
// error text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/imports/kit/signers/ocisig.h"
#include "base/error/error.h"
#include "base/httpclient/encoding.h"

namespace utils {
class Sleeper;
class Clock;
}  // namespace utils

namespace ociapi {

enum class Service { kIdentity, kBlockStorage, kDatabase, kRecovery, kMySql, kPostgreSql, kOpenSearch };

// (service, region) to the service's base address, API version included, without a final "/".
using Resolver = std::function<std::string(Service, std::string_view region)>;

// https://identity.<r>.oci.oraclecloud.com/20160918 and the other commercial-realm hosts.
std::string DefaultEndpoint(Service service, std::string_view region);

struct Config {
  std::string TenancyOCID;
  std::string UserOCID;
  std::string Fingerprint;
  std::string PrivateKey;  // PEM text
  std::string PrivateKeyPassword;
  std::string Region;
};

// The client's checks of a configuration, in order: "tenancy_ocid, user_ocid and fingerprint
// are required"; "an OCI region is required"; "invalid OCI region: %s" (only lower-case
// letters, digits and "-"); "private key could not be read".
utils::Status CheckConfig(const Config& config);

// One page of an answer.
struct Answer {
  std::string body;
  std::string next_page;  // "opc-next-page"; empty: last page
};

// The wait before the next attempt after failed attempt `attempt` (counted from 1): 0 unless
// `status` is 429; for 429 the "Retry-After" seconds plus a tenth (at most 120 s; a negative,
// non-finite or unreadable value counts as absent), else 1 s × 2^attempt, at most 30 s.
std::chrono::nanoseconds RetryWait(int status, std::optional<std::string_view> retry_after,
                                   int attempt);
// Whether an outcome is tried again: no answer at all, 409 with code "IncorrectState", 429, and
// every 5xx but 501.
bool Retryable(int status, std::string_view code);
inline constexpr int kMaxAttempts = 5;

class Client {
 public:
  // Checks the configuration (CheckConfig) and reads the key once.
  static utils::Result<Client> Make(const Config& config, Service service,
                                    const Resolver& resolver);

  // GET <base><path>?<query>, signed, under the retry policy; `path` is already escaped. A
  // non-2xx answer is a kit::StatusError "<operation> failed: status <status line>[, code
  // <code>][: <message>] (opc-request-id <id>)". Safe from several tasks at once.
  utils::Result<Answer> Get(std::string_view operation, std::string_view path,
                            const httpclient::Values& query) const;

  // Tests only: the clock of the Date header and the sleeper of the waits (default: the
  // process-wide ones).
  void SetClockForTest(utils::Clock* clock, utils::Sleeper* sleeper) {
    clock_ = clock;
    sleeper_ = sleeper;
  }

 private:
  Client(std::string base, std::string key_id, kit::ocisig::PrivateKey key)
      : base_(std::move(base)), key_id_(std::move(key_id)), key_(std::move(key)) {}

  std::string base_;
  std::string key_id_;
  kit::ocisig::PrivateKey key_;
  utils::Clock* clock_ = nullptr;
  utils::Sleeper* sleeper_ = nullptr;
};

}  // namespace ociapi
