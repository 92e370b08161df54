/*
 * Pins how one session update becomes an ACPEvent, and how the helpers beside the parser turn raw
 * tool output into content, name JSON kinds, build error events and pick log levels. The parser
 * has three outcomes, an error, a success without an event and a success with one, and the tests
 * keep them apart. Tests that expect an event mostly go through MustParse, which wraps the bare
 * update with Params; those about the other outcomes or about hooks call ParseSessionUpdate
 * directly. Tables name the failing row by streaming its JSON into the message.
 */
#include "providers/acp/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/capturing_handler_testing.h"

namespace kelvara::acp {
namespace {

// Splices the update in as raw text without checking it, so a row may hold a value of the wrong
// type and still reach the parser unchanged.
std::string Params(std::string_view update) {
  return R"({"sessionId":"s","update":)" + std::string(update) + "}";
}

// Uses EXPECT because the ASSERT macros of gtest return without a value and do not compile in a
// function that returns one. After a failure the test therefore goes on, with a default event that
// carries nothing parsed.
ACPEvent MustParse(std::string_view update) {
  auto ev = ParseSessionUpdate(Params(update));
  EXPECT_TRUE(ev) << update << ": " << (ev ? "" : ev.error().Text());
  // The outer value says the parse succeeded, the inner one that this kind of update produces an
  // event; both must hold before the double dereference below.
  EXPECT_TRUE(ev && *ev) << update;
  return ev && *ev ? **ev : ACPEvent{};
}

// Joins the type and the raw JSON text of each item, so a text item keeps its JSON quotes: type
// content with the text ok reads content "ok". Lists can then be compared as plain strings.
std::vector<std::string> ContentTexts(const std::vector<ToolCallContent>& items) {
  std::vector<std::string> out;
  for (const auto& c : items) out.push_back(c.type + " " + c.content.text);
  return out;
}

// Three ways to be ignored: an echo of the user's own text, a name that differs from
// agent_message_chunk only in its capitals, and a name the parser does not know. Matching is thus
// case-sensitive, and a new kind sent by an agent does not turn into a failure.
TEST(ParseSessionUpdateTest, KindsWithoutAnEventGiveNeitherEventNorError) {
  for (std::string_view update : {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"x"}})",
                                  R"({"sessionUpdate":"Agent_Message_Chunk"})",
                                  R"({"sessionUpdate":"something_new","x":1})"}) {
    auto ev = ParseSessionUpdate(Params(update));
    ASSERT_TRUE(ev) << update;
    EXPECT_FALSE(ev->has_value()) << update;
  }
}

// Each row breaks one level deeper: params that are an array, an update that is a number, and then
// a wrongly typed field inside a plan and inside a tool call. A known kind with a bad field is an
// error, whereas an unknown kind is merely skipped.
TEST(ParseSessionUpdateTest, DecodingFailuresAreErrors) {
  for (std::string_view params : {R"([1])", R"({"sessionId":"s","update":5})",
                                  R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":5}})",
                                  R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":3}})"}) {
    EXPECT_FALSE(ParseSessionUpdate(params)) << params;
  }
}

// Each kind fills its own member of the event, so the type is checked for all rows first and then
// one payload field per kind.
TEST(ParseSessionUpdateTest, TableOfSimpleKinds) {
  struct Case {
    std::string update;
    ACPEventType type;
  };
  const Case cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})", ACPEventType::kToken},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})", ACPEventType::kThought},
      {R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"pending"}]})", ACPEventType::kPlan},
      {R"({"sessionUpdate":"session_info_update","title":"T","updatedAt":"x"})", ACPEventType::kSessionInfo},
      {R"({"sessionUpdate":"subagent_spawned","subagentSessionId":"c","name":"n","task":"t","capabilities":{"cancel":true}})",
       ACPEventType::kSubagentSpawned},
      {R"({"sessionUpdate":"subagent_state_update","subagentSessionId":"c","state":"done"})",
       ACPEventType::kSubagentState},
  };
  for (const Case& c : cases) EXPECT_EQ(MustParse(c.update).type, c.type) << c.update;
  // The indices follow the row order of the table, so a row inserted in the middle shifts them;
  // add new rows at the end.
  EXPECT_EQ(MustParse(cases[0].update).content, "hi");
  EXPECT_EQ(MustParse(cases[1].update).thought, "hm");
  EXPECT_EQ(MustParse(cases[2].update).plan.at(0).content, "a");
  EXPECT_EQ(MustParse(cases[3].update).session_info->title, "T");
  EXPECT_TRUE(MustParse(cases[4].update).subagent_spawned->capabilities.cancel);
  EXPECT_EQ(MustParse(cases[5].update).subagent_state->state, "done");
  // A chunk that is not text gives an event with empty text.
  EXPECT_EQ(MustParse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})").content,
            "");
}

// Public ACP (and agents validating against its schema) name the mode
// "currentModeId"; "modeId" is still read.
TEST(ParseSessionUpdateTest, ModeChangeReadsCurrentModeIdThenModeId) {
  struct Case {
    std::string update;
    std::string mode;
  };
  // The third row settles the precedence: with both fields present, "code" from currentModeId wins
  // over "ask" from modeId.
  const Case cases[] = {
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})", "code"},
      {R"({"sessionUpdate":"current_mode_update","modeId":"ask"})", "ask"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"code","modeId":"ask"})", "code"},
  };
  for (const Case& c : cases) {
    ACPEvent ev = MustParse(c.update);
    EXPECT_EQ(ev.type, ACPEventType::kModeChange);
    EXPECT_EQ(ev.mode_change->mode_id, c.mode) << c.update;
    // The JSON has no such field; the parser fills it in to mark a change that the agent reported.
    EXPECT_EQ(ev.mode_change->source, "agent");
  }
}

// Three messages cover the states that must stay distinct for input and locations: a value, an
// explicit null and a field that is left out.
TEST(ParseSessionUpdateTest, ToolCallDerivesContentAndKeepsInputAndLocationState) {
  ACPEvent call = MustParse(
      R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run","kind":"execute","status":"pending",)"
      R"("content":[],"rawOutput":{"content":[{"type":"text","text":"ok"},{"type":"image","data":"b"}]},)"
      R"("rawInput":{"cmd":"ls"},"locations":[{"path":"/a"}]})");
  EXPECT_EQ(call.type, ACPEventType::kToolCall);
  EXPECT_EQ(call.tool_kind, "execute");
  // The content list in the message is empty, so the items come from rawOutput.content. The text
  // item is reduced to its JSON string, while the image is kept as its whole object.
  EXPECT_THAT(ContentTexts(call.tool_content),
              ::testing::ElementsAre("content \"ok\"", R"(content {"type":"image","data":"b"})"));
  EXPECT_TRUE(call.tool_input_set);
  // The input is kept as JSON text and not decoded into fields.
  EXPECT_EQ(call.tool_input.text, R"({"cmd":"ls"})");
  EXPECT_TRUE(call.tool_location_state.set);
  ASSERT_EQ(call.tool_locations.size(), 1u);

  // A null still counts as set: the input text becomes the word null, and the location state
  // raises both its flags. A reader that looks only at the empty location list could not tell this
  // from the bare update below.
  ACPEvent null_input =
      MustParse(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","rawInput":null,"locations":null})");
  EXPECT_EQ(null_input.type, ACPEventType::kToolUpdate);
  EXPECT_TRUE(null_input.tool_input_set);
  EXPECT_EQ(null_input.tool_input.text, "null");
  EXPECT_TRUE(null_input.tool_location_state.set && null_input.tool_location_state.null);

  ACPEvent bare = MustParse(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})");
  EXPECT_FALSE(bare.tool_input_set);
  EXPECT_FALSE(bare.tool_location_state.set);
}

TEST(ParseSessionUpdateTest, ClaudeParentAndResolvedModel) {
  struct Case {
    std::string meta;
    ToolParentClaim want;
  };
  // Each expectation lists id, bad_field and bad_kind. "p" is accepted as a parent, while "t1" is
  // the call's own id and is dropped without complaint. A wrong type or an empty string names the
  // field and what was found there, and a bad claudeCode value is reported at that level. Null and
  // a missing key mean that no parent is claimed.
  const Case cases[] = {
      {R"({"claudeCode":{"parentToolUseId":"p"}})", {"p", "", ""}},
      {R"({"claudeCode":{"parentToolUseId":"t1"}})", {"", "", ""}},
      {R"({"claudeCode":{"parentToolUseId":5}})", {"", "claudeCode.parentToolUseId", "number"}},
      {R"({"claudeCode":{"parentToolUseId":""}})", {"", "claudeCode.parentToolUseId", "empty string"}},
      {R"({"claudeCode":{"parentToolUseId":null}})", {"", "", ""}},
      {R"({"claudeCode":[1]})", {"", "claudeCode", "array"}},
      {R"({"claudeCode":null})", {"", "", ""}},
      {R"({"other":1})", {"", "", ""}},
  };
  for (const Case& c : cases) {
    // The call id is fixed to t1, which is what makes the second row a call that names itself as
    // its parent.
    ACPEvent ev = MustParse(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"x","_meta":)" + c.meta + "}");
    EXPECT_EQ(ev.tool_parent.id, c.want.id) << c.meta;
    EXPECT_EQ(ev.tool_parent.bad_field, c.want.bad_field) << c.meta;
    EXPECT_EQ(ev.tool_parent.bad_kind, c.want.bad_kind) << c.meta;
  }
  // The resolved model sits under toolResponse, beside the place of the parent id, and is read
  // here from an update instead of the first call.
  ACPEvent update = MustParse(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","_meta":{"claudeCode":{"toolResponse":{"resolvedModel":"opus"}}}})");
  EXPECT_EQ(update.claude_resolved_model, "opus");
}

// Hooks let the caller add to an event while it is parsed: one reads the call's metadata and
// writes to the event, the other receives the content list and returns the list to keep.
TEST(ParseSessionUpdateTest, ToolHooksAddTrackingFields) {
  ToolEventHooks hooks;
  hooks.read_terminal_meta = [](const std::optional<ToolCallMeta>& meta, ACPEvent& ev) {
    if (meta && meta->count("terminal_output")) ev.terminal_output = TerminalOutputChunk{"term", "data"};
  };
  // The call below carries no content, so the single item added here shows up as a final size of
  // one only if the returned list is the one stored in the event.
  hooks.retain_content = [](std::vector<ToolCallContent> c, const base::RawJSON&) {
    c.emplace_back();
    c.back().type = "content";
    return c;
  };
  auto ev = ParseSessionUpdate(
      Params(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x","_meta":{"terminal_output":{}}})"),
      &hooks);
  ASSERT_TRUE(ev && *ev);
  EXPECT_TRUE((*ev)->terminal_output.has_value());
  EXPECT_EQ((*ev)->tool_content.size(), 1u);
}

// An empty commands list does not hide availableCommands. Names are trimmed and get a leading
// slash if they lack one, and entries with a blank name are dropped: " review " becomes "/review",
// "/go" stays as it is, and three entries leave two commands.
TEST(ParseSessionUpdateTest, CommandsUpdatePrefersNonEmptyCommands) {
  ACPEvent ev = MustParse(
      R"({"sessionUpdate":"available_commands_update","commands":[],"availableCommands":[)"
      R"({"name":" review ","description":" d "},{"name":"  ","description":"x"},{"name":"/go","description":"","input":{"hint":"h"}}]})");
  ASSERT_TRUE(ev.commands_update);
  const auto& cmds = ev.commands_update->commands;
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].name, "/review");
  EXPECT_EQ(cmds[0].description, "d");
  EXPECT_EQ(cmds[1].name, "/go");
  EXPECT_EQ(cmds[1].input.value->hint, "h");
}

TEST(ParseSessionUpdateTest, UsageUpdateFallbacksAndMappingIssues) {
  // The short names used and size fill the context numbers when the message has no longer name for
  // them.
  ACPEvent legacy = MustParse(R"({"sessionUpdate":"usage_update","used":5,"size":10})");
  EXPECT_EQ(legacy.usage_update->context_used, 5);
  EXPECT_EQ(legacy.usage_update->context_size, 10);
  // contextUsed wins over used, so 1 is kept and 9 ignored. Metadata of the wrong type does not
  // fail the parse: it adds an issue code and leaves the rest of the event usable. Unlike a null
  // parentToolUseId, a null rate limit is reported.
  ACPEvent bad = MustParse(
      R"({"sessionUpdate":"usage_update","contextUsed":1,"used":9,"_meta":{"_claude/model":5,"_claude/rateLimit":null}})");
  EXPECT_EQ(bad.usage_update->context_used, 1);
  EXPECT_EQ(bad.usage_update->model, "");
  EXPECT_THAT(bad.usage_mapping_issues,
              ::testing::ElementsAre("claude_model_not_string", "claude_rate_limit_not_object"));
  ACPEvent good = MustParse(
      R"({"sessionUpdate":"usage_update","cost":{"amount":1.5,"currency":"USD"},)"
      R"("_meta":{"_claude/model":"sonnet","_claude/rateLimit":{"status":"ok","utilization":0.5}}})");
  EXPECT_EQ(good.usage_update->model, "sonnet");
  // Plain equality is enough, since 0.5 and 1.5 have exact binary representations.
  EXPECT_EQ(good.usage_update->rate_limit->utilization, 0.5);
  EXPECT_EQ(good.usage_update->cost->amount, 1.5);
  EXPECT_TRUE(good.usage_mapping_issues.empty());
}

// An update that cannot be decoded, like the one with a numeric compactionId, still gives a
// compaction event and only lacks the record. The error text is kept when the status is failed and
// the error is a string: "boom" survives, an error object gives an empty text, and a done status
// drops the text.
TEST(ParseSessionUpdateTest, CompactionNeverFails) {
  struct Case {
    std::string update;
    bool record;
    std::string error;
  };
  const Case cases[] = {
      {R"({"sessionUpdate":"compaction_update","compactionId":"c","status":"failed","error":"boom"})", true, "boom"},
      {R"({"sessionUpdate":"compaction_update","compactionId":"c","status":"failed","error":{"message":"x"}})", true, ""},
      {R"({"sessionUpdate":"compaction_update","compactionId":"c","status":"done","error":"ignored"})", true, ""},
      {R"({"sessionUpdate":"compaction_update","compactionId":7})", false, ""},
  };
  for (const Case& c : cases) {
    ACPEvent ev = MustParse(c.update);
    EXPECT_EQ(ev.type, ACPEventType::kCompaction);
    // ASSERT ends the test before the record is dereferenced below.
    ASSERT_EQ(ev.compaction.has_value(), c.record) << c.update;
    if (c.record) {
      EXPECT_EQ(ev.compaction->error, c.error) << c.update;
    }
  }
}

// The option offers an empty list of choices and is kept all the same. As with mode changes, the
// source is not in the JSON.
TEST(ParseSessionUpdateTest, ConfigOptionUpdateKeepsTheFullList) {
  ACPEvent ev = MustParse(
      R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"a","name":"A","type":"select","currentValue":"x","options":[]}]})");
  ASSERT_TRUE(ev.config_option_update);
  EXPECT_EQ(ev.config_option_update->source, "agent");
  EXPECT_EQ(ev.config_option_update->config_options.size(), 1u);
}

// The rows show the precedence: output beats stdout, and a result and an error beside it both
// contribute, result first. A newline goes between stdout and stderr unless stdout is empty or
// already ends in one. An array of text blocks becomes type terminal, the other shapes content.
// Input that yields no text, such as a number, an unknown key or an output that is not a string,
// gives an empty list and no failure.
TEST(RawOutputToContentTest, RulesInOrder) {
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  };
  // In these raw literals \n is the two-character JSON escape, in the input as well as in the
  // expected text, because ContentTexts shows JSON that is still encoded.
  const Case cases[] = {
      {"", {}},
      {R"({"stdout":"a","stderr":"b"})", {R"(content "a\nb")"}},
      {R"({"stdout":"a\n","stderr":"b"})", {R"(content "a\nb")"}},
      {R"({"stdout":"","stderr":"b"})", {R"(content "b")"}},
      {R"({"output":"o","stdout":"a"})", {R"(content "o")"}},
      {R"({"formatted_output":"f"})", {R"(content "f")"}},
      {R"([{"type":"text","text":"x"},{"type":"text","text":""}])", {R"(terminal "x")"}},
      {R"("plain")", {R"(content "plain")"}},
      {R"("")", {}},
      {R"({"message":"  failed  "})", {R"(content "failed")"}},
      {R"({"result":{"content":[{"type":"text","text":"r"}]},"error":"e"})", {R"(content "r")", R"(content "e")"}},
      {R"({"error":{"message":"bad"}})", {R"(content "bad")"}},
      {R"({"content":[{"type":"text","text":""},5]})", {}},
      {R"({"other":1})", {}},
      {R"(12)", {}},
      {R"({"output":5})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentTexts(RawOutputToContent(base::RawJSON(c.raw))), c.want) << c.raw;
  }
}

TEST(JSONHelpersTest, KindsAndFields) {
  struct Case {
    std::string raw;
    std::string kind;
  };
  // Leading blanks are skipped, so a blank before "x" still gives a string. Text with nothing but
  // blanks is "empty", which is distinct from the JSON value null.
  for (const Case& c : {Case{"", "empty"}, Case{"  ", "empty"}, Case{R"( "x")", "string"}, Case{"[]", "array"},
                        Case{"true", "boolean"}, Case{"false", "boolean"}, Case{"null", "null"},
                        Case{"{}", "object"}, Case{"-1", "number"}}) {
    EXPECT_EQ(JSONValueKind(c.raw), c.kind) << c.raw;
  }
  // The question is whether the key is present, so a null value counts. The name must match in
  // case, and an array or malformed JSON answers false.
  EXPECT_TRUE(HasJSONField(R"({"rawInput":null})", "rawInput"));
  EXPECT_FALSE(HasJSONField(R"({"rawinput":1})", "rawInput"));
  EXPECT_FALSE(HasJSONField(R"([1])", "rawInput"));
  EXPECT_FALSE(HasJSONField(R"({bad)", "rawInput"));
  // The type decides, not the field: an image block that carries a text field gives an empty
  // string, as does a value that is no object.
  EXPECT_EQ(ExtractText(base::RawJSON(R"({"type":"text","text":"t"})")), "t");
  EXPECT_EQ(ExtractText(base::RawJSON(R"({"type":"image","text":"t"})")), "");
  EXPECT_EQ(ExtractText(base::RawJSON(R"(5)")), "");
}

// The vector of one default AuthMethod gives the classification something to copy. The event takes
// its name, recovery and methods from the classification, but its error text is the message passed
// in, not the text of the original error.
TEST(NewStructuredErrorEventTest, CopiesTheClassification) {
  auto classified = ClassifyError(base::Error("Authentication required"), kStageInitialize,
                                  std::vector<AuthMethod>(1), "");
  ASSERT_TRUE(classified);
  ACPEvent ev = NewStructuredErrorEvent("codex", "sign in please", &*classified);
  EXPECT_EQ(ev.type, ACPEventType::kError);
  EXPECT_EQ(ev.error, "sign in please");
  EXPECT_EQ(ev.provider_name, "codex");
  EXPECT_EQ(ev.acp_error->name, "authentication_required");
  EXPECT_EQ(ev.recovery->kind, "authenticate");
  EXPECT_EQ(ev.auth_methods.size(), 1u);
  // Without a classification the event is still of the error type and only lacks the structured
  // part.
  ACPEvent plain = NewStructuredErrorEvent("p", "m", nullptr);
  EXPECT_FALSE(plain.acp_error.has_value());
  EXPECT_EQ(ACPEventTypeText(plain.type), "error");
  EXPECT_EQ(ACPEventTypeText(ACPEventType::kProcessState), "process_state");
}

// The three codes stand for an expected gap, a listed failure and a code that the table does not
// know; the last two both warn, so a code added without a level is not logged quietly.
TEST(LogUsageUnmappedTest, InfoOnlyForTheExpectedGaps) {
  auto logs = std::make_shared<logging::logtest::CapturingHandler>();
  logging::Logger logger(logs);
  LogUsageUnmapped(logger, "turn-1", "grok_cost_partial", "r");
  LogUsageUnmapped(logger, "turn-1", "grok_cost_invalid", "r");
  LogUsageUnmapped(logger, "turn-1", "not_in_the_table", "r");
  const auto records = logs->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, logging::Level::kInfo);
  EXPECT_EQ(records[1].level, logging::Level::kWarn);
  EXPECT_EQ(records[2].level, logging::Level::kWarn);
  EXPECT_EQ(records[0].message, "usage could not be fully mapped");
  // The keys are compared in order, so renaming or reordering the attributes of the record breaks
  // this test.
  std::vector<std::string> keys;
  for (const auto& a : records[0].attrs) keys.push_back(a.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("event", "turn_id", "failure_code", "reason"));
  // Counts the Info codes instead of naming them: 10 of the 23 listed, with the other 13 at some
  // other level. Two opposite changes would cancel out here, so a change of level needs a look at
  // the table itself.
  int info = 0;
  for (std::string_view code :
       {"claude_model_not_string", "claude_rate_limit_not_object", "claude_model_usage_invalid",
        "acp_claude_usage_unsplit", "codex_model_usage_invalid", "codex_subagent_usage_unreported",
        "copilot_auto_model_invalid", "copilot_call_data_omitted", "copilot_call_usage_invalid",
        "copilot_call_model_unreported", "copilot_call_fields_unreported", "copilot_call_amount_unreported",
        "copilot_calls_short_of_total", "grok_session_usage_unavailable", "grok_session_usage_invalid",
        "grok_cost_unreported", "grok_cost_invalid", "grok_cost_partial", "grok_context_invalid",
        "grok_turn_usage_invalid", "grok_usage_incomplete", "grok_model_parts_unreported",
        "prompt_usage_invalid"}) {
    if (UsageUnmappedLevel(code) == logging::Level::kInfo) ++info;
  }
  EXPECT_EQ(info, 10);
}

}  // namespace
}  // namespace kelvara::acp
