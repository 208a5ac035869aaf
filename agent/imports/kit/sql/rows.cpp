#include "agent/imports/kit/sql/rows.h"

#include <fmt/format.h>

namespace kit::sql::detail {

utils::Status CheckRow(const driver::Rows& rows, std::size_t count) {
  if (!rows.Columns().empty() && !rows.Get(0)) {
    return utils::Fail("scan called without a current row (call Next first)");
  }
  if (count != rows.Columns().size()) {
    return utils::Fail(fmt::format("scan expects {} destinations, one per column, got {}",
                                   rows.Columns().size(), count));
  }
  return {};
}

utils::Error ColumnError(const driver::Rows& rows, std::size_t column, const utils::Error& cause) {
  return utils::Wrapf(
      fmt::format("scan error on column {} (\"{}\"): ", column, rows.Columns()[column]), cause);
}

}  // namespace kit::sql::detail
