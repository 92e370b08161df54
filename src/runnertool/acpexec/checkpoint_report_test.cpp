/*
 * Checks session checkpoints from the plain callback call up to the report that the runner sends
 * from a pool, with a recording port in the engine's place. Tests of ReportCheckpoint run the
 * function it returns before they look at the port or the in-flight map, because the sending is
 * asynchronous. Two more tests cover what is derived from a dispatch: the resume decision and the
 * completed scope.
 */
#include "runnertool/acpexec/checkpoint_report.h"

#include <gtest/gtest.h>

#include "base/wait_first.h"
#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_runner.h"
#include "runnertool/acpexec/turn_scope.h"

namespace kelvara::acpexec {
namespace {

using testing::CapturedLog;
using testing::RecordingPort;

// The scope's chat id differs from the dispatch's, which shows which one is used where: the engine
// is told "scope-chat", while reports in flight are kept under "chat-1".
runnerproto::DispatchTurn Turn() {
  runnerproto::DispatchTurn d;
  d.turn_id = "turn-1";
  d.chat_id = "chat-1";
  d.root_chat_id = "root-1";
  d.workspace_id = "ws-1";
  d.account_id = "acct-1";
  d.provider = "claude";
  d.provider_family = "acp";
  d.scope.workspace_project_id = "proj-1";
  d.scope.chat_id = "scope-chat";
  return d;
}

class CheckpointTest : public ::testing::Test {
 protected:
  CheckpointTest() {
    RunnerOptions o;
    o.logger = log_.Logger();
    o.system_config = config::SystemConfig{};
    o.device_runner = true;
    runner_ = Runner::New(std::move(o));
  }
  // Runs before the members are destroyed, so the port and the log still exist while the runner
  // shuts down.
  ~CheckpointTest() override { (void)runner_->ShutdownAndWait(); }

  CapturedLog log_;
  std::shared_ptr<Runner> runner_;
  RecordingPort port_;
};

// A resume id made only of blanks counts as none and gives no decision; otherwise the trimmed id
// is to be loaded.
TEST(ResumeDecisionTest, FromTheDispatchedSession) {
  auto d = Turn();
  d.resume_acp_session_id = " \t ";
  EXPECT_FALSE(ResumeDecisionFromDispatch(d).has_value());
  d.resume_acp_session_id = "  sess-9 ";
  auto decision = ResumeDecisionFromDispatch(d);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->requested_provider_type, "acp");
  EXPECT_EQ(decision->requested_provider_name, "claude");
  EXPECT_EQ(decision->last_completed_acp_session_id, "sess-9");
  EXPECT_EQ(decision->initial_strategy, "load_session");
  EXPECT_EQ(decision->initial_reason, "engine_resume_checkpoint");
  EXPECT_TRUE(decision->last_completed_provider_name.empty());
}

// The dispatch's provider family ends up as the provider type, and its provider as the provider
// name.
TEST(CompletedTurnScopeTest, FillsOnlyEmptyMembers) {
  auto scope = CompletedTurnScope(Turn());
  EXPECT_EQ(scope.chat_id, "scope-chat");  // already set: kept
  EXPECT_EQ(scope.turn_id, "turn-1");
  EXPECT_EQ(scope.root_chat_id, "root-1");
  EXPECT_EQ(scope.account_id, "acct-1");
  EXPECT_EQ(scope.workspace_id, "ws-1");
  EXPECT_EQ(scope.provider_type, "acp");
  EXPECT_EQ(scope.provider_name, "claude");
  EXPECT_EQ(scope.workspace_project_id, "proj-1");
}

TEST_F(CheckpointTest, SendsTheCheckpointOnceThePromptReachedTheAgent) {
  auto wait = runner_->ReportCheckpoint(base::Context(), &port_, " sess-1 ", [] { return true; }, Turn());
  wait();
  ASSERT_EQ(port_.Calls().size(), 1u);
  // Pins the whole payload as text, member order included; the session id arrives trimmed.
  EXPECT_EQ(port_.Calls()[0],
            R"(session/checkpoint {"scope":{"account_id":"acct-1","workspace_id":"ws-1","workspace_project_id":"proj-1",)"
            R"("root_chat_id":"root-1","chat_id":"scope-chat","turn_id":"turn-1","provider_type":"acp",)"
            R"("provider_name":"claude"},"chat_id":"scope-chat","acp_session_id":"sess-1"})");
  EXPECT_TRUE(runner_->CheckpointReportsInFlight().empty());
}

// The trailing call on each line waits for the report at once. The first two return before
// anything is registered; the third registers and is withdrawn when the handoff answers false.
TEST_F(CheckpointTest, NothingIsSentOrRegisteredWithoutSessionPortOrHandoff) {
  runner_->ReportCheckpoint(base::Context(), &port_, "  ", [] { return true; }, Turn())();
  runner_->ReportCheckpoint(base::Context(), nullptr, "sess", [] { return true; }, Turn())();
  runner_->ReportCheckpoint(base::Context(), &port_, "sess", [] { return false; }, Turn())();
  EXPECT_TRUE(port_.Calls().empty());
  EXPECT_TRUE(runner_->CheckpointReportsInFlight().empty());
}

TEST_F(CheckpointTest, ACancelledTurnStillReports) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::DoneSignal handoff;
  // The handoff blocks until it is fired, so the cancellation is certain to come before the report
  // is sent. It captures a local by reference, so the wait below must finish before the test
  // returns.
  auto wait = runner_->ReportCheckpoint(ctx, &port_, "sess-1",
                                        [&] { return handoff.Wait(base::Context()); }, Turn());
  cancel();
  handoff.Fire();
  wait();
  EXPECT_EQ(port_.Calls().size(), 1u);
}

// The second report uses another session but the same chat, so its number replaces the failed one
// and its completion empties the map.
TEST_F(CheckpointTest, FailedReportStaysCountedUntilALaterOneCompletes) {
  port_.answer = [](const base::Context&, std::string_view) { return base::Status(base::Unexpected("engine away")); };
  runner_->ReportCheckpoint(base::Context(), &port_, "sess-1", [] { return true; }, Turn())();
  EXPECT_EQ(runner_->CheckpointReportsInFlight().count("chat-1"), 1u);
  EXPECT_EQ(log_.Values("acpexec: session checkpoint report failed", "error"),
            std::vector<std::string>{"engine away"});
  EXPECT_EQ(log_.Values("acpexec: session checkpoint report failed", "session_id"),
            std::vector<std::string>{"sess-1"});
  port_.answer = [](const base::Context&, std::string_view) { return base::Ok(); };
  runner_->ReportCheckpoint(base::Context(), &port_, "sess-2", [] { return true; }, Turn())();
  EXPECT_TRUE(runner_->CheckpointReportsInFlight().empty());
}

TEST_F(CheckpointTest, CompletingAnOlderReportKeepsTheNewer) {
  const auto older = runner_->BeginCheckpointReport("chat-1", "sess-1");
  const auto newer = runner_->BeginCheckpointReport("chat-1", "sess-2");
  // A blank session leaves the map alone: the chat's number is still `newer` below.
  EXPECT_EQ(runner_->BeginCheckpointReport("chat-1", " "), 0u);
  EXPECT_LT(older, newer);
  // The older number no longer matches the stored one, so nothing is erased.
  runner_->CompleteCheckpointReport("chat-1", older);
  EXPECT_EQ(runner_->CheckpointReportsInFlight().at("chat-1"), newer);
  runner_->CompleteCheckpointReport("chat-1", newer);
  EXPECT_TRUE(runner_->CheckpointReportsInFlight().empty());
}

// The port's error comes back without any added text.
TEST(ReportSessionCheckpointTest, ReturnsTheCallsError) {
  RecordingPort port;
  port.answer = [](const base::Context&, std::string_view) { return base::Status(base::Unexpected("refused")); };
  runnerproto::ExecutionScope scope;
  scope.chat_id = "c";
  auto sent = ReportSessionCheckpoint(base::Context(), &port, "s", scope);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "refused");
}

}  // namespace
}  // namespace kelvara::acpexec
