/*
 * Checks how a Retry-After value turns into a wait and which date texts are accepted. The current
 * time is passed in as a fixed instant, so the waits are compared exactly and nothing sleeps.
 * Dates are tested both through the delay and through the parser alone, which does no trimming.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runnertool/sorvel/evaluation_internal.h"

namespace kelvara::sorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 1994-11-06 08:49:37 UTC.
const Clock::time_point kNov6 = Clock::time_point(784111777s);

TEST(RetryDelayTest, ReadsSmallSecondCountsAndNeverLargeOnes) {
  struct {
    std::optional<std::string_view> value;
    std::chrono::nanoseconds delay;
  } cases[] = {
      {"0", 0s},
      {"1", 1s},
      {"2", 2s},
      {" 2\t", 2s},
      {"0002", 2s},
      {"000", 0s},
      {"3", 3s},
      {"9", 3s},
      {"10", 3s},
      {"00010", 3s},
      {"99999999999999999999999999", 3s},
      {std::nullopt, 500ms},
      {"", 500ms},
      {"-1", 500ms},
      {"1.5", 500ms},
      {"+1", 500ms},
      {"soon", 500ms},
  };
  for (const auto& c : cases) {
    // value_or keeps the failure message printable for the case without a header.
    EXPECT_EQ(RetryDelay(c.value, kNov6), c.delay) << c.value.value_or("(absent)");
  }
}

TEST(RetryDelayTest, WaitsUntilAnHTTPDateInAnyOfItsForms) {
  // One second after kNov6 in the three forms, and past dates.
  for (std::string_view date : {"Sun, 06 Nov 1994 08:49:38 GMT", "Sunday, 06-Nov-94 08:49:38 GMT",
                                "Sun Nov  6 08:49:38 1994", "Sun Nov 06 08:49:38 1994"}) {
    EXPECT_EQ(RetryDelay(date, kNov6), 1s) << date;
  }
  // The clock is 300 ms past the date, so an unclamped difference would be negative.
  EXPECT_EQ(RetryDelay("Sun, 06 Nov 1994 08:49:37 GMT", kNov6 + 300ms), 0ns);
  EXPECT_EQ(RetryDelay("Sat, 05 Nov 1994 08:49:37 GMT", kNov6), 0ns);
  EXPECT_EQ(RetryDelay("Sun, 06 Nov 1994 08:50:37 GMT", kNov6), 60s);
}

TEST(ParseHTTPDateTest, RefusesWhatIsNoHTTPDate) {
  EXPECT_EQ(ParseHTTPDate("Thu, 01 Jan 1970 00:00:00 GMT"), Clock::time_point(0s));
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), Clock::time_point(0s));
  // Together with the 1970 case above, this checks both sides of the two-digit year limit of 69.
  EXPECT_EQ(ParseHTTPDate("Monday, 01-Jan-68 00:00:00 GMT"),
            ParseHTTPDate("Mon, 01 Jan 2068 00:00:00 GMT"));
  // Most of these differ from an accepted text in one place, such as a single-digit day, a
  // trailing space or minute 60.
  for (std::string_view text :
       {"Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 06 Nov 1994 08:49:37 GMT ",
        "Sun, 6 Nov 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:60:37 GMT",
        "1994-11-06T08:49:37Z", "Sun Nov 6 08:49:37"}) {
    EXPECT_FALSE(ParseHTTPDate(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kelvara::sorvel
