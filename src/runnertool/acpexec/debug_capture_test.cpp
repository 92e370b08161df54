/*
 * Drives the debug switch, the subscriptions and the process-state reports of a Runner through
 * processes that are registered by hand and never started. Emitted stands in for the receiving end
 * and collects what the Runner sends, so the cases compare counts and fields of the collected
 * messages. Whether a subscription exists is read from EnsureDebugSubscription, which returns true
 * only when it had to make one.
 */
#include "runnertool/acpexec/debug_capture.h"

#include <gtest/gtest.h>

#include "base/sync.h"
#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {
namespace {

using testing::CapturedLog;

// Keeps every message emitted to it.
struct Emitted {
  // Shared by the emit callback and the readers, so messages may arrive from another thread while
  // a case reads.
  base::Mutex mu;
  std::vector<runner::Message> messages KV_GUARDED_BY(mu);

  // The returned function keeps a bare pointer to this object, so it must not be called after the
  // object is gone.
  runner::EmitFunc Func() {
    return [this](const runner::Message& m) {
      base::MutexLock lock(mu);
      messages.push_back(m);
      return base::Ok();
    };
  }
  // Copies the messages of one type in the order they arrived. Nothing is removed, so a second
  // call returns the earlier ones again.
  template <typename T>
  std::vector<T> Of() {
    base::MutexLock lock(mu);
    std::vector<T> out;
    for (const auto& m : messages) {
      if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }
};

class DebugCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunnerOptions o;
    o.logger = log_.Logger();
    o.system_config = config::SystemConfig{};
    o.device_runner = true;
    runner_ = Runner::New(std::move(o));
  }
  void TearDown() override {
    // The processes made here have no agent behind them, so they leave the registry before the
    // runner shuts down.
    for (auto& p : processes_) (void)runner_->GetManager()->GetRegistry().UnregisterIfCurrent(p->ChatID(), p->ID(), p);
    EXPECT_TRUE(runner_->ShutdownAndWait());
  }
  std::shared_ptr<acp::Process> Register(std::string chat, std::string_view state) {
    acp::ProcessConfig config;
    // Must come before the next line, which moves the chat name away.
    config.id = "proc-" + chat;
    config.chat_id = std::move(chat);
    config.provider_name = "codex";
    auto p = acp::Process::NewProcess(config);
    // Sets the state directly, which lets a case begin with a ready or stopped process without
    // launching anything.
    p->SetStateForTesting(state);
    EXPECT_TRUE(runner_->GetManager()->GetRegistry().Register(p));
    processes_.push_back(p);
    return p;
  }
  // A turn of the chat remembers its workspace and account ids.
  void Remember(std::string chat, std::string workspace, std::string account) {
    runner_->RememberTurnScopeForTesting(chat, workspace, account);
  }

  CapturedLog log_;
  std::shared_ptr<Runner> runner_;
  std::vector<std::shared_ptr<acp::Process>> processes_;
};

TEST_F(DebugCaptureTest, SwitchingOnAndOffReportsEveryProcess) {
  auto ready = Register("chat-a", acp::kStateReady);
  Remember("chat-a", "ws-1", "acct-1");
  Emitted out;
  ASSERT_TRUE(runner_->SetDebugEnabled(base::Context::Background(), true, out.Func()));
  auto states = out.Of<runnerproto::ACPProcessState>();
  // One report for the one registered process. The check also guards the index below.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].workspace_id, "ws-1");
  EXPECT_EQ(states[0].account_id, "acct-1");
  EXPECT_EQ(states[0].process_id, "proc-chat-a");
  EXPECT_TRUE(states[0].debug_enabled);
  EXPECT_TRUE(states[0].active);
  EXPECT_TRUE(ready->DebugEnabled());
  // Already subscribed to that process: no new subscription.
  EXPECT_FALSE(runner_->EnsureDebugSubscription("ws-1", "chat-a", ready, out.Func()));

  ASSERT_TRUE(runner_->SetDebugEnabled(base::Context::Background(), false, out.Func()));
  states = out.Of<runnerproto::ACPProcessState>();
  // The list still holds the report from switching on, so the new one is at index 1.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(states[1].debug_enabled);
  EXPECT_FALSE(ready->DebugEnabled());
  // Switching off ended the subscription: switching on again makes a new one.
  ready->SetDebugEnabled(true, config::SystemConfig{});
  // The flag was set on the process itself, past the manager, so no subscription came with it.
  // True here therefore means that the old entry was really removed.
  EXPECT_TRUE(runner_->EnsureDebugSubscription("ws-1", "chat-a", ready, out.Func()));
}

TEST_F(DebugCaptureTest, OnWithoutEmitterSwitchesButReportsNothing) {
  auto ready = Register("chat-a", acp::kStateReady);
  // Without an emitter the switch still reaches the process, but there is nobody to report or
  // subscribe to.
  ASSERT_TRUE(runner_->SetDebugEnabled(base::Context::Background(), true, nullptr));
  EXPECT_TRUE(ready->DebugEnabled());
  Emitted out;
  // Nothing was subscribed, so a subscription with an emitter is new.
  EXPECT_TRUE(runner_->EnsureDebugSubscription("ws", "chat-a", ready, out.Func()));
  // Leaves debug_enabled unset, which must neither switch anything nor send a report.
  runnerproto::SetACPRuntimeConfigRequest untouched;
  ASSERT_TRUE(runner_->SetRuntimeConfig(base::Context::Background(), untouched, out.Func()));
  EXPECT_TRUE(ready->DebugEnabled());
  EXPECT_TRUE(out.Of<runnerproto::ACPProcessState>().empty());
  runnerproto::SetACPRuntimeConfigRequest off;
  off.debug_enabled = false;
  ASSERT_TRUE(runner_->SetRuntimeConfig(base::Context::Background(), off, out.Func()));
  EXPECT_FALSE(ready->DebugEnabled());
  // Just the explicit false produced a report; the unset request before it added none.
  EXPECT_EQ(out.Of<runnerproto::ACPProcessState>().size(), 1u);
}

TEST_F(DebugCaptureTest, BufferedMessagesNameTheirProcess) {
  auto ready = Register("chat-a", acp::kStateReady);
  ready->SetDebugEnabled(true, config::SystemConfig{});
  // The fourth field is the process id. The first message leaves it blank and is reported under
  // the current process, while the second keeps the earlier one it names.
  ready->SetStartupDebugCarryover({{"m1", base::Time(), "stdin", "", "{\"a\":1}"},
                                   {"m2", base::Time(), "stdout", "earlier-proc", "{}"}});
  Emitted out;
  runner_->EmitBufferedDebug("ws-9", ready, out.Func());
  auto events = out.Of<runnerproto::ACPDebugEvent>();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "m1");
  EXPECT_EQ(events[0].process_id, "proc-chat-a");
  EXPECT_EQ(events[0].workspace_id, "ws-9");
  EXPECT_EQ(events[0].chat_id, "chat-a");
  EXPECT_EQ(events[0].provider_name, "codex");
  EXPECT_EQ(events[0].data, "{\"a\":1}");
  EXPECT_EQ(events[1].process_id, "earlier-proc");
  EXPECT_EQ(events[1].direction, "stdout");
  auto state = ProcessStateFromACP("ws", "acct", *ready);
  EXPECT_EQ(state.debug_message_count, 2);
  // Counts the bytes of the data alone: 7 for {"a":1} and 2 for {}.
  EXPECT_EQ(state.debug_buffer_bytes, 9);
}

TEST_F(DebugCaptureTest, StoppedProcessReportedThroughLastEmitter) {
  Emitted first, last;
  auto p = Register("chat-a", acp::kStateStopped);
  p->SetDebugEnabled(true, config::SystemConfig{});
  p->SetStartupDebugCarryover({{"m1", base::Time(), "stdin", "", "x"}});
  Remember("chat-a", "ws-1", "acct-1");
  // The blank account must not wipe out acct-1, while the workspace does change; the stop report
  // below shows both.
  Remember("chat-a", "ws-2", "");
  ASSERT_TRUE(runner_->SetDebugEnabled(base::Context::Background(), false, first.Func()));
  // Replaces the remembered emitter, so the stop report has to arrive at this one.
  ASSERT_TRUE(runner_->SetDebugEnabled(base::Context::Background(), false, last.Func()));
  // Already 1, from the report of the switch just made. The stop may add exactly one more.
  const std::size_t before = last.Of<runnerproto::ACPProcessState>().size();
  runner_->HandleProcessStopped(p);
  auto states = last.Of<runnerproto::ACPProcessState>();
  ASSERT_EQ(states.size(), before + 1);
  const auto& stopped = states.back();
  EXPECT_EQ(stopped.workspace_id, "ws-2");
  EXPECT_EQ(stopped.account_id, "acct-1");
  EXPECT_FALSE(stopped.active);
  EXPECT_FALSE(stopped.debug_enabled);
  EXPECT_EQ(stopped.debug_message_count, 0);
  EXPECT_EQ(stopped.debug_buffer_bytes, 0);
  EXPECT_EQ(stopped.pid, 0);
  // The first emitter has its own switch report and nothing since, so the stop was not sent to
  // both.
  EXPECT_EQ(first.Of<runnerproto::ACPProcessState>().size(), 1u);
}

TEST(ProcessStateFromEventTest, EventStateDecidesActivity) {
  acp::ProcessConfig config;
  config.id = "p";
  config.chat_id = "c";
  auto p = acp::Process::NewProcess(config);
  p->SetStateForTesting(acp::kStateReady);
  struct Case {
    std::string state;
    std::string want_state;
    // The process itself stays ready throughout. An empty event state falls back to that, and an
    // unknown one is taken over by name but counts as inactive.
    bool want_active;
  } cases[] = {{"", "ready", true},         {"prompting", "prompting", true}, {"stopping", "stopping", false},
               {"error", "error", false},    {"unknown", "unknown", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    acp::ACPEvent ev;
    ev.process_state = acp::ProcessStateEvent{c.state};
    auto st = ProcessStateFromACPEvent("ws", "acct", *p, ev);
    EXPECT_EQ(st.state, c.want_state);
    EXPECT_EQ(st.active, c.want_active);
  }
}

}  // namespace
}  // namespace kelvara::acpexec
