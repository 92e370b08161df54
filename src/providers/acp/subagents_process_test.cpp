// The finer rules of native sub-agents, the Claude sub-agent model and the
// Copilot CLI's tasks and turn model, through a process on the scripted
// agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/acp/usage_test_util.h"

namespace kelvara::acp {
namespace {

using namespace usage_test;  // NOLINT
using ::testing::ElementsAre;

// The ids are pasted in without escaping, so they must not contain quotes or backslashes.
std::string Spawn(std::string_view parent, std::string_view child) {
  return Update(parent, R"({"sessionUpdate":"subagent_spawned","subagentSessionId":")" + std::string(child) +
                            R"(","name":"n","task":"t"})");
}

// Gives one entry per matching record, so an ElementsAre check on the result fixes the number of
// log lines as well as their values.
std::vector<std::string> AttrsOf(const test_util::RecordingHandler& logs, std::string_view message,
                                 std::string_view key) {
  std::vector<std::string> out;
  for (const auto& r : logs.With(message)) out.push_back(test_util::AttrText(r, key));
  return out;
}

// Seven lines of script lead to three accepted spawns, c1, c2 and c3; the repeat, the second
// parent for c1 and the self-spawn of s1 must add no tool call.
TEST_F(UsageProcessTest, SpawnChecksAndNesting) {
  AgentUnderTest& a = Prompted("codex-acp", {
      std::string(kAwaitPrompt),
      Spawn("s1", "c1"),
      Spawn("s1", "c1"),  // repeated: silent
      Spawn("s1", "c2"),
      Spawn("c2", "c1"),  // another parent
      Spawn("s1", "s1"),  // the active session itself
      Spawn("c2", "c3"),  // nested under c2
      std::string(kEndTurn),
  });
  auto calls = a.EventsOf({ACPEventType::kToolCall});
  ASSERT_EQ(calls.size(), 3u) << a.logs().AllText();
  EXPECT_EQ(calls[2].tool_call_id, ScopedNativeID("acp-subagent", {"T", "c3"}));
  // c3 was spawned by c2, which is in the table, so its call hangs under c2's launch call. The
  // parent of c1 is the top-level session, which has no record, so its field stays empty.
  EXPECT_EQ(calls[2].parent_tool_call_id, calls[1].tool_call_id);
  EXPECT_EQ(calls[0].parent_tool_call_id, "");
  // The recorded parent is still s1, which shows that c2's claim on c1 did not overwrite it. The
  // single entry also shows that the plain repeat was not logged as a conflict.
  EXPECT_THAT(AttrsOf(a.logs(), "ignoring native ACP sub-agent parent conflict", "recorded_parent_session_id"),
              ElementsAre("s1"));
  EXPECT_THAT(AttrsOf(a.logs(), "ignoring malformed native ACP sub-agent spawn", "event"),
              ElementsAre("acp_subagent_spawn_invalid"));
}

// With no turn bound the spawn is refused, so c1 never enters the table and its text chunk is then
// dropped as coming from an inactive session.
TEST_F(UsageProcessTest, SpawnWithoutABoundTurnIsIgnored) {
  AgentUnderTest& a = Prompted("codex-acp", {
      std::string(kAwaitPrompt),
      Spawn("s1", "c1"),
      Update("c1", Chunk("lost")),
      std::string(kEndTurn),
  }, /*bind=*/false);
  EXPECT_TRUE(a.EventsOf({ACPEventType::kToolCall, ACPEventType::kToolUpdate}).empty());
  EXPECT_THAT(AttrsOf(a.logs(), "ignoring native ACP sub-agent spawn without an active turn", "event"),
              ElementsAre("acp_subagent_unowned"));
  EXPECT_EQ(a.logs().With("dropping session update for inactive ACP session").size(), 1u);
}

// A new turn binding forgets the sub-agents of the one before.
TEST_F(UsageProcessTest, ANewTurnBindingForgetsEarlierSubagents) {
  // One script serves two prompts. The second kAwaitPrompt holds back the late chunk until the new
  // turn has been bound.
  AgentUnderTest& a = Prompted("codex-acp", {
      std::string(kAwaitPrompt),
      Spawn("s1", "c1"),
      std::string(kEndTurn),
      std::string(kAwaitPrompt),
      Update("c1", Chunk("late")),
      std::string(kEndTurn),
  });
  TurnBinding next;
  next.scope.turn_id = "U";
  next.scope.chat_id = "chat-1";
  next.handler = handler_;
  // Binding has to come before the second prompt, because that prompt releases the late chunk; c1
  // must be forgotten by then.
  a.proc().BindTurnBinding(std::move(next));
  PromptRequest again;
  again.blocks = {base::RawJSON(R"({"type":"text","text":"more"})")};
  ASSERT_TRUE(a.proc().SendPrompt(base::Context::Background(), again));
  // The one event is the launch call from the first turn. The late chunk would have added an
  // update had c1 still been known.
  EXPECT_EQ(a.EventsOf({ACPEventType::kToolCall, ACPEventType::kToolUpdate}).size(), 1u);
  EXPECT_THAT(AttrsOf(a.logs(), "dropping session update for inactive ACP session", "session_id"),
              ElementsAre("c1"));
}

// Makes two script steps: write the request, then wait for the reply with the same id. The wait
// keeps the steps in order, so a request is answered before the sub-agent's state changes. The
// request is encoded a second time because it travels as a string inside the script's own JSON,
// with its newline included.
std::string PermissionRequest(int id, std::string_view session) {
  const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                           R"(,"method":"session/request_permission","params":{"sessionId":")" +
                           std::string(session) + R"(","options":[],"toolCall":{"toolCallId":"x"}}})" + "\n";
  return R"({"write":)" + *base::Encode(line) + "}\n" + R"({"await":{"id":)" + std::to_string(id) + "}}";
}

// A sub-agent's own session may ask for permission, for its child call.
TEST_F(UsageProcessTest, PermissionRequestsOfSubagentSessions) {
  // Guards asked, which the callback fills and the test body reads after the prompt.
  base::Mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;  // call id, parent
  handler_->SetPermissionCallback([&](const base::Context&, const RequestPermissionParams& p) {
    base::MutexLock lock(mu);
    asked.emplace_back(p.tool_call->tool_call_id, p.tool_call->parent_tool_call_id);
    // The answer itself does not matter here; the test looks at which requests reach the callback.
    return base::Result<PermissionOutcome>(PermissionOutcome{"cancelled", ""});
  });
  AgentUnderTest& a = Prompted("codex-acp", {
      std::string(kAwaitPrompt),
      Spawn("s1", "c1"),
      PermissionRequest(90, "c1"),
      PermissionRequest(91, "zz"),
      Update("s1", R"({"sessionUpdate":"subagent_state_update","subagentSessionId":"c1","state":"completed"})"),
      PermissionRequest(92, "c1"),  // finished
      // The prompt was the third request (after initialize and session/new).
      R"({"reply":{"id":3,"result":{"stopReason":"end_turn"}}})",
  });
  base::MutexLock lock(mu);
  // Only request 90 gets through. Its call id "x" arrives in the scoped form used for child calls,
  // with the launch call of c1 as parent, so a permission prompt can be matched to the events
  // shown.
  EXPECT_THAT(asked, ElementsAre(std::pair<std::string, std::string>{ScopedNativeID("acp-child-call", {"T", "c1", "x"}),
                                                                     ScopedNativeID("acp-subagent", {"T", "c1"})}));
  // "zz" was never spawned and c1 had finished by request 92; both are refused before the callback
  // is asked.
  EXPECT_THAT(AttrsOf(a.logs(), "refusing a permission request from an inactive ACP session", "session_id"),
              ElementsAre("zz", "c1"));
}

TEST_F(UsageProcessTest, ClaudeSubagentModelIsAttachedOnce) {
  AgentUnderTest& a = Prompted("claude-acp", {
      std::string(kAwaitPrompt),
      Update("s1", R"({"sessionUpdate":"tool_call","toolCallId":"t1","name":"Agent","title":"a","status":"pending","rawInput":{"model":"m1","subagent_type":"explore"}})"),
      Update("s1", R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress"})"),
      Update("s1", R"({"sessionUpdate":"tool_call","toolCallId":"t2","name":"Task","title":"b","status":"pending","rawInput":{"model":"m2","subagent_type":"fork"}})"),
      Update("s1", R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","_meta":{"claudeCode":{"toolResponse":{"resolvedModel":"r2"}}}})"),
      Update("s1", R"({"sessionUpdate":"tool_call","toolCallId":"t3","name":"Read","title":"c","rawInput":{"model":"m3","subagent_type":"x"}})"),
      std::string(kEndTurn),
  });
  std::vector<std::string> models;
  for (const ACPEvent& ev : a.EventsOf({ACPEventType::kToolCall, ACPEventType::kToolUpdate})) {
    models.push_back(ev.subagent_model);
  }
  // Five events, in order: t1 names an explicit type, so "m1" is attached at once, and its update
  // adds nothing more. t2 is a "fork", so its requested "m2" is passed over and "r2" appears when
  // it is resolved. t3 is a "Read" call, not a sub-agent launch, so its model is ignored.
  EXPECT_THAT(models, ElementsAre("m1", "", "", "r2", ""));
}

TEST_F(UsageProcessTest, CopilotTurnModelRootWinsOverAuto) {
  AgentUnderTest& a = Prompted("github-copilot-cli", {
      std::string(kAwaitPrompt),
      CopilotEvent("session.auto_mode_resolved", "", R"({})"),
      CopilotEvent("session.auto_mode_resolved", "", R"({"chosenModel":"n"})"),
      CopilotEvent("assistant.usage", "", R"({"model":"m","inputTokens":1,"outputTokens":1})"),
      CopilotEvent("session.auto_mode_resolved", "", R"({"chosenModel":"x"})"),
      CopilotEvent("assistant.usage", "", R"({"model":"m","inputTokens":1,"outputTokens":1})"),
      CopilotEvent("session.auto_mode_resolved", "", R"({})"),
      CopilotEvent("session.usage_checkpoint", "", R"({"totalNanoAiu":1500000000})"),
      std::string(kEndTurn),
  });
  std::vector<std::string> models;
  std::vector<double> credits;
  for (const ACPEvent& ev : a.EventsOf({ACPEventType::kUsageUpdate})) {
    // An update may carry a model, a cost or both, so the two are collected separately and the
    // empty ones skipped.
    if (!ev.usage_update->model.empty()) models.push_back(ev.usage_update->model);
    if (ev.usage_update->cost) credits.push_back(ev.usage_update->cost->total_cost);
  }
  // The automatic choice "n" holds until a usage event names "m". After that the choice "x" is
  // ignored, and the second report of "m" is not announced again.
  EXPECT_THAT(models, ElementsAre("n", "m"));
  // The checkpoint's 1500000000 nano units divided by 1000000000 give 1.5 credits.
  EXPECT_THAT(credits, ElementsAre(1.5));
  // Only the empty choice made before the root named a model is a gap; the
  // one after it is not looked at.
  auto codes = AttrsOf(a.logs(), "usage could not be fully mapped", "failure_code");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "copilot_auto_model_invalid"), 1);
}

TEST_F(UsageProcessTest, CopilotTaskEndings) {
  AgentUnderTest& a = Prompted("github-copilot-cli", {
      std::string(kAwaitPrompt),
      TaskCall("k1", R"({"agent_type":"a","prompt":"p","mode":"background"})"),
      Update("s1", R"({"sessionUpdate":"tool_call_update","toolCallId":"k1","status":"completed"})"),
      CopilotEvent("subagent.completed", "", R"({"toolCallId":"k1","cancelled":true})"),
      TaskCall("k2", R"({"agent_type":"b","prompt":"p"})"),
      Update("s1", R"({"sessionUpdate":"tool_call_update","toolCallId":"k2","status":"in_progress"})"),
      Update("s1", R"({"sessionUpdate":"tool_call_update","toolCallId":"k2","status":"completed","content":[{"type":"content","content":{"type":"text","text":"do"}},{"type":"content","content":{"type":"text","text":"ne"}}]})"),
      TaskCall("k3", R"({"agent_type":"c","prompt":" "})"),  // no prompt: an ordinary call
      std::string(kEndTurn),
  });
  auto tools = a.EventsOf({ACPEventType::kToolCall, ACPEventType::kToolUpdate});
  // Two events each for k1 and k2, a launch and an ending, and one for k3. The "completed" update
  // of the background task k1 and the "in_progress" update of k2 show nothing of their own.
  ASSERT_EQ(tools.size(), 5u) << a.logs().AllText();
  EXPECT_EQ(tools[0].tool_title, "Sub-agent a");
  // k1 ends with the subagent.completed event, not with its earlier tool update. Cancelling counts
  // as "failed" in the status, while the input keeps the finer word "cancelled".
  EXPECT_EQ(tools[1].tool_status, "failed");
  EXPECT_THAT(tools[1].tool_input.text, ::testing::HasSubstr(R"("subagentState":"cancelled")"));
  EXPECT_EQ(tools[2].tool_title, "Sub-agent b");
  EXPECT_EQ(tools[3].tool_status, "completed");
  // The two text blocks "do" and "ne" are joined without a separator.
  EXPECT_EQ(FirstText(tools[3]), "done");
  // A blank prompt does not make a sub-agent, so the call keeps its own id and is not renamed.
  EXPECT_EQ(tools[4].tool_call_id, "k3");
}

TEST_F(UsageProcessTest, CopilotCallGapsAreLogged) {
  AgentUnderTest& a = Prompted("github-copilot-cli", {
      std::string(kAwaitPrompt),
      Notify(kCopilotSessionEventMethod, R"({"sessionId":"s1","type":"assistant.usage","dataOmitted":true})"),
      CopilotEvent("assistant.usage", "", R"({"model":"m","inputTokens":-1,"outputTokens":1})"),
      CopilotEvent("assistant.usage", "", R"({"inputTokens":1,"outputTokens":1})"),
      CopilotEvent("assistant.usage", "", R"({"model":"m","inputTokens":1,"outputTokens":1,"cacheReadTokens":0,"cacheWriteTokens":0,"reasoningTokens":0,"cacheTtlSeconds":0,"aiCreditsStatus":"pending","copilotUsage":{"totalNanoAiu":5}})"),
      CopilotEvent("assistant.usage", "", "null"),
      std::string(kEndTurn),
  });
  // Codes follow the order of the events, and one event can give more than one: the call without a
  // model also lacks an amount. The pending amount gives a code of its own even though a total is
  // present, and the shortfall is reported last, after the calls.
  EXPECT_THAT(AttrsOf(a.logs(), "usage could not be fully mapped", "failure_code"),
              ElementsAre("copilot_call_data_omitted", "copilot_call_usage_invalid", "copilot_call_model_unreported",
                          "copilot_call_amount_unreported", "copilot_call_amount_unreported",
                          "copilot_call_usage_invalid", "copilot_calls_short_of_total"));
  auto turns = a.EventsOf({ACPEventType::kTurnUsage});
  ASSERT_EQ(turns.size(), 1u);
  // With calls missing or invalid the turn reports no input count at all, rather than a partial
  // sum that would look complete.
  EXPECT_EQ(turns[0].turn_usage->input_tokens, std::nullopt);
}

}  // namespace
}  // namespace kelvara::acp
