// Go's time.Duration: a signed count of nanoseconds, with Go's text forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvara::base {

// An elapsed time in nanoseconds, printed and parsed as Go prints and parses
// time.Duration. Arithmetic is plain int64 arithmetic.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  // Seconds as a floating-point number (Go's Seconds()).
  double Seconds() const;
  constexpr std::chrono::nanoseconds ToChrono() const {
    return std::chrono::nanoseconds(ns_);
  }

  // Go's String(): "0s", "1ns", "1.5µs", "250ms", "1.5s", "2m0s",
  // "1h0m0s", "-1.5s". Sub-second values use the largest unit that keeps the
  // integer part non-zero; trailing fraction zeros are dropped.
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }

 private:
  int64_t ns_ = 0;
};

constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60 * int64_t{1000000000}};
inline constexpr Duration kHour{3600 * int64_t{1000000000}};

// Go's time.ParseDuration: a sign, then one or more decimal numbers each
// with an optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s",
// "m", "h"), as in "300ms", "-1.5h", "2h45m". "0" alone needs no unit.
// Fails with Go's texts: `time: invalid duration "x"`, `time: missing unit
// in duration "1"`, `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

// The quoting Go's time package uses in its error texts: double quotes,
// \" and \\, and every non-ASCII or control byte as \xNN.
std::string TimeQuote(std::string_view s);

}  // namespace kelvara::base
