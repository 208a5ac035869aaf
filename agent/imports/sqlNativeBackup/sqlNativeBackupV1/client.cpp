#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/client.h"

#include <fmt/format.h>

#include <optional>

#include "agent/imports/kit/sql/rows.h"
#include "agent/imports/kit/sql/unix_seconds.h"
#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/processors.h"
#include "agent/utils/location_error.h"

namespace sqlNativeBackupV1 {

namespace {
constexpr std::string_view kSetLanguage = "SET LANGUAGE English;";
}  // namespace

std::string BackupsStatement(std::string_view start, std::string_view end) {
  using kit::sql::UnixSeconds;
  return fmt::format(
      "{0} SELECT bs.backup_set_id, bs.server_name, bs.machine_name, bs.database_name, "
      "{1} AS start_timestamp, {2} AS finish_timestamp, "
      "CASE WHEN expiration_date IS NULL THEN 0 ELSE {3} END AS expiration_timestamp, "
      "bs.type, bs.backup_size FROM msdb.dbo.backupset bs "
      "WHERE bs.backup_finish_date >= '{4}' AND bs.backup_finish_date <= '{5}';",
      kSetLanguage, UnixSeconds("backup_start_date"), UnixSeconds("backup_finish_date"),
      UnixSeconds("expiration_date"), start, end);
}

std::string FailedBackupsStatement(std::string_view phrase, std::string_view start,
                                   std::string_view end) {
  // `phrase` is one of kBackupFailedPhrases: the agent's own text, never outside input.
  return fmt::format("{} EXEC xp_readerrorlog 0, 1, N'{}', null, '{}', '{}';", kSetLanguage,
                     phrase, start, end);
}

std::string RestoresStatement(std::string_view start, std::string_view end) {
  return fmt::format(
      "{0} SELECT rh.restore_history_id, {1} AS restore_timestamp, bs.backup_size "
      "FROM msdb.dbo.restorehistory rh JOIN msdb.dbo.backupset bs "
      "ON rh.backup_set_id = bs.backup_set_id "
      "WHERE rh.restore_date >= '{2}' AND rh.restore_date <= '{3}';",
      kSetLanguage, kit::sql::UnixSeconds("restore_date"), start, end);
}

utils::Result<SqlNativeBackupClient> GetClient(const kit::sql::Config& config) {
  auto driver = sqlDrivers::Build(driver::SQLDrivers::MSSQL, config.Record());
  if (!driver) return utils::Fail(driver.error());
  return SqlNativeBackupClient(std::move(*driver));
}

utils::Result<std::vector<Backup>> SqlNativeBackupClient::GetBackups(std::string_view start,
                                                                     std::string_view end,
                                                                     const utils::Zone& location) {
  std::vector<Backup> out;
  if (auto st = getBackups(start, end, out); !st) return utils::Fail(st.error());
  // A failure here discards the successful backups as well: the run delivers all or nothing.
  if (auto st = getFailedBackups(start, end, location, out); !st) return utils::Fail(st.error());
  return out;
}

utils::Status SqlNativeBackupClient::getBackups(std::string_view start, std::string_view end,
                                                std::vector<Backup>& out) {
  auto read = [](driver::Rows& rows, Backup& b) -> utils::Status {
    int64_t id = 0;
    std::optional<int64_t> startTime;
    auto st = kit::sql::Scan(rows, id, kit::sql::OrEmpty(b.ServerName),
                             kit::sql::OrEmpty(b.MachineName), kit::sql::OrEmpty(b.DatabaseName),
                             startTime, b.EndTime, kit::sql::OrZero(b.ExpirationAt),
                             kit::sql::OrEmpty(b.Type), kit::sql::OrZero(b.Size));
    if (!st) return utils::Fail(utils::WrapErr(st.error()));
    b.SessionId = std::to_string(id);
    b.StartTime = startTime.value_or(b.EndTime);
    b.Status = "success";
    return {};
  };
  return sqlClient_->Query(BackupsStatement(start, end), {}, kit::sql::Collect(out, read));
}

utils::Status SqlNativeBackupClient::getFailedBackups(std::string_view start, std::string_view end,
                                                      const utils::Zone& location,
                                                      std::vector<Backup>& out) {
  std::string serverName;
  auto readName = [&serverName](driver::Rows& rows) -> utils::Status {
    while (rows.Next()) {
      std::string name;
      if (auto st = kit::sql::Scan(rows, kit::sql::OrEmpty(name)); !st) {
        return utils::Fail(utils::WrapErr(st.error()));
      }
      if (serverName.empty()) serverName = std::move(name);
    }
    return {};
  };
  if (auto st = sqlClient_->Query(kServerNameStatement, {}, readName); !st) return st;

  for (auto phrase : kBackupFailedPhrases) {
    std::vector<FailedBackup> rows;
    auto read = [](driver::Rows& r, FailedBackup& f) -> utils::Status {
      auto st = kit::sql::Scan(r, f.LogDate, kit::sql::OrEmpty(f.ProcessInfo), f.Text);
      if (!st) return utils::Fail(utils::WrapErr(st.error()));
      return {};
    };
    auto st = sqlClient_->Query(FailedBackupsStatement(phrase, start, end), {},
                                kit::sql::Collect(rows, read));
    if (!st) return st;
    for (const auto& row : rows) {
      if (auto b = parseFailedBackup(serverName, row, location)) out.push_back(std::move(*b));
    }
  }
  return {};
}

utils::Result<std::vector<Restore>> SqlNativeBackupClient::GetRestores(std::string_view start,
                                                                       std::string_view end) {
  std::vector<Restore> out;
  auto read = [](driver::Rows& rows, Restore& r) -> utils::Status {
    int64_t id = 0;
    auto st = kit::sql::Scan(rows, id, r.RestoreTimestamp, kit::sql::OrZero(r.Size));
    if (!st) return utils::Fail(utils::WrapErr(st.error()));
    r.SessionId = std::to_string(id);
    r.Status = "success";
    return {};
  };
  auto st = sqlClient_->Query(RestoresStatement(start, end), {}, kit::sql::Collect(out, read));
  if (!st) return utils::Fail(st.error());
  return out;
}

}  // namespace sqlNativeBackupV1
