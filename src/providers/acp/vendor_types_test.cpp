/*
 * Decodes sample JSON into the vendor structs and checks what happens to values that are missing,
 * null or zero. One test goes through a prompt result's "_meta", a Grok usage answer and a Claude
 * message in turn. Each decoded value is asserted first, since the lines after it dereference the
 * result.
 */
#include "providers/acp/vendor_types.h"

#include <gtest/gtest.h>

namespace kelvara::acp {
namespace {

// Counts an agent leaves out stay absent, apart from a reported 0.
TEST(VendorTypesTest, NullableCountsKeepAbsentApartFromZero) {
  auto meta = base::Decode<PromptResultMeta>(
      R"({"quota":{"model_usage":[{"model":"m","token_count":{"inputTokens":0,"outputTokens":null}}]},"totalTokens":9})");
  ASSERT_TRUE(meta);
  const auto& count = meta->quota->model_usage->at(0).token_count;
  // The three counts cover the three cases: sent as 0, sent as null, and not sent.
  EXPECT_EQ(count.input_tokens, 0);
  EXPECT_EQ(count.output_tokens, std::nullopt);
  EXPECT_EQ(count.cached_input_tokens, std::nullopt);
  EXPECT_EQ(meta->total_tokens, 9);

  auto grok = base::Decode<GrokSessionUsageResult>(
      R"({"usage":{"inputTokens":3,"costIsPartial":true,"modelUsage":{"grok-4":{"reasoningTokens":2}}}})");
  ASSERT_TRUE(grok);
  EXPECT_TRUE(grok->usage->cost_is_partial);
  EXPECT_EQ(grok->usage->model_usage->at("grok-4").reasoning_tokens, 2);
  EXPECT_EQ(grok->usage->total_tokens, std::nullopt);

  auto sdk = base::Decode<ClaudeSDKMessage>(
      R"({"sessionId":"s","message":{"type":"assistant","parent_tool_use_id":null,"message":{"id":"m1","model":"opus","usage":{"input_tokens":4}}}})");
  ASSERT_TRUE(sdk);
  EXPECT_FALSE(sdk->message.parent_tool_use_id.has_value());
  // The inner message was kept as raw JSON, so its text needs a second decode of its own.
  auto api = base::Decode<ClaudeAPIMessage>(sdk->message.message.text);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->usage->input_tokens, 4);
  EXPECT_EQ(api->usage->output_tokens, std::nullopt);
}

}  // namespace
}  // namespace kelvara::acp
