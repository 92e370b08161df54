/*
 * Checks the JSON of the command request and response: which keys an empty message still writes,
 * how a null lease decodes, and how filled-in documents map to fields.
 */
#include "runnerproto/command_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(CommandRunTest, RoundTrips) {
  EXPECT_EQ(base::Encode(CommandRunRequest{}).value(), R"({"scope":{},"project":{},"command":""})");
  // A null lease reads as none and is then left out.
  auto decoded = base::Decode<CommandRunRequest>(
      R"({"scope":{},"project":{},"lease":null,"command":"ls"})", base::DecodeMode::kStrict);
  // Stops here if decoding failed, since the lines below dereference the result.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->lease.has_value());
  EXPECT_EQ(base::Encode(*decoded).value(), R"({"scope":{},"project":{},"command":"ls"})");

  CommandRunRequest request;
  ASSERT_TRUE(RoundTrips(
      R"({"scope":{"chat_id":"c"},"project":{"workspace_project_id":"p"},)"
      R"("command":"npm test \u0026\u0026 echo ok","cwd":"web","timeout_seconds":60,)"
      R"("max_output_bytes":65536,"purpose":"verify","audit_mode":"engine","permission_mode":"ask"})",
      &request));
  EXPECT_EQ(request.command, "npm test && echo ok");
  EXPECT_EQ(request.audit_mode, kAuditModeEngine);

  // The exit code is always written, even 0.
  EXPECT_EQ(base::Encode(CommandRunResponse{}).value(), R"({"ok":false,"exit_code":0})");
  CommandRunResponse response;
  // The keys of the embedded OperationResult sit at the top level beside exit_code; duration_ms is
  // a quoted number, exit_code a bare one.
  ASSERT_TRUE(
      RoundTrips(R"({"ok":false,"error":"command failed","error_code":"command_exit_nonzero",)"
                 R"("duration_ms":"12","exit_code":1,"stdout":"a\n","stderr":"b\n","cwd":"/w/web",)"
                 R"("command":"npm test"})",
                 &response));
  EXPECT_EQ(response.stdout_text, "a\n");
  EXPECT_EQ(response.stderr_text, "b\n");
}

}  // namespace
}  // namespace kelvara::runnerproto
