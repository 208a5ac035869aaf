// The API's times: RFC 3339 texts with an offset, fractions of a second allowed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace acronisV1::api {

// Unix seconds of an RFC 3339 text (fractions dropped); a text without offset fails with the
// parser's error.
utils::Result<int64_t> ConvertApiDateToTimestamp(std::string_view date);

// An RFC 3339 window text as the API's filters want it: the instant in UTC,
// "YYYY-MM-DDThh:mm:ssZ".
utils::Result<std::string> convertDateToApiFormat(std::string_view date);

}  // namespace acronisV1::api
