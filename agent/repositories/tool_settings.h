// Connections and tool names in import.db.
//
// Every operation takes its own handle on import.db, binds every value, and closes its rows
// and its handle on every way out. Errors of the SQL layer are returned unchanged; a
// single-row read that finds nothing gives ErrNoRows().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace repositories {

// One connection, read from tool_settings joined with its tools row.
struct ToolSetting {
  int64_t Id = 0;
  std::string Name;
  std::string TenantId;
  std::string AgentId;
  std::string ConnectionId;
  std::string Configs;
  std::string Tool;     // tool name, the registry key
  std::string Version;  // version key of the importer
  bool IsActive = false;
  std::string LastUpdated;  // YYYY-MM-DD hh:mm:ss

  bool operator==(const ToolSetting&) const = default;
};

// One row of tools.
struct Tool {
  int64_t Id = 0;
  std::string Name;

  bool operator==(const Tool&) const = default;
};

// All connections, in the order the database returns them; never a partial list.
utils::Result<std::vector<ToolSetting>> GetToolSettings();
utils::Result<ToolSetting> GetToolSettingsById(int64_t id);
// The first connection with this hub connection id.
utils::Result<ToolSetting> GetToolSettingByConnectionId(const std::string& connection_id);
utils::Result<Tool> GetToolByName(const std::string& name);

// Stores a new active connection created now; gives its id. The tool name must be in tools.
utils::Result<int64_t> AddToolSetting(const std::string& name, const std::string& tenant_id,
                                      const std::string& agent_id, const std::string& connection_id,
                                      const std::string& tool_name, const std::string& version_key,
                                      const std::string& configs);

utils::Status ChangeStatusToolSettingById(int64_t id, bool active);
utils::Status LastUpdatedChange(int64_t id, const std::string& last_updated);
utils::Status RemoveToolSettingById(int64_t id);

}  // namespace repositories
