// The end of every run: the importer's records go into the export file, the file goes to the
// hub, and the run's work folder goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/database/encryption.h"
#include "agent/http/hub.h"
#include "agent/imports/registry.h"
#include "agent/repositories/tool_settings.h"
#include "base/utils/clock.h"
#include "base/error/error.h"
#include "agent/utils/records.h"

namespace increment {

using imports::SendDataToServer;

// Uploads answered with a 4xx status other than 401 are sent again, this many times at most,
// after this wait.
inline constexpr int REQUEST_RETRY_LIMIT = 5;
inline constexpr std::chrono::seconds REQUEST_RETRY_DELAY{300};

// What a run talks to. Unset members mean the production ones: the hub client signing with
// the build's secret, the process-wide sleeper and the process-wide cell encryptor.
struct RunServices {
  http::HubClientInterface* hub = nullptr;
  utils::Sleeper* sleeper = nullptr;
  const database::Encryptor* encryptor = nullptr;

  http::HubClientInterface& Hub() const;
  utils::Sleeper& Sleep() const;
};

// What the completion callback of one run is bound to.
struct CompletionTarget {
  std::string folder;  // the run's work folder
  repositories::ToolSetting connection;
  std::string startTime;  // window texts, YYYY-MM-DD hh:mm:ss
  std::string endTime;
};

// The totals of one delivery.
struct Counters {
  int64_t jobSessionTotal = 0;
  int64_t policyTotal = 0;
  int64_t restoreTotal = 0;
  int64_t assetTotal = 0;  // distinct non-empty asset names of sessions and policies
};

utils::Result<Counters> getCounters(const std::vector<utils::JobSession>& jobSessions,
                                    const std::vector<utils::Policy>& policies,
                                    const std::vector<utils::RestoreEvidence>& restores);

// Writes the export file into the work folder, uploads it (retrying refused uploads) and
// removes the work folder. Any failure removes the work folder too (copying it first when
// GDebug is set) and gives the error with "\n Stack: " and the call stack appended.
utils::Status tryComplete(const CompletionTarget& target, const RunServices& services,
                          const std::vector<utils::JobSession>& jobSessions,
                          const std::vector<utils::Policy>& policies,
                          const std::vector<utils::RestoreEvidence>& restores);

// The callback handed to an importer's Execute for one run.
SendDataToServer MakeTryComplete(CompletionTarget target, RunServices services);

// Copies the folder's files towards "storage/<tool>" when GDebug is set, then removes the
// folder with everything in it. Failures of either are not reported.
void handleRemoveDir(const std::string& folder, const std::string& tool);

// handleRemoveDir, then the error with "\n Stack: " and the current call stack.
utils::Error handleErrorOnProcessing(const utils::Error& err, const std::string& folder,
                                     const repositories::ToolSetting& connection);

}  // namespace increment
