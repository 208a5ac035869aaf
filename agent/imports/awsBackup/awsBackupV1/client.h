// The AWS side of one run: the connection's settings, the AWS configuration made from them, and
// the state the steps share (the plans the policy step read). One client per run, so no run
// sees another run's configuration or plans.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/imports/awsBackup/awsBackupV1/jobSession.h"
#include "agent/imports/awsBackup/awsBackupV1/policy.h"
#include "agent/imports/awsBackup/awsBackupV1/restore.h"
#include "agent/imports/awsBackup/awsapi/awsapi.h"
#include "agent/imports/awsBackup/awsapi/backup.h"
#include "base/utils/timefmt.h"

namespace awsBackupV1 {

struct Config {
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
};

// The settings "access_key", "secret_key" and "region"; a missing one is empty.
Config ConfigFromSettings(const std::map<std::string, std::string>& settings);

class Client {
 public:
  virtual ~Client() = default;
  virtual utils::Status CreateSession() = 0;
  virtual utils::Result<std::vector<policyItem>> GetPolicies() = 0;
  virtual utils::Result<std::vector<jobSessionItem>> GetJobSessions(const utils::Time& start,
                                                                    const utils::Time& end) = 0;
  virtual utils::Result<std::vector<restoreItem>> GetRestores(const utils::Time& start,
                                                              const utils::Time& end) = 0;
};

class AwsBackupClient final : public Client {
 public:
  AwsBackupClient(Config config, awsapi::Resolver resolve)
      : config(std::move(config)), resolve_(std::move(resolve)) {}

  utils::Status CreateSession() override;
  utils::Result<std::vector<policyItem>> GetPolicies() override;
  utils::Result<std::vector<jobSessionItem>> GetJobSessions(const utils::Time& start,
                                                            const utils::Time& end) override;
  utils::Result<std::vector<restoreItem>> GetRestores(const utils::Time& start,
                                                      const utils::Time& end) override;

  Config config;

 private:
  awsapi::Resolver resolve_;
  awsapi::Config AwsConfig;  // AwsSession: the Backup calls go through it as well
  std::vector<awsapi::BackupPlanSummary> LocalPolicies;
};

std::unique_ptr<Client> GetClient(Config config, awsapi::Resolver resolve);

// "YYYY-MM-DDThh:mm:ssZ" of a window time, as ListBackupJobs and ListRestoreJobs take it.
std::string ApiTime(const utils::Time& t);

}  // namespace awsBackupV1
