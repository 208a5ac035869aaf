// The importer of "Clumio", version key "1": policy definitions with the assets they protect,
// the backup tasks created in the window as job sessions and the restore tasks as restores,
// read from the Clumio REST API. Tasks still running at the window's end are kept in
// clumio_running_tasks and delivered by the first later run that finds them ended.
//
// Settings (the hub's settings map): "api_url" (the API's address, a plain prefix of every
// path) and "token" (a bearer token). The credential is "token" (CredentialKeys).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "agent/imports/clumio/clumioV1/client.h"
#include "agent/imports/kit/running.h"
#include "agent/imports/registry.h"

namespace clumioV1 {

class Clumio final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
  std::vector<std::string> CredentialKeys() const override { return {"token"}; }
};

// The run on a client: policies, job sessions and restores of the window (bounds in the API's
// form), the callback called once, then the running records it delivered (or dropped) deleted.
utils::Status Run(const repositories::ToolSetting& tool, ClientInterface& client,
                  const std::string& start, const std::string& end,
                  const imports::SendDataToServer& sendDataToServer);

// The stored running tasks of the connection and category ("BACKUP", "RESTORE") that have
// ended, in the stored order; their records are marked in `running` for deletion after the
// delivery. A task the product answers with 404 is dropped with a warning (its record deleted
// after the delivery too); any other failed look-up ends the step with its error. A stored task
// whose id is in `delivered` (the window's own ended tasks) is neither asked for nor returned.
utils::Result<std::vector<Task>> getFinishedTempRunningTasks(const std::string& connectionId,
                                                             ClientInterface& client,
                                                             const std::string& category,
                                                             kit::RunningRecords& running,
                                                             std::set<std::string> delivered = {});

}  // namespace clumioV1
