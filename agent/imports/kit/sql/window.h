// Window bounds as SQL Server date literals.
//
// The importers fill the '%s' of their statements with the text these give:
// "YYYY-MM-DDThh:mm:ss", the form that SQL Server reads the same whatever the session's
// language and date format (the "YYYY-MM-DD hh:mm:ss" form is read as year, day, month under
// some languages). A reading outside what a datetime column holds is clamped to its range: a
// connection without a resume date starts its window at year 1, which a datetime comparison
// would refuse, failing every run.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace kit::sql {

// The earliest and the latest reading (whole seconds) of SQL Server's datetime.
inline constexpr std::string_view kDatetimeMin = "1753-01-01T00:00:00";
inline constexpr std::string_view kDatetimeMax = "9999-12-31T23:59:59";

// The clock reading of `t` in its own zone, whole seconds, clamped into
// [kDatetimeMin, kDatetimeMax].
std::string DatetimeText(const utils::Time& t);

// An RFC 3339 window text as the clock reading of the offset that the text itself carries.
// A text that is not RFC 3339 gives the time parser's error.
utils::Result<std::string> WindowText(std::string_view rfc3339);

// An RFC 3339 window text as the clock reading of the same instant in `zone`
// (utils::Zone::UTC() for the UTC reading). Parse errors as above.
utils::Result<std::string> WindowTextIn(std::string_view rfc3339, const utils::Zone& zone);

// As WindowTextIn, in the blank form "YYYY-MM-DD hh:mm:ss" (same clamp). Only for statements
// that set their session's language first (SET LANGUAGE English;), under which SQL Server reads
// this form as year, month, day.
utils::Result<std::string> WindowTextBlankIn(std::string_view rfc3339, const utils::Zone& zone);

}  // namespace kit::sql
