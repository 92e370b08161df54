// Usage, sub-agents and the Copilot CLI's events through a process on the
// scripted agent, which speaks the vendors' own method names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/acp/usage_test_util.h"

namespace kelvara::acp {
namespace {

using namespace usage_test;  // NOLINT

// Plays scripted protocol steps to a process under one provider name and checks the events and log
// records that come out. Small helpers build the vendors' notifications, and Prompted starts the
// process and its first prompt. The order of the steps matters: what follows kAwaitPrompt arrives
// while the prompt runs, and what follows its reply arrives when no prompt owns it. The sign-in
// test needs no agent and asks a process directly to classify an error.
std::string SDKMessage(std::string_view id, int input) {
  return Notify(kClaudeSDKMessageMethod,
                R"({"sessionId":"s1","message":{"type":"assistant","parent_tool_use_id":null,"message":{"id":")" +
                    std::string(id) + R"(","model":"opus","usage":{"input_tokens":)" + std::to_string(input) +
                    R"(,"output_tokens":1}}}})");
}

TEST_F(UsageProcessTest, ClaudeRunningUsageOnlyOnChangeAndOnlyDuringThePrompt) {
  AgentUnderTest& a = Prompted("claude-acp", {
      std::string(kAwaitPrompt),
      SDKMessage("m1", 10),
      SDKMessage("m1", 10),  // the same figures: nothing new
      SDKMessage("m1", 30),
      SDKMessage("m2", 5),
      std::string(kEndTurn),
      SDKMessage("m3", 99),  // no prompt owns it
      Update("s1", R"({"sessionUpdate":"session_info_update","title":"after"})"),
  });
  // The title update is the script's last step, so once its event is in, the m3 message sent
  // before it has had its chance to produce one.
  ASSERT_TRUE(a.WaitEvent(ACPEventType::kSessionInfo));
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  for (const ACPEvent& ev : a.EventsOf({ACPEventType::kUsageUpdate})) {
    ASSERT_TRUE(ev.usage_update->running_usage);
    seen.emplace_back(ev.usage_update->running_usage->calls, *ev.usage_update->running_usage->input_tokens);
  }
  // The first m1 gives one call with 10 tokens. The repeat changes nothing, and the third m1
  // replaces the call, giving 30 and not 50. Then m2 adds a second call: 30 + 5 = 35.
  EXPECT_THAT(seen, ::testing::ElementsAre(std::pair<std::int64_t, std::int64_t>{1, 10},
                                           std::pair<std::int64_t, std::int64_t>{1, 30},
                                           std::pair<std::int64_t, std::int64_t>{2, 35}));
}

TEST_F(UsageProcessTest, NativeSubagentCallStreamsItsTextAndEnds) {
  AgentUnderTest& a = Prompted("codex-acp", {
      std::string(kAwaitPrompt),
      Update("s1", R"({"sessionUpdate":"subagent_spawned","subagentSessionId":"c1","name":"","task":""})"),
      Update("c1", Chunk("a")),
      Update("c1", Chunk("b")),
      Update("c1", R"({"sessionUpdate":"tool_call","toolCallId":"x","title":"Read","kind":"read","status":"pending"})"),
      Update("s1", R"({"sessionUpdate":"subagent_state_update","subagentSessionId":"c1","state":"running"})"),
      Update("s1", R"({"sessionUpdate":"subagent_state_update","subagentSessionId":"c1","state":"cancelled","output":"final"})"),
      Update("c1", Chunk("late")),
      std::string(kEndTurn),
  });
  const std::string call = "acp-subagent-ca16ffc6be1d3f6b4593c37b";
  std::vector<ACPEvent> tools = a.EventsOf({ACPEventType::kToolCall, ACPEventType::kToolUpdate});
  // The five are the spawn, the two text chunks, the child's own tool call and the end. The
  // running state and the late chunk add none.
  ASSERT_EQ(tools.size(), 5u) << a.logs().AllText();
  EXPECT_EQ(tools[0].type, ACPEventType::kToolCall);
  EXPECT_EQ(tools[0].tool_call_id, call);
  EXPECT_EQ(tools[0].tool_name, "Agent");
  // The spawn had an empty name and task, so both fall back to defaults: the name to "Sub-agent",
  // which doubles the word here, and the prompt to "Delegated task".
  EXPECT_EQ(tools[0].tool_title, "Sub-agent Sub-agent");
  EXPECT_EQ(tools[0].tool_status, "in_progress");
  EXPECT_THAT(tools[0].tool_input.text, ::testing::HasSubstr(R"("prompt":"Delegated task","subagentState":"running")"));
  // Each update carries the whole text so far, not just the new chunk.
  EXPECT_EQ(FirstText(tools[1]), "a");
  EXPECT_EQ(FirstText(tools[2]), "ab");
  // The child's call id is scoped by turn and child session, so the same id used by another child
  // cannot clash with it.
  EXPECT_EQ(tools[3].tool_call_id, ScopedNativeID("acp-child-call", {"T", "c1", "x"}));
  EXPECT_EQ(tools[3].parent_tool_call_id, call);
  // A cancelled sub-agent ends as a failed tool call.
  EXPECT_EQ(tools[4].tool_status, "failed");
  EXPECT_EQ(FirstText(tools[4]), "ab");  // streamed text wins over the final output
  // Of the two state updates, only "cancelled" ended the call; "running" is ignored and leaves
  // this record.
  EXPECT_EQ(a.logs().With("ignoring malformed native ACP sub-agent state").size(), 1u);

  // Codex cannot count the sub-agent's usage.
  ASSERT_TRUE(a.WaitEvent(ACPEventType::kComplete));
  auto turns = a.EventsOf({ACPEventType::kTurnUsage});
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].turn_usage->incomplete_reasons, std::vector<std::string>{"subagent_usage_unreported"});
}

std::string GrokNotify(std::string_view update) {
  return Notify(kGrokSessionNotificationMethod, R"({"sessionId":"s1","update":)" + std::string(update) + "}");
}

// The script awaits the session usage request only after the prompt's reply, because the process
// asks for it once it has the prompt result. The context size comes from that result's meta and
// the cost from the second answer.
TEST_F(UsageProcessTest, GrokSubagentAndTurnEnd) {
  AgentUnderTest& a = Prompted("grok-build", {
      std::string(kAwaitPrompt),
      GrokNotify(R"({"sessionUpdate":"subagent_spawned","child_session_id":"g1","subagent_type":"explore"})"),
      GrokNotify(R"({"sessionUpdate":"subagent_finished","child_session_id":"g1","status":"canceled","output":"o"})"),
      R"({"reply":{"result":{"stopReason":"end_turn","_meta":{"totalTokens":1200}}}})",
      std::string(R"({"await":{"method":")") + std::string(kGrokSessionUsageMethod) + R"("}})",
      R"({"reply":{"result":{"usage":{"costUsdTicks":25000000000}}}})",
  });
  auto tools = a.EventsOf({ACPEventType::kToolCall, ACPEventType::kToolUpdate});
  // One event for the spawn and one for the finish, whose "canceled" becomes "failed".
  ASSERT_EQ(tools.size(), 2u) << a.logs().AllText();
  EXPECT_EQ(tools[0].tool_title, "Sub-agent explore");
  EXPECT_EQ(tools[1].tool_status, "failed");
  EXPECT_EQ(FirstText(tools[1]), "o");
  auto usage = a.EventsOf({ACPEventType::kUsageUpdate});
  ASSERT_EQ(usage.size(), 1u) << a.logs().AllText();
  EXPECT_EQ(usage[0].usage_update->context_used, 1200);
  ASSERT_TRUE(usage[0].usage_update->cost);
  // 25000000000 ticks come out as 2.5 USD, so one dollar is 10000000000 ticks.
  EXPECT_DOUBLE_EQ(usage[0].usage_update->cost->total_cost, 2.5);
  EXPECT_EQ(usage[0].usage_update->cost->currency, "USD");
}

TEST_F(UsageProcessTest, CopilotTasksBecomeSubagents) {
  AgentUnderTest& a = Prompted("github-copilot-cli", {
      std::string(kAwaitPrompt),
      TaskCall("k1", R"({"agent_type":"code-review","name":"reviewer","prompt":"look"})"),
      CopilotEvent("assistant.usage", "ag1",
                   R"({"model":"m","inputTokens":10,"outputTokens":1,"copilotUsage":{"totalNanoAiu":2000000000}})"),
      CopilotEvent("assistant.usage", "ag1",
                   R"({"model":"m","inputTokens":5,"outputTokens":1,"copilotUsage":{"totalNanoAiu":500000000}})"),
      Update("s1", Chunk("one")),
      TaskCall("k2", R"({"agent_type":"explore","prompt":"dig"})"),
      Update("s1", Chunk("two")),
      std::string(kEndTurn),
  });
  auto tools = a.EventsOf({ACPEventType::kToolCall, ACPEventType::kToolUpdate});
  // In order: the first task, one update per usage event, the text "one", and the second task.
  ASSERT_EQ(tools.size(), 5u) << a.logs().AllText();
  EXPECT_EQ(tools[0].tool_call_id, "acp-subagent-f39865b834f2f15a558345d3");
  EXPECT_EQ(tools[0].tool_title, "Sub-agent reviewer");
  ASSERT_TRUE(tools[2].subagent_usage);
  // The second update holds the sum of both calls, not the last one: 10 + 5 = 15 input tokens, and
  // 2000000000 + 500000000 nano units = 2.5 credits.
  EXPECT_EQ(tools[2].subagent_usage->input_tokens, 15);
  ASSERT_TRUE(tools[2].subagent_usage->cost);
  EXPECT_DOUBLE_EQ(tools[2].subagent_usage->cost->amount, 2.5);
  EXPECT_EQ(tools[2].subagent_usage->cost->unit, "AI Credits");
  EXPECT_EQ(FirstText(tools[3]), "one");  // the only open task takes the text
  // The second task gives no name, so its title falls back to the agent type.
  EXPECT_EQ(tools[4].tool_title, "Sub-agent explore");
  // Two open tasks: the text is nobody's.
  EXPECT_TRUE(a.EventsOf({ACPEventType::kToken}).empty());
  auto dropped = a.logs().With("Copilot CLI sub-agent text not attributed");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(test_util::AttrText(dropped[0], "event"), "acp_copilot_subagent_text_unattributed");
}

// The session totals of one prompt are the next prompt's baseline.
TEST_F(UsageProcessTest, CopilotSessionTotalsCarryToTheNextPrompt) {
  // The empty agent id makes these calls of the main agent, the ones compared with the session
  // totals.
  auto usage = [](int in, int out) {
    return CopilotEvent("assistant.usage", "",
                        R"({"model":"m","inputTokens":)" + std::to_string(in) + R"(,"outputTokens":)" +
                            std::to_string(out) + "}");
  };
  AgentUnderTest& a = Prompted("github-copilot-cli", {
      std::string(kAwaitPrompt),
      usage(10, 1),
      usage(20, 2),
      R"({"reply":{"result":{"stopReason":"end_turn","usage":{"inputTokens":30,"outputTokens":3}}}})",
      std::string(kAwaitPrompt),
      usage(15, 2),
      R"({"reply":{"result":{"stopReason":"end_turn","usage":{"inputTokens":50,"outputTokens":5}}}})",
  });
  // The second prompt goes to the same process and session; otherwise the stored totals would not
  // be its baseline.
  PromptRequest again;
  again.blocks = {base::RawJSON(R"({"type":"text","text":"more"})")};
  ASSERT_TRUE(a.proc().SendPrompt(base::Context::Background(), again));
  auto turns = a.EventsOf({ACPEventType::kTurnUsage});
  ASSERT_EQ(turns.size(), 2u);
  // The first prompt counts from zero, and its calls add up to what was reported, 10 + 20 = 30
  // input and 1 + 2 = 3 output, so nothing is marked incomplete.
  EXPECT_EQ(turns[0].turn_usage->input_tokens, 30);
  EXPECT_TRUE(turns[0].turn_usage->incomplete_reasons.empty());
  // 50 - 30 reported, 15 seen in calls.
  EXPECT_EQ(turns[1].turn_usage->input_tokens, 20);
  // Output is 5 - 3 = 2, which the call covers in full, so the shortfall named below comes from
  // the input alone.
  EXPECT_EQ(turns[1].turn_usage->output_tokens, 2);
  EXPECT_EQ(turns[1].turn_usage->incomplete_reasons, std::vector<std::string>{"calls_short_of_total"});
  ASSERT_EQ(turns[1].turn_usage->by_model.size(), 1u);
  // The model row holds only what the calls showed; the 5 tokens missing from the total of 20 are
  // not assigned to the model.
  EXPECT_EQ(turns[1].turn_usage->by_model[0].input_tokens, 15);
}

TEST(CopilotSignInTest, AuthenticationCategoryIsASignInRefusal) {
  struct Case {
    std::string data;
    bool refused;
  };
  // Code and message are the same in every case, so only the category in the error data can make
  // the difference. The empty data checks that an error without any is still classified, just not
  // as a sign-in refusal.
  const Case cases[] = {
      {R"({"category":"authentication"})", true},
      {R"({"category":"quota"})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ProcessConfig config;
    config.provider_name = "github-copilot-cli";
    config.id = "p";
    auto p = Process::NewProcess(config);
    base::Error err = MakeRPCError(RPCError{-32603, "Internal error", base::RawJSON(c.data)});
    std::optional<ClassifiedError> got = p->ClassifyProcessError(err, "session/prompt", "");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->recovery.kind == kRecoveryAuthenticate, c.refused) << c.data;
  }
}

// Each unmapped-usage record names the bound turn, so the runner forwards it
// with the turn's logs.
TEST_F(UsageProcessTest, UnmappedUsageNamesTheBoundTurn) {
  struct Case {
    std::string provider;
    std::string step;
    std::string code;
  };
  // The three issues arise at different points: in a session update, in a Copilot event and in the
  // prompt's own reply.
  const Case cases[] = {
      {"claude-acp", Update("s1", R"({"sessionUpdate":"usage_update","used":1,"size":2,"_meta":{"_claude/model":5}})"),
       "claude_model_not_string"},
      {"github-copilot-cli", CopilotEvent("session.auto_mode_resolved", "", R"({})"), "copilot_auto_model_invalid"},
      {"codex-acp", R"({"reply":{"result":{"stopReason":"end_turn","usage":{"inputTokens":"many"}}}})",
       "prompt_usage_invalid"},
  };
  for (const Case& c : cases) {
    // Drops the agent of the previous case before the next one is set up.
    agent_.reset();
    std::vector<std::string> steps = {std::string(kAwaitPrompt), c.step};
    // The codex step is itself the reply that ends the prompt, so a second reply must not follow
    // it.
    if (c.code != "prompt_usage_invalid") steps.emplace_back(kEndTurn);
    AgentUnderTest& a = Prompted(c.provider, steps);
    std::vector<std::string> turns;
    for (const auto& r : a.logs().With("usage could not be fully mapped")) {
      // Filtered by code, since the same prompt may log other unmapped figures too.
      if (test_util::AttrText(r, "failure_code") == c.code) turns.push_back(test_util::AttrText(r, "turn_id"));
    }
    // Matches exactly one record, so a missing, repeated or unnamed one fails.
    EXPECT_THAT(turns, ::testing::ElementsAre("T")) << c.code << "\n" << a.logs().AllText();
  }
}

}  // namespace
}  // namespace kelvara::acp
