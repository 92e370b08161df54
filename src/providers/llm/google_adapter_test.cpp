/*
 * Checks the Gemini adapter at three depths: the JSON body from BuildPayload without a network,
 * the error classes from the two free functions, and whole streams against a loopback server that
 * plays scripted bytes. The stream tests reach that server through the base URL option, then drain
 * the events and compare them in order. Expected JSON is compared as encoded text, so the object
 * keys in the literals have to stand in the encoder's order, which is alphabetical here.
 */
#include "providers/llm/google_adapter.h"

#include <gtest/gtest.h>

#include "logging/capturing_handler_testing.h"
#include "providers/llm/llm_testing.h"

namespace kelvara::llm {
namespace {

using base::JsonValue;
using platform::testing::LoopbackHTTPServer;
using testing::Drain;
using testing::Encoded;
using testing::Msg;
using testing::ToolNamed;

// Uses a fixed non-empty key, since construction refuses an empty one. The stream test expects the
// same "g-key" back in a request header.
std::shared_ptr<GoogleAdapter> Make(std::vector<GoogleOption> options = {}) {
  auto a = NewGoogleAdapter("g-key", std::move(options));
  EXPECT_TRUE(a) << a.error().Text();
  return a ? *a : nullptr;
}

TEST(GoogleAdapterTest, Payload) {
  auto a = Make();
  // Without messages `contents` is null, not an empty array, and without any generation setting
  // the generationConfig key is left out.
  auto bare = a->BuildPayload({}, {.model = "other-model"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(Encoded(*bare), R"({"contents":null})");
  // BuildPayload takes the temperature as given, so the test looks up the model's default itself;
  // for this model it is 1.
  auto gem = a->BuildPayload({}, {.model = "gemini-2.5-pro", .temperature = GetDefaultTemperature("gemini-2.5-pro")});
  ASSERT_TRUE(gem);
  EXPECT_EQ(Encoded(*gem->Find("generationConfig")), R"({"temperature":1})");

  // "0" parses but is not positive and "abc" does not parse; both end in the same message.
  for (std::string bad : {"0", "abc"}) {
    auto got = a->BuildPayload({}, {.model = "m", .provider_options = {{"thinking_budget", bad}}});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(base::As<ProviderError>(got.error())->message,
              "direct-model provider option thinking_budget must be a positive integer");
  }
  // The option's text "1024" becomes a JSON number and shares generationConfig with the token
  // limit. Setting a budget also turns on includeThoughts, as the level option below does.
  auto budget = a->BuildPayload({}, {.model = "m", .provider_options = {{"thinking_budget", "1024"}}, .max_tokens = 9});
  ASSERT_TRUE(budget);
  EXPECT_EQ(Encoded(*budget->Find("generationConfig")),
            R"({"maxOutputTokens":9,"thinkingConfig":{"includeThoughts":true,"thinkingBudget":1024}})");
  auto level = a->BuildPayload({}, {.model = "m", .provider_options = {{"thinking_level", "high"}}});
  ASSERT_TRUE(level);
  EXPECT_EQ(Encoded(*level->Find("generationConfig")),
            R"({"thinkingConfig":{"includeThoughts":true,"thinkingLevel":"high"}})");
  // Option keys are a closed set: one meant for another provider is refused by name, not ignored.
  auto unknown = a->BuildPayload({}, {.model = "m", .provider_options = {{"anthropic_effort", "x"}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(base::As<ProviderError>(unknown.error())->message, "unknown direct-model provider option anthropic_effort");
}

TEST(GoogleAdapterTest, Contents) {
  auto a = Make();
  // The three bytes encode to the base64 text "AQID" expected below.
  const std::vector<std::uint8_t> png = {1, 2, 3};
  // Seven messages give four contents. The two system messages move to system_instruction, joined
  // by a blank line, and the user message with neither text nor attachments gives nothing. The PDF
  // is dropped as well, because just the image is sent inline.
  const std::vector<Message> msgs = {
      Msg("system", "a"),
      Msg("system", "b"),
      Msg("user", "", {{"x.png", "image/png", png}, {"y.pdf", "application/pdf", png}}),
      Msg("user", ""),
      Msg("assistant", "", {}, {{"c1", "read", base::RawJSON(R"({"p":1})")},
                                                           {"c2", "ls", base::RawJSON("[1]")}}),
      Msg("tool", "", {}, {}, ToolResultData{"c1", "", "boom"}),
      Msg("tool", "", {}, {}, ToolResultData{"c2", "", ""}),
  };
  const Tool tools[] = {ToolNamed("read", base::RawJSON(R"({"type":"object"})")), ToolNamed("ls")};
  auto p = a->BuildPayload(msgs, {.model = "m", .tools = {tools[0], tools[1]}});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Encoded(*p->Find("system_instruction")), R"({"parts":[{"text":"a\n\nb"}]})");
  // The second call's arguments, `[1]`, are valid JSON but not an object, so its `args` key is
  // left out. An error is sent with the prefix "Error: ", and an empty result is replaced by a
  // fixed sentence.
  EXPECT_EQ(Encoded(*p->Find("contents")),
            R"([{"parts":[{"inlineData":{"data":"AQID","mimeType":"image/png"}}],"role":"user"},)"
            R"({"parts":[{"functionCall":{"args":{"p":1},"name":"read"}},{"functionCall":{"name":"ls"}}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"name":"c1","response":{"content":{"text":"Error: boom"}}}}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"name":"c2","response":{"content":{"text":"Tool call completed."}}}}],"role":"model"}])");
  EXPECT_EQ(Encoded(*p->Find("tools")),
            R"([{"functionDeclarations":[{"description":"","name":"read","parametersJsonSchema":{"type":"object"}},)"
            R"({"description":"","name":"ls"}]}])");
  // A schema that is not valid JSON fails the whole build; the tool is not sent without it.
  auto broken = a->BuildPayload({}, {.model = "m", .tools = {ToolNamed("x", base::RawJSON("{"))}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(base::As<ProviderError>(broken.error())->message, "failed to marshal request");
}

TEST(GoogleAdapterTest, RefusedAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string category;
    int reported;
    bool retryable;
    std::string message;
  };
  // Status 400 is split by the wording of the message into three categories. The reported status
  // follows the category, not the answer: 403 is reported as 401, and 404 as 0. A body without an
  // error message, as in the 403 row, is quoted whole after its status.
  const Case cases[] = {
      {400, R"({"error":{"message":"API key not valid"}})", "authentication", 401, false, "API key not valid"},
      {400, R"({"error":{"message":"input token count exceeds"}})", "context_length", 400, false, "input token count exceeds"},
      {400, R"({"error":{"message":"bad field"}})", "invalid_request", 400, false, "bad field"},
      {403, R"({})", "authentication", 401, false, "HTTP 403: {}"},
      {404, R"({"error":{"message":"no model"}})", "unknown", 0, false, "no model"},
      {429, R"({"error":{"message":"slow down"}})", "rate_limit", 429, true, "slow down"},
      {503, R"({"error":{"message":"busy"}})", "server_error", 503, true, "busy"},
  };
  for (const Case& c : cases) {
    const base::Error err = HandleGoogleErrorResponse(c.status, c.body);
    const ProviderError* pe = base::As<ProviderError>(err);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(std::tie(pe->category, pe->status_code, pe->retryable, pe->message),
              std::tie(c.category, c.reported, c.retryable, c.message))
        << c.status << " " << c.body;
  }
  const base::Error cancelled = NormalizeGoogleError(base::ErrContextCanceled());
  EXPECT_EQ(base::As<ProviderError>(cancelled)->message, "request cancelled");
  // The original error stays reachable inside the ProviderError, so callers can still test for
  // cancellation with base::Is.
  EXPECT_TRUE(base::Is(NormalizeGoogleError(base::ErrContextCanceled()), base::ErrContextCanceled()));
  EXPECT_EQ(base::As<ProviderError>(NormalizeGoogleError(base::Error("dial: connection refused")))->message,
            "connection failed");
}

TEST(GoogleAdapterStreamTest, StreamsTextAndCallsSkippingOtherLines) {
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  // GoogleConfig reads the default logger when it is constructed, so the swap has to come before
  // Make. The adapter keeps that logger, which is why the default can be restored straight
  // afterwards.
  logging::Logger previous = logging::SetDefault(logging::Logger(capture));
  // The script mixes in lines that must not end the stream: an event without data, broken JSON,
  // and a "[DONE]" after which more text still arrives. The empty text part gives no token event.
  LoopbackHTTPServer server(testing::Scripted({
      {"event: ping\n\n"},
      {"data: {broken\n"},
      {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"He\"},{\"text\":\"\"}],\"role\":\"model\"}}]}\n"},
      {"data: [DONE]\n"},
      {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"y\"},{\"functionCall\":{\"name\":\"a\",\"args\":{\"x\":1}}},"
       "{\"functionCall\":{\"name\":\"b\"}}]}}],\"usageMetadata\":{\"promptTokenCount\":5,\"candidatesTokenCount\":3,"
       "\"thoughtsTokenCount\":2}}\n"},
  }));
  auto a = Make({WithGoogleBaseURL(server.URL())});
  logging::SetDefault(previous);
  auto s = a->Stream(base::Context::Background(), {Msg("user", "hi")}, {.model = "gemini-2.5-pro"});
  ASSERT_TRUE(s) << s.error().Text();
  auto events = Drain(*s);
  // Two tokens, two tool calls and the closing complete event.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].token, "He");
  EXPECT_EQ(events[1].token, "y");
  EXPECT_EQ(events[2].tool_call->input.text, R"({"x":1})");
  // A call without `args` gets an empty object, so its input is still valid JSON.
  EXPECT_EQ(events[3].tool_call->input.text, "{}");
  // The scripted calls carry no ids, so the adapter supplies them: 36 characters, the length of a
  // UUID in text form, and different for each call.
  EXPECT_EQ(events[2].tool_call->id.size(), 36u);
  EXPECT_NE(events[2].tool_call->id, events[3].tool_call->id);
  const CompleteData& done = *events[4].complete;
  EXPECT_EQ(done.content, "Hey");
  EXPECT_EQ(done.input_tokens, 5);
  // The 3 candidate tokens plus the 2 thinking tokens.
  EXPECT_EQ(done.output_tokens, 5);
  // The scripted usage has no cache figure. Here that reads as a reported 0, whereas the OpenAI
  // adapter would flag it as unreported.
  EXPECT_EQ(done.usage->cache_read_tokens, 0);
  EXPECT_EQ(done.usage->reasoning_tokens, 2);
  EXPECT_FALSE(done.usage->cache_unreported);
  EXPECT_EQ(done.message_id.size(), 36u);

  auto req = server.Requests().at(0);
  EXPECT_EQ(req.target, "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
  EXPECT_EQ(req.Header("x-goog-api-key"), "g-key");
  bool parse_warned = false;
  for (const auto& r : capture->Records()) parse_warned |= r.message == "failed to parse SSE data";
  EXPECT_TRUE(parse_warned);
}

TEST(GoogleAdapterStreamTest, FailuresBeforeTheStreamComeBackFromStream) {
  // With a status other than 200, Scripted sends the joined pieces as a plain body, not as an
  // event stream.
  LoopbackHTTPServer server(testing::Scripted({{R"({"error":{"message":"quota"}})"}}, 429));
  auto refused = Make({WithGoogleBaseURL(server.URL())})->Stream(base::Context::Background(), {}, {.model = "m"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::As<ProviderError>(refused.error())->category, "rate_limit");

  // The server is destroyed at the end of the block while its URL is kept, which leaves an address
  // where nothing listens.
  std::string closed_url;
  {
    LoopbackHTTPServer gone([](auto&, const auto&) {});
    closed_url = gone.URL();
  }
  auto unreachable = Make({WithGoogleBaseURL(closed_url)})->Stream(base::Context::Background(), {}, {.model = "m"});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(base::As<ProviderError>(unreachable.error())->category, "server_error") << unreachable.error().Text();
}

TEST(GoogleAdapterStreamTest, OverlongLinesEndTheStream) {
  // The line is 6 + 1,048,576 + 10 = 1,048,592 bytes long, just over 1 MiB. The 200 status has
  // already let Stream succeed, so the failure arrives as the single event of the stream.
  LoopbackHTTPServer server(testing::Scripted({{"data: " + std::string((1 << 20) + 10, 'x') + "\n"}}));
  auto s = Make({WithGoogleBaseURL(server.URL())})->Stream(base::Context::Background(), {}, {.model = "m"});
  ASSERT_TRUE(s);
  auto events = Drain(*s);
  ASSERT_EQ(events.size(), 1u);
  const ProviderError* pe = testing::Provider(events[0]);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->message, "bufio.Scanner: token too long");
}

}  // namespace
}  // namespace kelvara::llm
