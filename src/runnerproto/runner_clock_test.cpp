/*
 * Fixes the JSON form of the clock probe and its answer: a request without keys, and a result
 * whose 64-bit numbers travel as digit strings while the samples are plain numbers.
 */
#include "runnerproto/runner_clock.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(RunnerClockTest, RequestHasNoKeys) {
  EXPECT_EQ(base::Encode(RunnerClockRequest{}).value(), "{}");
  EXPECT_TRUE(base::Decode<RunnerClockRequest>("{}", base::DecodeMode::kStrict).has_value());
  auto extra = base::Decode<RunnerClockRequest>(R"({"at":1})", base::DecodeMode::kStrict);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().Text(), R"(json: unknown field "at")");
}

TEST(RunnerClockTest, ResultRoundTrips) {
  // Zero times and counts are still written as "0"; only the empty sample list is left out.
  EXPECT_EQ(base::Encode(RunnerClockResult{}).value(),
            R"({"received_at_unix_ms":"0","sent_at_unix_ms":"0","send_samples_dropped":"0",)"
            R"("send_failures":"0"})");
  RunnerClockResult r;
  // The samples must also keep their spelling, 12 without a fraction and 1e-7 with its exponent.
  ASSERT_TRUE(RoundTrips(
      R"({"received_at_unix_ms":"1717171717000","sent_at_unix_ms":"1717171717003",)"
      R"("send_samples_ms":[0.5,12,1e-7],"send_samples_dropped":"2","send_failures":"1"})",
      &r));
  EXPECT_EQ(r.send_samples_ms, (std::vector<double>{0.5, 12, 1e-7}));
  EXPECT_EQ(r.received_at_unix_ms, 1717171717000);
}

}  // namespace
}  // namespace kelvara::runnerproto
