// The API's times: RFC 3339 texts; the filters take them in UTC as "2006-01-02T15:04:05Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace clumioV1 {

// The instant of an RFC 3339 text in UTC, "2024-05-01T13:00:00Z"; a text that does not parse
// gives the parser's error.
utils::Result<std::string> convertDateToApiFormat(std::string_view date);

// Unix seconds of an RFC 3339 text; a text that does not parse gives the parser's error.
utils::Result<int64_t> convertApiDateToTimestamp(std::string_view date);

// An RFC 3339 text plus `d`, in UTC as "2024-05-01T14:00:01Z"; a text that does not parse gives
// the parser's error, located.
utils::Result<std::string> incrementTime(std::string_view date, std::chrono::nanoseconds d);

}  // namespace clumioV1
