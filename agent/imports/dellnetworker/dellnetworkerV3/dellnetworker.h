// The importer of "Dell NetWorker", version key "3": the protection policies with the clients,
// virtual machines or NAS devices they protect, the backup and clone jobs that ended in the
// window as job sessions, and the recover jobs as restores, read from the server's REST API
// (version 3, global scope).
//
// Settings (the hub's settings map): "host", "port", "username", "password" (a credential),
// used as given.
// Nothing is kept from one run to the next.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/registry.h"
#include "base/error/error.h"

namespace dellnetworkerV3 {

class DellNetworker final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;

  // "password".
  std::vector<std::string> CredentialKeys() const override { return {"password"}; }
};

// A window bound as the API's filters take it: the instant in UTC, "YYYY-MM-DDThh:mm:ssZ". A text
// that is not RFC 3339 fails with the parser's error.
utils::Result<std::string> convertDateToApiFormat(std::string_view date);

}  // namespace dellnetworkerV3
