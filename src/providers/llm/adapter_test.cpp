/*
 * Checks the parts of the streaming layer that need no network: the adapter factory, the model and
 * attachment rules, provider error text and causes, the event queue and the line splitter. The
 * queue tests put the sender on a task of its own where a Send may have to wait for the consumer.
 * Expected error texts are compared in full, so a change of wording in the providers shows up
 * here.
 */
#include "providers/llm/adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task.h"
#include "providers/llm/adapter_internal.h"

namespace kelvara::llm {
namespace {

using namespace std::chrono_literals;

TEST(NewAdapterTest, RefusesIncompleteConfigs) {
  struct Case {
    AdapterConfig config;
    std::string want;
  };
  // The first config also lacks a base URL and names an unknown protocol, which pins the provider
  // check as the first one. In the last three the error names the protocol's own provider, not the
  // configured one: "claude" gives "anthropic:".
  const Case cases[] = {
      {{.provider = "", .api_key = "k", .base_url = "", .protocol = "nope"}, "provider is required"},
      {{.provider = "openrouter", .api_key = "k", .base_url = "", .protocol = "openai"},
       "base URL is required for provider openrouter"},
      {{.provider = "acme", .api_key = "k", .base_url = "http://x", .protocol = "cohere"},
       "unsupported protocol: cohere"},
      {{.provider = "openai", .api_key = "", .base_url = "http://x", .protocol = "openai"},
       "openai: API key is required (status=400, retryable=false)"},
      {{.provider = "claude", .api_key = "", .base_url = "http://x", .protocol = "anthropic"},
       "anthropic: API key is required (status=400, retryable=false)"},
      {{.provider = "gem", .api_key = "", .base_url = "http://x", .protocol = "google"},
       "google: API key is required (status=400, retryable=false)"},
  };
  for (const Case& c : cases) {
    auto got = NewAdapter(c.config);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(NewAdapterTest, PicksTheAdapterByProtocol) {
  for (std::string protocol : {"openai", "anthropic", "google"}) {
    auto got = NewAdapter({.provider = "p-" + protocol, .api_key = "k", .base_url = "http://x", .protocol = protocol});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)->Provider(), "p-" + protocol);
  }
  // display_name is left empty, and the metadata is expected to show the provider name in its
  // place.
  auto keyless = NewAdapter({.provider = "local",
                             .api_key = "",
                             .base_url = "http://x",
                             .protocol = "openai",
                             .default_model = "m",
                             .allow_missing_api_key = true});
  ASSERT_TRUE(keyless) << keyless.error().Text();
  EXPECT_EQ((*keyless)->GetMetadata().name, "local");
  EXPECT_EQ((*keyless)->GetMetadata().default_model, "m");
}

TEST(DefaultTemperatureTest, MatchesModelNamesIgnoringCase) {
  // "Kimi-K2-Thinking" also contains "kimi-k2", so the more specific name has to win: 1.0, not
  // 0.6.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"Qwen3-Coder", 0.55},  {"gemini-2.5-pro", 1.0},  {"Kimi-K2-Thinking", 1.0}, {"kimi-k2", 0.6},
      {"DeepSeek-V3", 0.7},   {"claude-sonnet-4", std::nullopt}, {"gpt-4o", std::nullopt},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(GetDefaultTemperature(model), want) << model;
}

TEST(ImageAttachmentTest, NeedsAnImageTypeAndData) {
  const std::vector<std::uint8_t> data = {1, 2};
  // The MIME type decides, whatever the file name; surrounding spaces and letter case are ignored.
  EXPECT_TRUE(IsImageAttachment("x", "  IMAGE/PNG ", data));
  EXPECT_FALSE(IsImageAttachment("x.png", "image/png", std::vector<std::uint8_t>{}));
  EXPECT_FALSE(IsImageAttachment("x.png", "image/png", std::nullopt));
  EXPECT_FALSE(IsImageAttachment("x.png", "application/pdf", data));
}

TEST(ProviderErrorTest, Text) {
  ProviderError e{.category = "server_error", .message = "boom", .status_code = 0, .provider = "openai"};
  EXPECT_EQ(e.Text(), "openai: boom (retryable=false)");
  e.status_code = 503;
  e.retryable = true;
  EXPECT_EQ(e.Text(), "openai: boom (status=503, retryable=true)");
  // Seconds and minutes are cut, not rounded: 90 s is "1 minutes" and 59.9 s is "59 seconds".
  // Hours keep one decimal.
  const std::pair<std::chrono::nanoseconds, std::string> waits[] = {
      {90s, "1 minutes"}, {59900ms, "59 seconds"}, {2h, "2.0 hours"}};
  for (const auto& [wait, words] : waits) {
    e.retry_after = wait;
    EXPECT_EQ(e.Text(), "openai: boom (status=503, retryable=true), retry after " + words);
  }
}

TEST(ProviderErrorTest, UnwrapsToItsCause) {
  base::Error err = internal::Classified("openai", kErrorExecution, "idle", 0, true, ErrStreamIdleTimeout());
  EXPECT_TRUE(base::Is(err, ErrStreamIdleTimeout()));
  // The extra wrap shows that the detail is found further down the chain and not just at its top.
  const ProviderError* pe = base::As<ProviderError>(base::Wrap(err, "runner: stream"));
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->category, "execution");
  EXPECT_EQ(ErrStreamIdleTimeout().Text(), "provider response stream idle timeout");
}

TEST(EventQueueTest, HandsEachEventToTheConsumerInOrder) {
  auto q = std::make_shared<EventQueue>();
  base::TaskGroup tasks;
  tasks.Go([q] {
    // Each Send returns true only after the loop below has taken that event, so the two sides run
    // in step.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(q->Send(base::Context::Background(), Event::OfToken(std::to_string(i))));
    q->Close();
  });
  for (int i = 0; i < 50; ++i) {
    auto ev = q->Receive(base::Context::Background());
    ASSERT_TRUE(ev && *ev);
    EXPECT_EQ((*ev)->token, std::to_string(i));
  }
  auto end = q->Receive(base::Context::Background());
  // Closing is not a failure: the result holds a value, and that value is an empty optional.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  tasks.Wait();
}

TEST(EventQueueTest, ASenderNeverWaitsOnAConsumerThatLeft) {
  EventQueue q;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts as true so that only a Send that really returned false can pass the check.
  std::atomic<bool> sent{true};
  base::TaskGroup tasks;
  tasks.Go([&, c = ctx] { sent = q.Send(c, Event::OfToken("never taken")); });
  // The cancel may come before Send begins or while it waits; both orders must end in false.
  cancel();
  tasks.Wait();
  EXPECT_FALSE(sent);
  // An event offered after the context ended, with no consumer waiting, is
  // dropped at once.
  EXPECT_FALSE(q.Send(ctx, Event::OfToken("late")));
  q.Close();
  // Neither dropped event may still be in the queue, so the first Receive after Close already
  // reports the end.
  auto ev = q.Receive(base::Context::Background());
  ASSERT_TRUE(ev);
  EXPECT_FALSE(*ev);
}

TEST(EventQueueTest, ReceiveEndsWithItsContext) {
  EventQueue q;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The queue stays open and empty, so only the ended context can make Receive return.
  cancel();
  auto ev = q.Receive(ctx);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(base::Is(ev.error(), base::ErrContextCanceled()));
}

TEST(LineSplitterTest, SplitsAcrossPiecesAndRefusesLongLines) {
  internal::LineSplitter lines(8);
  std::vector<std::string> got;
  auto keep = [&](std::string_view l) {
    got.emplace_back(l);
    return base::Status();
  };
  ASSERT_TRUE(lines.Feed("ab", keep));
  // Completes "ab" from the piece before, keeps the empty line between the two line feeds and
  // leaves "ef" for Finish.
  ASSERT_TRUE(lines.Feed("c\r\nd\n\nef", keep));
  ASSERT_TRUE(lines.Finish(keep));
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "d", "", "ef"}));
  // Nine characters against a limit of eight; the line feed is not counted.
  auto st = lines.Feed("123456789\n", keep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "bufio.Scanner: token too long");
}

}  // namespace
}  // namespace kelvara::llm
