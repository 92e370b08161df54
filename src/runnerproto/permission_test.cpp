/*
 * Pins the JSON form of the permission request messages. Each test either encodes a record and
 * compares the exact text, or sends JSON through RoundTrips into a fresh record and then inspects
 * the fields it filled. Exact text matters because key order and the choice between leaving a key
 * out and writing it empty are part of what is checked.
 */
#include "runnerproto/permission.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(PermissionRequestResultTest, AnswerKeysAreFlattened) {
  struct Case {
    const char* json;
    const char* outcome;
    const char* option_id;
    bool has_lease;
  };
  const Case cases[] = {
      {R"({"outcome":"selected","option_id":"allow_once","input_raised":true,)"
       R"("lease":{"lease_id":"l1","capabilities":["command.run"],)"
       R"("issued_at":"2024-05-01T10:00:00Z","expires_at":"2024-05-01T10:05:00Z"}})",
       "selected", "allow_once", true},
      {R"({"outcome":"selected","input_raised":false})", "selected", "", false},
      {R"({"outcome":"cancelled","input_raised":true})", "cancelled", "", false},
      // Outcomes are open text: an unknown one reads, and approves nothing.
      {R"({"outcome":"later","option_id":"allow_once","input_raised":false})", "later",
       "allow_once", false},
  };
  // The ASSERT in this loop ends the whole test at the first row that does not round trip, so
  // later rows then go unreported; the EXPECT lines let the loop carry on.
  for (const Case& c : cases) {
    PermissionRequestResult r;
    ASSERT_TRUE(RoundTrips(c.json, &r)) << c.json;
    // The keys sit at the top level of the JSON, yet they land in the nested response member.
    EXPECT_EQ(r.response.outcome, c.outcome) << c.json;
    EXPECT_EQ(r.response.option_id, c.option_id) << c.json;
    EXPECT_EQ(r.lease.has_value(), c.has_lease) << c.json;
  }
  // A default result still writes outcome and input_raised, while the empty option_id and the
  // absent lease leave no key.
  EXPECT_EQ(base::Encode(PermissionRequestResult{}).value(),
            R"({"outcome":"","input_raised":false})");
}

TEST(PermissionRequestPayloadTest, Bytes) {
  PermissionRequestPayload p;
  p.scope.chat_id = "c";
  // The scope's chat_id and the payload's own are separate fields, and both appear in the expected
  // text.
  p.chat_id = "c";
  EXPECT_EQ(base::Encode(p).value(), R"({"scope":{"chat_id":"c"},"chat_id":"c"})");

  // The runner's own operation question.
  p.scope.turn_id = "t";
  p.tool_name = "command_run";
  p.tool_title = "Run a command";
  p.options = {{std::string(kPermissionOptionAllowOnce), "Allow", "allow_once"},
               {std::string(kPermissionOptionRejectOnce), "Reject", "reject_once"}};
  p.operation = PermissionOperation{"command.run", "npm test", "/work"};
  EXPECT_EQ(base::Encode(p).value(),
            R"({"scope":{"chat_id":"c","turn_id":"t"},"chat_id":"c","tool_name":"command_run",)"
            R"("tool_title":"Run a command","options":[{"id":"allow_once","name":"Allow",)"
            R"("kind":"allow_once"},{"id":"reject_once","name":"Reject","kind":"reject_once"}],)"
            R"("operation":{"capability":"command.run","command":"npm test","cwd":"/work"}})");
}

TEST(PermissionRequestPayloadTest, AgentToolCallRoundTrip) {
  const std::string text =
      R"({"scope":{"chat_id":"c"},"chat_id":"c","tool_name":"edit","native_tool_name":"Edit",)"
      R"("description":"Edit a.txt","mcp_server_name":"fs","mcp_tool_name":"write",)"
      R"("tool_call_id":"call_1","tool_parent_call_id":"call_0","raw_input":{"path":"a.txt"},)"
      R"("tool_content":[{"type":"diff","path":"a.txt","old_text":"","new_text":"x"}],)"
      R"("tool_locations":[{"path":"a.txt","range":{"start":{"line":1,"character":0},)"
      R"("end":{"line":1,"character":4}}}],)"
      R"("diff":{"file_path":"a.txt","old_content":"","new_content":"x","is_new_file":true},)"
      R"("options":[{"id":"allow_once"}]})";
  PermissionRequestPayload p;
  ASSERT_TRUE(RoundTrips(text, &p));
  // The raw input is kept as JSON text, braces included, rather than parsed into fields.
  EXPECT_EQ(p.raw_input.text, R"({"path":"a.txt"})");
  // Dereferencing an empty optional is undefined, so the size check below depends on this ASSERT.
  ASSERT_TRUE(p.tool_locations.has_value());
  EXPECT_EQ(p.tool_locations->size(), 1u);
}

TEST(PermissionRequestPayloadTest, LocationsAbsentEmptyOrSentAsNull) {
  // Two flags are needed to tell three states apart: no key gives false/false, [] gives
  // true/false, and tool_locations_null gives false/true. The optional alone reads the same for
  // the first and the last.
  struct Case {
    const char* name;
    const char* json;
    bool has_locations;
    bool locations_null;
  };
  const Case cases[] = {
      {"none", R"({"scope":{},"chat_id":"c"})", false, false},
      {"empty", R"({"scope":{},"chat_id":"c","tool_locations":[]})", true, false},
      {"agent sent null", R"({"scope":{},"chat_id":"c","tool_locations_null":true})", false, true},
  };
  for (const Case& c : cases) {
    // A fresh payload for each row keeps a value set by one row from showing up in the next.
    PermissionRequestPayload p;
    ASSERT_TRUE(RoundTrips(c.json, &p)) << c.name;
    EXPECT_EQ(p.tool_locations.has_value(), c.has_locations) << c.name;
    EXPECT_EQ(p.tool_locations_null, c.locations_null) << c.name;
  }
}

}  // namespace
}  // namespace kelvara::runnerproto
