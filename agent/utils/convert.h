// Conversions of sizes, dates and product texts into the forms of the shared records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace utils {

// `size` (a decimal floating-point text) in `unitFrom` ("B", "KB", "MB", "GB", "TB", powers of
// 1024) written in `unitTo` as the nearest whole number, half-way to even ("1536" B in KB is
// "2"). Errors: "Invalid size value: <size>", then "Unknown unit: <unit>" (from before to).
Result<std::string> ConvertSize(std::string_view size, std::string_view unitFrom,
                                std::string_view unitTo);

// Unix seconds of `date` read by the layout `layoutIn` (see timefmt.h); a text without zone is
// UTC; a fraction of a second is dropped.
Result<int64_t> ConvertDateStringToSeconds(std::string_view date, std::string_view layoutIn);

// `date` read by `layoutIn`, plus `increaseSeconds`, written by `layoutOut` in the zone read.
Result<std::string> ConvertDateStringAndIncreaseTime(std::string_view date,
                                                     std::string_view layoutIn,
                                                     std::string_view layoutOut,
                                                     int64_t increaseSeconds);

// 4102444799: 2099-12-31T23:59:59Z, the expiry of a retention without end.
int64_t GetPermanentRetentionTime();

// The local time as YYYY-MM-DD hh:mm:ss.
std::string GetDateTimeNow();

// A product's HTML text as plain text: tags removed, line feeds made blanks, the entities
// &lt; &gt; &amp; &quot; &apos; decoded (in that order, once), white space trimmed.
std::string ParseHtmlToString(std::string_view html);

// `s` cut at white space into parts of at most `length` bytes where words allow; every part
// but the last ends with "...". Words are never cut.
std::vector<std::string> SplitStringIntoParts(std::string_view s, int length);

// Whether `path` looks like a file-system path (a drive, a UNC share, an absolute or relative
// folder path).
bool IsDirectoryPath(std::string_view path);

// `s` without white space (ASCII and Unicode spaces) at both ends.
std::string_view TrimSpace(std::string_view s);
// The words of `s` between runs of white space.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace utils
