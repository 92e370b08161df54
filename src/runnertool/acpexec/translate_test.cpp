/*
 * Runs scripted agent events through the translation and checks the turn events and the lifecycle
 * that come out. The fixture owns the queue, the state and a list of sent messages; most tests
 * hand their events to Run, which fills the queue, fires the prompt signal and translates on the
 * calling thread. The cancellation test translates on a second thread instead, which is why the
 * sent list has a lock and a condition variable. Other tests call the output, location and
 * compaction helpers with their own data or a queue of their own.
 */
#include "runnertool/acpexec/translate.h"

#include <gtest/gtest.h>

#include <thread>

#include "runnertool/acpexec/acpexec_testing.h"

namespace kelvara::acpexec {
namespace {

using acp::ACPEvent;
using acp::ACPEventType;
using testing::CapturedLog;

ACPEvent Event(ACPEventType type) {
  ACPEvent ev;
  ev.type = type;
  return ev;
}

ACPEvent Token(std::string text) {
  ACPEvent ev = Event(ACPEventType::kToken);
  ev.content = std::move(text);
  return ev;
}

ACPEvent Tool(ACPEventType type, std::string id, std::string status = "") {
  ACPEvent ev = Event(type);
  ev.tool_call_id = std::move(id);
  ev.tool_status = std::move(status);
  return ev;
}

// With no status, title or content the update is a pure chunk, which the translation stores and
// does not send.
ACPEvent Output(std::string id, std::string data) {
  ACPEvent ev = Tool(ACPEventType::kToolUpdate, std::move(id));
  ev.terminal_output = acp::TerminalOutputChunk{"term-1", std::move(data)};
  return ev;
}

// A translation over a scripted queue whose prompt is already done.
class TranslateTest : public ::testing::Test {
 protected:
  // The state stays in the fixture so that a test can look at what is left in it after the turn.
  // The queue is large enough for every script here, as Run offers all events before anything
  // reads them.
  TranslateTest() : events_(1024), state_(std::make_shared<TranslateState>()) {
    state_->prompt_done = std::make_shared<base::DoneSignal>();
  }

  base::Status Run(std::vector<ACPEvent> events, const base::Context& ctx = base::Context()) {
    for (auto& ev : events) EXPECT_TRUE(events_.TryOffer(std::move(ev)));
    // The prompt is over before translation begins, so these tests also show that queued events
    // are still handled after the signal.
    state_->prompt_done->Fire();
    return TranslateTurnWithState(ctx, "turn-1", events_, state_, Emitter());
  }

  // Called on whichever thread translates. It stores a copy under the lock and then wakes
  // AwaitSent.
  runner::EmitFunc Emitter() {
    return [this](const runner::Message& m) {
      base::MutexLock lock(mu_);
      sent_.push_back(m);
      cv_.SignalAll();
      return base::Ok();
    };
  }

  std::vector<runnerproto::TurnEvent> Events() {
    base::MutexLock lock(mu_);
    std::vector<runnerproto::TurnEvent> out;
    for (const auto& m : sent_) {
      if (const auto* ev = std::get_if<runnerproto::TurnEvent>(&m)) out.push_back(*ev);
    }
    return out;
  }
  std::vector<runnerproto::TurnLifecycle> Lifecycles() {
    base::MutexLock lock(mu_);
    std::vector<runnerproto::TurnLifecycle> out;
    for (const auto& m : sent_) {
      if (const auto* lc = std::get_if<runnerproto::TurnLifecycle>(&m)) out.push_back(*lc);
    }
    return out;
  }
  // Falls back to an empty lifecycle when none was sent, so the test fails on its checks instead
  // of reading past the end of the list.
  runnerproto::TurnLifecycle OnlyLifecycle() {
    auto all = Lifecycles();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? runnerproto::TurnLifecycle{} : all[0];
  }
  // Counts turn events and lifecycles alike, and waits with no time limit.
  void AwaitSent(std::size_t n) {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() KV_REQUIRES(mu_) { return sent_.size() >= n; });
  }

  base::BoundedQueue<ACPEvent> events_;
  std::shared_ptr<TranslateState> state_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<runner::Message> sent_ KV_GUARDED_BY(mu_);
};

TEST_F(TranslateTest, BlankTokensAreAnEmptyResponse) {
  // Both blank tokens go out as events 1 and 2 but do not count as activity, so the completion
  // turns into a failure. Run still returns success, since only a cancelled turn gives an error
  // status.
  EXPECT_TRUE(Run({Token("  "), Token("\n"), Event(ACPEventType::kComplete)}));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq.value, 1);
  EXPECT_EQ(events[1].seq.value, 2);
  auto lc = OnlyLifecycle();
  EXPECT_EQ(lc.status, "failed");
  ASSERT_TRUE(lc.wire_error);
  EXPECT_EQ(lc.wire_error->normalized.issue_kind, "provider_empty_response");
  EXPECT_EQ(lc.wire_error->normalized.name, "other");
  EXPECT_EQ(lc.wire_error->normalized.stage, "session_prompt");
  EXPECT_EQ(lc.wire_error->normalized.display_summary, "Agent returned no response");
  EXPECT_EQ(lc.error, "The agent completed without returning a response. Try again or choose another agent.");
}

TEST_F(TranslateTest, TextCompletesWithTheReportedUsage) {
  ACPEvent usage = Event(ACPEventType::kTurnUsage);
  usage.turn_usage = acp::TurnUsageEvent{};
  usage.turn_usage->input_tokens = 7;
  EXPECT_TRUE(Run({Token("hello"), usage, Event(ACPEventType::kComplete)}));
  auto lc = OnlyLifecycle();
  EXPECT_EQ(lc.status, "completed");
  EXPECT_EQ(lc.input_tokens, std::optional<std::int64_t>(7));
  // The token is the one event; the usage report travels in the lifecycle alone.
  EXPECT_EQ(Events().size(), 1u);
}

// No text or tool is sent in these turns, so the compaction alone decides. A completed one counts
// as activity, and a failed one gives its reason or, with an empty reason, the general sentence.
TEST_F(TranslateTest, CompactionDecidesAnOtherwiseSilentTurn) {
  struct Case {
    std::string status;
    std::string error;
    std::string want_status;
    std::string want_error;
  };
  const Case cases[] = {
      {"completed", "", "completed", ""},
      {"failed", "  context\n\ttoo   large ", "failed",
       "The agent could not compact this conversation: context too large. Try again, or start a new chat."},
      {"failed", "", "failed", "The agent could not compact this conversation. Try again, or start a new chat."},
  };
  // Each case needs a fresh state, because activity or a failure left by the one before would
  // change its outcome. These states have no prompt signal, so the completion is handled without a
  // wait.
  for (const Case& c : cases) {
    base::BoundedQueue<ACPEvent> queue(8);
    auto state = std::make_shared<TranslateState>();
    ACPEvent ev = Event(ACPEventType::kCompaction);
    ev.compaction = acp::CompactionEvent{"c1", c.status, 100, 10, c.error};
    ASSERT_TRUE(queue.TryOffer(ev));
    ASSERT_TRUE(queue.TryOffer(Event(ACPEventType::kComplete)));
    std::vector<runner::Message> sent;
    EXPECT_TRUE(TranslateTurnWithState(base::Context(), "t", queue, state, [&](const runner::Message& m) {
      sent.push_back(m);
      return base::Ok();
    }));
    // The compaction event itself comes first, the lifecycle second.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<runnerproto::TurnEvent>(sent[0]).compaction->status, c.status);
    const auto& lc = std::get<runnerproto::TurnLifecycle>(sent[1]);
    EXPECT_EQ(lc.status, c.want_status) << c.status;
    EXPECT_EQ(lc.error, c.want_error);
    if (c.want_status == "failed") {
      EXPECT_EQ(lc.wire_error->normalized.issue_kind, "compaction_failed");
    }
  }
}

TEST_F(TranslateTest, CancelWaitsForThePromptAndKeepsTheRunningUsage) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the translation starts, so the loop sees the cancellation while the prompt is
  // still open.
  cancel();
  ACPEvent update = Event(ACPEventType::kUsageUpdate);
  update.usage_update = acp::UsageUpdateEvent{};
  acp::RunningUsage running;
  running.calls = 1;
  running.input_tokens = 5;
  running.output_tokens = 2;
  running.model = "opus";
  update.usage_update->running_usage = running;
  ASSERT_TRUE(events_.TryOffer(update));
  base::Status result;
  std::thread t([&] { result = TranslateTurnWithState(ctx, "turn-1", events_, state_, Emitter()); });
  // The usage event is out, so the running usage is stored before the test goes on.
  AwaitSent(1);
  ASSERT_TRUE(events_.TryOffer(Token("still running")));  // the turn has not ended
  AwaitSent(2);
  // The queue is empty and the prompt is now over, which lets the loop look at the context and end
  // the turn as cancelled.
  state_->prompt_done->Fire();
  // The result is written on the other thread and may be read only after the join.
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrContextCanceled()));
  ASSERT_EQ(Events().size(), 2u);
  auto lc = OnlyLifecycle();
  EXPECT_EQ(lc.status, "cancelled");
  // No final usage report was sent, so the lifecycle falls back to the running usage: 5 input
  // tokens, marked incomplete, with one entry for the named model.
  EXPECT_EQ(lc.input_tokens, std::optional<std::int64_t>(5));
  EXPECT_EQ(lc.incomplete_reasons, std::vector<std::string>{"source_reported_incomplete"});
  ASSERT_EQ(lc.usage_by_model.size(), 1u);
  EXPECT_EQ(lc.usage_by_model[0].model.value, "opus");
  EXPECT_EQ(lc.usage_by_model[0].role, "main");
}

TEST_F(TranslateTest, CancelWithoutAPromptEndsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // Without a prompt signal there is nothing to wait for, and the loop ends on the cancellation
  // although the queue is open and empty.
  state_->prompt_done.reset();
  auto result = TranslateTurnWithState(ctx, "turn-1", events_, state_, Emitter());
  ASSERT_FALSE(result);
  EXPECT_EQ(OnlyLifecycle().status, "cancelled");
}

TEST_F(TranslateTest, StreamEndingBeforeCompleteFails) {
  // The queue is closed with no completion in it. The loop may notice the closed queue or the
  // fired signal first; both lead to the same failure.
  events_.Close();
  EXPECT_TRUE(Run({}));
  auto lc = OnlyLifecycle();
  EXPECT_EQ(lc.wire_error->normalized.issue_kind, "provider_stream_ended");
  EXPECT_EQ(lc.wire_error->normalized.stage, "provider_stream");
  EXPECT_EQ(lc.error, "The agent response stream ended before completion. Try again.");
}

// The token is visible activity, yet the turn does not complete: with no completion event the
// context decides, and a cancelled one takes precedence over the early end of the stream.
TEST_F(TranslateTest, StreamEndingAfterCancelIsCancelled) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  ASSERT_TRUE(events_.TryOffer(Token("x")));
  events_.Close();
  EXPECT_FALSE(Run({}, ctx));
  EXPECT_EQ(OnlyLifecycle().status, "cancelled");
}

TEST_F(TranslateTest, CommandOutputReachesOnlyTheFinalUpdateAsItsTail) {
  ACPEvent done = Tool(ACPEventType::kToolUpdate, "cmd", "completed");
  // The exit has no terminal id, so the id from the output chunks, term-1, must be the one in the
  // result.
  done.terminal_exit = acp::TerminalExit{"", 3};
  EXPECT_TRUE(Run({Tool(ACPEventType::kToolCall, "cmd"), Output("cmd", std::string(70000, 'a')), done,
                   Output("cmd", "late output"), Event(ACPEventType::kComplete)}));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);  // the call and its final update; the chunks make no message
  const auto& blocks = events[1].tool_content;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "terminal");
  EXPECT_EQ(blocks[0].terminal_id, "term-1");
  EXPECT_EQ(blocks[0].exit_code, std::optional<std::int64_t>(3));
  // 70000 bytes less the 65536 kept leaves 4464 omitted. In the raw literal the \n is a backslash
  // and an n, just as the newline is escaped in the encoded JSON.
  const std::string want = R"({"type":"text","text":"[4464 bytes of earlier output omitted]\n)" +
                           std::string(65536, 'a') + R"("})";
  EXPECT_EQ(blocks[1].content.text, want);
  EXPECT_TRUE(state_->commands.empty());
  EXPECT_EQ(OnlyLifecycle().status, "completed");
}

TEST(CommandOutputTest, TailStartsOnACharacter) {
  CommandOutput out;
  std::string euros;
  // Each euro sign takes three bytes, so the input has 90000. The first cut is at 90000 - 65536 =
  // 24464, the third byte of a character; one step further gives 24465, and 65535 bytes remain.
  for (int i = 0; i < 30000; ++i) euros += "\xE2\x82\xAC";
  out.Append(euros);
  EXPECT_EQ(out.omitted, 24465);
  EXPECT_EQ(out.tail.size(), 65535u);
  EXPECT_EQ(out.tail.substr(0, 3), "\xE2\x82\xAC");
  // The notice is 40 bytes long, its newline included.
  EXPECT_EQ(out.Text().substr(0, 40), "[24465 bytes of earlier output omitted]\n");
}

TEST_F(TranslateTest, SilentFinishedCommandHasAnEmptyTextTerminal) {
  // A failed command ends the same way as a completed one. No output was collected here, so the
  // exit alone makes it a command.
  ACPEvent done = Tool(ACPEventType::kToolUpdate, "cmd", "failed");
  done.terminal_exit = acp::TerminalExit{"term-9", 1};
  acp::ToolCallContent own_terminal;
  own_terminal.type = "terminal";
  own_terminal.terminal_id = "term-9";
  acp::ToolCallContent diff;
  diff.type = "diff";
  diff.path = "a.txt";
  diff.new_text = "x";
  // The agent's own terminal entry is replaced by the one built from the exit, and the diff is
  // kept after it. That leaves two blocks, not three.
  done.tool_content = {own_terminal, diff};
  EXPECT_TRUE(Run({done, Event(ACPEventType::kComplete)}));
  // Copied out, because the list that Events returns is gone at the end of this statement.
  const auto blocks = Events()[0].tool_content;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].terminal_id, "term-9");
  EXPECT_EQ(blocks[0].content.text, R"("")");
  EXPECT_EQ(blocks[1].type, "diff");
}

TEST_F(TranslateTest, FinalUpdateCarriesEarlierStructuredContentAndLocationsFollowTheirState) {
  ACPEvent call = Tool(ACPEventType::kToolCall, "t1");
  call.tool_name = "";
  call.tool_title = "Read file";
  ACPEvent progress = Tool(ACPEventType::kToolUpdate, "t1", "in_progress");
  // Only the progress update has structured content; the final one must get it from the state.
  progress.tool_structured_content = std::map<std::string, base::RawJSON>{{"lines", base::RawJSON("3")}};
  ACPEvent done = Tool(ACPEventType::kToolUpdate, "t1", "completed");
  done.tool_location_state = {.set = true, .null = true, .value = {}};
  EXPECT_TRUE(Run({call, progress, done, Event(ACPEventType::kComplete)}));
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].tool_name, "Read file");
  ASSERT_TRUE(events[0].tool_locations.has_value());
  // A tool call states its locations even when it has none, while an update that does not mention
  // them leaves the field absent.
  EXPECT_TRUE(events[0].tool_locations->empty());
  EXPECT_FALSE(events[1].tool_locations.has_value());
  ASSERT_TRUE(events[2].tool_structured_content.has_value());
  EXPECT_EQ(events[2].tool_structured_content->at("lines").text, "3");
  // Null locations give an empty list that is present together with the flag, so a cleared list
  // differs from one left alone.
  EXPECT_TRUE(events[2].tool_locations_null);
  EXPECT_TRUE(events[2].tool_locations.has_value());
  EXPECT_TRUE(state_->tool_results.empty());
}

TEST_F(TranslateTest, LateToolEventOfAnEarlierTurnIsLoggedNotSent) {
  CapturedLog log;
  ACPEvent late = Tool(ACPEventType::kToolUpdate, "old-tool", "completed");
  late.tool_origin = acp::ToolOrigin{"turn-0"};
  base::Status s;
  // Filled by hand instead of through Run, because this test passes its own logger.
  for (auto& ev : std::vector<ACPEvent>{late, Token("now"), Event(ACPEventType::kComplete)}) {
    ASSERT_TRUE(events_.TryOffer(std::move(ev)));
  }
  state_->prompt_done->Fire();
  EXPECT_TRUE(TranslateTurnWithState(base::Context(), "turn-1", events_, state_, Emitter(), log.Logger()));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  // The token is number 1, so the late event took no sequence number.
  EXPECT_EQ(events[0].seq.value, 1);
  EXPECT_EQ(log.Values("late ACP tool event retained outside successor turn", "owning_turn_id"),
            std::vector<std::string>{"turn-0"});
}

TEST_F(TranslateTest, ErrorEventFailsTheTurnWithItsWireError) {
  ACPEvent err = Event(ACPEventType::kError);
  err.provider_name = "claude";
  err.acp_error = acp::NormalizedError{};
  err.acp_error->name = "rate_limited";
  // The event's own error text is empty, so the message has to come from the normalized error.
  err.acp_error->message = "slow down";
  err.acp_error->stage = "session_prompt";
  err.recovery = acp::RecoveryHint{"retry", true};
  acp::AuthMethod sign_in;
  sign_in.id = "a";
  sign_in.type = "agent";
  sign_in.name = "Sign in";
  err.auth_methods = {sign_in};
  // The token is queued behind the error and must stay unread, as the error ends the turn.
  EXPECT_TRUE(Run({err, Token("never translated")}));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error, "slow down");
  auto lc = OnlyLifecycle();
  EXPECT_EQ(lc.error, "slow down");
  EXPECT_EQ(lc.wire_error->provider_name, "claude");
  EXPECT_EQ(lc.wire_error->normalized.name, "rate_limited");
  EXPECT_EQ(lc.wire_error->recovery.kind, "retry");
  ASSERT_EQ(lc.wire_error->auth_methods.size(), 1u);
  // The id "a" is not passed on, while the name is.
  EXPECT_EQ(lc.wire_error->auth_methods[0].id, "");
  EXPECT_EQ(lc.wire_error->auth_methods[0].name, "Sign in");
}

TEST(ToolLocationBlocksTest, RangeFromTheLineWhenThereIsNone) {
  acp::ToolCallLocation ranged{.path = "a", .range = acp::Range{{1, 2}, {3, 4}}, .line = 9};
  acp::ToolCallLocation lined{.path = "b", .range = std::nullopt, .line = 5};
  acp::ToolCallLocation bare{.path = "c", .range = std::nullopt, .line = 0};
  auto blocks = ToolLocationBlocks({ranged, lined, bare});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].range->end.character, 4);
  EXPECT_EQ(blocks[1].range->start.line, 4);
  EXPECT_EQ(blocks[1].range->end.line, 4);
  EXPECT_FALSE(blocks[2].range.has_value());
}

}  // namespace
}  // namespace kelvara::acpexec
