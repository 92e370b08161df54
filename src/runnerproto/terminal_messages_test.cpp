/*
 * Pins the JSON form of the terminal messages and the direction each one travels. Most tests
 * encode a default value to show which keys are written even when empty, then put a fuller text
 * through RoundTrips. Expected texts are compared character for character, so key order counts as
 * well as key names.
 */
#include "runnerproto/terminal_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/message.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

// Checked at compile time: the four streaming types satisfy Message, while the open request does
// not, so a change to either side stops the build.
static_assert(Message<TerminalInput> && Message<TerminalResize> && Message<TerminalOutput> &&
              Message<TerminalExit>);
static_assert(!Message<TerminalOpenRequest>);

TEST(TerminalMessagesTest, NotificationDirections) {
  // The lookup goes from C++ type to type name to method name; an empty result means the type has
  // no runner-to-engine method.
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<TerminalOutput>()), kMethodTerminalOutput);
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<TerminalExit>()), kMethodTerminalExit);
  // Input and resize travel from the engine: no runner-to-engine method.
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<TerminalInput>()), "");
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<TerminalResize>()), "");
  EXPECT_EQ(base::GoTypeName<TerminalInput>(), "runnerproto.TerminalInput");
}

TEST(TerminalOpenTest, RoundTrips) {
  // The lease, cwd, size, env and permission mode are absent from a default request, but an empty
  // terminal_id is still written.
  EXPECT_EQ(base::Encode(TerminalOpenRequest{}).value(),
            R"({"scope":{},"project":{},"terminal_id":""})");
  TerminalOpenRequest r;
  ASSERT_TRUE(RoundTrips(
      R"({"scope":{"chat_id":"c"},"project":{"workspace_project_id":"p"},)"
      R"("lease":{"lease_id":"l","capabilities":["terminal.open"],"issued_at":"0001-01-01T00:00:00Z",)"
      R"("expires_at":"2024-01-01T00:00:00Z"},"terminal_id":"t1","cwd":"src","cols":120,"rows":40,)"
      R"("env":{"A":"1","B":"\u003cx\u003e"},"permission_mode":"ask"})",
      &r));
  EXPECT_EQ(r.env.at("B"), "<x>");

  EXPECT_EQ(base::Encode(TerminalOpenResponse{}).value(), R"({"ok":false,"terminal_id":""})");
  EXPECT_TRUE(RoundTrips<TerminalOpenResponse>(
      R"({"ok":true,"terminal_id":"t1","cwd":"/w/src","pid":321,"buffer_replay":true})"));
}

TEST(TerminalCloseTest, RoundTripsWithoutALease) {
  EXPECT_EQ(base::Encode(TerminalCloseRequest{}).value(),
            R"({"scope":{},"project":{},"terminal_id":""})");
  EXPECT_TRUE(RoundTrips<TerminalCloseRequest>(
      R"({"scope":{},"project":{},"terminal_id":"t1","kill":true})"));
  // Strict decoding refuses the text although the value is null, because the close request has no
  // lease key.
  EXPECT_FALSE(base::Decode<TerminalCloseRequest>(R"({"lease":null})", base::DecodeMode::kStrict)
                   .has_value());
  EXPECT_TRUE(RoundTrips<TerminalCloseResponse>(R"({"ok":true,"terminal_id":"t1","closed":true})"));
  EXPECT_EQ(base::Encode(TerminalCloseResponse{}).value(),
            R"({"ok":false,"terminal_id":"","closed":false})");
}

TEST(TerminalStreamTest, BytesTravelAsBase64) {
  TerminalInput input;
  ASSERT_TRUE(RoundTrips(
      R"({"scope":{"chat_id":"c"},"project":{},"terminal_id":"t1","data":"bHMgLWwNAP8="})",
      &input));
  // The sample includes a zero byte and 0xff, which is never valid in UTF-8, so it shows that data
  // is handled as bytes and not as text.
  EXPECT_EQ(input.data, (std::vector<std::uint8_t>{'l', 's', ' ', '-', 'l', '\r', 0x00, 0xff}));
  // Data never set is null; set but empty is "".
  EXPECT_EQ(base::Encode(TerminalInput{}).value(),
            R"({"scope":{},"project":{},"terminal_id":"","data":null})");
  TerminalOutput output;
  output.terminal_id = "t1";
  // emplace() with no arguments makes the optional hold an empty vector, which encodes as ""
  // instead of null.
  output.data.emplace();
  EXPECT_EQ(base::Encode(output).value(), R"({"scope":{},"terminal_id":"t1","data":""})");
  EXPECT_TRUE(RoundTrips<TerminalOutput>(R"({"scope":{},"terminal_id":"t1","data":"G1sySg=="})"));

  // A cols of 0 keeps its key, unlike the untouched exit code in the exit test below.
  EXPECT_TRUE(RoundTrips<TerminalResize>(
      R"({"scope":{},"project":{},"terminal_id":"t1","cols":0,"rows":24})"));
}

TEST(TerminalExitTest, ExitCodeZeroIsLeftOut) {
  TerminalExit exit;
  exit.terminal_id = "t1";
  // An exit code left at its default writes no key, so a reader has to cope with a missing
  // exit_code; -1 below is written.
  EXPECT_EQ(base::Encode(exit).value(), R"({"scope":{},"terminal_id":"t1"})");
  exit.exit_code = -1;
  exit.reason = "killed";
  EXPECT_EQ(base::Encode(exit).value(),
            R"({"scope":{},"terminal_id":"t1","exit_code":-1,"reason":"killed"})");
  EXPECT_TRUE(
      RoundTrips<TerminalExit>(R"({"scope":{"turn_id":"x"},"terminal_id":"t","exit_code":2})"));
}

}  // namespace
}  // namespace kelvara::runnerproto
