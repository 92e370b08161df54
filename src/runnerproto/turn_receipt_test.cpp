/*
 * Tests the two stages a stored receipt goes through: decoding, which keeps unknown states but
 * insists on digit strings, and ValidateExpected, which then judges the content. The table runs
 * each rule of the second stage against the same expected turn and digest. The remaining tests
 * cover the JSON form alone.
 */
#include "runnerproto/turn_receipt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

TEST(TurnDispatchReceiptTest, ValidateExpectedTable) {
  // Nine fraction digits, the finest precision that accepted_at may carry.
  constexpr std::string_view kAt = "2025-01-02T03:04:05.123456789Z";
  struct Case {
    std::string name;
    std::string turn_id;
    std::string digest;
    std::string state;
    std::string accepted_at;
    std::string failure_kind;
    // Unset and zero are different cases: no duration passes in any durable state, while 0 passes
    // only once the turn has ended.
    std::optional<std::int64_t> duration;
    std::string error;  // empty: valid
  };
  // Validation stops at the first broken rule, so a failing row must satisfy the rules checked
  // before its own. "unknown kind", for example, uses state "failed", since in "running" the error
  // would be about the state instead. The error quotes the kind after trimming, but quotes a state
  // with its trailing space.
  const Case cases[] = {
      {"accepted", "t", "d", "accepted", std::string(kAt), "", std::nullopt, ""},
      {"trailing space still matches", "t ", "d", "running", "2025-01-02T03:04:05Z", "",
       std::nullopt, ""},
      {"offset time", "t", " d", "accepted", "2025-01-02T03:04:05+02:00", "", std::nullopt, ""},
      {"other turn", "u", "d", "accepted", std::string(kAt), "", std::nullopt,
       "turn dispatch receipt does not match request"},
      {"other digest", "t", "e", "accepted", std::string(kAt), "", std::nullopt,
       "turn dispatch receipt does not match request"},
      {"unknown state", "t", "d", "done", std::string(kAt), "", std::nullopt,
       R"(turn dispatch receipt has invalid state "done")"},
      {"state is not trimmed", "t", "d", "failed ", std::string(kAt), "", std::nullopt,
       R"(turn dispatch receipt has invalid state "failed ")"},
      {"no accepted_at", "t", "d", "accepted", "", "", std::nullopt,
       R"(turn dispatch receipt has invalid accepted_at: parsing time "" as )"
       R"("2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"bad accepted_at", "t", "d", "accepted", "yesterday", "", std::nullopt,
       R"(turn dispatch receipt has invalid accepted_at: parsing time "yesterday" as )"
       R"("2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"kind while running", "t", "d", "running", std::string(kAt), "turn_stopped", std::nullopt,
       R"(turn dispatch receipt failure_kind is invalid for state "running")"},
      {"kind when failed", "t", "d", "failed", std::string(kAt), " turn_stopped ", std::nullopt,
       ""},
      {"unknown kind", "t", "d", "failed", std::string(kAt), " runner_restarted_during_turn",
       std::nullopt,
       R"(turn dispatch receipt has invalid failure_kind "runner_restarted_during_turn")"},
      {"blank kind passes", "t", "d", "accepted", std::string(kAt), "  ", std::nullopt, ""},
      {"duration while accepted", "t", "d", "accepted", std::string(kAt), "", 5,
       "turn dispatch receipt execution duration is invalid"},
      {"zero duration completed", "t", "d", "completed", std::string(kAt), "", 0, ""},
      {"duration failed", "t", "d", "failed", std::string(kAt), "context_length", 1200, ""},
      {"negative duration", "t", "d", "completed", std::string(kAt), "", -1,
       "turn dispatch receipt execution duration is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnDispatchReceipt r;
    r.turn_id = c.turn_id;
    r.dispatch_digest = c.digest;
    r.state = c.state;
    r.accepted_at = c.accepted_at;
    r.failure_kind = c.failure_kind;
    // Rows without a duration leave the field unset, so the duration rule is skipped for them.
    if (c.duration) r.execution_duration_ms = WireInt64(*c.duration);
    // The expected values carry white space of their own, so a match needs trimming on both sides:
    // the row with "t " meets " t", and both become "t".
    auto st = r.ValidateExpected(" t", "d\n");
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(TurnDispatchReceiptTest, RoundTrips) {
  EXPECT_TRUE(testing::RoundTrips<TurnDispatchReceipt>(
      R"({"turn_id":"t","dispatch_digest":"d","state":"accepted","accepted_at":"2025-01-02T03:04:05Z"})"));
  // The restart text is not a failure kind, so it travels in "error" beside a real kind. The
  // duration "0" must also survive, since a set optional is written even when zero.
  EXPECT_TRUE(testing::RoundTrips<TurnDispatchReceipt>(
      R"({"turn_id":"t","dispatch_digest":"d","state":"failed","accepted_at":"2025-01-02T03:04:05Z",)"
      R"("error":"runner_restarted_during_turn","failure_kind":"runner_authority_fenced",)"
      R"("execution_duration_ms":"0"})"));
  // An unknown state is kept, so that the journal can report it.
  TurnDispatchReceipt r;
  // Decoding accepts "not_found" although ValidateExpected would refuse it, and the second
  // argument exposes the state that was read.
  EXPECT_TRUE(testing::RoundTrips<TurnDispatchReceipt>(
      R"({"turn_id":"t","dispatch_digest":"d","state":"not_found"})", &r));
  EXPECT_EQ(r.state, kTurnDispatchNotFound);
}

TEST(TurnDispatchReceiptTest, DurationMustBeADigitString) {
  // The bare 12 already fails in decoding, so such a receipt never reaches ValidateExpected, even
  // though 12 would be a valid duration for a completed turn.
  auto r = base::Decode<TurnDispatchReceipt>(
      R"({"turn_id":"t","dispatch_digest":"d","state":"completed","execution_duration_ms":12})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "runnerproto.WireInt64: expected a JSON digit string, got 12");
}

}  // namespace
}  // namespace kelvara::runnerproto
