// Unix seconds of the server's local clock times, computed inside a SQL Server statement.
//
// Product databases store their times as the server's local clock readings. UnixSeconds gives
// the BIGINT expression of such a column in Unix seconds (UTC): the whole days since
// 1970-01-01 times 86400, plus the seconds into the day, plus the server's current difference
// between UTC and local time, taken as minutes when the statement runs and applied to every row
// alike, times 60. Every part stays within its type for any datetime, so neither the 2038
// limit of DATEDIFF(SECOND, ...) (an int) nor a DATEADD past year 9999 can make the statement
// fail. Fractions of a second are dropped (the seconds of the reading, counted down). A NULL
// column gives NULL.
//
//   "SELECT " + UnixSeconds("jhs.ActualStartTime") + " AS startTime, ..."
//   // start plus a retention in hours, without a DATEADD that could overflow:
//   UnixSeconds("jhs.ActualStartTime") + " + CAST(jhs.DataRetentionHours AS BIGINT) * 3600"
#pragma once

#include <string>
#include <string_view>

namespace kit::sql {

// The server's current difference between UTC and its local time, in minutes.
inline constexpr std::string_view kUtcOffsetMinutes = "DATEDIFF(MINUTE, GETDATE(), GETUTCDATE())";

// The expression of `column` (a column name or expression of the importer's own statement,
// never a value from outside) in Unix seconds, in parentheses.
std::string UnixSeconds(std::string_view column);

// The same for a column that already holds UTC readings: no offset is added.
std::string UtcUnixSeconds(std::string_view column);

}  // namespace kit::sql
