/*
 * Checks the adapter at two levels. Request bodies and error classes are tested by calling
 * BuildParams and NormalizeOpenAIError directly, with no network. The stream tests run Stream
 * against a loopback HTTP server that plays back scripted pieces, some with real delays, and then
 * look at the events received. Make builds the adapter for nearly all of them, and StreamFrom adds
 * the server, the drain and the checks on the request that arrived. Expected JSON is compared as
 * encoded text, so key order and number format matter.
 */
#include "providers/llm/openai_adapter.h"

#include <gtest/gtest.h>

#include "providers/llm/llm_testing.h"

namespace kelvara::llm {
namespace {

using namespace std::chrono_literals;
using base::JsonValue;
using platform::testing::LoopbackHTTPServer;
using testing::Data;
using testing::Drain;
using testing::Encoded;
using testing::Msg;
using testing::ToolNamed;

// A failed construction is recorded as a test failure and yields null, so a caller that
// dereferences the result at once must pass options that are accepted. The error text is read only
// when the expectation fails.
std::shared_ptr<OpenAIAdapter> Make(std::vector<OpenAIOption> options = {}, std::string key = "sk-test") {
  auto a = NewOpenAIAdapter(std::move(key), std::move(options));
  EXPECT_TRUE(a) << a.error().Text();
  return a ? *a : nullptr;
}

// For bodies that must be accepted; a refusal is recorded and gives a default JsonValue. Tests
// that expect a refusal call BuildParams themselves.
JsonValue Params(const OpenAIAdapter& a, const std::vector<Message>& messages, const StreamOptions& options) {
  auto p = a.BuildParams(messages, options);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : JsonValue();
}

TEST(OpenAIAdapterTest, Construction) {
  // The refusal must carry the configured provider name, so the options have to be applied before
  // the key is checked.
  auto no_key = NewOpenAIAdapter("", {WithOpenAIProviderName("openrouter")});
  ASSERT_FALSE(no_key);
  const ProviderError* pe = base::As<ProviderError>(no_key.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->category, "invalid_request");
  EXPECT_EQ(pe->status_code, 400);
  EXPECT_EQ(pe->provider, "openrouter");
  EXPECT_EQ(pe->message, "API key is required");
  // The key is present here, which leaves the time-out as the only cause. Zero is the boundary
  // value: it already counts as not positive.
  auto idle = NewOpenAIAdapter("k", {WithOpenAIStreamIdleTimeout(0s)});
  ASSERT_FALSE(idle);
  EXPECT_EQ(base::As<ProviderError>(idle.error())->message, "stream idle timeout must be positive");
  EXPECT_TRUE(NewOpenAIAdapter("", {WithOpenAIAllowMissingAPIKey()}));
}

TEST(OpenAIAdapterTest, OSeriesModelsGetCompletionTokensAndNoTemperature) {
  auto a = Make();
  const std::vector<Message> msgs = {Msg("system", "be brief"), Msg("user", "hi")};
  // The capital O shows that the series is recognised regardless of case, while the model name is
  // sent as it was written. One body covers three changes: the limit moves to
  // max_completion_tokens, the system role becomes developer, and the temperature of 0.2 is
  // dropped.
  JsonValue o3 = Params(*a, msgs, {.model = "O3-mini", .max_tokens = 2000, .temperature = 0.2});
  EXPECT_EQ(Encoded(o3),
            R"({"max_completion_tokens":2000,"messages":[{"content":"be brief","role":"developer"},)"
            R"({"content":"hi","role":"user"}],"model":"O3-mini","stream":true,"stream_options":{"include_usage":true}})");
  // The same messages and options with another model keep max_tokens, the temperature and the
  // system role.
  JsonValue gpt = Params(*a, msgs, {.model = "gpt-4o", .max_tokens = 2000, .temperature = 0.2});
  EXPECT_EQ(Encoded(*gpt.Find("max_tokens")), "2000");
  EXPECT_EQ(Encoded(*gpt.Find("temperature")), "0.2");
  EXPECT_EQ(Encoded(*gpt.Find("messages")->AsArray()[0].Find("role")), R"("system")");
  // No temperature given and none by default: none is sent.
  EXPECT_EQ(Params(*a, msgs, {.model = "gpt-4o"}).Find("temperature"), nullptr);
  // A model can have a default of its own: with no temperature in the options, qwen-max still
  // sends 0.55.
  EXPECT_EQ(Encoded(*Params(*a, msgs, {.model = "qwen-max"}).Find("temperature")), "0.55");
}

// The tool_stream key depends on provider, model and tools together; each row expecting false
// breaks one of the three.
TEST(OpenAIAdapterTest, ZAIToolStreaming) {
  const Tool tool = ToolNamed("read", base::RawJSON(R"({"type":"object"})"), "");
  struct Case {
    std::string provider, model;
    bool tools, want;
  };
  // The version must end where the match ends: glm-4.6 followed by "-air" is accepted, but
  // glm-4.60 is not, although it starts with the same characters. Case is ignored, as GLM-4.6-air
  // shows.
  const Case cases[] = {
      {"zai", "GLM-4.6-air", true, true},          {"zai-coding-plan", "glm-5", true, true},
      {"zai", "glm-4.6", false, false},            {"openrouter", "glm-4.6", true, false},
      {"zai", "glm-4.60", true, false},            {"zai", "glm-5.1-x", true, true},
  };
  for (const Case& c : cases) {
    auto a = Make({WithOpenAIProviderName(c.provider)});
    StreamOptions o{.model = c.model};
    if (c.tools) o.tools = {tool};
    // Only the presence of the key is checked, not its value.
    EXPECT_EQ(Params(*a, {}, o).Find("tool_stream") != nullptr, c.want) << c.provider << " " << c.model;
  }
}

TEST(OpenAIAdapterTest, ProviderOptions) {
  auto a = Make({WithOpenAIProviderName("openrouter")});
  // Two ways to be refused: "0" and "-5" are integers outside the allowed range, while "abc" is
  // not an integer at all.
  for (std::string bad : {"0", "-5", "abc"}) {
    auto p = a->BuildParams({}, {.model = "m", .provider_options = {{"openrouter_reasoning_budget", bad}}});
    ASSERT_FALSE(p) << bad;
    const ProviderError* pe = base::As<ProviderError>(p.error());
    EXPECT_EQ(pe->message, "direct-model provider option openrouter_reasoning_budget must be a positive integer");
    EXPECT_EQ(pe->provider, "openrouter");
    // The message is the same for all three inputs, but only the one that cannot be parsed carries
    // an underlying error in raw.
    EXPECT_EQ(pe->raw.has_value(), bad == "abc");
  }
  JsonValue budget = Params(*a, {}, {.model = "m", .provider_options = {{"openrouter_reasoning_budget", "2048"}}});
  EXPECT_EQ(Encoded(*budget.Find("reasoning")), R"({"max_tokens":2048})");
  // The two effort options do not override each other: the openrouter one lands inside the
  // reasoning object, the general one in the top-level reasoning_effort.
  JsonValue effort = Params(*a, {}, {.model = "m", .provider_options = {{"openrouter_reasoning_effort", "high"},
                                                                        {"reasoning_effort", "low"}}});
  EXPECT_EQ(Encoded(*effort.Find("reasoning")), R"({"effort":"high"})");
  EXPECT_EQ(Encoded(*effort.Find("reasoning_effort")), R"("low")");
  // An unrecognised option is refused rather than ignored. Text() adds the provider, status and
  // retry flag around the plain message.
  auto unknown = a->BuildParams({}, {.model = "m", .provider_options = {{"thinking_budget", "1"}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            "openrouter: unknown direct-model provider option thinking_budget (status=400, retryable=false)");
}

TEST(OpenAIAdapterTest, ConvertsTheConversation) {
  auto a = Make();
  // Four bytes encode to eight base64 characters, the last two being padding: iVBORw==. The PDF
  // attachments reuse these bytes, so it is the media type that decides what is sent.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
  // Eight messages go in and six come out: the tool message without a result and the unknown role
  // "critic" are dropped. Images are placed before the text, and a message left with no image
  // falls back to plain string content. For c2 the error "boom" replaces the data "ignored".
  const std::vector<Message> msgs = {
      Msg("user", "look", {{"a.png", "image/png", png}, {"b.pdf", "application/pdf", png}}),
      Msg("user", "pdf only", {{"b.pdf", "application/pdf", png}}),
      Msg("assistant", "", {}, {{"c1", "read", base::RawJSON(R"({"path":"x"})")}}),
      Msg("tool", "", {}, {}, ToolResultData{"c1", "data", ""}),
      Msg("tool", "", {}, {}, ToolResultData{"c2", "ignored", "boom"}),
      Msg("tool", "no result"),
      Msg("critic", "skipped"),
      Msg("assistant", "done"),
  };
  // The schema of the second tool is an array, not an object. The tool is still offered, only
  // without parameters, and an empty description is sent as an empty string.
  const Tool tools[] = {ToolNamed("read", base::RawJSON(R"({"type":"object"})"), ""),
                        ToolNamed("bad", base::RawJSON("[1]"), "d")};
  JsonValue p = Params(*a, msgs, {.model = "gpt-4o", .tools = {tools[0], tools[1]}});
  EXPECT_EQ(Encoded(*p.Find("messages")),
            R"([{"content":[{"image_url":{"url":"data:image/png;base64,iVBORw=="},"type":"image_url"},)"
            R"({"text":"look","type":"text"}],"role":"user"},{"content":"pdf only","role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"x\"}","name":"read"},)"
            R"("id":"c1","type":"function"}]},{"content":"data","role":"tool","tool_call_id":"c1"},)"
            R"({"content":"boom","role":"tool","tool_call_id":"c2"},{"content":"done","role":"assistant"}])");
  EXPECT_EQ(Encoded(*p.Find("tools")),
            R"([{"function":{"description":"","name":"read","parameters":{"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"d","name":"bad"},"type":"function"}])");
}

TEST(OpenAIAdapterTest, NormalizesErrors) {
  // The status comes from the class, not from the digits in the text: "502 Bad Gateway" is
  // reported as 500. Text that matches no class ends as unknown with status 0 and is not
  // retryable.
  const std::pair<std::string, std::tuple<std::string, int, bool>> cases[] = {
      {"Incorrect API key provided", {"authentication", 401, false}},
      {"POST \"x\": 429 Too Many Requests", {"rate_limit", 429, true}},
      {"This model's maximum context length is 8192", {"context_length", 400, false}},
      {"flagged by content_filter", {"content_filter", 400, false}},
      {"502 Bad Gateway", {"server_error", 500, true}},
      {"invalid model", {"invalid_request", 400, false}},
      {"connection reset", {"unknown", 0, false}},
  };
  for (const auto& [text, want] : cases) {
    base::Error err = NormalizeOpenAIError("openai", base::Error(text));
    const ProviderError* pe = base::As<ProviderError>(err);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(std::tie(pe->category, pe->status_code, pe->retryable), want) << text;
    EXPECT_EQ(pe->message, text);
  }
}

// Runs one request for gpt-4o and returns its events. It returns a value, so gtest's ASSERT macros
// cannot be used here; the explicit checks below stop it instead.
std::vector<Event> StreamFrom(const std::vector<testing::Piece>& pieces, std::vector<OpenAIOption> options = {},
                              int status = 200) {
  LoopbackHTTPServer server(testing::Scripted(pieces, status));
  // The trailing slash is deliberate input: the target checked below must still have a single
  // slash before chat/completions.
  options.push_back(WithOpenAIBaseURL(server.URL("/v1/")));
  auto a = Make(std::move(options));
  auto s = a->Stream(base::Context::Background(), {Msg("user", "hi")}, {.model = "gpt-4o"});
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) return {};
  // Draining comes first, so the exchange is over before the server's record is read and before
  // the server goes out of scope.
  std::vector<Event> events = Drain(*s);
  auto reqs = server.Requests();
  // Exactly one request is expected whatever the status, so a 429 must not be retried inside the
  // adapter.
  EXPECT_EQ(reqs.size(), 1u);
  if (!reqs.empty()) {
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  }
  return events;
}

std::vector<EventType> Types(const std::vector<Event>& events) {
  std::vector<EventType> out;
  for (const Event& e : events) out.push_back(e.type);
  return out;
}

TEST(OpenAIAdapterStreamTest, AssemblesToolCallsFromDeltas) {
  // Fragments are joined by index. Call 0 gets its arguments from `{"pa` and `th":1}`, giving
  // {"path":1}, and the later name "x" does not replace "read". The fragment for index 5 brings
  // neither id nor name and yields no event.
  auto events = StreamFrom({
      Data(R"({"id":"m1","choices":[{"index":0,"delta":{"role":"assistant"}}]})"),
      Data(R"({"id":"m1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"read","arguments":""}}]}}]})"),
      Data(R"({"id":"m1","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"x","arguments":"{\"pa"}}]}}]})"),
      Data(R"({"id":"m1","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]}}]})"),
      Data(R"({"id":"m1","choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"ls","arguments":"{}"}}]}}]})"),
      Data(R"({"id":"m1","choices":[{"delta":{"tool_calls":[{"index":5,"function":{"arguments":"dropped"}}]}}]})"),
      Data(R"({"id":"m1","choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}}})"),
      {"data: [DONE]\n\n"},
  });
  ASSERT_EQ(Types(events), (std::vector{EventType::kToolCall, EventType::kToolCall, EventType::kComplete}));
  EXPECT_EQ(*events[0].tool_call, (ToolCallData{"c0", "read", base::RawJSON(R"({"path":1})")}));
  EXPECT_EQ(*events[1].tool_call, (ToolCallData{"c1", "ls", base::RawJSON("{}")}));
  const CompleteData& done = *events[2].complete;
  EXPECT_EQ(done.message_id, "m1");
  // Empty text is no failure here, because the tool calls count as an answer.
  EXPECT_EQ(done.content, "");
  EXPECT_EQ(done.input_tokens, 12);
  EXPECT_EQ(done.output_tokens, 7);
  // The 4 cached tokens are reported beside the 12 prompt tokens, not subtracted from them.
  // Comparing the whole record also requires the remaining fields to keep their defaults.
  Usage want;
  want.prompt_tokens = 12;
  want.completion_tokens = 7;
  want.cache_read_tokens = 4;
  want.reasoning_tokens = 2;
  EXPECT_EQ(done.usage, want);
}

TEST(OpenAIAdapterStreamTest, AnswersWithoutContentFail) {
  // One answer has no content at all; the other has only white space, spread over two chunks.
  const std::vector<std::vector<testing::Piece>> cases = {
      {Data(R"({"id":"m","choices":[{"delta":{"role":"assistant"}}]})")},
      {Data(R"({"id":"m","choices":[{"delta":{"content":"  "}}]})"),
       Data(R"({"id":"m","choices":[{"delta":{"content":"\n"}}]})")},
  };
  for (const auto& pieces : cases) {
    auto events = StreamFrom(pieces);
    ASSERT_FALSE(events.empty());
    // White space is passed on as tokens while it arrives; the verdict comes only at the end, so
    // the failure must be the last event.
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].type, EventType::kToken);
    const ProviderError* pe = testing::Provider(events.back());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->message, "model completed without returning a response");
    EXPECT_EQ(pe->category, "execution");
    EXPECT_TRUE(pe->retryable);
  }
}

TEST(OpenAIAdapterStreamTest, TextReasoningAndUsageWithoutCacheFigures) {
  // The chunk named keepalive-1 yields no event and does not supply the message id. A
  // reasoning_content of 7 is skipped because it is not a string, yet "Hel" from the same delta
  // counts. The null token count is filled in by the last chunk, which has usage but no choices.
  auto events = StreamFrom({
      Data(R"({"id":"keepalive-1","choices":[]})"),
      Data(R"({"id":"m2","choices":[{"delta":{"reasoning_content":"hmm"}}]})"),
      Data(R"({"id":"m2","choices":[{"delta":{"content":"Hel","reasoning_content":7}}]})"),
      Data(R"({"id":"m2","choices":[{"delta":{"content":"lo"}}],"usage":{"prompt_tokens":3,"completion_tokens":null}})"),
      Data(R"({"id":"m2","choices":[],"usage":{"completion_tokens":2}})"),
  });
  ASSERT_EQ(Types(events),
            (std::vector{EventType::kThinking, EventType::kToken, EventType::kToken, EventType::kComplete}));
  EXPECT_EQ(events[0].thinking, "hmm");
  const CompleteData& done = *events[3].complete;
  EXPECT_EQ(done.message_id, "m2");
  EXPECT_EQ(done.content, "Hello");
  EXPECT_EQ(done.output_tokens, 2);
  // With no cached_tokens in the usage, the figure stays unset and is flagged as unreported
  // instead of being given as zero.
  EXPECT_TRUE(done.usage->cache_unreported);
  EXPECT_FALSE(done.usage->cache_read_tokens);
}

TEST(OpenAIAdapterStreamTest, RefusedRequestsAreClassified) {
  // A refusal by the server reaches the caller as the only event of the stream, since StreamFrom
  // expects Stream itself to succeed.
  auto events = StreamFrom({{R"({"error":{"message":"Rate limit reached"}})"}}, {}, 429);
  ASSERT_EQ(events.size(), 1u);
  const ProviderError* pe = testing::Provider(events[0]);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->category, "rate_limit");
  EXPECT_EQ(pe->status_code, 429);
  EXPECT_TRUE(pe->retryable);
}

TEST(OpenAIAdapterStreamTest, NoKeySendsNoAuthorization) {
  LoopbackHTTPServer server(testing::Scripted({Data(R"({"id":"m","choices":[{"delta":{"content":"ok"}}]})")}));
  // Builds its own server because StreamFrom insists on the bearer header of Make's default key.
  auto a = Make({WithOpenAIAllowMissingAPIKey(), WithOpenAIBaseURL(server.URL())}, "");
  auto s = a->Stream(base::Context::Background(), {}, {.model = "m"});
  ASSERT_TRUE(s);
  auto events = Drain(*s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "");
}

TEST(OpenAIAdapterStreamTest, OptionRefusalsComeBackAtOnce) {
  auto a = Make();
  // Unlike a refusal by the server, a bad option fails the Stream call itself, so there is no
  // queue to drain.
  auto s = a->Stream(base::Context::Background(), {}, {.model = "m", .provider_options = {{"nope", "1"}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(base::As<ProviderError>(s.error())->message, "unknown direct-model provider option nope");
}

TEST(OpenAIAdapterStreamTest, KeepaliveChunksDoNotCountAsProgress) {
  std::vector<testing::Piece> pieces;
  for (int i = 0; i < 12; ++i) {
    // Each gap of 100 ms is well under the 500 ms limit, so a timer restarted by every chunk would
    // never fire, while the twelve chunks together take about 1.2 s. The mark is in the model name
    // here, in mixed case.
    pieces.push_back(Data(R"({"id":"x","model":"KeepAlive","choices":[{"delta":{"content":"."}}]})", 100ms));
  }
  auto events = StreamFrom(pieces, {WithOpenAIStreamIdleTimeout(500ms)});
  ASSERT_FALSE(events.empty());
  const ProviderError* pe = testing::Provider(events.back());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->message, "model response stream made no progress for 500ms");
  EXPECT_EQ(pe->category, "execution");
  // The classified error must still be recognisable as the idle time-out.
  EXPECT_TRUE(base::Is(*events.back().error, ErrStreamIdleTimeout()));
  // The keepalive text was still delivered before the time-out.
  EXPECT_EQ(events.front().type, EventType::kToken);
}

// Twenty gaps of 150 ms add up to about 3 s against a limit of 2 s, while a single gap uses less
// than a tenth of it, which leaves room for a slow machine. The 21 events are 20 tokens and the
// completion.
TEST(OpenAIAdapterStreamTest, SteadyContentNeverTimesOut) {
  std::vector<testing::Piece> pieces;
  // The stream lasts longer than the time-out; each chunk restarts it.
  for (int i = 0; i < 20; ++i) pieces.push_back(Data(R"({"id":"m","choices":[{"delta":{"content":"a"}}]})", 150ms));
  auto events = StreamFrom(pieces, {WithOpenAIStreamIdleTimeout(2s)});
  ASSERT_EQ(events.size(), 21u);
  EXPECT_EQ(events.back().type, EventType::kComplete);
  EXPECT_EQ(events.back().complete->content, std::string(20, 'a'));
}

TEST(OpenAIAdapterStreamTest, CancellingEndsTheStreamWithoutATerminalEvent) {
  // Lets the test release the scripted 60 s wait once it has finished with the stream.
  auto stop = std::make_shared<base::Signal>();
  LoopbackHTTPServer server(testing::Scripted({Data(R"({"id":"m","choices":[{"delta":{"content":"a"}}]})"),
                                               Data(R"({"id":"m","choices":[{"delta":{"content":"b"}}]})", 60s)},
                                              200, stop));
  auto a = Make({WithOpenAIBaseURL(server.URL())});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = a->Stream(ctx, {}, {.model = "m"});
  ASSERT_TRUE(s);
  // Waiting for the first token ensures the stream is running before it is cancelled. The read has
  // its own context, so cancel() acts on the stream and not on this call.
  auto first = (*s)->Receive(base::Context::Background());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->token, "a");
  cancel();
  // The queue must end with nothing more in it: no "b", no error and no completion.
  EXPECT_TRUE(Drain(*s).empty());
  stop->Fire();
}

}  // namespace
}  // namespace kelvara::llm
