// What the OCI importer's steps share: the policy rows of a run, and the API access a run's steps
// make their service clients from.
#pragma once

#include <string>
#include <vector>

#include "agent/imports/oracleBackup/ociapi/ociapi.h"
#include "base/error/error.h"

namespace oracleBackupV1::types {

// One policy row of the run: block storage rows first, then database protection rows.
struct PolicyItem {
  std::string PolicyName;
  std::string AssetName;
  friend bool operator==(const PolicyItem&, const PolicyItem&) = default;
};

// The run's API configuration (tenancy, user, fingerprint, key, pass phrase, region) and where
// each service is reached. Held in memory only; nothing of it goes into an error or a log line.
struct Api {
  ociapi::Config config;
  ociapi::Resolver resolver;

  // A signed client of one service. Fails when the configuration cannot sign (see
  // ociapi::CheckConfig) or the key cannot be read.
  utils::Result<ociapi::Client> Make(ociapi::Service service) const {
    return ociapi::Client::Make(config, service, resolver);
  }
};

// The OCIDs of the run's compartments, in the run's order.
using CompartmentIds = std::vector<std::string>;

}  // namespace oracleBackupV1::types
