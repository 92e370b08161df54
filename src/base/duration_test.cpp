/*
 * Checks printing, parsing, error texts and chrono conversions of Duration against fixed
 * expectations. The first three tests loop over tables of cases, so a new case is one more row.
 * Many rows sit on a boundary, such as the ends of the int64 range or a fraction too long for 64
 * bits.
 */
#include "base/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is one more than kMax, so the two limits are tested separately.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, StringMatchesGo) {
  struct Case {
    Duration d;
    std::string want;
  };
  // The rows cover each sub-second unit, zero minutes and seconds that must still be printed, and
  // both int64 limits. "8m0.000000001s" shows that leading zeros of the fraction are kept.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(1100), "1.1\xC2\xB5s"},
      {kMicrosecond, "1\xC2\xB5s"},
      {kMillisecond * 250, "250ms"},
      {kMicrosecond * 2200, "2.2ms"},
      {kMillisecond * 1500, "1.5s"},
      {-kMillisecond * 1500, "-1.5s"},
      {kMinute * 2, "2m0s"},
      {kHour, "1h0m0s"},
      {kMinute * 4 + kSecond * 5, "4m5s"},
      {kMinute * 4 + kMillisecond * 5001, "4m5.001s"},
      {kHour * 5 + kMinute * 6 + kMillisecond * 7001, "5h6m7.001s"},
      {kMinute * 8 + Duration(1), "8m0.000000001s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
      {Duration(-1), "-1ns"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the raw count identifies the row.
    EXPECT_EQ(c.d.String(), c.want) << c.d.Nanoseconds();
  }
}

TEST(DurationTest, ParseMatchesGo) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if whole numbers
  // ever pass through floating point. In "0.100000000000000000000h" the digits after the
  // nineteenth no longer fit and are skipped, yet the result is still exactly six minutes.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kSecond.Nanoseconds()},
      {"-5s", -5 * kSecond.Nanoseconds()},
      {"+5s", 5 * kSecond.Nanoseconds()},
      {"5.6s", 5600 * kMillisecond.Nanoseconds()},
      {"5.s", 5 * kSecond.Nanoseconds()},
      {".5s", 500 * kMillisecond.Nanoseconds()},
      {"1.0040s", 1004 * kMillisecond.Nanoseconds()},
      {"100.00100s", 100001 * kMillisecond.Nanoseconds()},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xC2\xB5s", 12000},  // U+00B5
      {"12\xCE\xBCs", 12000},  // U+03BC
      {"13ms", 13 * kMillisecond.Nanoseconds()},
      {"15m", 15 * kMinute.Nanoseconds()},
      {"16h", 16 * kHour.Nanoseconds()},
      {"3h30m", (3 * kHour + 30 * kMinute).Nanoseconds()},
      {"10.5s4m", (4 * kMinute + 10500 * kMillisecond).Nanoseconds()},
      {"-2m3.4s", -(2 * kMinute + 3400 * kMillisecond).Nanoseconds()},
      {"1h2m3s4ms5us6ns",
       (kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond).Nanoseconds() +
           5006},
      {"0.3333333333333333333h", (20 * kMinute).Nanoseconds()},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", (6 * kMinute).Nanoseconds()},
      {"0.830103483285477580700h",
       (49 * kMinute + 48 * kSecond).Nanoseconds() + 372539827},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    // Must be an ASSERT, because the next line dereferences the result. It ends the test at the
    // first row that fails to parse.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->Nanoseconds(), c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrorsMatchGo) {
  struct Case {
    std::string in;
    std::string err;
  };
  // 9223372036854775810 is stopped before its last digit is added, -9223372036854775809 just
  // after. "9223372036854ms775us808ns" has parts that each fit but add up to 2^63, so only the
  // final check for positive values rejects it. The literal "hello \xff" "ff world" is split
  // because a hex escape would otherwise swallow the following "ff".
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5x2s", R"(time: unknown unit "x" in duration "1.5x2s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\xEF\xBF\xBD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"\"1\"", R"(time: invalid duration "\"1\"")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns",
       R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    // The error is read below, so a row that parses by mistake has to end the test here.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(DurationTest, ChronoConversions) {
  // This form of initialization compiles only while the chrono constructor stays implicit.
  Duration d = std::chrono::milliseconds(1500);
  EXPECT_EQ(d, kMillisecond * 1500);
  EXPECT_EQ(d.ToChrono(), std::chrono::nanoseconds(1500000000));
  EXPECT_EQ(d.Milliseconds(), 1500);
  EXPECT_DOUBLE_EQ(d.Seconds(), 1.5);
  // Hours are coarser than nanoseconds, so the conversion multiplies and loses nothing.
  EXPECT_EQ(Duration(std::chrono::hours(1)).String(), "1h0m0s");
}

}  // namespace
}  // namespace kelvara::base
