// The manager's send, apply, pass-through, idle reaping and shutdown,
// in-process over the SDK fixture agent, as the turn runner calls them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/test_util.h"
#include "providers/acp/manager_test_util.h"
#include "providers/acp/script_agent_util.h"

namespace kelvara::acp {
namespace {

using ::testing::ElementsAre;
using test_util::kSafety;
using test_util::ManagerUnderTest;

// Sends turns through a real manager to the fixture agent and checks the process, its events, the
// log and the lifecycle records. Send builds the request, and TurnEvents reads one turn to its
// complete event. The tests cover queued sends, cancellation, verified selections, idle reaping
// and shutdown; the interval table alone needs no agent. Those that use the agent begin with this
// macro, which skips them with the reason when it is unavailable.
#define SKIP_WITHOUT_SDK_PEER()                                                          \
  do {                                                                                   \
    if (auto why = test_util::SDKPeerUnavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

const base::Context kBg = base::Context::Background();

SendMessageRequest Send(std::string chat, std::string content, std::vector<std::string> flags = {}) {
  SendMessageRequest r;
  r.chat_id = std::move(chat);
  r.workspace_id = "ws-1";
  r.provider_name = "fixture";
  r.provider_override = test_util::SDKProvider("fixture", std::move(flags));
  r.work_dir = test_util::PeersDir();
  r.content = std::move(content);
  return r;
}

// The events of the running turn up to its complete event.
std::vector<ACPEvent> TurnEvents(Process& p) {
  std::vector<ACPEvent> out;
  // One deadline covers the whole turn, not each event. If it passes or the stream ends, the list
  // comes back without a complete event, so callers check the last entry.
  auto [ctx, cancel] = base::WithTimeout(kBg, kSafety);
  for (;;) {
    auto ev = p.Events().Take(ctx);
    if (!ev || !*ev) break;
    out.push_back(std::move(**ev));
    if (out.back().type == ACPEventType::kComplete) break;
  }
  cancel();
  return out;
}

// Each test gets its own cache folder, as the test framework builds a new fixture object for every
// test.
class ManagerOpsTest : public ::testing::Test {
 protected:
  // The commit hook of every start goes below this folder (the reaper test
  // makes its manager itself).
  platform::TempFolder cache_;
  // Must stay below cache_: members are initialised in declaration order, and this one reads the
  // folder's path. They are destroyed in reverse, so the folder outlives the variable's override.
  platform::ScopedVariable xdg_{"XDG_CACHE_HOME", cache_.path()};
};

TEST_F(ManagerOpsTest, TurnsRunEndToEndAndASecondSendWaitsForTheFirstPrompt) {
  SKIP_WITHOUT_SDK_PEER();
  ManagerUnderTest mu;
  auto first = mu.m().SendMessage(kBg, Send("chat-1", "one"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->started_process);
  // Sent at once, without reading the first turn's events, so this call has both to wait for the
  // prompt and to clear the queue.
  auto second = mu.m().SendMessage(kBg, Send("chat-1", "two"));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->started_process);
  EXPECT_EQ(second->process, first->process);
  // Returned only after the first prompt had ended.
  EXPECT_GE(mu.logs().With("prompt completed").size(), 1u);
  Process& p = *second->process;
  auto [done_ctx, cancel] = base::WithTimeout(kBg, kSafety);
  // TryTake does not block, so the second prompt must have ended before the loop below drains the
  // queue.
  ASSERT_TRUE(p.WaitPromptDone(done_ctx));
  cancel();
  // The first turn's events were dropped before the second began.
  int completes = 0;
  bool chunk = false;
  while (auto ev = p.Events().TryTake()) {
    completes += ev->type == ACPEventType::kComplete;
    chunk = chunk || ev->type == ACPEventType::kToken;
  }
  // Two would mean that the first turn's complete event was still in the queue.
  EXPECT_EQ(completes, 1);
  EXPECT_TRUE(chunk);
  EXPECT_TRUE(mu.m().ShutdownAndWait());
}

TEST_F(ManagerOpsTest, CancellingTheSendersContextCancelsThePrompt) {
  SKIP_WITHOUT_SDK_PEER();
  ManagerUnderTest mu;
  auto [ctx, cancel] = base::WithCancel(kBg);
  // SendMessage returns while the held prompt is still open, which leaves something for cancel to
  // act on.
  auto sent = mu.m().SendMessage(ctx, Send("chat-1", "hold", {"--hold-prompt"}));
  ASSERT_TRUE(sent) << sent.error().Text();
  cancel();
  // Built on the background context: ctx is already cancelled and would end this wait at once.
  auto [done_ctx, release] = base::WithTimeout(kBg, kSafety);
  EXPECT_TRUE(sent->process->WaitPromptDone(done_ctx));
  release();
  // Cancelling a prompt ends the turn, not the process.
  EXPECT_EQ(sent->process->State(), kStateReady);
  // The process stays usable for the next turn.
  auto next = mu.m().SendMessage(kBg, Send("chat-1", "again", {"--hold-prompt"}));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_FALSE(next->started_process);
  // Shutdown during a running prompt retires it without waiting for the
  // retirement deadline.
  EXPECT_TRUE(mu.m().ShutdownAndWait());
  // The prompt is held open at shutdown, so this shows that it was cancelled and not waited out.
  EXPECT_THAT(mu.logs().AllText(), ::testing::Not(::testing::HasSubstr("retirement deadline exceeded")));
}

TEST_F(ManagerOpsTest, AVerifiedSelectionNeverStartsAProcess) {
  SKIP_WITHOUT_SDK_PEER();
  ManagerUnderTest mu;
  SendMessageRequest r = Send("chat-1", "q");
  // No process exists for the chat yet, so there is nothing the selection could have been verified
  // on.
  r.verified_selection = TurnSelection{"turn-1", "d", "code", "", std::nullopt};
  auto sent = mu.m().SendMessage(kBg, r);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(),
            "verified ACP turn selection lost its reusable process; connect and verify the accepted turn before "
            "dispatch");
  // Also when the live process would have to be replaced (another folder).
  auto live = mu.m().SendMessage(kBg, Send("chat-1", "q"));
  ASSERT_TRUE(live);
  // The turn is read to its end first, so the refusal below comes from the changed folder and not
  // from a busy process.
  EXPECT_EQ(TurnEvents(*live->process).back().type, ACPEventType::kComplete);
  r.work_dir = "/";
  auto replaced = mu.m().SendMessage(kBg, r);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().Text(), sent.error().Text());
  // Just the one start of the live process: neither refused send started a process, and the second
  // did not stop the running one.
  EXPECT_EQ(mu.Lifecycle().size(), 1u);
  EXPECT_TRUE(mu.m().ShutdownAndWait());
}

TEST_F(ManagerOpsTest, ApplyThenSendVerifiesTheSelection) {
  SKIP_WITHOUT_SDK_PEER();
  ManagerUnderTest mu;
  test_util::MemoryJournal journal;
  const TurnSelection code{"turn-1", "d", "code", "", std::nullopt};
  // Tried before any start, to show that applying a selection does not bring up a process.
  auto missing = mu.m().ApplyTurnSelection(kBg, "chat-1", journal, code);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "ACP process for chat chat-1 is not ready");
  // Both setters are called while building the list, and each must fail with the same text.
  for (const base::Status& st : {mu.m().SetSessionMode(kBg, "chat-1", "code"),
                                 mu.m().SetSessionConfigOption(kBg, "chat-1", "model", "m")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "no process for chat chat-1");
  }
  // The getters have no error to return, so a chat without a process reads as nullopt or empty.
  EXPECT_FALSE(mu.m().GetSessionModes("chat-1"));
  EXPECT_TRUE(mu.m().GetSessionCommands("chat-1").empty());
  EXPECT_TRUE(mu.m().GetSessionConfigOptions("chat-1").empty());

  StartProcessRequest start = ManagerUnderTest::Request("chat-1", {}, "fixture");
  ASSERT_TRUE(mu.m().StartProcess(kBg, start));
  auto applied = mu.m().ApplyTurnSelection(kBg, "chat-1", journal, code);
  ASSERT_TRUE(applied) << applied.error().Text();
  // A single pair of entries: the failed attempt at the top left no trace in the journal.
  EXPECT_THAT(journal.calls, ElementsAre("before 0", "after 0"));
  EXPECT_EQ(mu.m().GetSessionModes("chat-1")->current_mode_id, "code");
  SendMessageRequest r = Send("chat-1", "q");
  // The very selection just applied, so the checks inside SendMessage pass and the process is
  // reused.
  r.verified_selection = code;
  auto sent = mu.m().SendMessage(kBg, r);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_FALSE(sent->started_process);
  std::vector<ACPEvent> events = TurnEvents(*sent->process);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, ACPEventType::kComplete);
  EXPECT_TRUE(mu.m().ShutdownAndWait());
}

// The expected values are half the idle time, capped at 60 seconds: 90 seconds gives 45, while 600
// gives 300 and is cut to 60. Zero and negative times give the 60 second cap, and one millisecond
// stays one instead of being halved.
TEST(IdleReaper, IntervalTable) {
  struct Case {
    base::Duration idle, want;
  } cases[] = {
      {600 * base::kSecond, 60 * base::kSecond}, {90 * base::kSecond, 45 * base::kSecond},
      {base::kSecond, 500 * base::kMillisecond}, {base::Duration(), 60 * base::kSecond},
      {-base::kSecond, 60 * base::kSecond},      {base::kMillisecond, base::kMillisecond},
      {3600 * base::kSecond, 60 * base::kSecond},
  };
  for (const Case& c : cases) EXPECT_EQ(IdleReaperInterval(c.idle), c.want) << c.idle.String();
}

TEST_F(ManagerOpsTest, IdleProcessIsReapedAndShutdownRunsOnce) {
  SKIP_WITHOUT_SDK_PEER();
  auto logs = std::make_shared<test_util::RecordingHandler>();
  config::SystemConfig cfg = config::DefaultSystemConfig();
  cfg.acp.idle_timeout = 1;
  std::shared_ptr<Manager> m = Manager::NewManager(logging::Logger(logs), cfg);
  // The stop event for a reaped process arrives while the test is waiting, so it comes from
  // another thread and the list needs a lock.
  base::Mutex mu;
  std::vector<AgentLifecycleEvent> stopped;
  m->SetOnAgentLifecycle([&](const AgentLifecycleEvent& ev) {
    base::MutexLock lock(mu);
    if (ev.kind == "stopped") stopped.push_back(ev);
  });
  ASSERT_TRUE(m->StartProcess(kBg, ManagerUnderTest::Request("chat-1", {}, "fixture")));
  // Nothing asks for this stop; the test waits for the reaper to find the idle process by itself.
  ASSERT_TRUE(logs->WaitFor("stopped idle process"));
  auto reaped = logs->With("stopped idle process");
  EXPECT_EQ(test_util::AttrText(reaped[0], "chat_id"), "chat-1");
  EXPECT_EQ(logs->With("idle reaper started").size(), 1u);
  // Once the line is logged, the process has already left the registry.
  EXPECT_EQ(m->GetRegistry().Get("chat-1"), nullptr);
  {
    // Released before the shutdown below, whose stop event makes the callback take the same mutex;
    // holding it there would block the callback.
    base::MutexLock lock(mu);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].stop_reason, "idle_timeout");
  }
  // Shutdown retires what runs now, stops the reaper, and runs once.
  ASSERT_TRUE(m->StartProcess(kBg, ManagerUnderTest::Request("chat-2", {}, "fixture")));
  const base::Status first = m->ShutdownAndWait();
  EXPECT_TRUE(first);
  // The second call reports the same outcome as the first, and the single log line checked next
  // shows that the work was not repeated.
  EXPECT_EQ(m->ShutdownAndWait().has_value(), first.has_value());
  EXPECT_EQ(logs->With("shutting down ACP manager").size(), 1u);
  EXPECT_EQ(logs->With("idle reaper stopped").size(), 1u);
  EXPECT_TRUE(m->GetRegistry().List().empty());
  base::MutexLock lock(mu);
  // One stop from the reaper and one from the shutdown, told apart by their reasons.
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[1].stop_reason, "runner_shutdown");
}

}  // namespace
}  // namespace kelvara::acp
