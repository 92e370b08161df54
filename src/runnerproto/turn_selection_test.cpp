/*
 * Drives TurnSelectionApplyRequest::Validate from JSON texts and compares the exact error text, so
 * both the wording and the order of the checks are fixed here. The remaining tests pass requests
 * and results through the JSON round-trip helper and look at the encoded form of a result's
 * snapshot.
 */
#include "runnerproto/turn_selection.h"

#include <gtest/gtest.h>

#include <string>

#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

// Starting from JSON covers absent keys as well as blank ones: the row without chat_id decodes to
// an empty string and then fails with kIds, just like the row whose turn_id is a single space.
TEST(TurnSelectionApplyRequestTest, ValidateTable) {
  constexpr std::string_view kIds = "turn apply requires turn_id, dispatch_digest, and chat_id";
  constexpr std::string_view kMode = "turn apply selected_mode_id must be canonical non-empty text";
  constexpr std::string_view kOption =
      "turn apply model_config_option_id must name a selected config option";
  constexpr std::string_view kValues =
      "turn apply selected_config_values must use canonical non-empty text";
  constexpr std::string_view kExplicit = "turn apply requires an explicit ACP selection";
  struct Case {
    std::string request;
    std::string_view error;  // empty: valid
  };
  // Some rows break two rules to fix the order. With option "model" and values {"model":""}, both
  // the option and the value rule are broken, and kOption is expected because the option is
  // checked first; {"effort":""} names no option and so reaches kValues. In the "model " row the
  // key matches and has a value, so the trailing space alone causes the failure.
  const Case cases[] = {
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","selected_mode_id":"plan"})", ""},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","selected_config_values":{"effort":"high"}})",
       ""},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","model_config_option_id":"model",)"
       R"("selected_config_values":{"model":"sonnet"}})",
       ""},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c"})", kExplicit},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","selected_config_values":{}})",
       kExplicit},
      {R"({"turn_id":" ","dispatch_digest":"d","chat_id":"c","selected_mode_id":"plan"})", kIds},
      {R"({"turn_id":"t","dispatch_digest":"d","selected_mode_id":"plan"})", kIds},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","selected_mode_id":" plan"})", kMode},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","selected_mode_id":"  "})", kMode},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","model_config_option_id":"model",)"
       R"("selected_config_values":{"model":""}})",
       kOption},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","model_config_option_id":"model",)"
       R"("selected_config_values":{"effort":"high"}})",
       kOption},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","model_config_option_id":"model",)"
       R"("selected_mode_id":"plan"})",
       kOption},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","model_config_option_id":"model ",)"
       R"("selected_config_values":{"model ":"sonnet"}})",
       kOption},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","selected_config_values":{"effort":""}})",
       kValues},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","selected_config_values":{" effort":"x"}})",
       kValues},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","selected_config_values":{"effort":"x\n"}})",
       kValues},
      {R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","selected_mode_id":"plan",)"
       R"("selected_config_values":{"":"x"}})",
       kValues},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = base::Decode<TurnSelectionApplyRequest>(c.request, base::DecodeMode::kStrict);
    // Decoding must succeed for the bad rows too, since the errors under test come from Validate
    // and not from the decoder. A failed ASSERT ends the whole test, so later rows don't run.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto st = r->Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// The first text selects nothing and would fail Validate, yet it must round-trip: coding doesn't
// depend on the selection rules. It also shows that the three kOmitEmpty fields stay out of the
// output when empty.
TEST(TurnSelectionApplyRequestTest, RoundTrips) {
  EXPECT_TRUE(testing::RoundTrips<TurnSelectionApplyRequest>(
      R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c"})"));
  EXPECT_TRUE(testing::RoundTrips<TurnSelectionApplyRequest>(
      R"({"turn_id":"t","dispatch_digest":"d","chat_id":"c","selected_mode_id":"m",)"
      R"("model_config_option_id":"model","selected_config_values":{"a":"1","model":"x"}})"));
}

TEST(TurnSelectionApplyResultTest, CarriesTheFinalSnapshot) {
  TurnSelectionApplyResult r;
  r.turn_id = "t";
  r.dispatch_digest = "d";
  r.final_snapshot.chat_id = "c";
  // Set so that the encoded text can be searched for it below; no other value in this result
  // contains "local".
  r.final_snapshot.runner_connection_id = "local";
  auto text = base::Encode(r);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  // The prefix stops at the snapshot's opening brace, which fixes the order of the outer keys
  // without tying the test to the snapshot's own fields.
  EXPECT_TRUE(text->starts_with(R"({"turn_id":"t","dispatch_digest":"d","final_snapshot":{)"));
  EXPECT_EQ(text->find("local"), std::string::npos);
  // The input is the encoded text, from which the connection id is already gone, so its absence is
  // no mismatch here.
  EXPECT_TRUE(testing::RoundTrips<TurnSelectionApplyResult>(*text));
}

}  // namespace
}  // namespace kelvara::runnerproto
