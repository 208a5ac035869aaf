// The importer of the tool "Aws Backup", version key "1": one AWS account in one region, with
// the static access key of the connection's settings.
//
// Settings (the hub's settings map): "access_key", "secret_key" (the secret access key, a
// credential) and "region". The secret key only derives each request's signing key: it is never
// sent, and neither is the signing key; the signature that is sent is no secret.
#pragma once

#include <string>
#include <vector>

#include "agent/imports/awsBackup/awsapi/awsapi.h"
#include "agent/imports/registry.h"

namespace awsBackupV1 {

class AwsBackup final : public imports::ToolExecutor {
 public:
  // `resolve` gives each service's address: the real AWS hosts unless a test says otherwise.
  explicit AwsBackup(awsapi::Resolver resolve = awsapi::AwsEndpoint)
      : resolve_(std::move(resolve)) {}

  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;

  // "secret_key".
  std::vector<std::string> CredentialKeys() const override { return {"secret_key"}; }

 private:
  awsapi::Resolver resolve_;
};

// The window text as a time keeping its offset; the parse error as it stands.
utils::Result<utils::Time> convertDateToApiFormat(const std::string& text);

}  // namespace awsBackupV1
