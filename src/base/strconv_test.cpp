/*
 * Runs the integer parsers, the bool parser and the formatters over tables and single calls,
 * checking values on success and complete error texts on failure. The inputs sit mostly on edges:
 * the last value that fits and the first that does not, for several sizes, and near misses in
 * syntax. A separate test looks at the structured side of an error, its NumError detail and its
 * wrapped cause, which the text comparisons do not cover.
 */
#include "base/strconv.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// One row of the ParseInt table. `want` is looked at only when `err` is empty, so failing rows
// simply put 0 there.
struct IntCase {
  std::string in;
  int base;
  int bits;
  int64_t want;
  std::string err;  // empty for success
};

TEST(StrconvTest, ParseInt) {
  // The limits come in pairs around the signed cutoff. In 8 bits it is 128: 127 and -128 pass,
  // while 128 and -129 fail. 0x8000000000000000 is 2^63, which fits the unsigned parse and is
  // refused only by the signed check. The same text can change meaning with the base: 0x10 is an
  // error in base 10 and 16 in base 0, and 007 is plain decimal while 017 in base 0 is octal 15.
  const IntCase cases[] = {
      {"0", 10, 64, 0, ""},
      {"-0", 10, 64, 0, ""},
      {"+7", 10, 64, 7, ""},
      {"007", 10, 64, 7, ""},
      {"-12345", 10, 64, -12345, ""},
      {"9223372036854775807", 10, 64, kMaxInt64, ""},
      {"-9223372036854775808", 10, 64, kMinInt64, ""},
      {"9223372036854775808", 10, 64, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 10, 64, 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", 10, 64, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
      {"127", 10, 8, 127, ""},
      {"128", 10, 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-128", 10, 8, -128, ""},
      {"-129", 10, 8, 0, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"2147483648", 10, 32, 0,
       R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"", 10, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {" 7", 10, 64, 0, R"(strconv.ParseInt: parsing " 7": invalid syntax)"},
      {"7 ", 10, 64, 0, R"(strconv.ParseInt: parsing "7 ": invalid syntax)"},
      {"1e3", 10, 64, 0, R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"+", 10, 64, 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"--1", 10, 64, 0, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"1_000", 10, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 10, 64, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"ff", 16, 64, 255, ""},
      {"FF", 16, 64, 255, ""},
      {"z", 36, 64, 35, ""},
      {"2", 2, 64, 0, R"(strconv.ParseInt: parsing "2": invalid syntax)"},
      {"x\n", 10, 64, 0, R"(strconv.ParseInt: parsing "x\n": invalid syntax)"},
      // Base 0: the prefix decides, underscores between digits.
      {"0x10", 0, 64, 16, ""},
      {"0X1f", 0, 64, 31, ""},
      {"-0x10", 0, 64, -16, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"0", 0, 64, 0, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_1f", 0, 64, 31, ""},
      {"-1_000_000", 0, 64, -1000000, ""},
      {"1__000", 0, 64, 0, R"(strconv.ParseInt: parsing "1__000": invalid syntax)"},
      {"_1000", 0, 64, 0, R"(strconv.ParseInt: parsing "_1000": invalid syntax)"},
      {"1000_", 0, 64, 0, R"(strconv.ParseInt: parsing "1000_": invalid syntax)"},
      {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", 0, 64, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"0b", 0, 64, 0, R"(strconv.ParseInt: parsing "0b": invalid syntax)"},
      {"0x8000000000000000", 0, 64, 0,
       R"(strconv.ParseInt: parsing "0x8000000000000000": value out of range)"},
      // Invalid arguments.
      {"1", 1, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 37, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 37)"},
      {"1", 10, 65, 0, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  for (const IntCase& c : cases) {
    auto got = ParseInt(c.in, c.base, c.bits);
    if (c.err.empty()) {
      // The streamed message is evaluated only if the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      // Comparing the whole text pins the function name, the quoted input and the reason at once.
      // The "x\n" row shows that the input is printed escaped.
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(StrconvTest, ErrorKindsCanBeToldApart) {
  auto syntax = ParseInt("x", 10, 64);
  ASSERT_FALSE(syntax.has_value());
  // As yields a pointer that is null when the detail is absent, so this must hold before the lines
  // below dereference it.
  ASSERT_NE(As<NumError>(syntax.error()), nullptr);
  EXPECT_EQ(As<NumError>(syntax.error())->kind, NumErrorKind::kSyntax);
  EXPECT_EQ(As<NumError>(syntax.error())->func, "ParseInt");
  EXPECT_EQ(As<NumError>(syntax.error())->num, "x");
  EXPECT_TRUE(Is(syntax.error(), ErrSyntax()));
  // The two shared errors must stay distinct, otherwise a caller could not tell malformed text
  // from a number that is too large.
  EXPECT_FALSE(Is(syntax.error(), ErrRange()));

  // 256 is one past the 8-bit maximum of 255, and its digits are valid, so only the range check
  // can refuse it.
  auto range = ParseUint("256", 10, 8);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(As<NumError>(range.error())->kind, NumErrorKind::kRange);
  EXPECT_TRUE(Is(range.error(), ErrRange()));
}

TEST(StrconvTest, ParseUint) {
  // Like IntCase, but with an unsigned `want`, since the largest expected value, 2^64 - 1, does
  // not fit int64_t.
  struct Case {
    std::string in;
    int base;
    int bits;
    uint64_t want;
    std::string err;
  };
  // The second row overflows on its last digit, where the addition wraps to 0. Signs are refused
  // even for +7, because the unsigned parser has no sign step and treats them as bad characters. A
  // bit size of 0 in the last two rows stands for 64.
  const Case cases[] = {
      {"18446744073709551615", 10, 64, UINT64_MAX, ""},
      {"18446744073709551616", 10, 64, 0,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"255", 10, 8, 255, ""},
      {"256", 10, 8, 0, R"(strconv.ParseUint: parsing "256": value out of range)"},
      {"+7", 10, 64, 0, R"(strconv.ParseUint: parsing "+7": invalid syntax)"},
      {"-1", 10, 64, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"0xff", 0, 0, 255, ""},
      {"1_0", 0, 0, 10, ""},
  };
  for (const Case& c : cases) {
    auto got = ParseUint(c.in, c.base, c.bits);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(StrconvTest, AtoiAndParseBool) {
  // Signs and leading zeros are accepted: +007 is 7 in decimal, not octal.
  EXPECT_EQ(Atoi("-42").value(), -42);
  EXPECT_EQ(Atoi("+007").value(), 7);
  EXPECT_EQ(Atoi("12a").error().Text(),
            R"(strconv.Atoi: parsing "12a": invalid syntax)");
  // Twenty nines exceed even the unsigned 64-bit range, so the magnitude parse already fails; the
  // error must still name Atoi and show the full input.
  EXPECT_EQ(Atoi("99999999999999999999").error().Text(),
            R"(strconv.Atoi: parsing "99999999999999999999": value out of range)");
  // A sign with no digits is a syntax error, not zero.
  EXPECT_EQ(Atoi("-").error().Text(), R"(strconv.Atoi: parsing "-": invalid syntax)");

  // The loop variable is streamed so that a failure names the spelling that broke.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseBool(t).value()) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBool(f).value()) << f;
  }
  EXPECT_EQ(ParseBool("yes").error().Text(),
            R"(strconv.ParseBool: parsing "yes": invalid syntax)");
  // Matching is against a fixed list and not case-insensitive, so an odd mix of cases is refused.
  EXPECT_FALSE(ParseBool("tRUE").has_value());
}

TEST(StrconvTest, Format) {
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(Itoa(-42), "-42");
  // The lowest value has no positive counterpart in int64_t, so this row covers the unsigned
  // negation.
  EXPECT_EQ(Itoa(kMinInt64), "-9223372036854775808");
  EXPECT_EQ(FormatInt(255, 16), "ff");
  // Negative numbers are a minus sign and the magnitude, not two's complement bits: 5 is 101 in
  // binary.
  EXPECT_EQ(FormatInt(-5, 2), "-101");
  // 35 is the highest digit of the largest base, so it reads the last entry of the digit table.
  EXPECT_EQ(FormatInt(35, 36), "z");
  // With every bit set, this would print as -1 if the value passed through a signed type.
  EXPECT_EQ(FormatUint(UINT64_MAX, 10), "18446744073709551615");
}

}  // namespace
}  // namespace kelvara::base
