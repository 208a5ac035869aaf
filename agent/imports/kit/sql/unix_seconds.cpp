#include "agent/imports/kit/sql/unix_seconds.h"

#include <fmt/format.h>

namespace kit::sql {

std::string UnixSeconds(std::string_view column) {
  // '19700101' is read alike under every language and date format.
  return fmt::format(
      "(CAST(DATEDIFF(DAY, '19700101', {0}) AS BIGINT) * 86400"
      " + DATEDIFF(SECOND, CAST({0} AS DATE), {0})"
      " + CAST({1} AS BIGINT) * 60)",
      column, kUtcOffsetMinutes);
}

}  // namespace kit::sql
