// The importer of "Commvault", version key "1132": schedule policies with what they are
// associated with, the finished backup, copy, archive and replication jobs of the window as
// job sessions, and the restore jobs, read from the Command Center REST API
// ("<api_url>/commandcenter/api").
//
// Settings (the hub's settings map): "api_url" (the server's address; one trailing "/" is
// removed), "username" and "password" (sent as Base64 of its bytes). The credential is
// "password" (CredentialKeys).
// The server's certificate is verified against the machine's trust store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/registry.h"

namespace commvaultV1132 {

class Commvault final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
  std::vector<std::string> CredentialKeys() const override { return {"password"}; }
};

// The Unix seconds of an RFC 3339 text (a fraction of a second dropped).
utils::Result<int64_t> convertDateToApiFormat(std::string_view date);

}  // namespace commvaultV1132
