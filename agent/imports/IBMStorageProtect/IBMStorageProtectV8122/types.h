// The rows that the server's administrative SELECT commands return, as the importer reads them.
//
// Every time comes as a TimestampColumn: Unix seconds and the server's zone offset `Tzo`, which
// the commands that look up a session's own rows add to the seconds as it stands. Text fields
// marked optional keep a JSON null (or a missing key) apart from empty text; every other text
// field reads a null as empty text. The JSON keys are declared in replies.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace IBMStorageProtectV8122 {

struct TimestampColumn {
  int16_t Type = 0;
  int64_t Secs = 0;
  int16_t Tzo = 0;
};

// One schedule and one node associated with it (CLIENT_SCHEDULES, ASSOCIATIONS, NODESVIEW),
// or an administrative schedule with the node "localhost".
struct policyItem {
  std::optional<std::string> DomainName;
  std::string ScheduleName;
  std::string NodeName;
  std::optional<std::string> TcpName;
};

// One session of the summary table, or one missed, severed or failed scheduled event.
struct jobSessionItem {
  std::optional<std::string> DomainName;
  std::string ScheduleName;
  std::string NodeName;
  std::optional<std::string> TcpName;
  std::string Status;
  TimestampColumn StartTime;
  TimestampColumn EndTime;
  int64_t Size = 0;
  int32_t SessionId = 0;
  std::optional<std::string> Action;
  std::string Type;
  std::string Severity;
  TimestampColumn LogDate;
  std::string LogMessage;
  std::string ActivityDetails;
  std::optional<std::string> ActivityType;
  int64_t DomainArchiveRetention = 0;
  int64_t DomainBackupRetention = 0;
  std::string Retonly;
  std::string DefaultRetonly;
  std::optional<std::string> Address;
  std::string SubEntity;
};

// One restore or retrieve session of the summary table.
struct restoreItem {
  int32_t SessionId = 0;
  std::optional<std::string> DomainName;
  std::optional<std::string> NodeName;
  std::optional<std::string> TcpName;
  TimestampColumn StartTime;
  TimestampColumn EndTime;
  int16_t Status = 0;
  int64_t Bytes = 0;
  int32_t Failed = 0;
};

// One activity-log row (not the shared log entry of a session record).
struct JobSessionLog {
  TimestampColumn DateTime;
  std::string Message;
};

// The retention texts of a session's management class and of its domain's default class.
struct JobSessionRetention {
  std::string Retonly;
  std::string DefaultRetonly;
};

}  // namespace IBMStorageProtectV8122
