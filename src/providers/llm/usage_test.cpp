/*
 * Pins the JSON form of Usage, first by encoding counts set in code and then by a strict decode
 * and encode of a full sample.
 */
#include "providers/llm/usage.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara::llm {
namespace {

template <typename T>
void ExpectRoundTrip(const std::string& text) {
  auto decoded = base::Decode<T>(text, base::DecodeMode::kStrict);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  auto encoded = base::Encode(*decoded);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  EXPECT_EQ(*encoded, text);
}

TEST(UsageTest, UnreportedCountsAreLeftOutAndZeroIsKept) {
  Usage u;
  EXPECT_EQ(base::Encode(u).value(), "{}");
  // A count of 0 was reported and so is written, unlike the unset ones that gave {} above.
  u.prompt_tokens = 0;
  u.cache_lifetime_seconds = 300;
  EXPECT_EQ(base::Encode(u).value(), R"({"prompt_tokens":0,"cacheLifetimeSeconds":300})");
}

TEST(UsageTest, RoundTrips) {
  ExpectRoundTrip<Usage>(
      R"({"cache_unreported":true,"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
      R"("reasoning_tokens":1,"cache_read_tokens":2,"cache_write_5m_tokens":3,)"
      R"("cache_write_1h_tokens":4,"cacheLifetimeSeconds":3600})");
}

}  // namespace
}  // namespace kelvara::llm
