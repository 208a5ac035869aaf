// The Data Protector web services' answers as the importer reads them. Keys match without
// regard to letter case; keys not named here are not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace dataProtectorV10 {

// One session of the sessions service. "name" is the product's session name ("2024/05/01-12"),
// the key of every per-session path; "endTime" is absent or null while the session runs.
struct Session {
  std::string Name;
  std::string Id;
  std::string BackupSpecification;
  std::string TypeName;
  std::string StatusName;
  std::string BackupTypeName;
  std::string StartTime;
  std::optional<std::string> EndTime;

  // Whether the session has ended (an empty "endTime" counts as none).
  bool Ended() const { return EndTime.has_value() && !EndTime->empty(); }

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Session::Name), json::Field("id", &Session::Id),
                           json::Field("backupSpecification", &Session::BackupSpecification),
                           json::Field("typeName", &Session::TypeName),
                           json::Field("statusName", &Session::StatusName),
                           json::Field("backupTypeName", &Session::BackupTypeName),
                           json::Field("startTime", &Session::StartTime),
                           json::Field("endTime", &Session::EndTime));
  }
};

struct SessionsResponse {
  std::vector<Session> Sessions;
  int64_t TotalCount = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("sessions", &SessionsResponse::Sessions),
                           json::Field("totalCount", &SessionsResponse::TotalCount));
  }
};

struct DataProtection {
  std::string ProtectionTypeName;
  std::string ProtectionTime;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("protectionTypeName", &DataProtection::ProtectionTypeName),
        json::Field("protectionTime", &DataProtection::ProtectionTime));
  }
};

// One object (a file system, a database, a disk image) written by a session.
struct SessionObject {
  std::string Client;
  int64_t Size = 0;
  DataProtection Protection;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("client", &SessionObject::Client),
                           json::Field("size", &SessionObject::Size),
                           json::Field("dataProtection", &SessionObject::Protection));
  }
};

struct SessionObjectsResponse {
  std::vector<SessionObject> Objects;
  int64_t TotalCount = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("objects", &SessionObjectsResponse::Objects),
                           json::Field("totalCount", &SessionObjectsResponse::TotalCount));
  }
};

struct SessionMessage {
  std::vector<std::string> Strings;
  std::string Level;
  std::string Time;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("strings", &SessionMessage::Strings),
                           json::Field("level", &SessionMessage::Level),
                           json::Field("time", &SessionMessage::Time));
  }
};

struct SessionMessagesResponse {
  std::vector<SessionMessage> Messages;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("messages", &SessionMessagesResponse::Messages));
  }
};

// A virtual machine of a virtual data center, named by its path ("/DC1/vm/Prod/web01 (GUID:
// 4211...)").
struct VirtualHost {
  std::string Name;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &VirtualHost::Name));
  }
};

struct VirtualHosts {
  std::vector<VirtualHost> Host;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("host", &VirtualHosts::Host));
  }
};

struct VirtualDataCenter {
  std::string VirtualizationServer;
  VirtualHosts Hosts;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("virtualizationServer", &VirtualDataCenter::VirtualizationServer),
        json::Field("virtualHosts", &VirtualDataCenter::Hosts));
  }
};

struct SpecificationObject {
  std::string Client;
  std::optional<VirtualDataCenter> DataCenter;  // absent or null: none

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("client", &SpecificationObject::Client),
                           json::Field("virtualDataCenter", &SpecificationObject::DataCenter));
  }
};

struct SpecificationObjects {
  std::vector<SpecificationObject> Items;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("items", &SpecificationObjects::Items));
  }
};

// One backup spec of the scheduler.
struct BackupSpec {
  std::string Type;
  std::string Name;
  SpecificationObjects Objects;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &BackupSpec::Type),
                           json::Field("name", &BackupSpec::Name),
                           json::Field("objects", &BackupSpec::Objects));
  }
};

// One object operation (copy, verification, consolidation) of the scheduler.
struct ObjectOperation {
  std::string Name;
  std::string Type;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &ObjectOperation::Name),
                           json::Field("type", &ObjectOperation::Type));
  }
};

struct BackupSpecificationResponse {
  std::vector<BackupSpec> Items;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("items", &BackupSpecificationResponse::Items));
  }
};

struct ObjectOperationResponse {
  std::vector<ObjectOperation> Items;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("items", &ObjectOperationResponse::Items));
  }
};

// The command bridge's answer to a command: its output when it completed within the wait,
// else the run id under which the output is fetched later.
struct CliBridgeCommandResult {
  std::vector<std::string> CliOutput;
  std::string Status;
  std::string RunId;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("cli_output", &CliBridgeCommandResult::CliOutput),
                           json::Field("status", &CliBridgeCommandResult::Status),
                           json::Field("runid", &CliBridgeCommandResult::RunId));
  }
};

struct CliBridgeCommandResponse {
  CliBridgeCommandResult Result;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("result", &CliBridgeCommandResponse::Result));
  }
};

struct CliBridgeOutput {
  std::vector<std::string> Output;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("output", &CliBridgeOutput::Output));
  }
};

struct CliBridgeCommandOutputRunResponse {
  CliBridgeOutput Output;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("output", &CliBridgeCommandOutputRunResponse::Output));
  }
};

}  // namespace dataProtectorV10
