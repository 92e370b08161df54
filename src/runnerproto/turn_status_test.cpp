/*
 * Tests the validators of the three turn requests through one table, then the JSON form of the
 * status, acknowledge, attach, cancel and identity messages. Further tests check that after_seq is
 * refused unless it is a digit string, and that CancelTurn has no method name in the
 * runner-to-engine direction.
 */
#include "runnerproto/turn_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runnerproto/message.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

TEST(TurnStatusTest, RequestValidatorTable) {
  struct Case {
    std::string name;
    std::function<base::Status()> validate;
    std::string error;  // empty: valid
  };
  // Each of the three helpers returns a closure, so that different request types fit the single
  // std::function column and Validate runs inside the loop, under its row's trace. The capture
  // must be by copy, because the parameters are gone once the helper returns.
  auto status = [](std::string t, std::string d) {
    return [=] { return TurnDispatchStatusRequest{t, d, true}.Validate(); };
  };
  auto ack = [](std::string t, std::string d) {
    return [=] { return TurnDispatchAcknowledgeRequest{t, d}.Validate(); };
  };
  auto attach = [](std::string t, std::string d, std::int64_t after) {
    return [=] { return TurnAttachRequest{t, d, after}.Validate(); };
  };
  // The padded row passes because these ids are tested for blankness only, unlike the steering
  // ids. "attach blank beats negative" has two faults, a blank digest and -1, and expects the id
  // error since that check comes first. The rows with 0 and -1 mark the two sides of the after_seq
  // limit.
  const Case cases[] = {
      {"status ok", status("t", "d"), ""},
      {"status padded ok", status(" t ", "d\t"), ""},
      {"status blank turn", status(" ", "d"),
       "turn dispatch status requires turn_id and dispatch_digest"},
      {"status no digest", status("t", ""),
       "turn dispatch status requires turn_id and dispatch_digest"},
      {"ack ok", ack("t", "d"), ""},
      {"ack blank digest", ack("t", "\n"),
       "turn dispatch acknowledgement requires turn_id and dispatch_digest"},
      {"attach ok", attach("t", "d", 0), ""},
      {"attach after 5", attach("t", "d", 5), ""},
      {"attach blank", attach("", "d", 0), "turn attach requires turn_id and dispatch_digest"},
      {"attach blank beats negative", attach("t", " ", -1),
       "turn attach requires turn_id and dispatch_digest"},
      {"attach negative", attach("t", "d", -1), "turn attach after_seq must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// The texts show which fields are left out when empty: revoke_if_absent disappears when false and
// reason when blank, while acknowledged, attached and replayed are written even as false or "0".
// WireInt64 values travel as strings, so twelve replayed events appear as "12".
TEST(TurnStatusTest, RoundTrips) {
  EXPECT_TRUE(testing::RoundTrips<TurnDispatchStatusRequest>(
      R"({"turn_id":"t","dispatch_digest":"d"})"));
  EXPECT_TRUE(testing::RoundTrips<TurnDispatchStatusRequest>(
      R"({"turn_id":"t","dispatch_digest":"d","revoke_if_absent":true})"));
  EXPECT_TRUE(testing::RoundTrips<TurnDispatchAcknowledgeResponse>(
      R"({"turn_id":"t","dispatch_digest":"d","acknowledged":false})"));
  EXPECT_TRUE(testing::RoundTrips<TurnAttachRequest>(
      R"({"turn_id":"t","dispatch_digest":"d","after_seq":"0"})"));
  EXPECT_TRUE(testing::RoundTrips<TurnAttachResult>(
      R"({"turn_id":"t","dispatch_digest":"d","attached":false,"reason":"turn_unknown",)"
      R"("replayed":"0","receipt":{"turn_id":"t","dispatch_digest":"d","state":"not_found"}})"));
  EXPECT_TRUE(testing::RoundTrips<TurnAttachResult>(
      R"({"turn_id":"t","dispatch_digest":"d","attached":true,"replayed":"12",)"
      R"("receipt":{"turn_id":"t","dispatch_digest":"d","state":"running",)"
      R"("accepted_at":"2025-01-02T03:04:05Z"}})"));
  EXPECT_TRUE(testing::RoundTrips<CancelTurn>(R"({"turn_id":"t"})"));
  EXPECT_TRUE(testing::RoundTrips<TurnExecutionIdentity>(R"({"turn_id":"t","dispatch_digest":"d"})"));
}

// Neither null nor the bare number 3 is taken in place of a string such as "3". The expected error
// names the WireInt64 type, not the after_seq field.
TEST(TurnStatusTest, AfterSeqIsRequired) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"turn_id":"t","dispatch_digest":"d","after_seq":null})",
       "runnerproto.WireInt64: expected a JSON digit string, got null"},
      {R"({"turn_id":"t","dispatch_digest":"d","after_seq":3})",
       "runnerproto.WireInt64: expected a JSON digit string, got 3"},
  };
  for (const Case& c : cases) {
    auto r = base::DecodeStrictParams<TurnAttachRequest>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// An empty name is the lookup's answer for a message the runner doesn't send to the engine. The
// static_assert stops the build if CancelTurn no longer meets the Message concept.
TEST(TurnStatusTest, CancelTurnTravelsFromTheEngine) {
  static_assert(Message<CancelTurn>);
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<CancelTurn>()), "");
}

}  // namespace
}  // namespace kelvara::runnerproto
