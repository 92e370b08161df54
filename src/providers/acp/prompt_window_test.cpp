/*
 * Exercises how a Process bounds one prompt: the context that times it out, the done and handoff
 * state between prompts, the shared cancellation deadline, the window that admits capability
 * calls, and quarantine after a stop. Two table tests then cover code outside Process: turning a
 * startup deadline into a classified error, and deciding whether replayed history counts as
 * progress. Each Process test builds its own instance, so no state passes between them. The
 * timeout cases run on the real clock and take a few seconds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "providers/acp/process.h"

namespace kelvara::acp {
namespace {

using namespace std::chrono_literals;

TEST(PromptWindowTest, NoTimeoutsMeansAPlainContext) {
  auto proc = Process::NewProcess({});
  // With no progress channel and neither bound set, release() is what ends the context. Both Err()
  // and Cause() must then say cancelled, so that a normal finish is not mistaken for a timeout.
  auto [ctx, release] = proc->BoundPromptContext(base::Context::Background(), nullptr, {}, {});
  EXPECT_FALSE(ctx.Done());
  release();
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(base::Is(*ctx.Err(), base::ErrContextCanceled()));
  EXPECT_TRUE(base::Is(*ctx.Cause(), base::ErrContextCanceled()));
}

TEST(PromptWindowTest, IdleAndAbsoluteTimeouts) {
  struct Case {
    const char* name;
    // An empty duration leaves that bound off, so each case arms exactly one of the two.
    base::Duration idle, absolute;
    bool progress;
    bool fires_during_progress;
  };
  const Case cases[] = {
      {"idle with progress never fires", 1 * base::kSecond, {}, true, false},
      {"idle without progress fires", 1 * base::kSecond, {}, false, true},
      {"absolute fires regardless", {}, 1 * base::kSecond, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = Process::NewProcess({});
    auto [progress, remove] = proc->InstallPromptProgressChannel();
    // With a 1 s idle bound, a signal every 0.3 s keeps restarting the wait, so 2.4 s pass without
    // it firing. Without signals it fires at about 1 s and the loop stops after its fourth sleep,
    // near 1.2 s. The absolute bound ends at the same point although signals keep coming.
    auto [ctx, release] = proc->BoundPromptContext(base::Context::Background(), progress, c.idle, c.absolute);
    // Progress every 0.3 s for 2.4 s; this is the load, not a synchronisation.
    for (int i = 0; i < 8 && !ctx.Done(); ++i) {
      if (c.progress) proc->SignalPromptProgress();
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(ctx.Done(), c.fires_during_progress);
    ctx.WaitFor(30s);  // without progress every bound ends it
    ASSERT_TRUE(ctx.Cause());
    EXPECT_TRUE(base::Is(*ctx.Cause(), base::ErrContextDeadlineExceeded())) << ctx.Cause()->Text();
    // Released only after the cause is read: releasing a context that is still live would record a
    // cancellation instead of the deadline.
    release();
    remove();
  }
}

TEST(PromptWindowTest, PromptDoneAndHandoff) {
  auto proc = Process::NewProcess({});
  // A new process has no prompt outstanding, so this returns at once. The background context has
  // no deadline, so a wait that did not return would hang the test.
  EXPECT_TRUE(proc->WaitPromptDone(base::Context::Background()));
  EXPECT_FALSE(proc->HasPendingPrompt());
  proc->ResetPromptDone();
  EXPECT_TRUE(proc->HasPendingPrompt());
  // Taken after the reset and kept by the test, so the same handoff can still be inspected once
  // the prompt is done.
  auto handoff = proc->CurrentPromptHandoff();
  handoff->Settle(true);
  bool cancelled = false;
  proc->SetPromptCancel([&] { cancelled = true; });
  proc->CancelPromptContext();
  EXPECT_TRUE(cancelled);
  // Signalled twice because finishing an already finished prompt must be harmless.
  proc->SignalPromptDone();
  proc->SignalPromptDone();
  EXPECT_TRUE(handoff->HandedOff());
  EXPECT_FALSE(proc->HasPendingPrompt());
  EXPECT_TRUE(proc->WaitPromptDone(base::Context::Background()));
}

TEST(PromptWindowTest, CancellationDeadlineIsSharedUntilCleared) {
  auto proc = Process::NewProcess({});
  const auto first = proc->CancellationDeadline();
  // The first call fixes the deadline and later calls return that same instant, so repeated
  // cancellation steps cannot extend it.
  EXPECT_EQ(proc->CancellationDeadline(), first);
  proc->ResetPromptDone();
  EXPECT_NE(proc->CancellationDeadline(), first);
  const auto fixed = proc->CancellationDeadline();
  // Quarantine comes before both ways of clearing: ResetPromptDone, which did move the deadline a
  // few lines up, and ClearSettledCancellationDeadline. Neither may change it now.
  proc->Quarantine();
  proc->ResetPromptDone();  // a retired process keeps its deadline
  proc->ClearSettledCancellationDeadline();
  EXPECT_EQ(proc->CancellationDeadline(), fixed);
}

TEST(PromptWindowTest, CapabilityWindow) {
  auto proc = Process::NewProcess({});
  proc->ClosePromptCapabilities();  // never opened: a closed, finished group
  EXPECT_TRUE(proc->CapabilityCallsDone()->Fired());
  EXPECT_FALSE(proc->BeginCapabilityRequest());
  proc->OpenPromptCapabilities();
  auto admitted = proc->BeginCapabilityRequest();
  ASSERT_TRUE(admitted);
  // Fetched while the window is still open, so it tracks the group that holds the admitted call.
  // Closing cancels that call's context at once, but the group finishes only when the call reports
  // done().
  auto done = proc->CapabilityCallsDone();
  proc->ClosePromptCapabilities();
  EXPECT_FALSE(done->Fired());
  EXPECT_TRUE(admitted->ctx.Done());
  EXPECT_FALSE(proc->BeginCapabilityRequest());
  admitted->done();
  EXPECT_TRUE(done->Fired());
  admitted->done();  // a second call does nothing
  EXPECT_TRUE(done->Fired());
}

TEST(PromptWindowTest, QuarantineOfAStoppedProcessKeepsItStopped) {
  auto proc = Process::NewProcess({});
  ASSERT_TRUE(proc->Stop());
  proc->Quarantine();
  EXPECT_EQ(proc->State(), kStateStopped);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so StopContext has no time to wait and can succeed only from a
  // result it already holds.
  cancel();
  EXPECT_TRUE(proc->StopContext(ctx));  // the stored result, at once
}

TEST(StartupFailureTest, Table) {
  struct Case {
    const char* name;
    base::Error err;
    std::string_view stage;
    std::string want_message;  // "" means unchanged
  };
  const Case cases[] = {
      {"a cancellation passes unchanged", base::ErrContextCanceled(), kStageSessionNew, ""},
      {"a deadline at a new session", base::ErrContextDeadlineExceeded(), kStageSessionNew,
       "The agent did not finish starting before its startup wait expired. Retry the turn."},
      {"a wrapped deadline at a load", base::Wrap(base::ErrContextDeadlineExceeded(), "session/load"),
       kStageSessionLoad,
       "The agent did not report loading progress for this chat's saved session. The saved session "
       "is unchanged; retry the turn."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error got = StartupFailure(c.err, c.stage);
    const ClassifiedError* classified = base::As<ClassifiedError>(got);
    if (c.want_message.empty()) {
      // Identity is compared, not just kind: an error that is not a deadline must come back as the
      // very same object.
      EXPECT_TRUE(got.SameAs(c.err));
      EXPECT_EQ(classified, nullptr);
      continue;
    }
    ASSERT_NE(classified, nullptr);
    EXPECT_EQ(classified->normalized.issue_kind, "agent_startup_timeout");
    EXPECT_EQ(classified->normalized.display_summary, "Agent startup timed out");
    EXPECT_EQ(classified->normalized.message, c.want_message);
    EXPECT_EQ(classified->normalized.stage, c.stage);
    EXPECT_EQ(classified->recovery.kind, "none");
    EXPECT_TRUE(classified->recovery.user_actionable);
    // The classified error must still match the deadline underneath, so callers that test for it
    // keep working.
    EXPECT_TRUE(base::Is(got, base::ErrContextDeadlineExceeded()));
  }
}

TEST(LoadProgressTest, Table) {
  struct Case {
    const char* block;
    bool want;
  };
  // Near pairs show what each kind needs: text must not be empty, and a resource link needs a name
  // as well as a uri.
  const Case blocks[] = {
      {R"({"type":"text","text":"hi"})", true},
      {R"({"type":"text","text":""})", false},
      {R"({"type":"image","data":"AAA"})", false},
      {R"({"type":"audio","data":"AAA","mimeType":"audio/wav"})", true},
      {R"({"type":"resource","resource":{"uri":"file:///a"}})", true},
      {R"({"type":"resource_link","uri":"file:///a"})", false},
      {R"({"type":"resource_link","uri":"file:///a","name":"a"})", true},
      {R"(not json)", false},
  };
  for (const Case& c : blocks) EXPECT_EQ(NativeHistoryContent(c.block), c.want) << c.block;

  ACPEvent blank;
  blank.tool_call_id = "  ";
  blank.tool_title = "Read";
  EXPECT_FALSE(ToolHistoryProgress(blank));
  ACPEvent null_input;
  null_input.tool_call_id = "t1";
  null_input.tool_input_set = true;
  // A JSON null counts as no input even though tool_input_set is true. The status added below is
  // what turns the same event into progress.
  null_input.tool_input = base::RawJSON("null");
  EXPECT_FALSE(ToolHistoryProgress(null_input));
  null_input.tool_status = "completed";
  EXPECT_TRUE(ToolHistoryProgress(null_input));
  ACPEvent diff;
  diff.tool_call_id = "t2";
  diff.tool_content = {ToolCallContent{"diff", {}, "a.txt", std::nullopt, std::string("x"), ""}};
  EXPECT_TRUE(ToolHistoryProgress(diff));
}

}  // namespace
}  // namespace kelvara::acp
