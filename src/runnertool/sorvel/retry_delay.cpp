// The wait before the one retry of a rate-limited evaluation, read from
// the service's Retry-After header.
#include <array>
#include <string>

#include "base/unicode.h"
#include "runnertool/sorvel/evaluation_internal.h"

namespace kelvara::sorvel {
namespace {

using namespace std::chrono_literals;

// The weekday has to be one of these names, but it is not compared with the date, since the
// callers pass Name a null index.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// The order matters here: Name reports the position, 0 for "Jan", and the callers add 1 to get the
// calendar month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool AllDigits(std::string_view s) {
  // An empty text counts as no number, so an empty header value moves on to the date forms and
  // ends at the 500 ms default.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A reader over the date text; every step fails once a part does not fit.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    // substr stops at the end of the text, so a text that is too short just compares unequal.
    // Nothing is consumed on a mismatch, which lets Name and PaddedDay try another reading from
    // the same place.
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    // The first match wins. No name in a table is the beginning of another in the same table, so
    // the search order cannot change the result.
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        if (index != nullptr) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Digits(std::size_t n, int& out) {
    // The size is checked first because substr would shorten the piece and let a shorter run of
    // digits pass. Digits beyond n stay in the text for the next step to refuse.
    if (s_.size() < n || !AllDigits(s_.substr(0, n))) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) out = out * 10 + (s_[i] - '0');
    s_.remove_prefix(n);
    return true;
  }
  // A day of the month padded with a space or a zero, or a lone digit.
  bool PaddedDay(int& out) {
    if (Literal(" ")) return Digits(1, out);
    // Two digits are tried before one; otherwise "16" would be read as 1 and the left-over "6"
    // would fail the space that follows.
    if (Digits(2, out)) return true;
    return Digits(1, out);
  }
  bool Clock(int& h, int& m, int& sec) {
    // Only the shape is checked here: "24:00:00" passes and is refused later by Civil.
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }
  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<std::chrono::system_clock::time_point> Civil(int year, int month, int day, int h,
                                                           int m, int s) {
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month does not have, such as 31 November. Lower bounds for the time need
  // no check, since Digits cannot yield a negative number. A leap second written as 60 is refused.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  // sys_days counts from 1970-01-01 in UTC, so the local time zone plays no part.
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> IMFFixdate(std::string_view text) {
  DateReader r(text);
  int day, month, year, h, m, s;
  // The variables start unset; the && chain reaches Civil only after each of them has been read.
  if (r.Name(kShortDays, nullptr) && r.Literal(", ") && r.Digits(2, day) && r.Literal(" ") &&
      r.Name(kMonths, &month) && r.Literal(" ") && r.Digits(4, year) && r.Literal(" ") &&
      r.Clock(h, m, s) && r.Literal(" GMT") && r.AtEnd()) {
    return Civil(year, month + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 69 is in the
// 2000s.
std::optional<std::chrono::system_clock::time_point> RFC850Date(std::string_view text) {
  DateReader r(text);
  int day, month, year, h, m, s;
  if (r.Name(kLongDays, nullptr) && r.Literal(", ") && r.Digits(2, day) && r.Literal("-") &&
      r.Name(kMonths, &month) && r.Literal("-") && r.Digits(2, year) && r.Literal(" ") &&
      r.Clock(h, m, s) && r.Literal(" GMT") && r.AtEnd()) {
    // 94 gives 1994, 70 gives 1970 and 68 gives 2068.
    return Civil(year + (year < 69 ? 2000 : 1900), month + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::system_clock::time_point> AsctimeDate(std::string_view text) {
  DateReader r(text);
  int day, month, year, h, m, s;
  if (r.Name(kShortDays, nullptr) && r.Literal(" ") && r.Name(kMonths, &month) &&
      r.Literal(" ") && r.PaddedDay(day) && r.Literal(" ") && r.Clock(h, m, s) &&
      r.Literal(" ") && r.Digits(4, year) && r.AtEnd()) {
    return Civil(year, month + 1, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  // Each form starts its own reader on the whole text, so a failed attempt leaves nothing behind
  // for the next.
  if (auto t = IMFFixdate(text)) return t;
  if (auto t = RFC850Date(text)) return t;
  return AsctimeDate(text);
}

std::chrono::nanoseconds RetryDelay(std::optional<std::string_view> value,
                                    std::chrono::system_clock::time_point now) {
  if (!value) return 500ms;
  // Trimming has to happen here, because the date forms accept no space before the weekday or
  // after the end.
  std::string_view v = base::TrimSpace(*value);
  if (AllDigits(v)) {
    // Large values are never read as numbers: anything above 2 s is no retry.
    std::size_t first = v.find_first_not_of('0');
    // Leading zeros are dropped before the length is judged: "0002" leaves "2", "000" leaves
    // nothing and means 0, and "00010" leaves "10", which is already too long.
    std::string_view significant = first == std::string_view::npos ? "" : v.substr(first);
    if (significant.size() > 1) return 3s;
    int seconds = significant.empty() ? 0 : significant[0] - '0';
    // Each count above 2 gives the same 3 s, whether it is "3" or has twenty digits.
    return seconds <= 2 ? std::chrono::seconds(seconds) : 3s;
  }
  if (auto when = ParseHTTPDate(v)) {
    // A date that is already reached gives no wait instead of a negative one. A later date is not
    // cut to 3 s: one minute ahead gives 60 s.
    if (*when <= now) return 0ns;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*when - now);
  }
  // "-1", "1.5" and "soon" end here and wait as long as an absent header.
  return 500ms;
}

}  // namespace kelvara::sorvel
