// The run window's RFC 3339 texts in the forms that the products take, and those forms read
// back.
//
// A window text ("2024-05-01T10:00:00-03:00") keeps the offset it was written in; the forms
// below either show the clock of that offset or convert to UTC, as each product needs. A text
// that cannot be read gives the time parser's error ("parsing time ... as ...: cannot parse
// ..."), which importers return as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace kit {

enum class DateForm {
  // "2006-01-02 15:04:05": the clock of the text's own offset, no zone.
  DateTime,
  // "2006-01-02 15:04:05": the clock in UTC, no zone.
  DateTimeUTC,
  // "2006-01-02T15:04:05Z": UTC, whole seconds (a fraction is dropped).
  UTC,
  // "2006-01-02T15:04:05.000Z": UTC, the milliseconds always ".000".
  UTCMillis,
  // "2006-01-02T15:04:05.000Z" written from the clock of the text's own offset: the fraction cut
  // (not rounded) to three digits and the offset dropped, not converted.
  ClockMillis,
  // "2006-01-02 03:04:05 PM": the 12-hour clock of the text's own offset; midnight and noon
  // are 12 ("12:15:00 AM" is a quarter past midnight).
  Clock12,
  // Decimal Unix seconds ("1714568400"), a fraction dropped.
  UnixSeconds,
};

// The layout of a form (see timefmt.h); empty for UnixSeconds.
std::string_view LayoutOf(DateForm form);

// Reads an RFC 3339 text (a fraction of a second is accepted); the time keeps the text's
// offset. A text without offset is an error.
utils::Result<utils::Time> ReadRFC3339(std::string_view text);

// An RFC 3339 text written in a product's form.
utils::Result<std::string> ToForm(std::string_view rfc3339, DateForm form);

// A text of a product's form read back. Forms without a zone of their own (DateTime, Clock12,
// ClockMillis) are read as clocks of `zone`; the others are UTC, so `zone` does not change the
// instant, only the zone the time is shown in. UTCMillis and ClockMillis need exactly three
// fraction digits. A text that is not a decimal integer fails for UnixSeconds with
// "parsing time "<text>" as Unix seconds: not a whole number".
utils::Result<utils::Time> FromForm(std::string_view text, DateForm form,
                                    const utils::Zone& zone = utils::Zone());

// Unix seconds of an RFC 3339 text, a fraction dropped.
utils::Result<int64_t> UnixSeconds(std::string_view rfc3339);

// An RFC 3339 text plus `d`, written in UTC as "2006-01-02T15:04:05Z".
utils::Result<std::string> AddUTC(std::string_view rfc3339, std::chrono::nanoseconds d);

}  // namespace kit
