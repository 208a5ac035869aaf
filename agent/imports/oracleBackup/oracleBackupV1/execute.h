// The importer of the tool "Oracle Cloud Infrastructure", version key "1": one tenancy in one
// region, every request signed with the user's API key.
#pragma once

#include <string>

#include "agent/imports/oracleBackup/ociapi/ociapi.h"
#include "agent/imports/registry.h"

namespace oracleBackupV1 {

class OracleBackup final : public imports::ToolExecutor {
 public:
  // `resolver` gives each service's address: the commercial realm's hosts unless a test says
  // otherwise.
  explicit OracleBackup(ociapi::Resolver resolver = ociapi::DefaultEndpoint)
      : resolver_(std::move(resolver)) {}

  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;

 private:
  ociapi::Resolver resolver_;
};

// An RFC 3339 window text as "2006-01-02 15:04:05" of the same instant in UTC, as the sources
// read it; the parse error as it stands.
utils::Result<std::string> convertDateToApiFormat(const std::string& date);

}  // namespace oracleBackupV1
