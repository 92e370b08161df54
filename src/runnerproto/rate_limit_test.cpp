/*
 * Tests the rate-limit record in three ways: Validate against a table of small changes to a valid
 * record, strict JSON round trips that compare bytes, and agreement between the declared keys and
 * the described ones. Reading and validating stay separate steps: decoding takes an undeclared
 * status or a padded window as it is, and Validate is what refuses them.
 */
#include "runnerproto/rate_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "runnerproto/round_trip_testing.h"
#include "runnerproto/wire_description.h"

namespace kelvara::runnerproto {
namespace {

TEST(RateLimitTest, ValidateTable) {
  constexpr std::string_view kStatus = "invalid rate limit: status is not declared";
  constexpr std::string_view kOverage = "invalid rate limit: overage status is not declared";
  constexpr std::string_view kPercent =
      "invalid rate limit: used percent is not finite and from 0 to 100";
  constexpr std::string_view kWindow = "invalid rate limit: window is not constrained plain text";
  // Starts from the smallest record that passes, with only `status` set, and applies the row's
  // change to it, so a wrong result points at that change.
  auto with = [](auto change) {
    RateLimit r;
    r.status = "allowed";
    change(r);
    return r;
  };
  struct Case {
    std::string name;
    RateLimit limit;
    std::string_view error;  // empty: valid
  };
  const Case cases[] = {
      {"minimal", with([](RateLimit&) {}), ""},
      {"warning", with([](RateLimit& r) { r.status = "allowed_warning"; }), ""},
      {"rejected", with([](RateLimit& r) { r.status = "rejected"; }), ""},
      {"no status", with([](RateLimit& r) { r.status = ""; }), kStatus},
      {"unknown status", with([](RateLimit& r) { r.status = "warning"; }), kStatus},
      {"overage allowed", with([](RateLimit& r) { r.overage_status = "rejected"; }), ""},
      {"unknown overage", with([](RateLimit& r) { r.overage_status = "over"; }), kOverage},
      {"100 percent", with([](RateLimit& r) { r.used_percent = 100; }), ""},
      {"0 percent", with([](RateLimit& r) { r.used_percent = 0; }), ""},
      {"100.5 percent", with([](RateLimit& r) { r.used_percent = 100.5; }), kPercent},
      {"negative percent", with([](RateLimit& r) { r.used_percent = -0.1; }), kPercent},
      {"NaN percent",
       with([](RateLimit& r) { r.used_percent = std::numeric_limits<double>::quiet_NaN(); }),
       kPercent},
      {"infinite percent",
       with([](RateLimit& r) { r.used_percent = std::numeric_limits<double>::infinity(); }),
       kPercent},
      {"window", with([](RateLimit& r) { r.window = "5h"; }), ""},
      {"64-character window", with([](RateLimit& r) { r.window = std::string(64, 'w'); }), ""},
      {"65-character window", with([](RateLimit& r) { r.window = std::string(65, 'w'); }),
       kWindow},
      {"padded window", with([](RateLimit& r) { r.window = " 5h"; }), kWindow},
      {"window with a tab", with([](RateLimit& r) { r.window = "5\th"; }), kWindow},
      {"window not UTF-8", with([](RateLimit& r) { r.window = "5h\xff"; }), kWindow},
      // Status is checked first.
      {"every fault", with([](RateLimit& r) {
         r.status = "x";
         r.window = " ";
       }),
       kStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.limit.Validate();
    if (c.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a valid result.
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // Must stop here on an unexpected success, because the next line reads error(). The rows
      // after it are then not run.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(RateLimitTest, RoundTrips) {
  // `status` has no omit flag, so it is written even when empty; the other six keys are left out.
  EXPECT_TRUE(testing::RoundTrips<RateLimit>(R"({"status":""})"));
  // Since bytes are compared, the +05:30 offset and the .123 fraction must survive as written, not
  // be turned into UTC or rounded to seconds.
  EXPECT_TRUE(testing::RoundTrips<RateLimit>(
      R"({"window":"seven_day","status":"rejected","used_percent":99.5,)"
      R"("resets_at":"2025-01-01T00:00:00.123+05:30","overage_status":"allowed",)"
      R"("overage_resets_at":"2025-02-01T00:00:00Z","using_overage":true})"));
  // An undeclared word is read as it is, for Validate to refuse.
  RateLimit r;
  EXPECT_TRUE(testing::RoundTrips<RateLimit>(R"({"window":" w ","status":"nope"})", &r));
  EXPECT_FALSE(r.Validate().has_value());
  // A wrong JSON type, unlike a wrong word, already fails when read. The message names the window
  // type with the same text as the codec's kGoName.
  auto bad = base::Decode<RateLimit>(R"({"window":5,"status":"allowed"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "json: cannot unmarshal number into Go value of type runnerproto.RateLimitWindow");
}

TEST(RateLimitTest, DescribesItself) {
  EXPECT_EQ(WireTextMaxLength<RateLimitWindow>(), 64u);
  // MeaningKeys skips keys whose meaning is empty, so a key with a blank description counts as
  // missing here, as does a described key that is not declared.
  EXPECT_EQ(testing::MeaningKeys<RateLimit>(), testing::DeclaredKeys<RateLimit>());
}

}  // namespace
}  // namespace kelvara::runnerproto
