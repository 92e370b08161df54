/*
 * Exercises the emitter against a fake link and a recorded engine connection, checking which
 * notification goes out, which error comes back and what is logged. The fixture swaps the
 * process-wide logger for a capturing one, so the log assertions see what the test itself emitted.
 * A test either passes a connection straight to NotifyTurnMessage or connects one on the fake link
 * and goes through EmitMessage, which returns nothing and is judged by its log or its output.
 */
#include "runner/message_emitter.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/capturing_handler_testing.h"
#include "logging/logger.h"
#include "runner/link_testing.h"

namespace kelvara::runner {
namespace {

using CapturingHandler = logging::logtest::CapturingHandler;

class MessageEmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetDefault hands back the logger it replaces; TearDown needs it to undo the swap for later
    // tests in the process.
    previous_ = logging::SetDefault(logging::Logger(handler_));
  }
  void TearDown() override { logging::SetDefault(previous_); }

  std::shared_ptr<CapturingHandler> handler_ = std::make_shared<CapturingHandler>();
  logging::Logger previous_;
  linktest::FakeLink link_;
  TurnSendTiming timing_;
  // Declared after link_ and timing_ because it holds references to both: members are destroyed in
  // reverse order, so the emitter goes first.
  MessageEmitter emitter_{link_, timing_};
};

runnerproto::TurnLifecycle FailedLifecycle() {
  runnerproto::TurnLifecycle l;
  l.turn_id = "turn-1";
  l.status = "failed";
  runnerproto::WireError err;
  err.message = "boom";
  err.normalized.issue_kind = "context_length";
  l.wire_error = err;
  return l;
}

TEST_F(MessageEmitterTest, WithoutAConnectionNamesTheMethod) {
  base::Status st = emitter_.NotifyTurnMessage(nullptr, FailedLifecycle(), "turn-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "runner_connection_lost: turn/lifecycle");
  EXPECT_TRUE(base::Is(st.error(), ErrRunnerConnectionLost()));

  // Nothing was connected on link_, so its transport is null. The direct call above returned its
  // error without logging, hence exactly one message.
  emitter_.EmitMessage(runnerproto::TerminalOutput{}, "");
  EXPECT_THAT(handler_->Messages(), ::testing::ElementsAre("runner client: emit dropped"));
}

TEST_F(MessageEmitterTest, UnknownKindsAreLoggedAndRefused) {
  linktest::EngineConn engine;
  base::Status st = emitter_.NotifyTurnMessage(engine.conn, runnerproto::CancelTurn{}, "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "runner client: not a runner→engine message: runnerproto.CancelTurn");
  EXPECT_THAT(handler_->Messages(),
              ::testing::ElementsAre("runner client: emit unknown message type"));
  EXPECT_EQ(engine.wire->OutCount(), 0u);
}

TEST_F(MessageEmitterTest, AFailedLifecycleIsFollowedByItsOperationalLog) {
  linktest::EngineConn engine;
  link_.Connect(engine.conn);
  emitter_.EmitMessage(FailedLifecycle(), "turn-1");
  linktest::WireMessage first = engine.wire->OutMessage(0);
  linktest::WireMessage second = engine.wire->OutMessage(1);
  EXPECT_EQ(first.method, "turn/lifecycle");
  EXPECT_FALSE(first.id.has_value());
  EXPECT_EQ(first.params.text, base::Encode(FailedLifecycle()).value());
  EXPECT_EQ(second.method, "runner/log");
  runnerproto::RunnerOperationalLog log =
      base::Decode<runnerproto::RunnerOperationalLog>(second.params.text).value();
  EXPECT_EQ(log.event, "runner_turn_failed");
  // The code comes from the normalized issue kind, not from the message "boom".
  EXPECT_EQ(log.failure_code, "context_length");
  EXPECT_EQ(log.turn_id, "turn-1");
}

TEST_F(MessageEmitterTest, EventsGoThroughTheSendTiming) {
  linktest::EngineConn engine;
  runnerproto::TurnEvent event;
  event.turn_id = "turn-1";
  event.type = "token";
  ASSERT_TRUE(emitter_.NotifyTurnMessage(engine.conn, event, "turn-1"));
  EXPECT_EQ(engine.wire->OutMessage(0).method, "turn/update");
  engine.Drop();
  ASSERT_FALSE(emitter_.NotifyTurnMessage(engine.conn, event, "turn-1"));
  // One send succeeded and one met the dropped connection, so one failure is counted.
  EXPECT_EQ(timing_.Snapshot().failures, 1);
}

}  // namespace
}  // namespace kelvara::runner
