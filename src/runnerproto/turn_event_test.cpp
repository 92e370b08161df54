/*
 * Pins the JSON form of TurnEvent from three sides: texts that must survive reading and writing,
 * exact output for events built by hand, and input that must be refused with a known error.
 * RoundTrips carries the first kind and can hand the decoded value back through its second
 * argument for closer checks. The tests share no state, so each can run alone.
 */
#include "runnerproto/turn_event.h"

#include <gtest/gtest.h>

#include <string>

#include "runnerproto/message.h"
#include "runnerproto/round_trip_testing.h"
#include "runnerproto/validation_errors.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(TurnEventTest, FullFixtureRoundTrips) {
  TurnEvent e;
  ASSERT_TRUE(RoundTrips(testing::ReadFixture("turn_event.json"), &e));
  EXPECT_EQ(e.seq.value, 7);
  ASSERT_TRUE(e.timing.has_value());
  EXPECT_EQ(e.timing->provider_gap_ms, 12.25);
  // An empty old_text is a present value and must not collapse into a missing one, while exit_code
  // in the same entry is truly absent.
  ASSERT_TRUE(e.tool_content[0].old_text.has_value());
  EXPECT_TRUE(e.tool_content[0].old_text->empty());
  EXPECT_FALSE(e.tool_content[0].exit_code.has_value());
  ASSERT_TRUE(e.rate_limit.has_value());
  // The zone offset must survive decoding; a time normalised to UTC would give 0 here.
  EXPECT_EQ(e.rate_limit->overage_resets_at->Offset(), 7200);
}

TEST(TurnEventTest, ShapesOfEachEventType) {
  // Several texts hold values that an omit-when-empty rule could drop: an empty type, an empty
  // tool_input object, an empty tool_locations array, a context_used of "0" and false "truncated"
  // flags.
  const std::string fixtures[] = {
      R"({"turn_id":"t","seq":"0","type":""})",
      R"({"timing":{"created_at_unix_ms":"1","sent_at_unix_ms":"2","queued_duration_ms":1,"delivery_attempt":"1"},)"
      R"("turn_id":"t","seq":"1","type":"token","token":"Hel"})",
      R"({"turn_id":"t","seq":"2","type":"thinking","thinking":"hmm"})",
      R"({"turn_id":"t","seq":"3","type":"tool_call","tool_call_id":"c","tool_name":"bash",)"
      R"("tool_input":{},"tool_kind":"execute","tool_status":"pending","tool_input_set":true,)"
      R"("tool_started_at_ms":"1700000000000"})",
      R"({"turn_id":"t","seq":"4","type":"tool_update","tool_call_id":"c",)"
      R"("tool_structured_content":{},"tool_locations":[]})",
      R"({"turn_id":"t","seq":"5","type":"tool_result","tool_call_id":"c","tool_error":"exit 1"})",
      R"({"turn_id":"t","seq":"6","type":"plan","plan":[{"content":"a"}]})",
      R"({"turn_id":"t","seq":"7","type":"mode_change","mode_id":"code"})",
      R"({"turn_id":"t","seq":"8","type":"compaction","compaction":{"id":"c","status":"in_progress"}})",
      R"({"turn_id":"t","seq":"9","type":"usage_update","context_used":"0","context_size":"1",)"
      R"("has_total_cost":true,"running_usage":{"calls":"1"},"model":"m"})",
      R"({"turn_id":"t","seq":"10","type":"error","error":"e","wire_error":{"message":"e",)"
      R"("normalized":{"diagnostics":{"stderr":{"truncated":false},"native_child":{"stderr":{"truncated":false}}}},)"
      R"("recovery":{"kind":"","user_actionable":false}}})",
      R"({"turn_id":"t","seq":"11","type":"session_replaced"})",
      R"({"turn_id":"t","seq":"12","type":"response_boundary"})",
  };
  for (const std::string& text : fixtures) {
    EXPECT_TRUE(RoundTrips<TurnEvent>(text));
  }
}

TEST(TurnEventTest, LocationsKeepAbsentApartFromEmpty) {
  TurnEvent e;
  e.turn_id = "t";
  e.seq = 1;
  e.type = "tool_update";
  EXPECT_EQ(base::Encode(e).value(), R"({"turn_id":"t","seq":"1","type":"tool_update"})");
  e.tool_locations.emplace();
  // Cleared together with engaging the list; in this combination the empty list is written as [].
  e.tool_locations_null = false;
  EXPECT_EQ(base::Encode(e).value(),
            R"({"turn_id":"t","seq":"1","type":"tool_update","tool_locations":[]})");
  // An explicit null is accepted and leaves the list unset, just as in a fresh event.
  auto back = base::Decode<TurnEvent>(R"({"turn_id":"t","seq":"1","type":"x","tool_locations":null})");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_FALSE(back->tool_locations.has_value());
}

TEST(TurnEventTest, CreationTimeNeverTravels) {
  TurnEvent e;
  e.turn_id = "t";
  e.seq = 1;
  e.type = "token";
  e.created_at = base::Time::FromUnixMilli(1700000000000);
  EXPECT_EQ(base::Encode(e).value(), R"({"turn_id":"t","seq":"1","type":"token"})");
  // An incoming created_at is ignored rather than refused, so the field keeps its zero value.
  auto back = base::Decode<TurnEvent>(
      R"({"turn_id":"t","seq":"1","type":"token","created_at":"2025-01-01T00:00:00Z"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->created_at.IsZero());
}

TEST(TurnEventTest, InvalidModelFailsTheWholeEvent) {
  TurnEvent e;
  e.turn_id = "t";
  e.type = "tool_update";
  // The newline makes the model ID invalid, and encoding then yields an error instead of text
  // without the field.
  e.tool_subagent_model = "sub\nmodel";
  auto text = base::Encode(e);
  ASSERT_FALSE(text.has_value());
  const auto* typed = base::As<InvalidNativeModelIDError>(text.error());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->reason, "it contains a control character");

  // Reading applies the check too: a present but empty model is refused, although events without
  // the key decode.
  auto read = base::Decode<TurnEvent>(R"({"turn_id":"t","seq":"1","type":"usage_update","model":""})");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(base::As<InvalidNativeModelIDError>(read.error()), nullptr);
}

TEST(TurnEventTest, SeqIsADigitString) {
  // The bare number 1 is refused where "1" is accepted.
  auto e = base::Decode<TurnEvent>(R"({"turn_id":"t","seq":1,"type":"token"})");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "runnerproto.WireInt64: expected a JSON digit string, got 1");
}

TEST(TurnEventTest, IsSentAsTurnUpdate) {
  static_assert(Message<TurnEvent>);
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<TurnEvent>()), "turn/update");
  // Fails when a JSON field is added without a meaning, or a meaning outlives its field.
  EXPECT_EQ(testing::MeaningKeys<TurnEvent>(), testing::DeclaredKeys<TurnEvent>());
}

}  // namespace
}  // namespace kelvara::runnerproto
