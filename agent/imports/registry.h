// The tool registry: which importer serves which backup tool, and the contract of every
// importer's executor.
//
// The sixteen tools and their version keys are fixed below. An importer joins the registry by
// registering its executor at start-up, before the registry is first read:
//   imports::RegisterExecutor("Veeam Backup", "12", std::make_shared<veeamV12::VeeamBackup>());
// A tool whose importer is not registered has an empty executor map, so a run of it finds no
// executor ("Tool or version not supported").
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/repositories/tool_settings.h"
#include "base/error/error.h"
#include "agent/utils/records.h"
#include "base/utils/timefmt.h"

namespace http {
struct RetrieveConnectionParamsResponse;
}

namespace imports {

// The completion callback: writes the run's records into the export file and uploads it.
using SendDataToServer = std::function<utils::Status(
    const std::vector<utils::JobSession>& job_sessions, const std::vector<utils::Policy>& policies,
    const std::vector<utils::RestoreEvidence>& restores)>;

// What every importer's executor implements. Executors hold no state; one value serves all runs.
//
// Execute reads its settings from params' settings map, reads the product for the window
// startDate..endDate (RFC 3339 in the zone `loc`), and then:
//  - on any failure before the three lists are complete, returns that error without calling
//    sendDataToServer;
//  - otherwise calls sendDataToServer exactly once, on its own thread, after every parallel task
//    it started has finished, and returns the callback's error unchanged;
//  - work that must only happen once the records reached the hub (deleting running records the
//    run delivered) is done after the callback succeeded; its first failure is returned.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  virtual utils::Status Execute(repositories::ToolSetting data,
                                const http::RetrieveConnectionParamsResponse& params,
                                const std::string& startDate, const std::string& endDate,
                                const utils::Zone& loc,
                                const SendDataToServer& sendDataToServer) const = 0;

  // The keys of the connection's settings that hold credentials (passwords, tokens, client
  // secrets, secret access keys, private keys and their pass phrases). The run hands their
  // values to the redactor before Execute, so no text that leaves the agent shows them.
  virtual std::vector<std::string> CredentialKeys() const { return {}; }
};

// One registry entry.
struct ToolInfo {
  std::string Name;
  std::map<std::string, std::shared_ptr<const ToolExecutor>> Executors;  // version key -> executor
};

using Registry = std::map<std::string, ToolInfo>;

// A supported tool and the version key of its one importer.
struct SupportedTool {
  std::string_view Name;
  std::string_view Version;
};

inline constexpr std::array<SupportedTool, 16> kSupportedTools = {{
    {"Veeam Backup", "12"},
    {"Arcserve UDP", "9"},
    {"Backup Exec", "24"},
    {"SQL Native Backup", "1"},
    {"IBM Storage Protect", "8122"},
    {"Acronis Cyber Protect Cloud", "1"},
    {"Avamar", "19"},
    {"Clumio", "1"},
    {"Commvault", "1132"},
    {"Data Protector", "10"},
    {"Dell NetWorker", "3"},
    {"NetBackup", "104"},
    {"Azure Backup", "1"},
    {"Druva", "1"},
    {"Oracle Cloud Infrastructure", "1"},
    {"Aws Backup", "1"},
}};

// Adds an importer's executor. Fails when the tool or its version key is not a supported pair,
// when the pair already has an executor, or when the registry has already been read.
utils::Status RegisterExecutor(std::string_view tool, std::string_view version,
                               std::shared_ptr<const ToolExecutor> executor);

// The registry: an entry per supported tool, with the executors registered so far. The first
// call fixes it; it never changes afterwards.
const Registry& ToolsAvailables();

// All tool names of the registry, in no fixed order.
std::vector<std::string> GetToolNames();

// The version key of the tool (its one importer's); empty for a tool name not in the registry.
std::string GetVersionByToolName(const std::string& tool);

// The executor for the connection's tool name and version key (compared exactly), or nullptr
// when the pair is not supported.
const ToolExecutor* FindExecutor(const Registry& registry, const std::string& tool,
                                 const std::string& version);
const ToolExecutor* FindExecutor(const std::string& tool, const std::string& version);

}  // namespace imports
