// The OCI side of one run: the connection's settings, the signed access made from them, the
// tenancy's compartments and the run's policy rows. One client per run, so no run sees another
// run's configuration, compartments or policies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/imports/oracleBackup/ociapi/ociapi.h"
#include "agent/imports/oracleBackup/ociapi/types.h"
#include "agent/imports/oracleBackup/oracleBackupV1/jobSession.h"
#include "agent/imports/oracleBackup/oracleBackupV1/types/types.h"
#include "base/error/error.h"

namespace oracleBackupV1 {

// The connection's API credentials: "tenancy_ocid", "user_ocid", "fingerprint", "private_key",
// "private_key_passphrase" and "region"; a missing setting is empty.
using Config = ociapi::Config;
Config ConfigFromSettings(const std::map<std::string, std::string>& settings);

class Client {
 public:
  virtual ~Client() = default;
  virtual utils::Status Setup() = 0;
  virtual utils::Result<std::vector<types::PolicyItem>> GetPolicies() = 0;
  virtual utils::Result<std::vector<jobSessionItem>> GetJobSessions(const std::string& startDate,
                                                                    const std::string& endDate) = 0;
};

class OracleBackupClient final : public Client {
 public:
  OracleBackupClient(Config config, ociapi::Resolver resolver)
      : config(std::move(config)), resolver_(std::move(resolver)) {}

  // The API configuration, then the root compartment and every active one below it. Nothing
  // is checked before the first identity call, which reports bad settings.
  utils::Status Setup() override;
  // Block storage rows, then database protection rows; they become the run's policy rows only
  // when both halves succeed.
  utils::Result<std::vector<types::PolicyItem>> GetPolicies() override;
  // The five sources in their fixed order: block storage, database, MySQL HeatWave,
  // PostgreSQL, OpenSearch. The window texts are "2006-01-02 15:04:05" in UTC.
  utils::Result<std::vector<jobSessionItem>> GetJobSessions(const std::string& startDate,
                                                            const std::string& endDate) override;

  const std::vector<ociapi::Compartment>& Compartments() const { return compartments; }
  const std::vector<types::PolicyItem>& AllPolicies() const { return allPolicies; }

  Config config;

 private:
  utils::Status rootCompartment(const std::string& tenancyOCID);
  utils::Status listAllCompartments(const std::string& tenancyOCID);
  types::CompartmentIds compartmentIds() const;
  std::vector<utils::Policy> policyRows() const;

  utils::Result<std::vector<utils::JobSession>> getSessionsFromBlockStorage(const std::string& s,
                                                                            const std::string& e);
  utils::Result<std::vector<utils::JobSession>> getSessionsFromDatabaseBackup(const std::string& s,
                                                                              const std::string& e);
  utils::Result<std::vector<utils::JobSession>> getSessionsFromHeatWaveMysql(const std::string& s,
                                                                             const std::string& e);
  utils::Result<std::vector<utils::JobSession>> getSessionsFromPsql(const std::string& s,
                                                                    const std::string& e);
  utils::Result<std::vector<utils::JobSession>> getSessionsFromOpenSearch(const std::string& s,
                                                                          const std::string& e);

  ociapi::Resolver resolver_;
  types::Api oc;
  std::vector<ociapi::Compartment> compartments;
  std::vector<types::PolicyItem> allPolicies;
};

std::unique_ptr<Client> GetClient(Config config, ociapi::Resolver resolver);

}  // namespace oracleBackupV1
