// The one terminal outcome of a turn and the kinds its receipt records.
#include "runner/chat_execution.h"

#include <gtest/gtest.h>

#include <vector>

#include "runner/engine_link.h"
#include "runner/request_routing.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

// A zero duration leaves the field unset, as in a lifecycle that reports none.
rp::TurnLifecycle Lifecycle(std::string turn, std::string status, std::int64_t duration = 0) {
  rp::TurnLifecycle l;
  l.turn_id = std::move(turn);
  l.status = std::move(status);
  if (duration > 0) l.execution_duration_ms = rp::WireInt64(duration);
  return l;
}

// One run of the outcome logic: what the executor emits, how it returned and whether the turn was
// cancelled, followed by the lifecycle expected from Result.
struct OutcomeCase {
  const char* name;
  std::vector<rp::TurnLifecycle> emitted;
  std::optional<base::Error> run_error;
  bool cancelled;
  std::string status;
  std::string error;
  std::string issue_kind;  // empty: no wire error expected
  std::int64_t duration;
};

// Covers each way Result can settle: keep, build or replace. In "two outcomes" the first lifecycle
// (completed, 5) is held and the second (failed, 9) only marks the conflict, so the result is a
// failure that carries duration 5, not 9.
TEST(ExecutionOutcomeTest, SettlesOneTerminalLifecycle) {
  const base::Error boom("agent exploded");
  const std::vector<OutcomeCase> cases = {
      {"kept", {Lifecycle("t", "failed", 7)}, std::nullopt, false, "failed", "", "", 7},
      {"missing", {}, std::nullopt, false, "failed", "The executor returned without a terminal outcome.",
       "runner_execution_outcome_missing", 0},
      {"error without outcome", {}, boom, false, "failed", "agent exploded", "runner_execution_failed", 0},
      {"cancelled without outcome", {}, boom, true, "cancelled", "turn_stopped", "", 0},
      {"two outcomes", {Lifecycle("t", "completed", 5), Lifecycle("t", "failed", 9)}, std::nullopt, false, "failed",
       "The executor returned inconsistent terminal outcomes.", "runner_execution_outcome_invalid", 5},
      {"another turn", {Lifecycle("other", "completed", 3)}, std::nullopt, false, "failed",
       "The executor returned inconsistent terminal outcomes.", "runner_execution_outcome_invalid", 3},
      {"unknown status", {Lifecycle("t", "paused", 4)}, std::nullopt, false, "failed",
       "The executor returned inconsistent terminal outcomes.", "runner_execution_outcome_invalid", 4},
      {"completed with error", {Lifecycle("t", "completed", 2)}, boom, false, "failed", "agent exploded",
       "runner_execution_failed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionOutcome outcome;
    // Neither message may occupy the terminal slot; if one did, the lifecycles emitted next would
    // count as conflicts and the "kept" row would fail.
    EXPECT_FALSE(outcome.Capture(Lifecycle("t", "running")));
    EXPECT_FALSE(outcome.Capture(rp::TurnEvent{}));
    for (const auto& l : c.emitted) EXPECT_TRUE(outcome.Capture(l));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before Result is called, since Result looks at the context only while it builds a
    // missing outcome.
    if (c.cancelled) cancel(ErrTurnStopped());
    int sent = 0;
    auto l = outcome.Result(ctx, "t", c.run_error, [&](Message m) {
      ++sent;
      // Feeds the built lifecycle back as Result requires; without this it would find no terminal
      // outcome on its second read and return the "missing" failure for each empty row.
      outcome.Capture(m);
    });
    // The sink is used only when the executor emitted nothing. A replaced lifecycle is returned to
    // the caller but not sent.
    EXPECT_EQ(sent, c.emitted.empty() ? 1 : 0);
    EXPECT_EQ(l.turn_id, "t");
    EXPECT_EQ(l.status, c.status);
    EXPECT_EQ(l.error, c.error);
    if (c.issue_kind.empty()) {
      EXPECT_FALSE(l.wire_error.has_value() && !c.emitted.empty() && c.emitted[0].wire_error);
    } else {
      ASSERT_TRUE(l.wire_error);
      EXPECT_EQ(l.wire_error->normalized.issue_kind, c.issue_kind);
      EXPECT_EQ(l.wire_error->normalized.stage, "execution");
    }
    // An unset duration reads as 0, which is what the rows with a built lifecycle expect.
    EXPECT_EQ(l.execution_duration_ms.value_or(rp::WireInt64(0)).value, c.duration);
    cancel();
  }
}

// With no outcome emitted and a live context, the chat-busy error reaches Result as the run error.
// Its own wire error must survive, which the stage shows: "execution_handoff" instead of the
// "execution" that Result's generic wire error would have.
TEST(ExecutionOutcomeTest, AControlFailureLendsItsWireError) {
  ExecutionOutcome outcome;
  auto l = outcome.Result(base::Context::Background(), "t", ErrChatExecutionBusy(),
                          [&](Message m) { outcome.Capture(m); });
  ASSERT_TRUE(l.wire_error);
  EXPECT_EQ(l.wire_error->normalized.issue_kind, "chat_execution_busy");
  EXPECT_EQ(l.wire_error->normalized.stage, "execution_handoff");
  EXPECT_EQ(l.error, "The previous execution in this chat has not released its resources.");
}

// The RPC form of the error must carry the wire error in its data, checked by substrings so that
// other fields may be present.
TEST(ChatExecutionBusyTest, CarriesItsWireErrorToTheEngine) {
  base::RPCErrorObject rpc = ErrorToRPC(ErrChatExecutionBusy());
  EXPECT_EQ(rpc.message, "The previous execution in this chat has not released its resources.");
  std::string data = rpc.data.text;
  EXPECT_NE(data.find(R"("issue_kind":"chat_execution_busy")"), std::string::npos) << data;
  EXPECT_NE(data.find(R"("recovery":{"kind":"none","user_actionable":false})"), std::string::npos) << data;
}

// The first row sets both fields to show that the recovery kind wins. The row with blanks around
// its issue kind pins that matching trims while the returned text does not, and "rate_limited"
// stands for kinds that are not passed on.
TEST(FailureKindTest, FollowsTheIssueKind) {
  struct Case {
    std::string recovery;
    std::string issue_kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"authenticate", "context_length", "provider_authentication_required"},
      {" authenticate ", "", "provider_authentication_required"},
      {"", "authentication_required", "provider_authentication_required"},
      {"", "context_length", "context_length"},
      {"", " attachment_delivery_failed ", " attachment_delivery_failed "},
      {"", "chat_execution_busy", "chat_execution_busy"},
      {"", "runtime_software_toolchain_unavailable", "runtime_software_toolchain_unavailable"},
      {"", "rate_limited", ""},
      {"", "", ""},
  };
  EXPECT_EQ(TurnDispatchFailureKind(std::nullopt), "");
  for (const auto& c : cases) {
    rp::WireError w;
    w.recovery.kind = c.recovery;
    w.normalized.issue_kind = c.issue_kind;
    EXPECT_EQ(TurnDispatchFailureKind(w), c.want) << c.recovery << "/" << c.issue_kind;
  }
}

// The wrapped connection error shows that a cause is recognized through added context. The two
// "other" rows differ only in whether the base has ended, which alone turns the empty kind into
// "runner_shutdown".
TEST(StopKindTest, FollowsTheCause) {
  struct Case {
    std::optional<base::Error> cause;
    bool base_ended;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, ""},
      {ErrTurnStopped(), false, "turn_stopped"},
      {base::Wrap(ErrRunnerConnectionLost(), "callback"), false, "runner_connection_lost"},
      {ErrRunnerShutdown(), false, "runner_shutdown"},
      {base::Error("other"), false, ""},
      {base::Error("other"), true, "runner_shutdown"},
  };
  for (const auto& c : cases) {
    auto [base_ctx, base_cancel] = base::WithCancel(base::Context::Background());
    // Made from the background context and not from base_ctx, so that ending the base does not end
    // the turn and each row controls the two separately.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Without a cause the context stays live, which is the row that expects an empty kind.
    if (c.cause) cancel(*c.cause);
    if (c.base_ended) base_cancel();
    EXPECT_EQ(TurnStopKind(ctx, base_ctx), c.want) << (c.cause ? c.cause->Text() : "live");
    cancel();
    base_cancel();
  }
}

// Each refusal spoils one id and leaves the other valid, so both are shown to be checked; the last
// one uses a newline to show that blanks are not just spaces.
TEST(ExecutionIdentityTest, NeedsBothIdsWithoutSurroundingBlanks) {
  EXPECT_TRUE(ValidExecutionIdentity("t", "d"));
  EXPECT_FALSE(ValidExecutionIdentity("", "d"));
  EXPECT_FALSE(ValidExecutionIdentity("t", ""));
  EXPECT_FALSE(ValidExecutionIdentity(" t", "d"));
  EXPECT_FALSE(ValidExecutionIdentity("t", "d\n"));
}

}  // namespace
}  // namespace kelvara::runner
