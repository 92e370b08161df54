/*
 * Tests the dispatched turn from three sides: its JSON form, its admission check and its message
 * naming. A full fixture covers nested records, while default and null inputs cover the empty
 * states. The admission cases build turns directly in memory, so they do not depend on decoding.
 */
#include "runnerproto/turn_dispatch.h"

#include <gtest/gtest.h>

#include <string>

#include "base/go_type_name.h"
#include "runnerproto/message.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::ReadFixture;
using testing::RoundTrips;

TEST(DispatchTurnTest, FullFixtureRoundTrips) {
  DispatchTurn d;
  // The overload with a pointer also hands back the decoded turn, so the checks below can look
  // inside it.
  ASSERT_TRUE(RoundTrips(ReadFixture("dispatch_turn.json"), &d));
  ASSERT_TRUE(d.messages.has_value());
  // ASSERT, not EXPECT: a shorter list must end the test here, before index 3 is read.
  ASSERT_EQ(d.messages->size(), 4u);
  EXPECT_EQ((*d.messages)[3].tool_result->result, "package a");
  ASSERT_TRUE(d.kelvara_tools.has_value());
  ASSERT_TRUE(d.kelvara_tools->definitions.has_value());
  // The definition is compared as JSON text, so its spelling and key order count, not just its
  // meaning.
  EXPECT_EQ(d.kelvara_tools->definitions->front().text,
            R"({"name":"create_chat","inputSchema":{"type":"object"}})");
  EXPECT_EQ(d.attachments[0].size_bytes.value, 2);
  ASSERT_TRUE(d.acp_provider.has_value());
  EXPECT_EQ(d.acp_provider->managed_runtime->claude_plan->subscription_type, "max");
}

TEST(DispatchTurnTest, UnmarkedKeysAreAlwaysWritten) {
  DispatchTurn d;
  // Only the unflagged keys appear. Giving one of them kOmitEmpty, or taking the flag off another,
  // changes this text.
  EXPECT_EQ(base::Encode(d).value(),
            R"({"turn_id":"","dispatch_digest":"","chat_id":"","root_chat_id":"","workspace_id":"",)"
            R"("account_id":"","scope":{},"project":{},"provider":"","model":"","messages":null})");
  // Setting the two optionals to empty values turns messages from null to [] and makes
  // kelvara_tools appear.
  d.messages.emplace();
  d.kelvara_tools.emplace();
  EXPECT_EQ(base::Encode(d).value(),
            R"({"turn_id":"","dispatch_digest":"","chat_id":"","root_chat_id":"","workspace_id":"",)"
            R"("account_id":"","scope":{},"project":{},"provider":"","model":"","messages":[],)"
            R"("kelvara_tools":{"state":"","definitions":null}})");
}

TEST(DispatchTurnTest, NullReferencesReadAsUnset) {
  // Strict mode still accepts this text although keys such as chat_id and scope are missing.
  auto d = base::Decode<DispatchTurn>(
      R"({"turn_id":"t","dispatch_digest":"d","messages":null,"prompt_context":null,)"
      R"("remote_mcp":null,"acp_provider":null,"llm_adapter":null})",
      base::DecodeMode::kStrict);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_FALSE(d->messages.has_value());
  EXPECT_FALSE(d->prompt_context.has_value());
  EXPECT_FALSE(d->acp_provider.has_value());
}

TEST(DispatchTurnTest, ValidateDurableAdmission) {
  struct Case {
    std::string turn_id;
    std::string digest;
    bool ok;
  };
  const Case cases[] = {
      {"turn-1", "d1", true},
      {" turn-1\n", "\td1 ", true},
      {"   ", "d1", false},
      {"turn-1", "", false},
      {"", "", false},
      {"turn-1", "\u3000", false},  // ideographic space is white space
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since all cases share the same expectations.
    SCOPED_TRACE(c.turn_id + "|" + c.digest);
    DispatchTurn d;  // no messages, project or provider: still admissible
    d.turn_id = c.turn_id;
    d.dispatch_digest = c.digest;
    auto st = d.ValidateDurableAdmission();
    EXPECT_EQ(st.has_value(), c.ok);
    // The error is read only when there is one; a wrong outcome has already been reported by the
    // line above.
    if (!c.ok && !st.has_value()) {
      EXPECT_EQ(st.error().Text(), "turn dispatch requires turn_id and dispatch_digest");
    }
  }
}

TEST(DispatchTurnTest, CarriesTheMessageMarker) {
  static_assert(Message<DispatchTurn>);
  EXPECT_EQ(MessageTypeName<DispatchTurn>(), "runnerproto.DispatchTurn");
  // A dispatch is not a runner-to-engine message, so the lookup gives an empty method.
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<DispatchTurn>()), "");
  EXPECT_EQ(base::GoPointerTypeName<DispatchTurn>(), "*runnerproto.DispatchTurn");
}

}  // namespace
}  // namespace kelvara::runnerproto
