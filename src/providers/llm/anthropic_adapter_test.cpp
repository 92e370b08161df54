/*
 * Checks what the Anthropic adapter sends and what it makes of the answers. The body tests call
 * BuildParams directly and compare encoded JSON, so they need no server. Expected strings have
 * their object keys in alphabetical order, and a new expectation must follow that to match. The
 * stream tests point the adapter at a loopback server that plays scripted chunks, then drain the
 * queue Stream returned and check the order and content of its events.
 */
#include "providers/llm/anthropic_adapter.h"

#include <gtest/gtest.h>

#include "providers/llm/llm_testing.h"

namespace kelvara::llm {
namespace {

using base::JsonValue;
using platform::testing::LoopbackHTTPServer;
using testing::Drain;
using testing::Encoded;
using testing::Msg;
using testing::ToolNamed;

// Uses EXPECT_TRUE because the fatal ASSERT form returns without a value, which a function
// returning a pointer does not allow. A failed construction is therefore reported with its text
// and yields null.
std::shared_ptr<AnthropicAdapter> Make(std::vector<AnthropicOption> options = {}) {
  auto a = NewAnthropicAdapter("sk-ant", std::move(options));
  EXPECT_TRUE(a) << a.error().Text();
  return a ? *a : nullptr;
}

// The custom name is passed together with an empty key, yet the refusal still reads "anthropic",
// so the missing-key error does not depend on the options.
TEST(AnthropicAdapterTest, ConstructionNamesTheDefaultProvider) {
  auto a = NewAnthropicAdapter("", {WithAnthropicProviderName("claude-gw")});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "anthropic: API key is required (status=400, retryable=false)");
}

TEST(AnthropicAdapterTest, ThinkingBudget) {
  auto a = Make();
  // A max of 0 stands for a caller that set no limit, and any other value counts as explicit.
  auto with = [&](std::int64_t max, std::string budget) {
    return a->BuildParams({}, {.model = "claude", .provider_options = {{"anthropic_thinking_budget", budget}},
                               .max_tokens = max});
  };
  // With no explicit limit the adapter picks one just above the budget: 8000 gives a max_tokens of
  // 8001.
  auto raised = with(0, "8000");
  ASSERT_TRUE(raised) << raised.error().Text();
  EXPECT_EQ(Encoded(*raised->Find("max_tokens")), "8001");
  EXPECT_EQ(Encoded(*raised->Find("thinking")), R"({"budget_tokens":8000,"type":"enabled"})");
  // An explicit limit is never raised on the caller's behalf, so 4000 against a budget of 8000 is
  // refused, while 10000 below passes through unchanged.
  auto explicit_low = with(4000, "8000");
  ASSERT_FALSE(explicit_low);
  EXPECT_EQ(base::As<ProviderError>(explicit_low.error())->message,
            "anthropic_thinking_budget must be less than explicit max_tokens");
  auto explicit_high = with(10000, "8000");
  ASSERT_TRUE(explicit_high);
  EXPECT_EQ(Encoded(*explicit_high->Find("max_tokens")), "10000");
  // The cases are one below the minimum of 1024, two texts that are not integers, and the largest
  // 64-bit signed value, for which budget plus one would overflow.
  for (std::string bad : {"1023", "1.5", "abc", "9223372036854775807"}) {
    auto got = with(0, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(base::As<ProviderError>(got.error())->message,
              "direct-model provider option anthropic_thinking_budget must be at least 1024 and fit the output limit");
  }
  // Effort selects adaptive thinking, which carries no budget, so max_tokens stays at the default
  // of 4096.
  auto effort = a->BuildParams({}, {.model = "claude", .provider_options = {{"anthropic_effort", "high"}}});
  ASSERT_TRUE(effort);
  EXPECT_EQ(Encoded(*effort->Find("thinking")), R"({"type":"adaptive"})");
  EXPECT_EQ(Encoded(*effort->Find("output_config")), R"({"effort":"high"})");
  EXPECT_EQ(Encoded(*effort->Find("max_tokens")), "4096");
  // An option refused by the adapter fails the whole build rather than being left out of the body.
  EXPECT_FALSE(a->BuildParams({}, {.model = "claude", .provider_options = {{"reasoning_effort", "x"}}}));
}

TEST(AnthropicAdapterTest, CacheBreakpointsAndBlocks) {
  auto a = Make();
  const std::vector<std::uint8_t> png = {1, 2, 3};
  // Seven messages become four entries: both system messages move to the system field, joined by a
  // blank line, and the empty assistant message disappears. The bytes 1, 2, 3 encode to "AQID",
  // and tool arguments that are not JSON turn into a null input.
  const std::vector<Message> msgs = {
      Msg("system", "one"),
      Msg("user", "", {{"a.png", "image/png", png}}),
      Msg("assistant", "calling", {}, {{"t1", "read", base::RawJSON(R"({"p":1})")},
                                                                  {"t2", "ls", base::RawJSON("not json")}}),
      Msg("assistant", ""),
      Msg("tool", "", {}, {}, ToolResultData{"t1", "ok", ""}),
      Msg("system", "two"),
      Msg("user", "next"),
  };
  auto p = a->BuildParams(msgs, {.model = "claude"});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Encoded(*p->Find("system")), R"([{"cache_control":{"type":"ephemeral"},"text":"one\n\ntwo","type":"text"}])");
  // Besides the system text, the breakpoints fall on the text blocks of the first two entries,
  // even where that text is empty behind an image. The tool result travels under the user role,
  // and neither it nor the final user message is marked.
  EXPECT_EQ(Encoded(*p->Find("messages")),
            R"([{"content":[{"source":{"data":"AQID","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"cache_control":{"type":"ephemeral"},"text":"","type":"text"}],"role":"user"},)"
            R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"calling","type":"text"},)"
            R"({"id":"t1","input":{"p":1},"name":"read","type":"tool_use"},{"id":"t2","input":null,"name":"ls","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":[{"text":"ok","type":"text"}],"is_error":false,"tool_use_id":"t1","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"text":"next","type":"text"}],"role":"user"}])");
}

TEST(AnthropicAdapterTest, ToolSchemas) {
  auto a = Make();
  // A schema without a type gains "object", and a tool without a schema gets the bare object
  // schema.
  auto ok = a->BuildParams({}, {.model = "c",
                                .tools = {ToolNamed("a", base::RawJSON(R"({"properties":{}})")),
                                          ToolNamed("b")}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(Encoded(*ok->Find("tools")),
            R"([{"description":"","input_schema":{"properties":{},"type":"object"},"name":"a"},)"
            R"({"description":"","input_schema":{"type":"object"},"name":"b"}])");
  // The first two are valid JSON but not objects and the third does not parse, yet all of them
  // must give the same message.
  for (std::string bad : {"[1]", "null", "{"}) {
    auto got = a->BuildParams({}, {.model = "c", .tools = {ToolNamed("x", base::RawJSON(bad))}});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(base::As<ProviderError>(got.error())->message, "Tool input schema must be a JSON object");
  }
}

TEST(AnthropicAdapterTest, UsageSplitsCacheWritesByLifetime) {
  // The prompt is 10 fresh + 100 read + 50 written = 160. All 50 writes are one-hour writes, so
  // the five-minute share is 50 - 50 = 0, a reported zero rather than an unset count.
  AnthropicStreamUsage u{.input = 10, .output = 40, .read = 100, .write = 50, .one_hour = 50};
  Usage got = u.Complete();
  EXPECT_EQ(got.prompt_tokens, 160);
  EXPECT_EQ(got.completion_tokens, 40);
  EXPECT_EQ(got.cache_write_5m_tokens, 0);
  EXPECT_EQ(got.cache_write_1h_tokens, 50);
  EXPECT_EQ(got.cache_lifetime_seconds, 3600);
  EXPECT_FALSE(got.cache_unreported);
  // With neither reads nor writes reported, the usage is flagged as unreported, the five-minute
  // count stays unset and the lifetime falls back to 300 seconds.
  Usage bare = AnthropicStreamUsage{.input = 7, .output = 1}.Complete();
  EXPECT_TRUE(bare.cache_unreported);
  EXPECT_EQ(bare.prompt_tokens, 7);
  EXPECT_EQ(bare.cache_lifetime_seconds, 300);
  EXPECT_FALSE(bare.cache_write_5m_tokens);
}

// Only the error's text is available here, so category, status and retryability all come from its
// wording. Matching ignores case, as "OVERLOADED" shows, and text that fits no class ends as
// unknown with status 0.
TEST(AnthropicAdapterTest, NormalizesErrors) {
  const std::pair<std::string, std::tuple<std::string, int, bool>> cases[] = {
      {"Unauthorized", {"authentication", 401, false}},
      {"429 rate limited", {"rate_limit", 429, true}},
      {"prompt is too long", {"context_length", 400, false}},
      {"API is OVERLOADED", {"server_error", 529, true}},
      {"504 Gateway Timeout", {"server_error", 504, true}},
      {"500 Internal Server Error", {"server_error", 500, true}},
      {"invalid x", {"invalid_request", 400, false}},
      {"eof", {"unknown", 0, false}},
  };
  for (const auto& [text, want] : cases) {
    const base::Error err = NormalizeAnthropicError(base::Error(text));
    const ProviderError* pe = base::As<ProviderError>(err);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(std::tie(pe->category, pe->status_code, pe->retryable), want) << text;
    EXPECT_EQ(pe->provider, "anthropic");
  }
}

// Builds one server-sent event; the blank line at the end is what terminates it.
std::string Ev(std::string_view name, std::string_view json) {
  return "event: " + std::string(name) + "\ndata: " + std::string(json) + "\n\n";
}

TEST(AnthropicAdapterStreamTest, TextToolCallsAndUsage) {
  LoopbackHTTPServer server(testing::Scripted({
      {Ev("message_start", R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":100,"cache_creation_input_tokens":50,"cache_creation":{"ephemeral_1h_input_tokens":50}}}})")},
      {Ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")},
      {Ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})")},
      {Ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})")},
      {Ev("content_block_stop", R"({"type":"content_block_stop","index":0})")},
      {Ev("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu1","name":"read","input":{"ignored":1}}})")},
      {Ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})")},
      {Ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"2}"}})")},
      {Ev("content_block_stop", R"({"type":"content_block_stop","index":1})")},
      {Ev("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu2","name":"ls","input":{}}})")},
      {Ev("content_block_stop", R"({"type":"content_block_stop","index":2})")},
      {Ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":40}})")},
      {Ev("message_stop", R"({"type":"message_stop"})")},
  }));
  auto a = Make({WithAnthropicBaseURL(server.URL())});
  auto s = a->Stream(base::Context::Background(), {Msg("user", "hi")}, {.model = "claude"});
  ASSERT_TRUE(s) << s.error().Text();
  auto events = Drain(*s);
  // Thirteen scripted events leave four: one token, two tool calls and the completion. The
  // thinking delta produces no event and stays out of the content.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].token, "Hi");
  // The arguments are joined from the partial_json pieces, and the input given in the block's
  // start is ignored.
  EXPECT_EQ(*events[1].tool_call, (ToolCallData{"tu1", "read", base::RawJSON(R"({"a":2})")}));
  // A tool block that received no deltas yields empty arguments, not "{}".
  EXPECT_EQ(*events[2].tool_call, (ToolCallData{"tu2", "ls", base::RawJSON("")}));
  const CompleteData& done = *events[3].complete;
  EXPECT_EQ(done.message_id, "msg_1");
  EXPECT_EQ(done.content, "Hi");
  // The prompt total is 10 + 100 + 50 = 160. The output count of 40 from message_delta replaces
  // the 1 announced in message_start.
  EXPECT_EQ(done.input_tokens, 160);
  EXPECT_EQ(done.output_tokens, 40);
  EXPECT_EQ(done.usage->cache_lifetime_seconds, 3600);

  auto req = server.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.Header("X-Api-Key"), "sk-ant");
  EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(Encoded(*testing::Body(req).Find("stream")), "true");
}

TEST(AnthropicAdapterStreamTest, EmptyAnswersCompleteAndRefusalsAreClassified) {
  {
    LoopbackHTTPServer server(testing::Scripted({{Ev("message_stop", R"({"type":"message_stop"})")}}));
    // The adapter is held only by this temporary, which is gone before Drain runs, so the stream
    // must keep alive whatever it still uses.
    auto s = Make({WithAnthropicBaseURL(server.URL())})->Stream(base::Context::Background(), {}, {.model = "c"});
    ASSERT_TRUE(s);
    auto events = Drain(*s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::kComplete);
  }
  LoopbackHTTPServer server(testing::Scripted(
      {{R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}}, 529));
  auto s = Make({WithAnthropicBaseURL(server.URL())})->Stream(base::Context::Background(), {}, {.model = "c"});
  // Stream succeeds although the server answers 529; the refusal arrives as the only event in the
  // queue.
  ASSERT_TRUE(s);
  auto events = Drain(*s);
  ASSERT_EQ(events.size(), 1u);
  const ProviderError* pe = testing::Provider(events[0]);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->category, "server_error");
  EXPECT_EQ(pe->status_code, 529);
}

}  // namespace
}  // namespace kelvara::llm
