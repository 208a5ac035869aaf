#include "base/utils/timefmt.h"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/utils/clock.h"
#include "base/strings/strings.h"

namespace utils {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// ---------------------------------------------------------------------------------------------
// Local zone

std::mutex local_mu;
std::optional<Zone> local_override;

std::optional<std::string> ZoneNameFromTzVariable() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return std::nullopt;
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (auto pos = name.find("zoneinfo/"); name.starts_with("/") && pos != std::string_view::npos) {
    name.remove_prefix(pos + 9);
  }
  return std::string(name);
}

const Zone& DefaultLocalZone() {
  static const Zone zone = [] {
    if (auto name = ZoneNameFromTzVariable()) {
      if (name->empty()) return Zone();
      auto z = Zone::Load(*name);
      return z ? *z : Zone();
    }
    try {
      const date::time_zone* tz = date::current_zone();
      if (tz != nullptr) {
        auto z = Zone::Load(tz->name());
        if (z) return *z;
      }
    } catch (const std::exception&) {
    }
    return Zone();
  }();
  return zone;
}

// ---------------------------------------------------------------------------------------------
// Layout elements

enum Std {
  kNone = 0,
  kLongMonth,     // "January"
  kMonth,         // "Jan"
  kNumMonth,      // "1"
  kZeroMonth,     // "01"
  kLongWeekDay,   // "Monday"
  kWeekDay,       // "Mon"
  kDay,           // "2"
  kUnderDay,      // "_2"
  kZeroDay,       // "02"
  kUnderYearDay,  // "__2"
  kZeroYearDay,   // "002"
  kHour,          // "15"
  kHour12,        // "3"
  kZeroHour12,    // "03"
  kMinute,        // "4"
  kZeroMinute,    // "04"
  kSecond,        // "5"
  kZeroSecond,    // "05"
  kLongYear,      // "2006"
  kYear,          // "06"
  kPM,            // "PM"
  kpm,            // "pm"
  kTZ,            // "MST"
  kZoneOffset,    // "-0700", "Z07:00", ...: the chunk's `offset` says which
  kFracSecond0,   // ".0", ".00", ...
  kFracSecond9,   // ".9", ".99", ...
};

// How a numeric zone offset is written: sign and hours, then maybe minutes and seconds, each
// maybe after a colon. An ISO 8601 offset ("Z07:00") is written "Z" for UTC.
struct OffsetForm {
  bool minutes = true;
  bool seconds = false;
  bool colon = false;
  bool iso = false;
};

struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int frac_digits = 0;
  char frac_sep = '.';
  OffsetForm offset;  // of kZoneOffset
  std::string_view element;
  std::string_view suffix;
};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

Chunk NextChunk(std::string_view layout) {
  auto make = [&](size_t i, Std std, size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.element = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    std::string_view rest = layout.substr(i);
    switch (layout[i]) {
      case 'J':
        if (rest.starts_with("Jan")) {
          if (rest.starts_with("January")) return make(i, kLongMonth, 7);
          if (!StartsWithLower(rest.substr(3))) return make(i, kMonth, 3);
        }
        break;
      case 'M':
        if (rest.starts_with("Mon")) {
          if (rest.starts_with("Monday")) return make(i, kLongWeekDay, 6);
          if (!StartsWithLower(rest.substr(3))) return make(i, kWeekDay, 3);
        }
        if (rest.starts_with("MST")) return make(i, kTZ, 3);
        break;
      case '0':
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          static constexpr std::array<Std, 6> kZero = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                                       kZeroMinute, kZeroSecond, kYear};
          return make(i, kZero[rest[1] - '1'], 2);
        }
        if (rest.starts_with("002")) return make(i, kZeroYearDay, 3);
        break;
      case '1':
        if (rest.starts_with("15")) return make(i, kHour, 2);
        return make(i, kNumMonth, 1);
      case '2':
        if (rest.starts_with("2006")) return make(i, kLongYear, 4);
        return make(i, kDay, 1);
      case '_':
        if (rest.starts_with("_2")) {
          // "_2006" is a literal "_" followed by the long year.
          if (rest.starts_with("_2006")) {
            Chunk c = make(i + 1, kLongYear, 4);
            return c;
          }
          return make(i, kUnderDay, 2);
        }
        if (rest.starts_with("__2")) return make(i, kUnderYearDay, 3);
        break;
      case '3':
        return make(i, kHour12, 1);
      case '4':
        return make(i, kMinute, 1);
      case '5':
        return make(i, kSecond, 1);
      case 'P':
        if (rest.starts_with("PM")) return make(i, kPM, 2);
        break;
      case 'p':
        if (rest.starts_with("pm")) return make(i, kpm, 2);
        break;
      case '-':
      case 'Z': {
        // The longer forms first: "-0700" starts "-07".
        static constexpr std::array<std::pair<std::string_view, OffsetForm>, 5> kForms = {{
            {"070000", {.seconds = true}},
            {"07:00:00", {.seconds = true, .colon = true}},
            {"0700", {}},
            {"07:00", {.colon = true}},
            {"07", {.minutes = false}},
        }};
        for (const auto& [text, form] : kForms) {
          if (rest.substr(1).starts_with(text)) {
            Chunk c = make(i, kZoneOffset, 1 + text.size());
            c.offset = form;
            c.offset.iso = layout[i] == 'Z';
            return c;
          }
        }
        break;
      }
      case '.':
      case ',':
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          char ch = rest[1];
          size_t j = 1;
          while (j < rest.size() && rest[j] == ch) ++j;
          if (!IsDigitAt(rest, j)) {
            Chunk c = make(i, ch == '0' ? kFracSecond0 : kFracSecond9, j);
            c.frac_digits = static_cast<int>(j - 1);
            c.frac_sep = rest[0];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

void AppendInt(std::string& b, int64_t x, int width) {
  if (x < 0) {
    b.push_back('-');
    x = -x;
  }
  std::string digits = std::to_string(x);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) b.push_back('0');
  b += digits;
}

// A zone offset in seconds as "+hh", "-hhmm", "+hh:mm:ss", ...
void AppendOffset(std::string& b, int offset, const OffsetForm& form) {
  int zone = offset / 60;
  int abs_offset = offset;
  if (zone < 0) {
    b.push_back('-');
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    b.push_back('+');
  }
  AppendInt(b, zone / 60, 2);
  if (form.colon) b.push_back(':');
  if (form.minutes) AppendInt(b, zone % 60, 2);
  if (form.seconds) {
    if (form.colon) b.push_back(':');
    AppendInt(b, abs_offset % 60, 2);
  }
}

// Wall-clock fields of an instant shifted by an offset.
struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nano;
  int weekday, yday;
};

Civil CivilOf(int64_t secs, int64_t nano, int offset) {
  int64_t local = secs + offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t sod = local - days * 86400;
  date::sys_days sd{date::days{days}};
  date::year_month_day ymd{sd};
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod % 3600 / 60);
  c.second = static_cast<int>(sod % 60);
  c.nano = nano;
  c.weekday = static_cast<int>(date::weekday{sd}.c_encoding());
  date::sys_days jan1{ymd.year() / date::January / 1};
  c.yday = static_cast<int>((sd - jan1).count()) + 1;
  return c;
}

bool IsLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing helpers

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error ParseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem, std::string_view message) {
  if (message.empty()) {
    return Error("parsing time " + Quote(value) + " as " + Quote(layout) + ": cannot parse " +
                 Quote(value_elem) + " as " + Quote(layout_elem));
  }
  return Error("parsing time " + Quote(value) + std::string(message));
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches the literal `prefix` at the start of `value`; a blank matches any run of blanks.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when `fixed`).
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}


template <size_t N>
bool LookupName(const std::array<std::string_view, N>& names, size_t len, std::string_view& value,
                int& index) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view name = names[i].substr(0, len);
    if (value.size() < name.size()) continue;
    bool match = true;
    for (size_t k = 0; k < name.size(); ++k) {
      if (AsciiLower(value[k]) != AsciiLower(name[k])) {
        match = false;
        break;
      }
    }
    if (match) {
      index = static_cast<int>(i);
      value.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

// A fraction: separator then digits; value[0:nbytes] is parsed.
bool ParseNanos(std::string_view value, size_t nbytes, int64_t& ns) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  if (nbytes > 10) nbytes = 10;
  int64_t n = 0;
  for (size_t i = 1; i < nbytes; ++i) {
    if (!IsDigitAt(value, i)) return false;
    n = n * 10 + (value[i] - '0');
  }
  for (size_t i = nbytes; i < 10; ++i) n *= 10;
  ns = n;
  return true;
}

// Digits, at most 23 hours, after a sign: the length taken, 0 when none.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '+' && value[0] != '-')) return 0;
  size_t i = 1;
  int64_t x = 0;
  while (IsDigitAt(value, i) && x < 100) x = x * 10 + (value[i++] - '0');
  if (i == 1 || x > 23) return 0;
  return i;
}

// The length of a zone abbreviation at the start of value, 0 when none.
size_t ParseZoneAbbrev(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  if (value.starts_with("GMT")) return 3 + ParseSignedOffset(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (value[3] == 'T' || value.starts_with("WITA")) ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// Cuts a numeric zone offset of the given form off the start of value, as its sign and its
// two-digit fields (absent ones read "00"); false when value is too short or lacks a colon.
bool SplitOffset(std::string_view& value, const OffsetForm& form, std::string_view& sign,
                 std::string_view& hh, std::string_view& mm, std::string_view& ss) {
  const size_t field = form.colon ? 3 : 2;
  const size_t len = 3 + (form.minutes ? field : 0) + (form.seconds ? field : 0);
  if (value.size() < len) return false;
  sign = value.substr(0, 1);
  hh = value.substr(1, 2);
  mm = ss = "00";
  size_t at = 3;
  auto next = [&](std::string_view& part) {
    if (form.colon && value[at++] != ':') return false;
    part = value.substr(at, 2);
    at += 2;
    return true;
  };
  if (form.minutes && !next(mm)) return false;
  if (form.seconds && !next(ss)) return false;
  value.remove_prefix(len);
  return true;
}

Result<Time> ParseImpl(std::string_view alayout, std::string_view avalue, const Zone& default_zone,
                       const Zone& abbrev_zone) {
  std::string_view layout = alayout;
  std::string_view value = avalue;
  bool am_set = false, pm_set = false;
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  bool utc = false;
  std::optional<int> zone_offset;
  std::string zone_name;

  for (;;) {
    Chunk c = NextChunk(layout);
    if (!Skip(value, c.prefix)) return Fail(ParseError(alayout, avalue, c.prefix, value, ""));
    if (c.std == kNone) {
      if (!value.empty()) {
        return Fail(ParseError(alayout, avalue, "", value, ": extra text: " + Quote(value)));
      }
      break;
    }
    layout = c.suffix;
    std::string_view hold = value;
    std::string range_err;
    bool ok = true;
    int scratch = 0;
    switch (c.std) {
      case kYear:
        if (value.size() < 2 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1)) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 10 + (value[1] - '0');
        year += year >= 69 ? 1900 : 2000;
        value.remove_prefix(2);
        break;
      case kLongYear:
        if (value.size() < 4) {
          ok = false;
          break;
        }
        for (int i = 0; i < 4; ++i) ok = ok && IsDigitAt(value, i);
        if (!ok) break;
        year = std::atoi(std::string(value.substr(0, 4)).c_str());
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = LookupName(kLongMonths, 3, value, month);
        ++month;
        break;
      case kLongMonth:
        ok = LookupName(kLongMonths, std::string_view::npos, value, month);
        ++month;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case kWeekDay:
        ok = LookupName(kLongDays, 3, value, scratch);
        break;
      case kLongWeekDay:
        ok = LookupName(kLongDays, std::string_view::npos, value, scratch);
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2; ++i) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (ok && hour >= 24) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, c.std == kZeroHour12, hour);
        if (ok && hour > 12) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, c.std == kZeroMinute, min);
        if (ok && min >= 60) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, c.std == kZeroSecond, sec);
        if (!ok) break;
        if (sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the text that the layout does not name is read all the same.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          Std next = NextChunk(layout).std;
          if (next == kFracSecond0 || next == kFracSecond9) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanos(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        if (p == (c.std == kPM ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (c.std == kPM ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
        }
        break;
      }
      case kZoneOffset: {
        if (c.offset.iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        std::string_view sign, hh, mm, ss;
        if (!SplitOffset(value, c.offset, sign, hh, mm, ss)) {
          ok = false;
          break;
        }
        int h = 0, m = 0, s = 0;
        ok = GetNum(hh, true, h) && GetNum(mm, true, m) && GetNum(ss, true, s);
        if (!ok) break;
        if (h > 24) range_err = "time zone offset hour";
        if (m > 60) range_err = "time zone offset minute";
        if (s > 60) range_err = "time zone offset second";
        int off = (h * 60 + m) * 60 + s;
        if (sign == "-") {
          off = -off;
        } else if (sign != "+") {
          ok = false;
        }
        zone_offset = off;
        break;
      }
      case kTZ: {
        if (value.starts_with("UTC")) {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = ParseZoneAbbrev(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        size_t ndigit = 1 + static_cast<size_t>(c.frac_digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanos(value, ndigit, nsec);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) {
          break;  // the fraction is optional
        }
        size_t i = 0;
        while (IsDigitAt(value, i + 1)) ++i;
        ok = ParseNanos(value, 1 + i, nsec);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone:
        break;
    }
    if (!range_err.empty()) {
      return Fail(
          ParseError(alayout, avalue, c.element, value, ": " + range_err + " out of range"));
    }
    if (!ok) return Fail(ParseError(alayout, avalue, c.element, hold, ""));
  }

  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int m = 0, d = 0;
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) {
      return Fail(ParseError(alayout, avalue, "", value, ": day-of-year out of range"));
    }
    if (m == 0) {
      static constexpr std::array<int, 13> kBefore = {0,   31,  59,  90,  120, 151, 181,
                                                      212, 243, 273, 304, 334, 365};
      m = (yday - 1) / 31 + 1;
      if (kBefore[m] < yday) ++m;
      d = yday - kBefore[m - 1];
    }
    if (month >= 0 && month != m) {
      return Fail(ParseError(alayout, avalue, "", value, ": day-of-year does not match month"));
    }
    month = m;
    if (day >= 0 && day != d) {
      return Fail(ParseError(alayout, avalue, "", value, ": day-of-year does not match day"));
    }
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysIn(month, year)) {
    return Fail(ParseError(alayout, avalue, "", value, ": day out of range"));
  }

  auto date_in = [&](const Zone& zone) {
    return Time::Date(year, month, day, hour, min, sec, nsec, zone);
  };
  if (utc) return date_in(Zone::UTC());
  if (zone_offset) {
    return date_in(Zone::UTC())
        .Add(seconds(-*zone_offset))
        .In(Zone::Fixed(zone_name, *zone_offset));
  }
  if (!zone_name.empty()) {
    Time t = date_in(Zone::UTC());
    int offset = 0;
    if (abbrev_zone.LookupAbbrev(zone_name, t.Unix(), &offset)) {
      return t.Add(seconds(-offset)).In(abbrev_zone);
    }
    // An abbreviation the zone does not use: its offset is unknown (taken as 0) unless the
    // text spells it, as "GMT+3" or "+03" do.
    std::string_view digits = zone_name;
    if (digits.starts_with("GMT")) digits.remove_prefix(3);
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      offset = std::atoi(std::string(digits.substr(1)).c_str()) * 3600;
      if (digits[0] == '-') offset = -offset;
    }
    return t.Add(seconds(-offset)).In(Zone::Fixed(zone_name, offset));
  }
  return date_in(default_zone);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Zone

Zone Zone::Fixed(std::string name, int offset_seconds) {
  Zone z;
  z.name_ = std::move(name);
  z.offset_ = offset_seconds;
  return z;
}

Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return Local();
  try {
    const date::time_zone* tz = date::locate_zone(name);
    Zone z;
    z.tz_ = tz;
    z.name_ = std::string(tz->name());
    return z;
  } catch (const std::exception& e) {
    return Fail("unknown time zone " + std::string(name));
  }
}

Zone Zone::Local() {
  std::lock_guard<std::mutex> lock(local_mu);
  if (local_override) return *local_override;
  return DefaultLocalZone();
}

std::string Zone::Name() const { return name_; }

Zone::Info Zone::Lookup(int64_t unix_seconds) const {
  Info info;
  if (tz_ == nullptr) {
    info.offset = offset_;
    info.abbrev = name_;
    return info;
  }
  date::sys_info si = tz_->get_info(date::sys_seconds{seconds{unix_seconds}});
  info.offset = static_cast<int>(si.offset.count());
  info.abbrev = si.abbrev;
  info.start = si.begin.time_since_epoch().count();
  info.end = si.end.time_since_epoch().count();
  return info;
}

bool Zone::LookupAbbrev(std::string_view abbrev, int64_t unix_seconds, int* offset) const {
  if (tz_ == nullptr) {
    if (name_ != abbrev) return false;
    *offset = offset_;
    return true;
  }
  // The abbreviation in effect at that time first, then those of the half-years around it
  // (a summer abbreviation read in winter, and the other way round).
  for (int64_t shift : {int64_t{0}, int64_t{-183} * 86400, int64_t{183} * 86400}) {
    Info info = Lookup(unix_seconds + shift);
    if (info.abbrev == abbrev) {
      *offset = info.offset;
      return true;
    }
  }
  return false;
}

void SetLocalZone(const Zone& zone) {
  std::lock_guard<std::mutex> lock(local_mu);
  local_override = zone;
}

void ResetLocalZone() {
  std::lock_guard<std::mutex> lock(local_mu);
  local_override.reset();
}

Result<std::string> LocalZoneName() {
  Zone z = Zone::Local();
  if (z.Name().empty()) return Fail("the local time zone has no name");
  return z.Name();
}

// -----------------------------------------------------------------------------------------------
// Time

Time::Time(SysNanos instant, Zone zone) : zone_(std::move(zone)) {
  int64_t ns = instant.time_since_epoch().count();
  sec_ = FloorDiv(ns, kNanosPerSecond);
  nsec_ = ns - sec_ * kNanosPerSecond;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp, Zone zone) {
  return Time(std::chrono::time_point_cast<nanoseconds>(tp), std::move(zone));
}

Time Time::FromUnix(int64_t secs, int64_t nanos, Zone zone) {
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    int64_t n = FloorDiv(nanos, kNanosPerSecond);
    secs += n;
    nanos -= n * kNanosPerSecond;
  }
  Time t;
  t.sec_ = secs;
  t.nsec_ = nanos;
  t.zone_ = std::move(zone);
  return t;
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
                const Zone& zone) {
  int64_t y = year, m = month - 1;
  Norm(y, m, 12);
  int64_t s = second, ns = nanosecond;
  Norm(s, ns, kNanosPerSecond);
  int64_t mi = minute;
  Norm(mi, s, 60);
  int64_t h = hour;
  Norm(h, mi, 60);
  int64_t d = day;
  Norm(d, h, 24);

  date::sys_days first{date::year{static_cast<int>(y)} / date::month{static_cast<unsigned>(m + 1)} /
                       date::day{1}};
  int64_t days = first.time_since_epoch().count() + (d - 1);
  int64_t unix = days * 86400 + h * 3600 + mi * 60 + s;

  Zone::Info info = zone.Lookup(unix);
  if (info.offset != 0) {
    int64_t utc = unix - info.offset;
    if (utc < info.start || utc >= info.end) info = zone.Lookup(utc);
    unix -= info.offset;
  }
  return FromUnix(unix, ns, zone);
}

SysNanos Time::Instant() const { return SysNanos(nanoseconds(UnixNano())); }

std::chrono::system_clock::time_point Time::TimePoint() const {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(Instant());
}

int64_t Time::Unix() const { return sec_; }
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

Time Time::Add(std::chrono::nanoseconds d) const {
  return FromUnix(sec_ + d.count() / kNanosPerSecond, nsec_ + d.count() % kNanosPerSecond, zone_);
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  using Limits = std::numeric_limits<int64_t>;
  int64_t ds = sec_ - other.sec_;
  int64_t dn = nsec_ - other.nsec_;
  if (ds > Limits::max() / kNanosPerSecond - 1) return nanoseconds(Limits::max());
  if (ds < Limits::min() / kNanosPerSecond + 1) return nanoseconds(Limits::min());
  return nanoseconds(ds * kNanosPerSecond + dn);
}

int Time::Offset() const { return zone_.Lookup(sec_).offset; }
std::string Time::ZoneAbbrev() const { return zone_.Lookup(sec_).abbrev; }

Time Time::AddDate(int years, int months, int days) const {
  Civil c = CivilOf(sec_, nsec_, Offset());
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nano,
              zone_);
}

int Time::Year() const { return CivilOf(sec_, nsec_, Offset()).year; }
int Time::Month() const { return CivilOf(sec_, nsec_, Offset()).month; }
int Time::Day() const { return CivilOf(sec_, nsec_, Offset()).day; }
int Time::Hour() const { return CivilOf(sec_, nsec_, Offset()).hour; }
int Time::Minute() const { return CivilOf(sec_, nsec_, Offset()).minute; }
int Time::Second() const { return CivilOf(sec_, nsec_, Offset()).second; }
int Time::Nanosecond() const { return static_cast<int>(nsec_); }
int Time::Weekday() const { return CivilOf(sec_, nsec_, Offset()).weekday; }
int Time::YearDay() const { return CivilOf(sec_, nsec_, Offset()).yday; }

std::string Time::Format(std::string_view layout) const {
  Zone::Info info = zone_.Lookup(sec_);
  Civil c = CivilOf(sec_, nsec_, info.offset);
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    b += ch.prefix;
    if (ch.std == kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      case kYear:
        AppendInt(b, (c.year < 0 ? -c.year : c.year) % 100, 2);
        break;
      case kLongYear:
        AppendInt(b, c.year, 4);
        break;
      case kMonth:
        b += kLongMonths[c.month - 1].substr(0, 3);
        break;
      case kLongMonth:
        b += kLongMonths[c.month - 1];
        break;
      case kNumMonth:
        AppendInt(b, c.month, 0);
        break;
      case kZeroMonth:
        AppendInt(b, c.month, 2);
        break;
      case kWeekDay:
        b += kLongDays[c.weekday].substr(0, 3);
        break;
      case kLongWeekDay:
        b += kLongDays[c.weekday];
        break;
      case kDay:
        AppendInt(b, c.day, 0);
        break;
      case kUnderDay:
        if (c.day < 10) b.push_back(' ');
        AppendInt(b, c.day, 0);
        break;
      case kZeroDay:
        AppendInt(b, c.day, 2);
        break;
      case kUnderYearDay:
        if (c.yday < 100) b.push_back(' ');
        if (c.yday < 10) b.push_back(' ');
        AppendInt(b, c.yday, 0);
        break;
      case kZeroYearDay:
        AppendInt(b, c.yday, 3);
        break;
      case kHour:
        AppendInt(b, c.hour, 2);
        break;
      case kHour12:
      case kZeroHour12: {
        int hr = c.hour % 12;
        if (hr == 0) hr = 12;
        AppendInt(b, hr, ch.std == kZeroHour12 ? 2 : 0);
        break;
      }
      case kMinute:
        AppendInt(b, c.minute, 0);
        break;
      case kZeroMinute:
        AppendInt(b, c.minute, 2);
        break;
      case kSecond:
        AppendInt(b, c.second, 0);
        break;
      case kZeroSecond:
        AppendInt(b, c.second, 2);
        break;
      case kPM:
        b += c.hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        b += c.hour >= 12 ? "pm" : "am";
        break;
      case kZoneOffset: {
        if (info.offset == 0 && ch.offset.iso) {
          b.push_back('Z');
          break;
        }
        AppendOffset(b, info.offset, ch.offset);
        break;
      }
      case kTZ: {
        if (!info.abbrev.empty()) {
          b += info.abbrev;
          break;
        }
        AppendOffset(b, info.offset, OffsetForm{});
        break;
      }
      case kFracSecond0:
      case kFracSecond9: {
        int n = ch.frac_digits > 9 ? 9 : ch.frac_digits;
        bool trim = ch.std == kFracSecond9;
        if (trim && (n == 0 || c.nano == 0)) break;
        std::string digits;
        AppendInt(digits, c.nano, 9);
        digits.resize(static_cast<size_t>(n));
        if (trim) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        b.push_back(ch.frac_sep);
        b += digits;
        break;
      }
      case kNone:
        break;
    }
  }
  return b;
}

Result<Time> Parse(std::string_view layout, std::string_view value) {
  return ParseImpl(layout, value, Zone::UTC(), Zone::Local());
}

Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Zone& zone) {
  return ParseImpl(layout, value, zone, zone);
}

void JsonWrite(json::Writer& w, const Time& t) {
  int year = t.Year();
  if (year < 0 || year > 9999) {
    w.Fail("time " + t.Format(kLayoutRFC3339Nano) + " has a year outside 0..9999");
    w.Null();
    return;
  }
  w.String(t.Format(kLayoutRFC3339Nano));
}

Status JsonRead(const json::Value& j, Time& t) {
  if (!j.is_string()) return Fail("a time must be a JSON string");
  auto parsed = Parse(kLayoutRFC3339, j.get_ref<const std::string&>());
  if (!parsed) return Fail(parsed.error());
  t = std::move(*parsed);
  return {};
}

Time Now() { return Time::FromTimePoint(GlobalClock().Now(), Zone::Local()); }

}  // namespace utils
