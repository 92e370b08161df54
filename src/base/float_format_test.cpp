/*
 * Pins the exact text of the float layouts with tables of value and expected string, chosen mostly
 * around the points where plain notation gives way to exponents. The JSON table has neighbours on
 * both sides of 1e-6 and 1e21, the other one on both sides of 1e6 and 1e-4.
 */
#include "base/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvara::base {
namespace {

TEST(FloatFormatTest, JsonForm) {
  struct Case {
    double v;
    const char* out;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {100, "100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, because AppendJsonFloat adds to what is there.
    std::string out;
    ASSERT_TRUE(AppendJsonFloat(out, c.v));
    EXPECT_EQ(out, c.out) << c.out;
  }
  std::string out;
  EXPECT_FALSE(AppendJsonFloat(out, std::nan("")));
  EXPECT_FALSE(AppendJsonFloat(out, std::numeric_limits<double>::infinity()));
  // Both refused calls shared this string, so one check shows that neither wrote to it.
  EXPECT_EQ(out, "");
}

TEST(FloatFormatTest, GoG) {
  struct Case {
    double v;
    const char* out;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatG(c.v), c.out) << c.out;
  // One digit with dp 22, so AppendF fills in 21 zeros; FormatFloatG gives "1e+21" for the same
  // value.
  EXPECT_EQ(FormatFloatF(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatF(1.5e-7), "0.00000015");
  EXPECT_EQ(FormatFloatF(-2.5), "-2.5");
}

}  // namespace
}  // namespace kelvara::base
