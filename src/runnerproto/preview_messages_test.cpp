/*
 * Checks the JSON of the preview port messages, from default values to a filled list and an empty
 * one.
 */
#include "runnerproto/preview_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(PreviewPortsTest, RoundTrips) {
  EXPECT_EQ(base::Encode(PreviewPortsListRequest{}).value(), "{}");
  EXPECT_TRUE(base::Decode<PreviewPortsListRequest>("{}", base::DecodeMode::kStrict).has_value());

  // An unset list is written as null rather than left out; the last check in this test covers [],
  // which is a different value.
  EXPECT_EQ(base::Encode(PreviewPortsListResponse{}).value(),
            R"({"supported":false,"forwarder_port":0,"ports":null})");
  PreviewPortsListResponse r;
  ASSERT_TRUE(RoundTrips(
      R"({"supported":true,"forwarder_port":49983,"ports":[{"port":3000,"process_name":"node",)"
      R"("started_at":"2024-01-01T00:00:00Z"},{"port":8080}]})",
      &r));
  // The second entry carries only a port, so its missing name and start time read as empty
  // strings.
  EXPECT_EQ(r.ports->at(1), (PreviewListeningPort{8080, "", ""}));
  EXPECT_TRUE(
      RoundTrips<PreviewPortsListResponse>(R"({"supported":false,"forwarder_port":0,"ports":[]})"));
}

}  // namespace
}  // namespace kelvara::runnerproto
