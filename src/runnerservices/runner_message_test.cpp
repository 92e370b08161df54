/*
 * Pins how the held type of a Message drives everything else: MethodFor picks a notification
 * method from it, and the type name together with the JSON is enough to rebuild the record. The
 * tables use default-constructed records, because the method depends on the type and not on the
 * contents. Errors are compared by their whole text, so a change of wording fails here too.
 */
#include "runnerservices/runner_message.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kelvara::runnerservices {
namespace {

TEST(MethodForTest, RunnerToEngineRecords) {
  struct Case {
    Message message;
    std::string_view method;
  };
  const std::vector<Case> cases = {
      {runnerproto::TurnEvent{}, "turn/update"},
      {runnerproto::TurnLifecycle{}, "turn/lifecycle"},
      {runnerproto::ACPSessionStateSnapshot{}, "session/state"},
      {runnerproto::ACPProcessState{}, "session/process/state"},
      {runnerproto::ACPDebugEvent{}, "session/debug/event"},
      {runnerproto::AuditEvent{}, "audit/event"},
      {runnerproto::RunnerOperationalLog{}, "runner/log"},
      {runnerproto::TerminalOutput{}, "terminal/output"},
      {runnerproto::TerminalExit{}, "terminal/exit"},
      {runnerproto::WorkspaceChanged{}, "workspace/changed"},
  };
  for (const Case& c : cases) {
    base::Result<std::string_view> method = MethodFor(c.message);
    // The type name tells which table row failed, and the assertion leaves the test before an
    // error result is dereferenced.
    ASSERT_TRUE(method) << MessageTypeName(c.message);
    EXPECT_EQ(*method, c.method);
  }
}

// Takes the four engine-to-runner records and the empty message; the suffix is the same name
// MessageTypeName gives.
TEST(MethodForTest, AnyOtherRecordNamesItsType) {
  struct Case {
    Message message;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {runnerproto::DispatchTurn{},
       "runner client: not a runner→engine message: runnerproto.DispatchTurn"},
      {runnerproto::CancelTurn{},
       "runner client: not a runner→engine message: runnerproto.CancelTurn"},
      {runnerproto::TerminalInput{},
       "runner client: not a runner→engine message: runnerproto.TerminalInput"},
      {runnerproto::TerminalResize{},
       "runner client: not a runner→engine message: runnerproto.TerminalResize"},
      {Message{}, "runner client: not a runner→engine message: <nil>"},
  };
  for (const Case& c : cases) {
    base::Result<std::string_view> method = MethodFor(c.message);
    ASSERT_FALSE(method);
    EXPECT_EQ(method.error().Text(), c.text);
  }
}

TEST(RunnerMessageTest, DecodeInvertsEncode) {
  runnerproto::TerminalExit exit;
  exit.terminal_id = "t1";
  exit.exit_code = 3;
  const Message message = exit;
  const std::string json = EncodeMessage(message).value();
  base::Result<Message> back = DecodeMessage(MessageTypeName(message), json);
  ASSERT_TRUE(back);
  ASSERT_TRUE(std::holds_alternative<runnerproto::TerminalExit>(*back));
  // Comparing the two encodings needs no equality operator on the record.
  EXPECT_EQ(EncodeMessage(*back).value(), json);

  EXPECT_EQ(EncodeMessage(Message{}).value(), "null");
  // The JSON is valid, so the failure can only come from the name.
  base::Result<Message> unknown = DecodeMessage("runnerproto.Nothing", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            "runner client: not a runner→engine message: runnerproto.Nothing");
}

}  // namespace
}  // namespace kelvara::runnerservices
