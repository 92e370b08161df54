/*
 * Pins the JSON text of the callback messages: tool calls, session history and checkpoints,
 * provider events and evaluation authorization. Default-constructed values are encoded to show
 * which keys are written even when empty, and sample documents go through RoundTrips, which can
 * also fill in a value for field checks. Whole strings are compared, so renaming, reordering or
 * newly omitting a key in a message's field list fails here.
 */
#include "runnerproto/callbacks.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(RemoteMCPToolCallResultTest, ProtocolSpellingAndRawValues) {
  // Unset content is written as null, while structuredContent, isError and _meta are left out when
  // empty.
  EXPECT_EQ(base::Encode(RemoteMCPToolCallResult{}).value(), R"({"content":null})");

  RemoteMCPToolCallResult r;
  ASSERT_TRUE(
      RoundTrips(R"({"content":[{"type":"text","text":"a\u003cb"}],"structuredContent":{"n":1},)"
                 R"("isError":true,"_meta":{"trace":"x"}})",
                 &r));
  EXPECT_TRUE(r.is_error);
  // The _meta object is kept as its JSON text, not parsed into fields, so a string is compared.
  EXPECT_EQ(r.meta.text, R"({"trace":"x"})");

  // Raw values are written compact.
  RemoteMCPToolCallResult spaced;
  spaced.content = std::vector<base::RawJSON>{base::RawJSON(R"( { "type" : "text" } )")};
  EXPECT_EQ(base::Encode(spaced).value(), R"({"content":[{"type":"text"}]})");
}

TEST(ToolExecuteTest, RequestAndResult) {
  // These three keys are written even when empty; tool_input, result_format and the other keys
  // added in the sample below are not.
  EXPECT_EQ(base::Encode(ToolExecuteRequest{}).value(),
            R"({"scope":{},"chat_id":"","tool_name":""})");
  EXPECT_TRUE(RoundTrips<ToolExecuteRequest>(
      R"({"result_format":"mcp","catalogue_digest":"k","scope":{"turn_id":"t"},"chat_id":"c",)"
      R"("tool_name":"create_chat","tool_input":{"title":"x"},"tool_call_id":"call_1"})"));

  EXPECT_EQ(base::Encode(ToolExecuteResult{}).value(), R"({})");
  ToolExecuteResult r;
  // ASSERT ends the test on failure, because the checks below dereference command_result and
  // mcp_result.
  ASSERT_TRUE(RoundTrips(
      R"({"mcp_result":{"content":[]},"command_result":{"output":{"ok":true}},"result":"ok"})",
      &r));
  EXPECT_EQ(r.command_result->output.text, R"({"ok":true})");
  // An empty array differs from no content: the optional is set and holds zero items, where a
  // default result encodes null.
  ASSERT_TRUE(r.mcp_result->content.has_value());
  EXPECT_TRUE(r.mcp_result->content->empty());
}

TEST(RemoteMCPToolCallRequestTest, AllKeysAlwaysWritten) {
  // Unset arguments become null here, whereas ToolExecuteRequest drops an unset tool_input.
  EXPECT_EQ(base::Encode(RemoteMCPToolCallRequest{}).value(),
            R"({"scope":{},"chat_id":"","bundle_digest":"","definition_id":"","tool_name":"",)"
            R"("arguments":null})");
  EXPECT_TRUE(RoundTrips<RemoteMCPToolCallRequest>(
      R"({"scope":{},"chat_id":"c","bundle_digest":"b","definition_id":"d","tool_name":"search",)"
      R"("arguments":{"q":"x"}})"));
}

TEST(SessionCallbacksTest, Bytes) {
  EXPECT_EQ(base::Encode(SessionHistoryRequestPayload{}).value(), R"({"scope":{},"chat_id":""})");
  EXPECT_EQ(base::Encode(SessionHistoryResponsePayload{}).value(), R"({})");
  EXPECT_TRUE(RoundTrips<SessionHistoryResponsePayload>(
      R"({"history":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}]})"));
  EXPECT_EQ(base::Encode(SessionCheckpointPayload{}).value(),
            R"({"scope":{},"chat_id":"","acp_session_id":""})");

  ProviderEventPayload e;
  e.event_type = kProviderEventSessionNewFallback;
  // The entries are given out of order and expected sorted by key, so the bytes do not depend on
  // insertion order.
  e.metadata = {{"target_session_id", "s0"}, {"reason", "not_found"}, {"new_session_id", "s1"}};
  EXPECT_EQ(base::Encode(e).value(),
            R"({"scope":{},"chat_id":"","event_type":"session_new_fallback","provider_type":"",)"
            R"("provider_name":"","metadata":{"new_session_id":"s1","reason":"not_found",)"
            R"("target_session_id":"s0"}})");
}

TEST(EvaluationCallbacksTest, Bytes) {
  // Shared by both requests below: an unset assistance object is written in full, with empty
  // strings and a zero revision.
  constexpr char kZeroAssistance[] =
      R"("assistance":{"provider_connection_id":"","credential_id":"","authorization_revision":"",)"
      R"("provider_ref":"","model_id":"","selection_revision":0,"sandbox_generation_id":""})";
  // The std::string wrapper is needed because two character arrays cannot be joined with +.
  EXPECT_EQ(base::Encode(AuthorizeEvaluationRequest{}).value(),
            std::string(R"({"scope":{},"tool_call_id":"","catalogue_digest":"","phase":"",)") +
                kZeroAssistance + "}");
  ReportEvaluationFailureRequest report;
  report.code = "authorization_rejected";
  EXPECT_EQ(base::Encode(report).value(),
            std::string(R"({"scope":{},"tool_call_id":"","catalogue_digest":"",)") +
                kZeroAssistance + R"(,"code":"authorization_rejected"})");
  // A false answer is still written, while an empty reason is left out.
  EXPECT_EQ(base::Encode(AuthorizeEvaluationResult{}).value(), R"({"authorized":false})");
  EXPECT_TRUE(RoundTrips<AuthorizeEvaluationResult>(R"({"authorized":false,"reason":"stale"})"));
  EXPECT_EQ(base::Encode(ReportEvaluationFailureResult{}).value(), R"({"recorded":false})");
}

}  // namespace
}  // namespace kelvara::runnerproto
