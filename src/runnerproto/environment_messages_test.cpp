/*
 * Checks the JSON of the environment capabilities messages, first with default values and then
 * with a filled-in response.
 */
#include "runnerproto/environment_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(EnvironmentCapabilitiesTest, RoundTrips) {
  EXPECT_EQ(base::Encode(EnvironmentCapabilitiesRequest{}).value(), R"({"scope":{}})");
  // An empty capabilities list is left out, while the protocol and both readiness flags are
  // written even when zero or false.
  EXPECT_EQ(base::Encode(EnvironmentCapabilitiesResponse{}).value(),
            R"({"ok":false,"protocol":{"major":0,"minor":0},"runner_bootstrap_ready":false,)"
            R"("environment_ready":false})");
  EnvironmentCapabilitiesResponse r;
  ASSERT_TRUE(
      RoundTrips(R"({"ok":true,"protocol":{"major":1,"minor":0},"capabilities":["git","node"],)"
                 R"("runner_bootstrap_ready":true,"environment_ready":false})",
                 &r));
  // Major 1 with minor 0 counts as protocol one.
  EXPECT_TRUE(r.protocol.IsProtocolOne());
}

}  // namespace
}  // namespace kelvara::runnerproto
