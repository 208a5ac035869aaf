#include "agent/imports/kit/dates.h"

#include <charconv>

namespace kit {

using utils::Fail;
using utils::Result;
using utils::Time;

namespace {

constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
constexpr std::string_view kUTC = "2006-01-02T15:04:05Z";
constexpr std::string_view kMillis = "2006-01-02T15:04:05.000Z";
constexpr std::string_view kClock12 = "2006-01-02 03:04:05 PM";

}  // namespace

std::string_view LayoutOf(DateForm form) {
  switch (form) {
    case DateForm::DateTime:
    case DateForm::DateTimeUTC:
      return kDateTime;
    case DateForm::UTC:
      return kUTC;
    case DateForm::UTCMillis:
    case DateForm::ClockMillis:
      return kMillis;
    case DateForm::Clock12:
      return kClock12;
    case DateForm::UnixSeconds:
      break;
  }
  return {};
}

Result<Time> ReadRFC3339(std::string_view text) {
  return utils::Parse(utils::kLayoutRFC3339, text);
}

Result<std::string> ToForm(std::string_view rfc3339, DateForm form) {
  auto t = ReadRFC3339(rfc3339);
  if (!t) return Fail(t.error());
  switch (form) {
    case DateForm::DateTime:
    case DateForm::Clock12:
    case DateForm::ClockMillis:
      return t->Format(LayoutOf(form));
    case DateForm::DateTimeUTC:
    case DateForm::UTC:
      return t->UTC().Format(LayoutOf(form));
    case DateForm::UTCMillis:
      // The milliseconds are always zero, whatever fraction the text had.
      return t->UTC().Format("2006-01-02T15:04:05") + ".000Z";
    case DateForm::UnixSeconds:
      return std::to_string(t->Unix());
  }
  return Fail("unknown date form");
}

Result<Time> FromForm(std::string_view text, DateForm form, const utils::Zone& zone) {
  switch (form) {
    case DateForm::DateTime:
    case DateForm::Clock12:
    case DateForm::ClockMillis:
      return utils::ParseInLocation(LayoutOf(form), text, zone);
    case DateForm::DateTimeUTC:
    case DateForm::UTC:
    case DateForm::UTCMillis: {
      auto t = utils::Parse(LayoutOf(form), text);
      if (!t) return Fail(t.error());
      return t->In(zone);
    }
    case DateForm::UnixSeconds: {
      int64_t secs = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return Fail("parsing time \"" + std::string(text) +
                    "\" as Unix seconds: not a whole number");
      }
      return Time::FromUnix(secs, 0, zone);
    }
  }
  return Fail("unknown date form");
}

Result<int64_t> UnixSeconds(std::string_view rfc3339) {
  auto t = ReadRFC3339(rfc3339);
  if (!t) return Fail(t.error());
  return t->Unix();
}

Result<std::string> AddUTC(std::string_view rfc3339, std::chrono::nanoseconds d) {
  auto t = ReadRFC3339(rfc3339);
  if (!t) return Fail(t.error());
  return t->Add(d).UTC().Format(kUTC);
}

}  // namespace kit
