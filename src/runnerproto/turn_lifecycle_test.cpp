/*
 * Pins the JSON form of TurnLifecycle, above all which token counts travel as bare numbers and
 * which as digit strings. Exact output, refused input and round trips cover both directions, and a
 * last test ties the type to its method name and its table of meanings.
 */
#include "runnerproto/turn_lifecycle.h"

#include <gtest/gtest.h>

#include <string>

#include "runnerproto/message.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

TEST(TurnLifecycleTest, OnlyInputAndOutputTokensAreBareNumbers) {
  TurnLifecycle l;
  l.turn_id = "t";
  l.status = "completed";
  l.input_tokens = 12;
  // A count of zero is still written because the optional is set; the counts left unset produce no
  // key.
  l.output_tokens = 0;
  l.cache_read_tokens = 12;
  EXPECT_EQ(base::Encode(l).value(),
            R"({"turn_id":"t","status":"completed","input_tokens":12,"output_tokens":0,)"
            R"("cache_read_tokens":"12"})");

  struct Case {
    std::string text;
    std::string error;
  };
  // The two forms are not interchangeable. A quoted 12 fails for input_tokens with an error naming
  // the field, and a bare 12 fails for reasoning_tokens with WireInt64's own error.
  const Case cases[] = {
      {R"({"turn_id":"t","status":"completed","input_tokens":"12"})",
       "json: cannot unmarshal string into Go struct field TurnLifecycle.input_tokens of type int64"},
      {R"({"turn_id":"t","status":"completed","reasoning_tokens":12})",
       "runnerproto.WireInt64: expected a JSON digit string, got 12"},
  };
  for (const Case& c : cases) {
    auto r = base::Decode<TurnLifecycle>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(TurnLifecycleTest, RoundTrips) {
  // turn_id and status are written even when empty, and no other key appears.
  EXPECT_TRUE(testing::RoundTrips<TurnLifecycle>(R"({"turn_id":"","status":""})"));
  // The same key takes both forms here: input_tokens is 100 for the turn but "100" inside
  // usage_by_model.
  EXPECT_TRUE(testing::RoundTrips<TurnLifecycle>(
      R"({"execution_duration_ms":"1500","turn_id":"turn-1","status":"failed","input_tokens":100,)"
      R"("output_tokens":0,"cache_read_tokens":"10","cache_write_tokens":"0","reasoning_tokens":"3",)"
      R"("cache_write_1h_tokens":"4","usage_by_model":[{"model":"claude-sonnet-4","role":"main",)"
      R"("input_tokens":"100","cache_read_tokens":"10","cache_write_tokens":"0",)"
      R"("cache_write_1h_tokens":"4","output_tokens":"0","reasoning_tokens":"3",)"
      R"("cacheLifetimeSeconds":"3600","cost":{"amount":0.01,"unit":"USD"}},)"
      R"({"model":"haiku","role":"sub_agent"}],)"
      R"("incomplete_reasons":["cache_unreported","subagent_usage_unreported"],"process_id":"p-1",)"
      R"("error":"boom","wire_error":{"message":"boom","normalized":{"diagnostics":)"
      R"({"stderr":{"truncated":false},"native_child":{"stderr":{"truncated":false}}},)"
      R"("issue_kind":"context_length"},"recovery":{"kind":"none","user_actionable":false}}})"));
}

TEST(TurnLifecycleTest, AnInvalidModelUsageFailsTheLifecycle) {
  TurnLifecycle l;
  l.turn_id = "t";
  l.status = "completed";
  // A default ModelUsage cannot be encoded, and that one entry makes the whole message fail.
  l.usage_by_model.push_back(ModelUsage{});
  EXPECT_FALSE(base::Encode(l).has_value());
}

TEST(TurnLifecycleTest, IsSentAsTurnLifecycle) {
  static_assert(Message<TurnLifecycle>);
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<TurnLifecycle>()), "turn/lifecycle");
  EXPECT_EQ(testing::MeaningKeys<TurnLifecycle>(), testing::DeclaredKeys<TurnLifecycle>());
}

}  // namespace
}  // namespace kelvara::runnerproto
