// Data Protector sessions turned into job sessions and restores.
//
// A session that has not ended yet gives no record: it is stored as a running record of the
// connection (data_protector_running_sessions) and delivered by the first later run that finds
// it ended. The helpers below the processors are pure functions over decoded answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/dataProtector/dataProtectorV10/client.h"
#include "agent/imports/dataProtector/dataProtectorV10/types.h"
#include "agent/repositories/running_jobs.h"
#include "agent/repositories/tool_settings.h"
#include "agent/utils/records.h"
#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace dataProtectorV10 {

// The message level asked for when a job session's logs are read.
inline constexpr char logMessageLevel[] = "warning";

// The session types of the sessions query: job sessions, then restores.
const std::vector<std::string>& JobSessionTypeNames();   // BACKUP, COPY, VERIFICATION, REPLICATION
const std::vector<std::string>& RestoreTypeNames();      // RESTORE

// The running-record types of the two processors.
inline constexpr char kRunningBackup[] = "BACKUP";
inline constexpr char kRunningRestore[] = "RESTORE";

// Keeps a session that is still running for a later run. Production stores it in import.db
// (repositories::AddDataProtectorRunningSession, which ignores a record it already holds).
using RunningStore =
    std::function<utils::Status(const repositories::DataProtectorRunningSession& session)>;

class JobSessionProcessorInterface {
 public:
  virtual ~JobSessionProcessorInterface() = default;
  virtual utils::Result<std::vector<utils::JobSession>> Process(
      const std::vector<Session>& sessions) = 0;
};

class RestoreEvidenceProcessorInterface {
 public:
  virtual ~RestoreEvidenceProcessorInterface() = default;
  virtual utils::Result<std::vector<utils::RestoreEvidence>> Process(
      const std::vector<Session>& sessions) = 0;
};

// Backup, copy, verification and replication sessions, in the order given; the first failure
// ends the processing.
class JobSessionProcessor final : public JobSessionProcessorInterface {
 public:
  JobSessionProcessor(repositories::ToolSetting tool, Client& client,
                      RunningStore store = repositories::AddDataProtectorRunningSession)
      : tool_(std::move(tool)), client_(client), store_(std::move(store)) {}

  utils::Result<std::vector<utils::JobSession>> Process(
      const std::vector<Session>& sessions) override;

 private:
  repositories::ToolSetting tool_;
  Client& client_;
  RunningStore store_;
};

// Restore sessions, in the order given; the first failure ends the processing.
class RestoreEvidenceProcessor final : public RestoreEvidenceProcessorInterface {
 public:
  RestoreEvidenceProcessor(repositories::ToolSetting tool, Client& client,
                           RunningStore store = repositories::AddDataProtectorRunningSession)
      : tool_(std::move(tool)), client_(client), store_(std::move(store)) {}

  utils::Result<std::vector<utils::RestoreEvidence>> Process(
      const std::vector<Session>& sessions) override;

 private:
  repositories::ToolSetting tool_;
  Client& client_;
  RunningStore store_;
};

// An RFC 3339 text as the same instant in UTC, "2006-01-02T15:04:05Z" (a fraction dropped).
utils::Result<std::string> convertDateToApiFormat(std::string_view text);
// The Unix seconds of an RFC 3339 text (zone offset or "Z"; a fraction dropped).
utils::Result<int64_t> convertApiDateToTimestamp(std::string_view text);

// The level of a "backupTypeName" (ASCII letters folded): full or copy, incr or delta, diff,
// trans, in that order; else "not_defined".
std::string resolveLevel(std::string_view backupTypeName);
// The job type of a "typeName": COPY, REPLICATION and VERIFICATION; anything else is a backup.
std::string resolveType(std::string_view typeName);

// What a session's objects tell.
struct ObjectsSummary {
  int64_t Size = 0;                 // the sum of their sizes
  std::vector<std::string> Assets;  // their clients, each once, in first-seen order
  std::string Retention;            // RFC 3339, or empty when the objects give none
};
// The summary of a session's objects. The retention is the first object's protection time, or,
// when its protection is "PERMANENT", `now` plus 876000 hours (written in `now`'s zone). A sum
// that does not fit 64 bits fails.
utils::Result<ObjectsSummary> getSessionSizeAssetsAndRetentionFromObjects(
    const std::vector<SessionObject>& objects, const utils::Time& now);

// The virtual machines of a detailed object listing: from every line with "VM Name" and a ":",
// the text after the first ":", trimmed; duplicates kept.
std::vector<std::string> getAssetsFromObjectsOutput(const std::vector<std::string>& lines);

// The JSON text of a session's last MAX_LOGS messages: "date" the Unix seconds of "time" ("0"
// when it does not read), "error_code" the level, "message" the strings joined by line feeds,
// cut at MAX_LOG_MESSAGE_LENGTH bytes and above. No messages give "[]".
std::string resolveLogMessages(const std::vector<SessionMessage>& messages);

// The JSON text of an asset list; no list gives "null".
std::string convertAssetsToJson(const std::optional<std::vector<std::string>>& assets);

// A restore's size from its last message: the number before " MB" in the third string from
// the end, times 1048576; 0 when there is none or it does not fit.
int64_t getSizeFromLogMessages(const std::vector<SessionMessage>& messages);

}  // namespace dataProtectorV10
