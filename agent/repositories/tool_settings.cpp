#include "agent/repositories/tool_settings.h"

#include <optional>
#include <utility>

#include "agent/repositories/db.h"
#include "agent/utils/convert.h"

namespace repositories {
namespace {

constexpr const char* kConnectionSelect =
    "SELECT tool_settings.id, tool_settings.name as tool_settings_name, tool_settings.tenant_id, "
    "tool_settings.agent_id, tool_settings.connection_id, tool_settings.configs, tools.name as "
    "tool_name, tool_settings.version_name as version, tool_settings.is_active, "
    "tool_settings.last_updated FROM tool_settings join tools on tool_settings.tool_id = "
    "tools.id";

ToolSetting ReadToolSetting(const sqlite::Statement& q) {
  ToolSetting t;
  t.Id = q.ColumnInt64(0);
  t.Name = q.ColumnText(1);
  t.TenantId = q.ColumnText(2);
  t.AgentId = q.ColumnText(3);
  t.ConnectionId = q.ColumnText(4);
  t.Configs = q.ColumnText(5);
  t.Tool = q.ColumnText(6);
  t.Version = q.ColumnText(7);
  t.IsActive = q.ColumnInt64(8) != 0;
  t.LastUpdated = q.ColumnText(9);
  return t;
}

utils::Result<ToolSetting> GetOneToolSetting(const std::string& where, const Binder& bind) {
  std::optional<ToolSetting> found;
  auto s = QueryRows(std::string(kConnectionSelect) + where, bind, [&](const sqlite::Statement& q) {
    found = ReadToolSetting(q);
    return false;
  });
  if (!s) return utils::Fail(s.error());
  if (!found) return utils::Fail(ErrNoRows());
  return std::move(*found);
}

}  // namespace

utils::Result<std::vector<ToolSetting>> GetToolSettings() {
  std::vector<ToolSetting> list;
  auto s = QueryRows(kConnectionSelect, nullptr, [&](const sqlite::Statement& q) {
    list.push_back(ReadToolSetting(q));
    return true;
  });
  if (!s) return utils::Fail(s.error());
  return list;
}

utils::Result<ToolSetting> GetToolSettingsById(int64_t id) {
  return GetOneToolSetting(" WHERE tool_settings.id = ?",
                           [id](sqlite::Statement& q) { return q.BindInt64(1, id); });
}

utils::Result<ToolSetting> GetToolSettingByConnectionId(const std::string& connection_id) {
  return GetOneToolSetting(" WHERE tool_settings.connection_id = ?",
                           [&](sqlite::Statement& q) { return q.BindText(1, connection_id); });
}

utils::Result<Tool> GetToolByName(const std::string& name) {
  std::optional<Tool> found;
  auto s = QueryRows(
      "SELECT id, name FROM tools WHERE name = ?",
      [&](sqlite::Statement& q) { return q.BindText(1, name); },
      [&](const sqlite::Statement& q) {
        found = Tool{q.ColumnInt64(0), q.ColumnText(1)};
        return false;
      });
  if (!s) return utils::Fail(s.error());
  if (!found) return utils::Fail(ErrNoRows());
  return std::move(*found);
}

utils::Result<int64_t> AddToolSetting(const std::string& name, const std::string& tenant_id,
                                      const std::string& agent_id, const std::string& connection_id,
                                      const std::string& tool_name, const std::string& version_key,
                                      const std::string& configs) {
  auto tool = GetToolByName(tool_name);
  if (!tool) return utils::Fail(tool.error());
  const std::string now = utils::GetDateTimeNow();
  auto id = ExecStatement(
      "INSERT INTO tool_settings (name, tool_id, tenant_id, agent_id, connection_id, configs, "
      "version_name, is_active, last_updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      [&](sqlite::Statement& q) -> utils::Status {
        for (auto s :
             {q.BindText(1, name), q.BindInt64(2, tool->Id), q.BindText(3, tenant_id),
              q.BindText(4, agent_id), q.BindText(5, connection_id), q.BindText(6, configs),
              q.BindText(7, version_key), q.BindInt64(8, 1), q.BindText(9, now)}) {
          if (!s) return s;
        }
        return {};
      });
  if (!id) return utils::Fail(id.error());
  return *id;
}

utils::Status ChangeStatusToolSettingById(int64_t id, bool active) {
  auto r = ExecStatement("UPDATE tool_settings SET is_active = ? WHERE id = ?",
                         [&](sqlite::Statement& q) -> utils::Status {
                           if (auto s = q.BindInt64(1, active ? 1 : 0); !s) return s;
                           return q.BindInt64(2, id);
                         });
  if (!r) return utils::Fail(r.error());
  return {};
}

utils::Status LastUpdatedChange(int64_t id, const std::string& last_updated) {
  auto r = ExecStatement("UPDATE tool_settings SET last_updated = ? WHERE id = ?",
                         [&](sqlite::Statement& q) -> utils::Status {
                           if (auto s = q.BindText(1, last_updated); !s) return s;
                           return q.BindInt64(2, id);
                         });
  if (!r) return utils::Fail(r.error());
  return {};
}

utils::Status RemoveToolSettingById(int64_t id) {
  auto r = ExecStatement("DELETE FROM tool_settings WHERE id = ?",
                         [&](sqlite::Statement& q) { return q.BindInt64(1, id); });
  if (!r) return utils::Fail(r.error());
  return {};
}

}  // namespace repositories
