// Go's time.Time as the program needs it: a wall-clock instant with
// nanoseconds, plus the fixed UTC offset it was read with or is shown in.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace kelvara::base {

// A point in time: seconds and nanoseconds since the Unix epoch (an
// instant, independent of the offset) and the UTC offset in seconds used
// to show its calendar fields. There is no time zone database: an offset is
// only ever the one parsed from text or asked for with InOffset().
//
// The default value is Go's zero time, 0001-01-01T00:00:00Z. Comparisons
// (==, <, ...) compare instants only, as Go's Equal/Before/After do; compare
// Offset() as well where the shown form matters. Values are immutable and
// thread-compatible.
class Time {
 public:
  constexpr Time() = default;

  // The current time, with offset 0.
  static Time Now();
  // Go's time.Unix(sec, nsec).UTC(); nsec outside [0, 1e9) is carried into
  // the seconds.
  static Time FromUnix(int64_t sec, int64_t nsec);
  static Time FromUnixNano(int64_t ns);
  static Time FromUnixMilli(int64_t ms);
  // Go's time.Date with a fixed offset; out-of-range fields are normalised
  // as Go does (month 13 is January of the next year, day 0 the last day of
  // the previous month, and so on).
  static Time FromDate(int64_t year, int month, int day, int hour, int minute,
                       int second, int64_t nsec, int offset_seconds = 0);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);

  // True for Go's zero time (whatever the offset).
  bool IsZero() const { return sec_ == kZeroUnixSec && nsec_ == 0; }

  // Seconds, milliseconds and nanoseconds since the Unix epoch. UnixNano
  // wraps like Go's for instants more than ~292 years from 1970.
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  std::chrono::system_clock::time_point ToSystemClock() const;

  // The same instant with offset 0 / with the given offset.
  Time UTC() const { return InOffset(0); }
  Time InOffset(int offset_seconds) const;
  int Offset() const { return offset_; }

  // Calendar fields as shown at Offset().
  int64_t Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }

  // Go's Add: saturates at the ends of the representable range.
  Time Add(Duration d) const;
  // Go's Sub: t - u, clamped to the range of Duration.
  Duration Sub(const Time& u) const;

  bool operator==(const Time& o) const {
    return sec_ == o.sec_ && nsec_ == o.nsec_;
  }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

  // Go's Format(time.RFC3339Nano): "2006-01-02T15:04:05.999999999Z07:00",
  // up to nine fraction digits with trailing zeros (and a bare point)
  // dropped, "Z" for offset 0, else "+hh:mm" / "-hh:mm" (offset seconds
  // are not shown).
  std::string FormatRFC3339Nano() const;
  // Go's Format(time.RFC3339): no fraction.
  std::string FormatRFC3339() const;
  // What Go's Time.MarshalText/MarshalJSON write: FormatRFC3339Nano(), but
  // failing with "year outside of range [0,9999]" or "timezone hour outside
  // of range [0,23]" where that text would not be valid RFC 3339.
  Result<std::string> FormatRFC3339NanoStrict() const;

 private:
  static constexpr int64_t kZeroUnixSec = -62135596800;  // 0001-01-01 UTC

  constexpr Time(int64_t sec, int32_t nsec, int32_t offset)
      : sec_(sec), nsec_(nsec), offset_(offset) {}
  std::string Format(bool nanos) const;

  int64_t sec_ = kZeroUnixSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Detail of a time parse error (Go's *time.ParseError).
struct TimeParseError {
  std::string layout;
  std::string value;
  std::string layout_elem;
  std::string value_elem;
  std::string message;
};

// Go's time.Parse(time.RFC3339, s), which is also how Go reads JSON time
// stamps: "2006-01-02T15:04:05" with an optional fraction of any length
// ("." or ","; digits past the ninth are dropped), then "Z" or "±hh:mm".
// The offset is kept as read. Go's lenient corners are kept too (a one-digit
// hour, offsets up to 24:60). Fails with Go's texts, e.g.
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2023-02-30T00:00:00Z": day out of range
//   parsing time "2023-01-01T00:00:00Zx": extra text: "x"
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace kelvara::base
