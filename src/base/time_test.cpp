/*
 * Pins the text and numbers that Time and ParseRFC3339 must produce, mostly from tables of literal
 * inputs and expected results. A Time is built from calendar fields, Unix counts, a system clock
 * value or parsed text, then read back through the formatters, the calendar fields or the
 * conversions. The tests share no state, so they can run in any order. Many cases sit at an edge:
 * instants before 1970, years outside four digits, offsets of 24 hours, and carries between
 * seconds and nanoseconds.
 */
#include "base/time.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

// A default Time must be the zero instant, not the Unix epoch, which is why FromUnix(0, 0) is
// expected to be non-zero. Showing the zero time at one hour east leaves the instant alone and so
// keeps IsZero() true, while adding a single nanosecond ends it.
TEST(TimeTest, ZeroValueIsGoZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_TRUE(zero.InOffset(3600).IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  EXPECT_FALSE(zero.Add(Duration(1)).IsZero());
}

TEST(TimeTest, FormatRFC3339Nano) {
  struct Case {
    Time t;
    std::string nano;
    std::string plain;
  };
  // FromDate takes its fields as shown at the given offset, so they reappear unchanged in the
  // text: 5 * 3600 + 1800 is 19800 s and prints as +05:30. The -30 s row shows that "Z" depends on
  // the offset being exactly 0, not on its hours and minutes being 0. The row for year 10000 shows
  // that these two formatters have no error path and simply print a fifth digit.
  const Case cases[] = {
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromDate(2006, 1, 2, 15, 4, 5, 123456789, -7 * 3600),
       "2006-01-02T15:04:05.123456789-07:00", "2006-01-02T15:04:05-07:00"},
      {Time::FromDate(2006, 1, 2, 15, 4, 5, 120000000), "2006-01-02T15:04:05.12Z",
       "2006-01-02T15:04:05Z"},
      {Time::FromDate(2006, 1, 2, 15, 4, 5, 1), "2006-01-02T15:04:05.000000001Z",
       "2006-01-02T15:04:05Z"},
      {Time::FromDate(2024, 2, 29, 23, 59, 59, 0, 5 * 3600 + 1800),
       "2024-02-29T23:59:59+05:30", "2024-02-29T23:59:59+05:30"},
      // Offset seconds are not shown; a -30 s offset prints as +00:00.
      {Time::FromDate(2020, 1, 1, 0, 0, 0, 0, -30), "2020-01-01T00:00:00+00:00",
       "2020-01-01T00:00:00+00:00"},
      {Time::FromUnix(-1, 0), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59Z"},
      {Time::FromDate(1900, 2, 29, 0, 0, 0, 0), "1900-03-01T00:00:00Z",
       "1900-03-01T00:00:00Z"},  // 1900 is no leap year: normalised
      {Time::FromDate(2000, 13, 1, 0, 0, 0, 0), "2001-01-01T00:00:00Z",
       "2001-01-01T00:00:00Z"},
      {Time::FromDate(-1, 1, 1, 0, 0, 0, 0), "-0001-01-01T00:00:00Z",
       "-0001-01-01T00:00:00Z"},
      {Time::FromDate(10000, 1, 1, 0, 0, 0, 0), "10000-01-01T00:00:00Z",
       "10000-01-01T00:00:00Z"},
  };
  // The plain form cuts the fraction off and never rounds: one nanosecond before the epoch still
  // prints second 59, not 1970-01-01T00:00:00Z.
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.plain);
  }
}

// The strict formatter returns a Result because some values that Time can hold have no valid RFC
// 3339 text. Year 9999 and an offset of 23 hours are the last values accepted.
TEST(TimeTest, StrictFormatRefusesWhatIsNotRFC3339) {
  EXPECT_EQ(Time::FromDate(9999, 12, 31, 23, 59, 59, 0, 23 * 3600)
                .FormatRFC3339NanoStrict()
                .value(),
            "9999-12-31T23:59:59+23:00");
  EXPECT_EQ(Time::FromDate(10000, 1, 1, 0, 0, 0, 0)
                .FormatRFC3339NanoStrict()
                .error()
                .Text(),
            "year outside of range [0,9999]");
  EXPECT_EQ(Time::FromDate(-1, 1, 1, 0, 0, 0, 0)
                .FormatRFC3339NanoStrict()
                .error()
                .Text(),
            "year outside of range [0,9999]");
  // The year, 1970, is fine here, so the failure can only come from the offset. ParseRFC3339
  // accepts +24:00, which means that a time that was parsed successfully can still be refused on
  // the way out.
  EXPECT_EQ(Time::FromUnix(0, 0)
                .InOffset(24 * 3600)
                .FormatRFC3339NanoStrict()
                .error()
                .Text(),
            "timezone hour outside of range [0,23]");
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    std::string in;
    std::string formatted;  // FormatRFC3339Nano of the result
    int offset;
  };
  // Input and formatted text differ where the parser accepts more than the formatter writes:
  // ".100" loses its zeros, a comma becomes a point, digits after the ninth are dropped, and a
  // one-digit hour gains its zero. "-00:00" comes back as "Z" because only the number 0 is kept,
  // not the sign.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 0},
      {"2006-01-02T15:04:05.123456789+07:00",
       "2006-01-02T15:04:05.123456789+07:00", 7 * 3600},
      {"2006-01-02T15:04:05.1-07:30", "2006-01-02T15:04:05.1-07:30",
       -(7 * 3600 + 1800)},
      {"2006-01-02T15:04:05.100Z", "2006-01-02T15:04:05.1Z", 0},
      {"2006-01-02T15:04:05.1234567891234Z", "2006-01-02T15:04:05.123456789Z", 0},
      {"2006-01-02T15:04:05,5Z", "2006-01-02T15:04:05.5Z", 0},
      {"2006-01-02T15:04:05-00:00", "2006-01-02T15:04:05Z", 0},
      {"2006-01-02T5:04:05Z", "2006-01-02T05:04:05Z", 0},  // Go allows it
      {"2006-01-02T15:04:05+24:00", "2006-01-02T15:04:05+24:00", 24 * 3600},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 0},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    // ASSERT, not EXPECT, because the lines below dereference t, which holds no value after a
    // failed parse. The error text is evaluated only when the assertion fails.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.formatted) << c.in;
    EXPECT_EQ(t->Offset(), c.offset) << c.in;
  }
  // 15:04:05 at seven hours west is 22:04:05 UTC, so Unix() must already include the offset: 13150
  // whole days and 79445 s make 1136239445.
  auto t = ParseRFC3339("2006-01-02T15:04:05.5-07:00").value();
  EXPECT_EQ(t.Unix(), 1136239445);
  EXPECT_EQ(t.Nanosecond(), 500000000);
  EXPECT_EQ(t.UTC().FormatRFC3339Nano(), "2006-01-02T22:04:05.5Z");
}

TEST(TimeTest, ParseRFC3339ErrorsMatchGo) {
  struct Case {
    std::string in;
    std::string err;
  };
  // The middle part shared by the errors where the text does not fit the layout. Each such row
  // puts the quoted input before it, and the unread rest and the layout element after it.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  // The unread rest shows how far parsing got: "20060102" gives up its year, then "0102" stands
  // where "-" is due. In ".Z" the point has no digit after it, so it is no fraction and is left
  // for the zone to reject. Range errors and extra text leave out the layout. In the last row the
  // input holds two real bytes, while the raw string expects them spelled out as \xc3\xa9.
  const Case cases[] = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"x", R"(parsing time "x")" + as + R"("x" as "2006")"},
      {"20060102", R"(parsing time "20060102")" + as + R"("0102" as "-")"},
      {"2006", R"(parsing time "2006")" + as + R"("" as "-")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z")" + as + R"("1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z")" + as + R"(" 15:04:05Z" as "T")"},
      {"2006-01-02T15:4:05Z",
       R"(parsing time "2006-01-02T15:4:05Z")" + as + R"("4:05Z" as "04")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05")" + as + R"("" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z")" + as + R"("z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700")" + as + R"("+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05 07:00",
       R"(parsing time "2006-01-02T15:04:05 07:00")" + as + R"(" 07:00" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2006-01-32T15:04:05Z", R"(parsing time "2006-01-32T15:04:05Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00",
       R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05+07:61",
       R"(parsing time "2006-01-02T15:04:05+07:61": time zone offset minute out of range)"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+07:00\xC3\xA9",
       R"(parsing time "2006-01-02T15:04:05+07:00\xc3\xa9": extra text: "\xc3\xa9")"},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.err);
  }
  auto err = ParseRFC3339("x").error();
  // The typed detail must be reachable from the general error. ASSERT guards the dereference on
  // the next line against a null pointer.
  ASSERT_NE(As<TimeParseError>(err), nullptr);
  EXPECT_EQ(As<TimeParseError>(err)->layout_elem, "2006");
}

TEST(TimeTest, UnixConversions) {
  Time t = Time::FromUnixNano(1700000000123456789);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);
  EXPECT_EQ(t.Offset(), 0);
  // Before 1970 the conversion rounds down: -1 ns is held as second -1 plus 999999999 ns, which
  // gives -1000 + 999 = -1 ms. Truncating towards zero would give 0.
  EXPECT_EQ(Time::FromUnixNano(-1).UnixMilli(), -1);
  // The fraction counts forward from the lower second, so -1500 ms is second -2 plus 500 ms and
  // shows as 58.5, not 59.5.
  EXPECT_EQ(Time::FromUnixMilli(-1500).FormatRFC3339Nano(),
            "1969-12-31T23:59:58.5Z");
  // Nanoseconds are carried in both directions: 1 s less 1 ns borrows a second, and below
  // 2500000000 ns adds two seconds and leaves half a second over.
  EXPECT_EQ(Time::FromUnix(1, -1).FormatRFC3339Nano(),
            "1970-01-01T00:00:00.999999999Z");
  EXPECT_EQ(Time::FromUnix(0, 2500000000).Unix(), 2);

  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(42));
  EXPECT_EQ(Time::FromSystemClock(tp).Unix(), 42);
  // The 5 ns can survive only where the platform's system_clock ticks in nanoseconds; a coarser
  // tick cannot hold this value.
  EXPECT_EQ(Time::FromUnix(42, 5).ToSystemClock().time_since_epoch(),
            std::chrono::nanoseconds(42000000005));

  Time now = Time::Now();
  EXPECT_EQ(now.Offset(), 0);
  // A lower bound, so the test keeps passing as years go by, but it does rely on the machine's
  // clock being set.
  EXPECT_GE(now.Year(), 2024);
}

TEST(TimeTest, CalendarFields) {
  // Every field has a different value, so a getter that returned the wrong field would be noticed.
  // Moving to UTC adds the seven hours: 15 becomes 22.
  Time t = Time::FromDate(2006, 1, 2, 15, 4, 5, 7, -7 * 3600);
  EXPECT_EQ(t.Year(), 2006);
  EXPECT_EQ(t.Month(), 1);
  EXPECT_EQ(t.Day(), 2);
  EXPECT_EQ(t.Hour(), 15);
  EXPECT_EQ(t.Minute(), 4);
  EXPECT_EQ(t.Second(), 5);
  EXPECT_EQ(t.Nanosecond(), 7);
  EXPECT_EQ(t.UTC().Hour(), 22);
}

TEST(TimeTest, AddSubAndCompare) {
  Time a = Time::FromUnix(0, 999999999);
  // One more nanosecond fills the second, so nsec_ must wrap to 0 and sec_ rise by one; equality
  // compares the two parts separately and would fail on an uncarried value.
  EXPECT_EQ(a.Add(Duration(1)), Time::FromUnix(1, 0));
  EXPECT_EQ(a.Add(-kSecond), Time::FromUnix(-1, 999999999));
  EXPECT_EQ(a.Add(kHour).Sub(a), kHour);
  // The later time is 2.499999999 s, so its nanosecond part is the smaller one. Sub has to combine
  // -2 s with +500000000 ns to reach -1.5 s.
  EXPECT_EQ(a.Sub(a.Add(kMillisecond * 1500)), -kMillisecond * 1500);

  // Instants compare regardless of the offset they are shown in.
  Time west = Time::FromDate(2006, 1, 2, 15, 4, 5, 0, -7 * 3600);
  // Seven hours west of UTC, 15:04:05 is this same 22:04:05, so only the stored offsets, -25200
  // and 0, differ.
  Time utc = Time::FromDate(2006, 1, 2, 22, 4, 5, 0);
  EXPECT_EQ(west, utc);
  EXPECT_NE(west.Offset(), utc.Offset());
  EXPECT_LT(utc, utc.Add(Duration(1)));
  EXPECT_GT(utc, Time());

  // Sub clamps to the range of Duration.
  Time far = Time::FromDate(3000, 1, 1, 0, 0, 0, 0);
  // The two times lie 2999 years apart, while 64-bit nanoseconds reach about 292 years. Both
  // directions are checked because each clamps to its own limit.
  EXPECT_EQ(Time().Sub(far).Nanoseconds(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(far.Sub(Time()).Nanoseconds(), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace kelvara::base
