// The answers of the NetWorker REST API (version 3, global scope) that the importer reads.
// Keys are matched as the JSON layer does (exact first, then without regard to case); a key that
// is absent or null leaves its field empty. The optional fields keep "absent or null" apart from
// a present empty value, since the steps branch on that difference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace dellnetworkerV3::endpoints {

struct Job {
  int64_t Id = 0;
  std::optional<std::string> Name;
  int64_t ParentJobId = 0;
  int64_t RootParentJobId = 0;
  std::optional<std::string> CompletionStatus;
  std::string StartTime;  // RFC 3339
  std::string EndTime;    // RFC 3339
  std::string Type;
  std::optional<std::string> RunOnHost;
  int64_t ExitCode = 0;
  std::optional<std::string> PolicyActionName;
  std::optional<std::string> WorkflowName;
  std::optional<std::string> ClientHostname;
  std::optional<std::string> Level;
  std::optional<std::string> Message;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Job::Id), json::Field("name", &Job::Name),
                           json::Field("parentJobId", &Job::ParentJobId),
                           json::Field("rootParentJobId", &Job::RootParentJobId),
                           json::Field("completionStatus", &Job::CompletionStatus),
                           json::Field("startTime", &Job::StartTime),
                           json::Field("endTime", &Job::EndTime), json::Field("type", &Job::Type),
                           json::Field("runOnHost", &Job::RunOnHost),
                           json::Field("exitCode", &Job::ExitCode),
                           json::Field("policyActionName", &Job::PolicyActionName),
                           json::Field("workflowName", &Job::WorkflowName),
                           json::Field("clientHostname", &Job::ClientHostname),
                           json::Field("level", &Job::Level), json::Field("message", &Job::Message));
  }
};

struct JobsResponse {
  std::vector<Job> Jobs;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobs", &JobsResponse::Jobs));
  }
};

// An amount with its unit ("KB", "Byte", ...).
struct Size {
  std::string Unit;
  int64_t Value = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("unit", &Size::Unit), json::Field("value", &Size::Value));
  }
};

struct Session {
  std::string SaveSetId;
  std::string Mode;
  std::optional<endpoints::Size> Size;
  std::string ClientHostname;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("saveSetId", &Session::SaveSetId),
                           json::Field("mode", &Session::Mode), json::Field("size", &Session::Size),
                           json::Field("clientHostname", &Session::ClientHostname));
  }
};

struct SessionsResponse {
  std::vector<Session> Sessions;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("sessions", &SessionsResponse::Sessions));
  }
};

struct Backup {
  std::string Id;
  endpoints::Size Size;  // absent: unit "" and value 0

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Backup::Id), json::Field("size", &Backup::Size));
  }
};

struct BackupsResponse {
  std::vector<Backup> Backups;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("backups", &BackupsResponse::Backups));
  }
};

struct BackupInstance {
  bool Clone = false;
  std::string RetentionTime;  // RFC 3339

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clone", &BackupInstance::Clone),
                           json::Field("retentionTime", &BackupInstance::RetentionTime));
  }
};

struct BackupsInstancesResponse {
  std::vector<BackupInstance> BackupInstances;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("backupInstances", &BackupsInstancesResponse::BackupInstances));
  }
};

struct VmwareWorkItemSelection {
  std::vector<std::string> VmUuids;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("vmUuids", &VmwareWorkItemSelection::VmUuids));
  }
};

struct ProtectionGroup {
  std::string Name;
  std::optional<endpoints::VmwareWorkItemSelection> VmwareWorkItemSelection;
  std::string WorkItemType;
  // Absent or null is not the same as an empty list.
  std::optional<std::vector<std::string>> WorkItems;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &ProtectionGroup::Name),
        json::Field("vmwareWorkItemSelection", &ProtectionGroup::VmwareWorkItemSelection),
        json::Field("workItemType", &ProtectionGroup::WorkItemType),
        json::Field("workItems", &ProtectionGroup::WorkItems));
  }
};

// Only whether "backup" or "clone" is present and not null counts; their contents are not read.
struct ActionSpecificData {
  std::optional<json::Value> Backup;
  std::optional<json::Value> Clone;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("backup", &ActionSpecificData::Backup),
                           json::Field("clone", &ActionSpecificData::Clone));
  }
};

struct Action {
  std::string Name;
  endpoints::ActionSpecificData ActionSpecificData;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Action::Name),
                           json::Field("actionSpecificData", &Action::ActionSpecificData));
  }
};

struct Workflow {
  std::string Name;
  std::vector<Action> Actions;
  std::vector<std::string> ProtectionGroups;  // the groups' identifiers

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Workflow::Name),
                           json::Field("actions", &Workflow::Actions),
                           json::Field("protectionGroups", &Workflow::ProtectionGroups));
  }
};

struct ProtectionPolicy {
  std::string Name;
  std::vector<Workflow> Workflows;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &ProtectionPolicy::Name),
                           json::Field("workflows", &ProtectionPolicy::Workflows));
  }
};

struct PolicyResponse {
  std::vector<ProtectionPolicy> ProtectionPolicies;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("protectionPolicies", &PolicyResponse::ProtectionPolicies));
  }
};

struct Client {
  std::string Hostname;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("hostname", &Client::Hostname));
  }
};

struct ClientsResponse {
  std::vector<Client> Clients;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clients", &ClientsResponse::Clients));
  }
};

struct VM {
  std::string Hostname;

  static constexpr auto JsonFields() { return std::make_tuple(json::Field("hostname", &VM::Hostname)); }
};

struct VMsResponse {
  std::vector<VM> VMs;

  static constexpr auto JsonFields() { return std::make_tuple(json::Field("vms", &VMsResponse::VMs)); }
};

struct NASDevice {
  std::string Name;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &NASDevice::Name));
  }
};

struct NASDevicesResponse {
  std::vector<NASDevice> NasDevices;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("nasDevices", &NASDevicesResponse::NasDevices));
  }
};

}  // namespace dellnetworkerV3::endpoints
