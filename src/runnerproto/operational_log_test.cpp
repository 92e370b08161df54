/*
 * Fixes the wire form of the operational log record and the method name it travels under.
 */
#include "runnerproto/operational_log.h"

#include <gtest/gtest.h>

#include "runnerproto/message.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

TEST(RunnerOperationalLogTest, Bytes) {
  // occurred_at stays unset and is still written, as year 1, while the empty turn_id is omitted.
  RunnerOperationalLog log;
  log.level = "error";
  log.event = "runner_project_materialization_failed";
  log.failure_code = "project_materialization_failed";
  EXPECT_EQ(base::Encode(log).value(),
            R"({"occurred_at":"0001-01-01T00:00:00Z","level":"error",)"
            R"("event":"runner_project_materialization_failed",)"
            R"("failure_code":"project_materialization_failed"})");
  // The fraction .000000008 checks that single nanoseconds survive.
  EXPECT_TRUE(testing::RoundTrips<RunnerOperationalLog>(
      R"({"occurred_at":"2025-03-04T05:06:07.000000008Z","level":"warn",)"
      R"("event":"runner_usage_unmapped","turn_id":"t","failure_code":"cost_unit_invalid"})"));
}

TEST(RunnerOperationalLogTest, IsSentAsRunnerLog) {
  // Losing kMessageType would break the build here; a name missing from the method table fails
  // below.
  static_assert(Message<RunnerOperationalLog>);
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<RunnerOperationalLog>()), "runner/log");
}

}  // namespace
}  // namespace kelvara::runnerproto
