// Instants, zones, and the date layouts the agent reads and writes.
//
// Layouts are written with the reference time "Mon Jan 2 15:04:05 MST 2006" (UTC-7), each
// element of it standing for the matching field:
//
//   year    "2006" four digits, "06" two digits (69..99 read as 19xx, 00..68 as 20xx)
//   month   "01" two digits, "1" one or two, "Jan" short name, "January" long name
//   day     "02" two digits, "2" one or two, "_2" padded with a blank; "002"/"__2" day of year
//   weekday "Mon", "Monday" (read and checked, then ignored)
//   hour    "15" 24-hour, "03"/"3" 12-hour with "PM"/"pm"
//   minute  "04"/"4", second "05"/"5"
//   fraction ".000" exactly that many digits, ".999" up to that many with trailing zeros
//           dropped (optional when reading); "," may stand for "."
//   zone    "Z07:00" "Z0700" "Z07" "Z07:00:00" "Z070000" (a "Z" for UTC), "-07:00" "-0700"
//           "-07" "-07:00:00" "-070000" (always numeric), "MST" (abbreviation)
//
// Everything else in a layout is literal text. A blank in a layout matches any run of blanks.
// When reading, a fraction after the seconds is accepted even when the layout has none.
//
// A `Time` is an instant plus the zone it is shown in. Reading a text with a numeric offset
// gives a time in a fixed zone with that offset (no name); "Z" and "UTC" give UTC; no zone field
// gives UTC (`Parse`) or the zone given (`ParseInLocation`). Formatting and calendar fields
// always use the time's own zone, so a time keeps the offset of the text it came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/error/error.h"

namespace date {
class time_zone;
}

namespace utils {

inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kLayoutDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kLayoutDateOnly = "2006-01-02";
inline constexpr std::string_view kLayoutTimeOnly = "15:04:05";

using SysNanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A time zone: UTC, a fixed offset (optionally named), or a zone of the system's database.
class Zone {
 public:
  // UTC.
  Zone() = default;
  static Zone UTC() { return Zone(); }
  // A zone that is always `offset_seconds` east of UTC; `name` is what "MST" prints (a
  // numeric "-0700" form when empty).
  static Zone Fixed(std::string name, int offset_seconds);
  // "UTC", "" (UTC), "Local" (the process's local zone), or a name of the zone database
  // such as "Europe/Lisbon".
  static Result<Zone> Load(std::string_view name);
  // The process's local zone (see SetLocalZone).
  static Zone Local();

  // "UTC", the database name ("Europe/Lisbon"), or the fixed zone's name.
  std::string Name() const;
  bool IsUTC() const { return tz_ == nullptr && offset_ == 0 && name_ == "UTC"; }

  struct Info {
    int offset = 0;             // seconds east of UTC
    std::string abbrev;         // "WET", "PST", ... ; the fixed zone's name; "UTC"
    int64_t start = INT64_MIN;  // this offset holds for unix seconds in [start, end)
    int64_t end = INT64_MAX;
  };
  // The offset in effect at an instant (Unix seconds).
  Info Lookup(int64_t unix_seconds) const;
  // The offset that the abbreviation `abbrev` stands for in this zone near the instant, if
  // the zone uses that abbreviation at all.
  bool LookupAbbrev(std::string_view abbrev, int64_t unix_seconds, int* offset) const;

  friend bool operator==(const Zone& a, const Zone& b) {
    return a.tz_ == b.tz_ && a.offset_ == b.offset_ && a.name_ == b.name_;
  }

 private:
  const date::time_zone* tz_ = nullptr;  // null: a fixed zone
  std::string name_ = "UTC";
  int offset_ = 0;
};

// The zone that local times (log lines, file names, "now" texts) are shown in. By default the
// zone named by the TZ environment variable, else the machine's zone, else UTC. Tests set it.
void SetLocalZone(const Zone& zone);
// Restores the default local zone.
void ResetLocalZone();
// The database name of the machine's local zone (for a database's AT TIME ZONE), or an error
// when it cannot be told.
Result<std::string> LocalZoneName();

class Time {
 public:
  // The zero time: January 1, year 1, 00:00:00 UTC.
  Time() = default;
  Time(SysNanos instant, Zone zone);

  static Time FromTimePoint(std::chrono::system_clock::time_point tp, Zone zone = Zone());
  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0, Zone zone = Zone());
  // The time of that wall clock in `zone`; out-of-range fields carry over (month 13 is January
  // of the next year, day 0 the last day of the month before, and so on). A wall clock that a
  // zone skips or repeats gets one of its possible offsets.
  static Time Date(int year, int month, int day, int hour, int minute, int second,
                   int64_t nanosecond, const Zone& zone);

  // The instant as a time point (years 1678 to 2261 only, like UnixNano).
  SysNanos Instant() const;
  std::chrono::system_clock::time_point TimePoint() const;
  // Seconds since 1970-01-01 UTC, rounded down.
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixNano() const { return sec_ * 1'000'000'000 + nsec_; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  const Zone& Location() const { return zone_; }
  // Offset east of UTC, in seconds, and the zone's abbreviation at this instant.
  int Offset() const;
  std::string ZoneAbbrev() const;

  Time In(Zone zone) const {
    Time t = *this;
    t.zone_ = std::move(zone);
    return t;
  }
  Time UTC() const { return In(Zone()); }
  Time Local() const { return In(Zone::Local()); }

  Time Add(std::chrono::nanoseconds d) const;
  // The difference, clamped to the range of nanoseconds (about 292 years either way).
  std::chrono::nanoseconds Sub(const Time& other) const;
  // Calendar addition in the time's zone, normalised like Date(): January 31 plus one month is
  // March 3 (March 2 in a leap year).
  Time AddDate(int years, int months, int days) const;

  // Calendar fields in the time's zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const;
  int Weekday() const;  // 0 Sunday .. 6 Saturday
  int YearDay() const;  // 1..366

  std::string Format(std::string_view layout) const;

  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

 private:
  static constexpr int64_t kZeroUnix = -62135596800LL;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;                             // Unix seconds
  int64_t nsec_ = 0;                                    // 0..999999999
  Zone zone_;
};

// Reads `value` by `layout`. A text without zone is taken as UTC.
Result<Time> Parse(std::string_view layout, std::string_view value);
// Like Parse, but a text without zone is a wall clock of `zone`, and a zone abbreviation is
// looked up in `zone` first.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Zone& zone);

// Now, from the process-wide clock, in the local zone.
Time Now();

// JSON form of a time: an RFC 3339 text with as many fraction digits as needed, in the time's
// own offset; read back from RFC 3339 (fraction optional). A time outside the years 0..9999
// has no JSON form.
void JsonWrite(json::Writer& w, const Time& t);
Status JsonRead(const json::Value& j, Time& t);

}  // namespace utils
