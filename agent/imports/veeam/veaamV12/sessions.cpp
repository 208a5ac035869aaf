// The session step: the backup job sessions of the run's root jobs that ended in the window,
// with their assets, logs, vocabulary and expiration.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

#include "agent/imports/kit/sql/rows.h"
#include "agent/imports/veeam/veaamV12/client.h"
#include "agent/imports/veeam/veaamV12/drivers/postgres/queries.h"
#include "agent/imports/veeam/veaamV12/drivers/sqlServer/queries.h"
#include "agent/imports/veeam/veaamV12/enums/enums.h"
#include "agent/imports/veeam/veaamV12/helpers/helpers.h"
#include "agent/imports/veeam/veaamV12/predicates.h"
#include "agent/utils/location_error.h"
#include "agent/utils/records.h"

namespace veeamV12 {
namespace {

// One row of the session statement.
struct sessionRow {
  std::string policyName;  // read, not used: sessions carry their root policy's name
  std::uint16_t status = 0;
  std::string sessionId;
  int64_t startTime = 0;
  int64_t endTime = 0;
  std::optional<std::string> jobOptions;
  bool isFull = false;
  driver::Time creationTime;
  std::uint64_t size = 0;
  std::string level;
  std::uint32_t type = 0;
  std::uint32_t sourceType = 0;
};

// Repeated names dropped, the first kept.
std::vector<std::string> removeDuplicateAssetsFromJobSession(std::vector<std::string> names) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& n : names) {
    if (seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

std::string parseAsserts(const std::vector<std::string>& names) {
  std::vector<utils::JobSessionAsset> assets;
  for (const auto& n : names) assets.push_back({n});
  return utils::AssetsJson(assets);
}

std::string parseLogToJson(const std::vector<jobSessionLogRow>& rows) {
  std::vector<utils::JobSessionLog> logs;
  for (const auto& r : rows) logs.push_back({std::to_string(r.startTime), r.errorCode, r.title});
  return utils::LogsJson(logs);
}

}  // namespace

utils::Result<std::vector<std::string>> VeeamClient::names(const std::string& statement,
                                                           const std::vector<driver::Value>& args) {
  std::vector<std::string> out;
  auto st = query(statement, args, [&out](driver::Rows& rows) -> utils::Status {
    while (rows.Next()) {
      std::optional<std::string> name;
      if (auto read = kit::sql::Scan(rows, name); !read) {
        return utils::Fail(utils::WrapErr(read.error()));
      }
      if (name) out.push_back(std::move(*name));
    }
    return {};
  });
  if (!st) return utils::Fail(st.error());
  return out;
}

utils::Result<std::vector<std::string>> VeeamClient::getVBRTaskSessions(
    const std::string& sessionId) {
  return names(IsSqlServer() ? sqlServer::QueryVBRTaskSessions() : postgres::QueryVBRTaskSessions(),
               {driver::Value(sessionId)});
}

utils::Result<std::vector<std::string>> VeeamClient::getTaskSessions(const std::string& sessionId) {
  return names(IsSqlServer() ? sqlServer::QueryTaskSessions() : postgres::QueryTaskSessions(),
               {driver::Value(sessionId)});
}

utils::Result<std::vector<std::string>> VeeamClient::GetTapeBackupHosts(
    const std::string& sessionId) {
  std::vector<std::string> out;
  auto st = query(
      IsSqlServer() ? sqlServer::QueryBackupToTapeHosts() : postgres::QueryBackupToTapeHosts(),
      {driver::Value(sessionId)}, [&out](driver::Rows& rows) -> utils::Status {
        while (rows.Next()) {
          std::optional<std::string> vm;
          std::optional<std::string> host;
          if (auto read = kit::sql::Scan(rows, vm, host); !read) {
            return utils::Fail(utils::WrapErr(read.error()));
          }
          // The virtual machine written to tape, else the host of the set.
          if (vm && !vm->empty()) {
            out.push_back(std::move(*vm));
          } else if (host && !host->empty()) {
            out.push_back(std::move(*host));
          }
        }
        return {};
      });
  if (!st) return utils::Fail(st.error());
  return out;
}

utils::Result<std::vector<jobSessionLogRow>> VeeamClient::getJobSessionLogs(
    const std::string& sessionId) {
  std::string statement;
  std::vector<driver::Value> args = {driver::Value(sessionId)};
  // The version-11 log nodes name their status in words; one outside the four reads as NULL.
  bool statusMayBeMissing = false;
  if (IsSqlServer()) {
    statement = sqlServer::QueryGetJobSessionLogs(VERSION_);
    if (VERSION_ < 12) {
      args.push_back(driver::Value(sessionId));
      statusMayBeMissing = true;
    }
  } else {
    statement = postgres::QueryGetJobSessionLogs();
  }
  std::vector<jobSessionLogRow> out;
  auto st = query(statement, args, [&](driver::Rows& rows) -> utils::Status {
    while (rows.Next()) {
      jobSessionLogRow row;
      std::optional<int> status;
      int knownStatus = 0;
      auto read = statusMayBeMissing ? kit::sql::Scan(rows, row.title, status, row.startTime)
                                     : kit::sql::Scan(rows, row.title, knownStatus, row.startTime);
      if (!read) return utils::Fail(utils::WrapErr(read.error()));
      if (!statusMayBeMissing) status = knownStatus;
      row.errorCode =
          status ? std::string(enums::GetStatus(static_cast<enums::JobStatusLogEnum>(*status)))
                 : std::string("Unknown");
      out.push_back(std::move(row));
    }
    return {};
  });
  if (!st) return utils::Fail(st.error());
  return out;
}

utils::Result<std::vector<jobSessionItem>> VeeamClient::GetJobSessions(const std::string& start,
                                                                       const std::string& end) {
  std::string statement;
  if (IsSqlServer()) {
    auto from = sqlServer::WindowLiteral(start);
    if (!from) return utils::Fail(from.error());
    auto to = sqlServer::WindowLiteral(end);
    if (!to) return utils::Fail(to.error());
    statement = sqlServer::QueryJobSessions(*from, *to);
  } else {
    auto zone = zoneName();
    if (!zone) return utils::Fail(zone.error());
    statement = postgres::QueryJobSessions(*zone, start, end);
  }

  std::vector<jobSessionItem> items;
  for (const auto& [jobId, entry] : policiesMap_.entries()) {
    std::vector<std::string> jobIds;
    if (isWorker(entry->PolicyType)) {
      auto workers = getWorkers(jobId);
      if (!workers) return utils::Fail(workers.error());
      for (auto& [id, target] : *workers) jobIds.push_back(std::move(id));
    } else {
      jobIds.push_back(jobId);
    }

    for (const auto& id : jobIds) {
      std::vector<sessionRow> rows;
      auto st = query(statement, {driver::Value(id)},
                      kit::sql::Collect(rows, [](driver::Rows& r, sessionRow& s) {
                        return kit::sql::Scan(r, s.policyName, s.status, s.sessionId, s.startTime,
                                              s.endTime, s.jobOptions, s.isFull, s.creationTime,
                                              s.size, s.level, s.type, s.sourceType);
                      }));
      if (!st) return utils::Fail(st.error());

      for (const auto& row : rows) {
        // Assets: the child sessions' tasks, else the session's own; tape sets for VM tapes.
        auto found = getVBRTaskSessions(row.sessionId);
        if (!found) return utils::Fail(found.error());
        if (found->empty()) {
          found = getTaskSessions(row.sessionId);
          if (!found) return utils::Fail(found.error());
        }
        if (isTapeBackup(row.type)) {
          found = GetTapeBackupHosts(row.sessionId);
          if (!found) return utils::Fail(found.error());
        }
        std::vector<std::string> assets;
        for (const auto& name : *found) {
          assets.push_back(resolveAssetName(row.type, row.sourceType, name, name, MAIN_HOST_));
        }

        auto logs = getJobSessionLogs(row.sessionId);
        if (!logs) return utils::Fail(logs.error());

        // The creation reading counted as UTC, shifted like the start time to the real instant.
        int64_t expirationAt = 0;
        if (row.jobOptions) {
          const auto reading = std::chrono::floor<std::chrono::seconds>(row.creationTime);
          const auto micros = (row.creationTime - reading).count();
          const utils::Time created =
              utils::Time::FromUnix(reading.time_since_epoch().count(), micros * 1000);
          auto expiration = calculateExpirationTime(*row.jobOptions, created, row.isFull);
          if (!expiration) return utils::Fail(expiration.error());
          if (expiration->found) {
            const int64_t shifted =
                expiration->time.Unix() + (row.startTime - reading.time_since_epoch().count());
            if (shifted != row.startTime) expirationAt = shifted;
          }
        }

        items.push_back(jobSessionItem{
            .PolicyName = entry->PolicyName,
            .Status = std::string(enums::GetStatus(static_cast<enums::JobStatusEnum>(row.status))),
            .StartTime = row.startTime,
            .EndTime = row.endTime,
            .Size = std::to_string(row.size),
            .SessionId = row.sessionId,
            .Level = helpers::GetJobLevel(row.level),
            .ExpirationAt = expirationAt,
            .Type = helpers::GetJobType(row.type),
            .Assets = parseAsserts(removeDuplicateAssetsFromJobSession(std::move(assets))),
            .Logs = row.status == enums::JobStatusSuccess ? std::string() : parseLogToJson(*logs)});
      }
    }
  }
  return items;
}

}  // namespace veeamV12
