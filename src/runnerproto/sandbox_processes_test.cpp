/*
 * Pins the JSON form of the process listing with an empty request, a default response and a full
 * response of two groups. RoundTrips fills r from the full text, and the later checks read r to
 * confirm that fractions, nulls and sizes sent as strings arrive as the right values.
 */
#include "runnerproto/sandbox_processes.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(SandboxProcessesListTest, RoundTrips) {
  EXPECT_EQ(base::Encode(SandboxProcessesListRequest{}).value(), "{}");
  // Strict decoding refuses a key the record does not list, here "x".
  EXPECT_FALSE(base::Decode<SandboxProcessesListRequest>(R"({"x":1})", base::DecodeMode::kStrict)
                   .has_value());

  // An unset list without kNullable is written as null, which stays distinct from the empty [] of
  // the second group below.
  EXPECT_EQ(base::Encode(SandboxProcessesListResponse{}).value(),
            R"({"supported":false,"measured_at":"0001-01-01T00:00:00Z","window_ms":0,)"
            R"("cpu_count":0,"memory_total_bytes":"0","groups":null})");

  SandboxProcessesListResponse r;
  ASSERT_TRUE(RoundTrips(
      R"({"supported":true,"measured_at":"2024-01-02T03:04:05Z","window_ms":250,)"
      R"("cpu_count":1.5,"memory_total_bytes":"8589934592","groups":[)"
      R"({"kind":"agent","chat_id":"c1","provider":"claude","state":"running","processes":[)"
      R"({"pid":10,"parent_pid":1,"command":"node agent.js","started_at":"2024-01-02T03:00:00Z",)"
      R"("cpu_percent":12.5,"memory_bytes":"1024"},)"
      R"({"pid":11,"parent_pid":10,"command":"sh","started_at":"2024-01-02T03:04:05Z",)"
      R"("cpu_percent":null,"memory_bytes":"0"}],"process_count":2,"cpu_percent":12.5,)"
      R"("memory_bytes":"1024"},)"
      R"({"kind":"other","processes":[],"process_count":0,"cpu_percent":null,"memory_bytes":"0"}]})",
      &r));
  EXPECT_DOUBLE_EQ(r.cpu_count, 1.5);
  // This size is 2 to the power 33, so a value narrowed to 32 bits would fail here.
  EXPECT_EQ(r.memory_total_bytes, 8589934592);
  // Ends the test before the indexing below can run past a shorter list.
  ASSERT_EQ(r.groups->size(), 2u);
  const SandboxProcessGroup& agent = (*r.groups)[0];
  EXPECT_EQ(agent.processes->at(0).cpu_percent, 12.5);
  EXPECT_FALSE(agent.processes->at(1).cpu_percent.has_value());
  EXPECT_FALSE((*r.groups)[1].cpu_percent.has_value());

  // Memory sizes are digit strings, not numbers.
  EXPECT_FALSE(base::Decode<SandboxProcessesListResponse>(R"({"memory_total_bytes":1})",
                                                          base::DecodeMode::kLenient)
                   .has_value());
}

}  // namespace
}  // namespace kelvara::runnerproto
