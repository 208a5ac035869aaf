// The importer of the tool "Oracle Cloud Infrastructure", version key "1": one tenancy in one
// region, every request signed with the user's API key.
//
// Settings (the hub's settings map): "tenancy_ocid", "user_ocid", "fingerprint", "private_key"
// (the API key's PEM text, a credential), "private_key_passphrase" (its pass phrase, a
// credential) and "region". The key only signs: neither it nor its pass phrase is ever sent, and
// the signature that is sent is no secret.
#pragma once

#include <string>
#include <vector>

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

  // "private_key" and "private_key_passphrase".
  std::vector<std::string> CredentialKeys() const override {
    return {"private_key", "private_key_passphrase"};
  }

 private:
  ociapi::Resolver resolver_;
};

// An RFC 3339 window text as "2006-01-02 15:04:05" of the same instant in UTC, as the sources
// read it; the parse error as it stands.
utils::Result<std::string> convertDateToApiFormat(const std::string& date);

}  // namespace oracleBackupV1
