// The restores that ended in the window.
#include <fmt/format.h>

#include "agent/imports/kit/sql/rows.h"
#include "agent/imports/veeam/veaamV12/client.h"
#include "agent/imports/veeam/veaamV12/drivers/postgres/queries.h"
#include "agent/imports/veeam/veaamV12/drivers/sqlServer/queries.h"
#include "agent/imports/veeam/veaamV12/enums/enums.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"

namespace veeamV12 {

utils::Result<std::vector<restoreItem>> VeeamClient::GetRestores(const std::string& start,
                                                                 const std::string& end) {
  std::string statement;
  if (IsSqlServer()) {
    auto from = sqlServer::WindowLiteral(start);
    if (!from) return utils::Fail(from.error());
    auto to = sqlServer::WindowLiteral(end);
    if (!to) return utils::Fail(to.error());
    statement = sqlServer::QueryRestores(*from, *to);
  } else {
    auto zone = zoneName();
    if (!zone) return utils::Fail(zone.error());
    statement = postgres::QueryRestores(*zone, start, end);
  }

  std::vector<restoreItem> items;
  auto st = query(statement, {}, [&items](driver::Rows& rows) -> utils::Status {
    while (rows.Next()) {
      std::string sessionId;
      std::optional<int64_t> startTime;
      int64_t endTime = 0;
      std::uint16_t status = 0;
      std::uint64_t size = 0;
      auto read = kit::sql::Scan(rows, sessionId, startTime, endTime, status, size);
      if (!read) return utils::Fail(utils::WrapErr(read.error()));
      // Without a creation time there is no start to report; the other restores still go.
      if (!startTime) {
        utils::AddLog(
            fmt::format("Restore {} skipped: no creation time", utils::CutQuote(sessionId)),
            utils::LogLevel::Warning);
        continue;
      }
      items.push_back(restoreItem{
          .Status = std::string(enums::GetStatus(static_cast<enums::JobStatusEnum>(status))),
          .StartTime = *startTime,
          .EndTime = endTime,
          .Size = std::to_string(size),
          .SessionId = std::move(sessionId)});
    }
    return {};
  });
  if (!st) return utils::Fail(st.error());
  return items;
}

}  // namespace veeamV12
