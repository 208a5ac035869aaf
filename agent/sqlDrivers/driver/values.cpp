/*
 * Turns a database value, held as a variant of NULL, bool, integer, double, text, bytes or time,
 * into the type a caller wants, steps through fetched rows, and converts times to and from text.
 * Each ScanValue overload looks at the kind the source holds, writes its destination only on
 * success, and otherwise returns an error that names the value and the target. Rows shares one
 * cursor between its methods: Next must run before Get or CheckScan can find a row. The time
 * functions count days and microseconds from 1970 and do their own calendar arithmetic, so that
 * years beyond the range of std::chrono work too.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "agent/sqlDrivers/driver/driver.h"
#include "base/error/error.h"

namespace driver {
namespace {

using std::chrono::days;
using std::chrono::microseconds;

// Joins the call operators of several lambdas into one overload set for std::visit. An exact match
// wins, so a bool goes to the bool lambda and not to the integer one.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler deduce the base classes from the lambdas in the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Without a format argument, to_chars gives the shortest text that reads back as the same double,
// such as "2.5".
std::string DoubleText(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

// The value as text for error messages: short, and never more than a line.
std::string Show(const Value& v) {
  return std::visit(
      Overloaded{
          [](std::monostate) -> std::string { return "NULL"; },
          [](bool b) -> std::string { return b ? "true" : "false"; },
          [](std::int64_t i) { return std::to_string(i); },
          [](double d) { return DoubleText(d); },
          // A database's text is outside text: redacted before it is cut.
          [](const std::string& s) { return fmt::format("\"{}\"", utils::CutQuote(s, 64)); },
          [](const Bytes& b) { return fmt::format("{} bytes", b.size()); },
          [](Time t) { return FormatTime(t); },
      },
      v);
}

// T must be one of the seven types listed, since no return follows the last branch; a new integer
// destination needs its name added here.
template <typename T>
std::string_view IntName() {
  if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
}

utils::Error Cannot(const Value& src, std::string_view target) {
  return utils::Error(
      fmt::format("cannot read {} value {} as {}", TypeName(src), Show(src), target));
}

utils::Error NullInto(std::string_view target) {
  return utils::Error(fmt::format("cannot read NULL as {}", target));
}

// Whole text as a decimal integer of type T; no blanks, no fraction.
template <typename T>
bool ParseInteger(std::string_view text, T& out) {
  // from_chars takes a leading minus but no plus, so "+5" is cut to "5" first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character that doesn't fit, so the end check is what refuses "12
  // " and "1.5". A number too large for T comes back as an error code.
  return ec == std::errc() && p == text.data() + text.size();
}

// Integers and whole doubles are range-checked, text and bytes are parsed as decimal digits, and
// NULL, bool and time are refused.
template <typename T>
utils::Status ScanInteger(const Value& src, T& dst) {
  const std::string_view target = IntName<T>();
  if (std::holds_alternative<std::monostate>(src)) return utils::Fail(NullInto(target));
  if (const auto* i = std::get_if<std::int64_t>(&src)) {
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested first because the cast would turn -1 into a huge positive number. For
      // uint8, 255 passes and 256 is refused.
      if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<T>::max()) {
        return utils::Fail(Cannot(src, target));
      }
    } else {
      if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) {
        return utils::Fail(Cannot(src, target));
      }
    }
    dst = static_cast<T>(*i);
    return {};
  }
  // The upper bound is a strict comparison with two to the power of T's value bits: below 256 for
  // uint8, below 2^63 for int64. The largest int64 itself rounds up to 2^63 as a double, so
  // comparing with "<=" against it would let through a value whose cast is undefined.
  if (const auto* d = std::get_if<double>(&src)) {
    // Only a whole number that fits is taken.
    if (std::isfinite(*d) && std::trunc(*d) == *d &&
        *d >= static_cast<double>(std::numeric_limits<T>::min()) &&
        *d < std::ldexp(1.0, std::numeric_limits<T>::digits) &&
        !(std::is_unsigned_v<T> && *d < 0)) {
      dst = static_cast<T>(*d);
      return {};
    }
    return utils::Fail(Cannot(src, target));
  }
  // A view into src, so text and bytes share one parse without a copy.
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&src)) {
    text = *s;
  } else if (const auto* b = std::get_if<Bytes>(&src)) {
    text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    return utils::Fail(Cannot(src, target));
  }
  // Parsed into a local first, so that dst is touched only once the whole text has proved good.
  T out{};
  if (!ParseInteger(text, out)) return utils::Fail(Cannot(src, target));
  dst = out;
  return {};
}

}  // namespace

// The names must stay in the order of Value's alternatives, because index() picks the entry.
std::string_view TypeName(const Value& value) {
  static constexpr std::string_view kNames[] = {"NULL", "bool",  "int64", "float64",
                                                "text", "bytes", "time"};
  return kNames[value.index()];
}

// Every kind except NULL has a text form. Bytes are copied one for one, with no change of encoding
// or hex form.
utils::Status ScanValue(const Value& src, std::string& dst) {
  return std::visit(
      Overloaded{
          [&](std::monostate) -> utils::Status { return utils::Fail(NullInto("string")); },
          [&](bool b) -> utils::Status {
            dst = b ? "true" : "false";
            return {};
          },
          [&](std::int64_t i) -> utils::Status {
            dst = std::to_string(i);
            return {};
          },
          [&](double d) -> utils::Status {
            dst = DoubleText(d);
            return {};
          },
          [&](const std::string& s) -> utils::Status {
            dst = s;
            return {};
          },
          [&](const Bytes& b) -> utils::Status {
            dst.assign(b.begin(), b.end());
            return {};
          },
          [&](Time t) -> utils::Status {
            dst = FormatTime(t);
            return {};
          },
      },
      src);
}

// Takes a bool, the integers 0 and 1, or one of the exact spellings below as text or bytes.
// Nothing is trimmed or case-folded, so 2, "tRUE" and " 1" are errors, as is any double.
utils::Status ScanValue(const Value& src, bool& dst) {
  if (std::holds_alternative<std::monostate>(src)) return utils::Fail(NullInto("bool"));
  if (const auto* b = std::get_if<bool>(&src)) {
    dst = *b;
    return {};
  }
  if (const auto* i = std::get_if<std::int64_t>(&src)) {
    if (*i == 0 || *i == 1) {
      dst = *i == 1;
      return {};
    }
    return utils::Fail(Cannot(src, "bool"));
  }
  std::string text;
  if (const auto* s = std::get_if<std::string>(&src)) {
    text = *s;
  } else if (const auto* bytes = std::get_if<Bytes>(&src)) {
    text.assign(bytes->begin(), bytes->end());
  } else {
    return utils::Fail(Cannot(src, "bool"));
  }
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) {
      dst = true;
      return {};
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) {
      dst = false;
      return {};
    }
  }
  return utils::Fail(Cannot(src, "bool"));
}

// T follows from the type of dst in these overloads, and with it the range limits and the name in
// the error.
utils::Status ScanValue(const Value& src, std::int16_t& dst) { return ScanInteger(src, dst); }
utils::Status ScanValue(const Value& src, std::int32_t& dst) { return ScanInteger(src, dst); }
utils::Status ScanValue(const Value& src, std::int64_t& dst) { return ScanInteger(src, dst); }
utils::Status ScanValue(const Value& src, std::uint8_t& dst) { return ScanInteger(src, dst); }
utils::Status ScanValue(const Value& src, std::uint16_t& dst) { return ScanInteger(src, dst); }
utils::Status ScanValue(const Value& src, std::uint32_t& dst) { return ScanInteger(src, dst); }
utils::Status ScanValue(const Value& src, std::uint64_t& dst) { return ScanInteger(src, dst); }

utils::Status ScanValue(const Value& src, double& dst) {
  if (std::holds_alternative<std::monostate>(src)) return utils::Fail(NullInto("float64"));
  if (const auto* d = std::get_if<double>(&src)) {
    dst = *d;
    return {};
  }
  if (const auto* i = std::get_if<std::int64_t>(&src)) {
    // Above 2^53 not every integer has a double of its own: 9007199254740993 becomes
    // 9007199254740992 without an error.
    dst = static_cast<double>(*i);
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&src)) {
    std::string_view text = *s;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double out = 0;
    // As with integers, the whole text must be used up, and a number beyond double's range is
    // refused.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size()) {
      dst = out;
      return {};
    }
  }
  return utils::Fail(Cannot(src, "float64"));
}

// Text is not parsed here, even if it looks like a date; ParseTimeText does that for callers who
// want it.
utils::Status ScanValue(const Value& src, Time& dst) {
  if (std::holds_alternative<std::monostate>(src)) return utils::Fail(NullInto("time"));
  if (const auto* t = std::get_if<Time>(&src)) {
    dst = *t;
    return {};
  }
  return utils::Fail(Cannot(src, "time"));
}

// Text is taken as its raw bytes; numbers, bools and times are refused.
utils::Status ScanValue(const Value& src, Bytes& dst) {
  if (std::holds_alternative<std::monostate>(src)) return utils::Fail(NullInto("bytes"));
  if (const auto* b = std::get_if<Bytes>(&src)) {
    dst = *b;
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&src)) {
    dst.assign(s->begin(), s->end());
    return {};
  }
  return utils::Fail(Cannot(src, "bytes"));
}

// Unlike the overloads above, this one lets NULL through, so a caller can take any value and
// inspect it later.
utils::Status ScanValue(const Value& src, Value& dst) {
  dst = src;
  return {};
}

// The first call lands on row 0 instead of stepping past it. The cursor stops at rows_.size(), so
// with two rows the calls give true, true, false and then stay false; with no rows the first call
// is already false.
bool Rows::Next() {
  if (!started_) {
    started_ = true;
    current_ = 0;
  } else if (current_ < rows_.size()) {
    ++current_;
  }
  return current_ < rows_.size();
}

// A null pointer means there is no such cell: before the first Next, after the last row, or past
// the row's end. A database NULL is a valid pointer to a Value. The pointer refers into rows_ and
// is good only while that is unchanged.
const Value* Rows::Get(std::size_t column) const {
  if (!started_ || current_ >= rows_.size() || column >= rows_[current_].size()) return nullptr;
  return &rows_[current_][column];
}

// The count must match the columns exactly; fewer destinations are refused as well as more.
utils::Status Rows::CheckScan(std::size_t count) const {
  if (!started_ || current_ >= rows_.size()) {
    return utils::Fail("scan called without a current row (call Next first)");
  }
  if (count != columns_.size()) {
    return utils::Fail(fmt::format("scan expects {} destinations, one per column, got {}",
                                   columns_.size(), count));
  }
  return {};
}

// The index counts from 0 and must be below columns_.size(), as it isn't checked here.
utils::Error Rows::ColumnError(std::size_t i, const utils::Error& cause) const {
  return utils::Wrapf(fmt::format("scan error on column {} (\"{}\"): ", i, columns_[i]), cause);
}

// ---------------------------------------------------------------------------------------------
// Time text

namespace {

// Days from 1970-01-01 to year `y` (proleptic Gregorian, astronomical: 1 BC is year 0), month
// `m`, day `d`, for any year that a long long holds a fraction of; std::chrono's year stops at
// 32767 (H. Hinnant's days_from_civil).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last in the
  // year. 1970-01-01 becomes year 1969, era 4, year 369 of the era and day 306, which sums to
  // 719468, so the result is 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // belongs to era -1, not 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The reverse of DaysFromCivil.
void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. For 1970-01-01, doe is 135080 and this gives
  // 369; the last term keeps the final day of a 400-year era in year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// The month must be 1 to 12, as it indexes the table. Year 0 counts as a leap year.
unsigned DaysInMonth(long long y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::string FormatTime(Time t) {
  // The day and the time into it, counted apart: the midnight of the earliest day that a Time
  // reaches lies before what it holds.
  constexpr Time::rep kDay = 86'400'000'000;
  long long day = t.time_since_epoch().count() / kDay;
  Time::rep into = t.time_since_epoch().count() % kDay;
  // The remainder has the sign of the count, so times before 1970 move back one day: a count of -1
  // becomes day -1 and 86399999999, printed as 1969-12-31T23:59:59.999999Z.
  if (into < 0) {
    into += kDay;
    --day;
  }
  long long y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(day, y, m, d);
  const std::chrono::hh_mm_ss<microseconds> hms{microseconds(into)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  // Padded to six digits, then stripped of trailing zeros: 250000 gives ".25" and 120 gives
  // ".00012". The test for zero also keeps the loop from emptying the string.
  if (auto us = hms.subseconds().count(); us != 0) {
    std::string frac = fmt::format("{:06}", us);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

namespace {

// Takes up to max digits off the front and leaves any others for the next step to refuse. With
// fewer than min, s stays as it was, though out may have changed.
bool Digits(std::string_view& s, std::size_t min, std::size_t max, long long& out) {
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') {
    out = out * 10 + (s[n] - '0');
    ++n;
  }
  if (n < min) return false;
  s.remove_prefix(n);
  return true;
}

// Consumes the character only if it matches, so optional parts can be tried without losing input.
bool Eat(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<Time> ParseTimeText(std::string_view s) {
  bool outOfRange = false;
  return ParseTimeText(s, outOfRange);
}

// Reads a date, then optionally a time, fraction, zone offset and " BC", cutting each part off the
// front of s. The flag is set only for a well-formed time that a Time can't hold; malformed text
// gives nullopt with the flag false.
std::optional<Time> ParseTimeText(std::string_view s, bool& outOfRange) {
  outOfRange = false;
  long long y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, 4, 9, y) || !Eat(s, '-') || !Digits(s, 2, 2, mo) || !Eat(s, '-') ||
      !Digits(s, 2, 2, d)) {
    return std::nullopt;
  }
  long long micros = 0;
  long long offsetSeconds = 0;
  bool bc = false;
  // The digit after the separator is required so that " BC" straight after a date isn't taken for
  // a time.
  if (!s.empty() && (s.front() == ' ' || s.front() == 'T') && s.size() > 1 && s[1] >= '0' &&
      s[1] <= '9') {
    s.remove_prefix(1);
    if (!Digits(s, 2, 2, h) || !Eat(s, ':') || !Digits(s, 2, 2, mi) || !Eat(s, ':') ||
        !Digits(s, 2, 2, sec)) {
      return std::nullopt;
    }
    if (Eat(s, '.')) {
      std::size_t n = 0;
      // The scale reaches 0 after six digits, so further ones are read but dropped: ".1234567"
      // gives 123456, and ".5" gives 500000.
      long long scale = 100000;
      while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        micros += (s[n] - '0') * scale;
        scale /= 10;
        ++n;
      }
      if (n == 0) return std::nullopt;
      s.remove_prefix(n);
    }
    if (!s.empty() && s.front() == ' ' && s.size() > 1 && (s[1] == '+' || s[1] == '-')) {
      s.remove_prefix(1);
    }
    // Nothing more to do for Z: the offset stays 0, the same as when no zone is given.
    if (Eat(s, 'Z')) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      const int sign = s.front() == '-' ? -1 : 1;
      s.remove_prefix(1);
      long long oh = 0, om = 0, os = 0;
      if (!Digits(s, 2, 2, oh)) return std::nullopt;
      if (Eat(s, ':') && !Digits(s, 2, 2, om)) return std::nullopt;
      if (Eat(s, ':') && !Digits(s, 2, 2, os)) return std::nullopt;
      // The offset is subtracted below to reach UTC, so 01:06:07 at +02:00 becomes 23:06:07 of the
      // day before.
      offsetSeconds = sign * (oh * 3600 + om * 60 + os);
    }
  }
  if (s == " BC") {
    bc = true;
    s = {};
  }
  if (!s.empty()) return std::nullopt;
  if (bc) y = 1 - y;  // 1 BC is year 0
  // Hour 24 and second 60 are let through and roll over in the sum below: 24:00:00 is midnight of
  // the next day.
  if (h > 24 || mi > 59 || sec > 60) return std::nullopt;
  // Runs after the BC step because the leap rule needs the final year: 29 February of 1 BC is
  // valid. The month is checked before DaysInMonth uses it as an index.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, static_cast<unsigned>(mo))) {
    return std::nullopt;
  }
  // Seconds since 1970 hold any year of nine digits; microseconds are what a Time holds.
  const long long seconds =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86'400 + h * 3'600 +
      mi * 60 + sec - offsetSeconds;
  // Below 1970 the fraction is added to the next second down, so that the earliest instant that
  // a Time holds is reached without passing it on the way.
  const bool borrow = seconds < 0 && micros > 0;
  Time::rep count = 0;
  // For one microsecond before 1970, seconds is -1 and micros 999999; with the borrow this is 0
  // seconds plus 999999 - 1000000, which gives -1.
  if (__builtin_mul_overflow(seconds + (borrow ? 1 : 0), Time::rep{1'000'000}, &count) ||
      __builtin_add_overflow(count, micros - (borrow ? 1'000'000 : 0), &count)) {
    outOfRange = true;
    return std::nullopt;
  }
  return Time(microseconds(count));
}

}  // namespace driver
