/*
 * Converts between instants, calendar fields and RFC 3339 text. An instant is kept as Unix seconds
 * plus nanoseconds from 0 to 999999999, with a UTC offset that affects only how it is displayed.
 * Calendar getters and Format add the offset and split the sum into days and seconds of the day;
 * FromDate goes the other way and subtracts it. Parsing checks the text element by element and
 * hands the fields to FromDate. Divisions that may meet times before 1970 round down, or correct
 * the remainder afterwards.
 */
#include "base/time.h"

#include <limits>

namespace kelvara::base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// Rounds toward negative infinity, where C++ division truncates toward zero; b must not be zero.
// FloorDiv(-1, 86400) is -1, which puts the last second of 1969 in day -1 rather than day 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), valid for every int64 year that fits.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 31 for April, 61
  // for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Inverse of DaysFromCivil, with the same March-based years. Day 0 becomes 719468: era 4, year 369
// of the era, day 306 of the year, month index 10, hence 1970-01-01 once January moves to the next
// year.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on an era's final
  // day, 146096, which would otherwise give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month indexes the table and must be 1 to 12; the parser checks it before calling.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Go's appendInt(b, x, width): zero-padded to `width`, sign first.
void AppendInt(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    // Negates in unsigned arithmetic, so that the smallest int64, which has no positive
    // counterpart, works too.
    u = ~u + 1;
  }
  char buf[24];
  std::size_t i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // The width covers digits only, not the sign: -5 with width 4 becomes -0005.
  for (int pad = width - static_cast<int>(sizeof buf - i); pad > 0; --pad) {
    out.push_back('0');
  }
  out.append(buf + i, sizeof buf - i);
}

__extension__ typedef __int128 Int128;

int64_t Saturate(Int128 v) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

// Used only in error texts and details; Parse has the steps of the layout written out.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Reads an RFC 3339 time stamp step by step as Go's time.Parse walks the
// RFC3339 layout, so that each failure names the same element Go names.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view value) : input_(value), v_(value) {}

  Result<Time> Parse() {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t nsec = 0;
    int offset = 0;

    std::string_view hold = v_;
    if (v_.size() < 4 || !IsDigit(v_, 0) || !IsDigit(v_, 1) ||
        !IsDigit(v_, 2) || !IsDigit(v_, 3)) {
      return CannotParse("2006", hold);
    }
    year = (v_[0] - '0') * 1000 + (v_[1] - '0') * 100 + (v_[2] - '0') * 10 +
           (v_[3] - '0');
    v_.remove_prefix(4);

    KV_RETURN_IF_ERROR(Skip('-'));
    hold = v_;
    if (!GetNum(true, month)) return CannotParse("01", hold);
    if (month <= 0 || month > 12) return OutOfRange("month");

    KV_RETURN_IF_ERROR(Skip('-'));
    hold = v_;
    // The day's range depends on month and year, so it is checked at the end: 2023-02-29 passes
    // here and fails there.
    if (!GetNum(true, day)) return CannotParse("02", hold);

    KV_RETURN_IF_ERROR(Skip('T'));
    hold = v_;
    // The hour may have a single digit; month, day, minute and second need two.
    if (!GetNum(false, hour)) return CannotParse("15", hold);
    if (hour >= 24) return OutOfRange("hour");

    KV_RETURN_IF_ERROR(Skip(':'));
    hold = v_;
    if (!GetNum(true, minute)) return CannotParse("04", hold);
    if (minute >= 60) return OutOfRange("minute");

    KV_RETURN_IF_ERROR(Skip(':'));
    hold = v_;
    if (!GetNum(true, second)) return CannotParse("05", hold);
    if (second >= 60) return OutOfRange("second");
    // A separator without a digit after it is not consumed, and the zone check below then rejects
    // it.
    if (v_.size() >= 2 && (v_[0] == '.' || v_[0] == ',') && IsDigit(v_, 1)) {
      std::size_t n = 2;
      while (n < v_.size() && IsDigit(v_, n)) ++n;
      nsec = Nanoseconds(v_.substr(0, n));
      v_.remove_prefix(n);
    }

    // Keeps the text from the start of the zone for the error message, since v_ moves past six
    // characters before sign and digits are checked.
    hold = v_;
    if (!v_.empty() && v_[0] == 'Z') {
      v_.remove_prefix(1);
    } else {
      if (v_.size() < 6 || v_[3] != ':') return CannotParse("Z07:00", hold);
      const char sign = v_[0];
      std::string_view hh = v_.substr(1, 2);
      std::string_view mm = v_.substr(4, 2);
      v_.remove_prefix(6);
      int hr = 0, mi = 0;
      const bool ok = GetNumOf(hh, hr) && GetNumOf(mm, mi);
      // Go accepts 24 hours and 60 minutes here, and names the last
      // element out of range.
      const char* range = nullptr;
      if (hr > 24) range = "time zone offset hour";
      if (mi > 60) range = "time zone offset minute";
      // Comes before the check of sign and digits, so x25:00 is reported as an hour out of range,
      // not as unparsable.
      if (range != nullptr) return OutOfRange(range);
      if (!ok || (sign != '+' && sign != '-')) {
        return CannotParse("Z07:00", hold);
      }
      // -05:30 gives (5 * 60 + 30) * 60 = 19800, then -19800 seconds.
      offset = (hr * 60 + mi) * 60;
      if (sign == '-') offset = -offset;
    }

    if (!v_.empty()) {
      return Fail("", v_, ": extra text: " + TimeQuote(v_));
    }
    if (day < 1 || day > DaysIn(month, year)) {
      return Fail("", v_, ": day out of range");
    }
    return Time::FromDate(year, month, day, hour, minute, second, nsec, offset);
  }

 private:
  static bool IsDigit(std::string_view s, std::size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
  }

  // Go's getnum on the front of v_: one or two digits (exactly two when
  // fixed).
  bool GetNum(bool fixed, int& out) {
    // Consumes input only on success; on failure v_ and out stay as they were.
    if (!IsDigit(v_, 0)) return false;
    if (!IsDigit(v_, 1)) {
      if (fixed) return false;
      out = v_[0] - '0';
      v_.remove_prefix(1);
      return true;
    }
    out = (v_[0] - '0') * 10 + (v_[1] - '0');
    v_.remove_prefix(2);
    return true;
  }

  static bool GetNumOf(std::string_view s, int& out) {
    if (!IsDigit(s, 0) || !IsDigit(s, 1)) return false;
    out = (s[0] - '0') * 10 + (s[1] - '0');
    return true;
  }

  // Go's parseNanoseconds: digits after the separator, at most nine kept.
  static int64_t Nanoseconds(std::string_view frac) {
    // The separator is still in front, so ten characters hold nine digits; further digits are cut
    // off, not rounded. For .5 the loop gives 5 and eight multiplications by ten make it
    // 500000000.
    if (frac.size() > 10) frac = frac.substr(0, 10);
    int64_t ns = 0;
    for (char c : frac.substr(1)) ns = ns * 10 + (c - '0');
    for (std::size_t i = frac.size(); i < 10; ++i) ns *= 10;
    return ns;
  }

  Status Skip(char c) {
    if (v_.empty() || v_[0] != c) {
      // The view points at the parameter c, which ends with this call; MakeError copies it into
      // strings.
      return Unexpected(MakeError(std::string_view(&c, 1), v_, ""));
    }
    v_.remove_prefix(1);
    return Ok();
  }

  std::unexpected<Error> CannotParse(std::string_view layout_elem,
                                     std::string_view value_elem) {
    return Fail(layout_elem, value_elem, "");
  }

  std::unexpected<Error> OutOfRange(std::string_view what) {
    return Fail("", v_, ": " + std::string(what) + " out of range");
  }

  std::unexpected<Error> Fail(std::string_view layout_elem,
                              std::string_view value_elem,
                              std::string message) {
    return Unexpected(MakeError(layout_elem, value_elem, std::move(message)));
  }

  Error MakeError(std::string_view layout_elem, std::string_view value_elem,
                  std::string message) {
    std::string text = "parsing time " + TimeQuote(input_);
    // An empty message selects the "cannot parse" wording; otherwise the message follows the
    // quoted input directly.
    if (message.empty()) {
      text += " as " + TimeQuote(kRFC3339Layout) + ": cannot parse " +
              TimeQuote(value_elem) + " as " + TimeQuote(layout_elem);
    } else {
      text += message;
    }
    return Error::WithDetail(
        std::move(text),
        TimeParseError{std::string(kRFC3339Layout), std::string(input_),
                       std::string(layout_elem), std::string(value_elem),
                       std::move(message)});
  }

  // The whole input, kept for error texts, while v_ is the part not yet read. Both are views, so
  // the caller's text must outlive the parser.
  std::string_view input_;
  std::string_view v_;
};

}  // namespace

Time Time::Now() {
  return FromSystemClock(std::chrono::system_clock::now());
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Brings nsec into 0 to 999999999. Division truncates, so a negative remainder borrows one
  // second: (0, -1) becomes second -1 with 999999999 ns.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    const int64_t n = nsec / kNanosPerSecond;
    sec += n;
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --sec;
    }
  }
  return Time(sec, static_cast<int32_t>(nsec), 0);
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

Time Time::FromUnixMilli(int64_t ms) {
  // For -1 ms this passes second 0 and -1000000 ns, which FromUnix turns into second -1 and
  // 999000000 ns.
  return FromUnix(ms / 1000, (ms % 1000) * 1000000);
}

Time Time::FromDate(int64_t year, int month, int day, int hour, int minute,
                    int second, int64_t nsec, int offset_seconds) {
  // Months outside 1 to 12 carry into the year: 13 is January of the next year, 0 December of the
  // one before. Days count on from the first of the month, so January 32 is February 1.
  const int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  const int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  const int64_t days = DaysFromCivil(year, m, 1) + (day - 1);
  int64_t sec = days * kSecondsPerDay + int64_t{hour} * 3600 +
                int64_t{minute} * 60 + second;
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  // The fields are local time, so the offset is subtracted: 12:00 at +3600 is stored as 11:00 UTC.
  return Time(sec - offset_seconds, static_cast<int32_t>(nsec),
              offset_seconds);
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch())
          .count());
}

int64_t Time::UnixMilli() const {
  // Unsigned arithmetic makes results out of range wrap instead of overflowing a signed integer.
  // Times before 1970 come out right because nsec_ counts forward: second -1 with 999000000 ns
  // gives -1000 + 999 = -1.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u +
                              static_cast<uint64_t>(nsec_ / 1000000));
}

int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000u +
                              static_cast<uint64_t>(nsec_));
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

// Keeps the instant and changes only the offset it is shown in.
Time Time::InOffset(int offset_seconds) const {
  return Time(sec_, nsec_, offset_seconds);
}

int64_t Time::Year() const {
  return CivilFromDays(FloorDiv(sec_ + offset_, kSecondsPerDay)).year;
}
int Time::Month() const {
  return CivilFromDays(FloorDiv(sec_ + offset_, kSecondsPerDay)).month;
}
int Time::Day() const {
  return CivilFromDays(FloorDiv(sec_ + offset_, kSecondsPerDay)).day;
}
int Time::Hour() const {
  const int64_t local = sec_ + offset_;
  // Rounding down keeps the hour in 0 to 23 before 1970 as well: local second -1 is second 86399
  // of its day, hour 23.
  return static_cast<int>((local - FloorDiv(local, kSecondsPerDay) *
                                       kSecondsPerDay) / 3600);
}
int Time::Minute() const {
  const int64_t local = sec_ + offset_;
  return static_cast<int>((local - FloorDiv(local, 3600) * 3600) / 60);
}
int Time::Second() const {
  const int64_t local = sec_ + offset_;
  return static_cast<int>(local - FloorDiv(local, 60) * 60);
}

Time Time::Add(Duration d) const {
  int64_t dsec = d.Nanoseconds() / kNanosPerSecond;
  // Both parts are less than a second in size, so a single carry or borrow is enough to bring the
  // sum back into range.
  int64_t nsec = nsec_ + d.Nanoseconds() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  return Time(Saturate(static_cast<Int128>(sec_) + dsec),
              static_cast<int32_t>(nsec), offset_);
}

Duration Time::Sub(const Time& u) const {
  // Seconds times a billion exceed int64 for spans of about 292 years, so the difference is taken
  // in 128 bits and then clamped. Offsets play no part.
  const Int128 d =
      (static_cast<Int128>(sec_) - u.sec_) * kNanosPerSecond +
      (nsec_ - u.nsec_);
  return Duration(Saturate(d));
}

std::string Time::Format(bool nanos) const {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(36);
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back('T');
  AppendInt(out, secs / 3600, 2);
  out.push_back(':');
  AppendInt(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendInt(out, secs % 60, 2);
  if (nanos && nsec_ != 0) {
    char digits[9];
    int32_t v = nsec_;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // Drops trailing zeros, so 500000000 prints as .5. The loop stops inside the buffer because
    // nsec_ is not zero here.
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(len));
  }
  if (offset_ == 0) {
    out.push_back('Z');
    return out;
  }
  // An offset of less than a minute becomes zone 0 and prints as +00:00, even when it is negative.
  int zone = offset_ / 60;  // truncates toward zero, as Go does
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  out.push_back(':');
  AppendInt(out, zone % 60, 2);
  return out;
}

std::string Time::FormatRFC3339Nano() const { return Format(true); }
std::string Time::FormatRFC3339() const { return Format(false); }

Result<std::string> Time::FormatRFC3339NanoStrict() const {
  std::string text = Format(true);
  // Only a four-digit year without a sign puts the dash at index 4: 10000 has a digit there, and
  // year -1, written -0001, has its last digit there.
  if (text.size() < 5 || text[4] != '-') {
    return Unexpected(Error("year outside of range [0,9999]"));
  }
  if (text.back() != 'Z') {
    const std::string_view zone = std::string_view(text).substr(text.size() - 6);
    // A normal zone fills the last six characters, starting with its sign. A three-digit hour such
    // as +100:00 pushes the sign out, so the slice starts with a digit.
    const bool hour_too_wide = zone[0] >= '0' && zone[0] <= '9';
    const int hour = (zone[1] - '0') * 10 + (zone[2] - '0');
    if (hour_too_wide || hour >= 24) {
      return Unexpected(Error("timezone hour outside of range [0,23]"));
    }
  }
  return text;
}

Result<Time> ParseRFC3339(std::string_view s) {
  return RFC3339Parser(s).Parse();
}

}  // namespace kelvara::base
