// The NetBackup importer: policies and protection plans, job sessions and restores of a
// primary server's REST API, with the child jobs whose parent still runs kept for a later run.
//
// Settings (the hub's settings map): "api_url", "username", "password" (a credential),
// "domain_type" and "domain_name".
#pragma once

#include <string>
#include <vector>

#include "agent/imports/kit/own_client.h"
#include "agent/imports/netBackup/netBackupV104/timings.h"
#include "agent/imports/registry.h"

namespace netBackupV104 {

class NetBackup final : public imports::ToolExecutor {
 public:
  NetBackup() = default;
  // The client's options (time limit, CA file); production keeps the defaults.
  explicit NetBackup(kit::OwnClientOptions options) : options_(std::move(options)) {}
  // With `times` (the benchmark's), every run adds where its time went to it.
  NetBackup(kit::OwnClientOptions options, RunTimes* times)
      : options_(std::move(options)), times_(times) {}

  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;

  // "password".
  std::vector<std::string> CredentialKeys() const override { return {"password"}; }

 private:
  kit::OwnClientOptions options_;
  RunTimes* times_ = nullptr;
};

}  // namespace netBackupV104
