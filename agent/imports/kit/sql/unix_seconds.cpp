#include "agent/imports/kit/sql/unix_seconds.h"

#include <fmt/format.h>

namespace kit::sql {

namespace {

// Whole days since 1970 times 86400 plus the seconds into the day, without parentheses.
// '19700101' is read alike under every language and date format.
std::string SecondsOfReading(std::string_view column) {
  return fmt::format(
      "CAST(DATEDIFF(DAY, '19700101', {0}) AS BIGINT) * 86400"
      " + DATEDIFF(SECOND, CAST({0} AS DATE), {0})",
      column);
}

}  // namespace

std::string UnixSeconds(std::string_view column) {
  return fmt::format("({} + CAST({} AS BIGINT) * 60)", SecondsOfReading(column),
                     kUtcOffsetMinutes);
}

std::string UtcUnixSeconds(std::string_view column) {
  return "(" + SecondsOfReading(column) + ")";
}

}  // namespace kit::sql
