/*
 * Turns literal session-update JSON into events through the real parser with the tracking hooks
 * installed, then checks what the call records and the ownership map make of them. Tracker and
 * origin cases are sequences on one object, so a later expectation depends on the updates sent
 * before it. The readers of "_meta" and raw output are also run directly on tables, where one
 * string per row encodes the whole expected result. The permission cases skip the parser: they
 * fill structs by hand and check which fields a tracked record may supply.
 */
#include "providers/acp/tool_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace kelvara::acp {
namespace {

using ::testing::ElementsAre;

// A tool event as the parser makes it, with the tracking readers.
ACPEvent Tool(std::string_view update, std::string_view session = "s") {
  // The update is spliced in as raw JSON, so callers pass a whole object; the session id goes
  // between quotes unescaped and must hold no quote or backslash.
  const std::string params =
      R"({"sessionId":")" + std::string(session) + R"(","update":)" + std::string(update) + "}";
  // The result has two layers, and both must hold before there is an event to take.
  auto ev = ParseSessionUpdate(params, &ToolTrackingHooks());
  EXPECT_TRUE(ev && *ev) << update;
  // The check above is not fatal, so a rejected update yields an empty event and the calling test
  // runs on to its own expectations.
  return ev && *ev ? **ev : ACPEvent{};
}

TEST(ToolCallTrackerTest, MergesUpdatesIntoTheCallsRecord) {
  ToolCallTracker tracker;
  // An update of an unknown call makes a record from its own fields.
  tracker.Track(Tool(R"({"sessionUpdate":"tool_call_update","toolCallId":"u","title":"late","status":"in_progress"})"));
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(tracker.Get("u"));
  EXPECT_EQ(tracker.Get("u")->title, "late");

  // Gives title, kind, status, content and locations real values, so that the next update can show
  // a kept value apart from one that was never there.
  tracker.Track(Tool(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"Run","kind":"execute","status":"pending",
      "rawInput":{"server_name":"gh","tool_name":"search"},"content":[{"type":"content","content":{"type":"text","text":"a"}}],
      "locations":[{"path":"/a","line":3}]})"));
  // Empty title, name, kind and status keep the earlier values; a raw
  // input naming no MCP tool clears the identity; no content keeps it.
  tracker.Track(Tool(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","title":"","status":"","rawInput":{"cmd":"ls"}})"));
  // Get hands back a copy, so this is a snapshot: it must be fetched again after each Track to see
  // the change.
  auto got = tracker.Get("t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "Run");
  EXPECT_EQ(got->kind, "execute");
  EXPECT_EQ(got->status, "pending");
  EXPECT_FALSE(got->mcp_approval_set);
  // The raw input is replaced whole, not merged member by member: the earlier server_name and
  // tool_name do not survive beside "cmd".
  EXPECT_EQ(got->raw_input.text, R"({"cmd":"ls"})");
  ASSERT_EQ(got->content.size(), 1u);
  // The update had no "locations" member, which keeps the earlier list. Absent, null and a list
  // are three separate states, told apart by the set and null flags.
  ASSERT_TRUE(got->location_state.set);
  EXPECT_FALSE(got->location_state.null);
  ASSERT_EQ(got->location_state.value.size(), 1u);
  EXPECT_EQ(got->location_state.value[0].line, 3);

  // An empty content list replaces; null locations are kept as stated.
  tracker.Track(Tool(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","content":[],"locations":null,"status":"completed"})"));
  got = tracker.Get("t");
  EXPECT_TRUE(got->content.empty());
  EXPECT_TRUE(got->location_state.set);
  // Null overwrites the earlier one-entry list and still counts as set, so a reader can tell
  // "stated as none" from "never stated".
  EXPECT_TRUE(got->location_state.null);
  EXPECT_EQ(got->status, "completed");

  // A second tool_call starts the record afresh.
  tracker.Track(Tool(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"Again"})"));
  got = tracker.Get("t");
  EXPECT_EQ(got->title, "Again");
  // An update without a kind would have kept "execute"; only a tool_call drops it, and the
  // locations with it.
  EXPECT_EQ(got->kind, "");
  EXPECT_FALSE(got->location_state.set);
  EXPECT_FALSE(tracker.Get("missing"));
}

// The identity is derived from each raw input that arrives, so it must be recomputed when one is
// present and left alone when none is.
TEST(ToolCallTrackerTest, AnMCPIdentityComesAndGoesWithTheRawInput) {
  ToolCallTracker tracker;
  tracker.Track(Tool(R"({"sessionUpdate":"tool_call","toolCallId":"m","title":"x","rawInput":{"server":" gh ","tool":"issues"}})"));
  auto got = tracker.Get("m");
  ASSERT_TRUE(got->mcp_approval_set);
  // Names are trimmed before they are stored: " gh " becomes "gh".
  EXPECT_EQ(got->mcp_approval.server_name, "gh");
  EXPECT_EQ(got->mcp_approval.tool_name, "issues");
  // Without a raw input the identity stays.
  tracker.Track(Tool(R"({"sessionUpdate":"tool_call_update","toolCallId":"m","status":"in_progress"})"));
  EXPECT_TRUE(tracker.Get("m")->mcp_approval_set);
  tracker.Track(Tool(R"({"sessionUpdate":"tool_call_update","toolCallId":"m","rawInput":{"server":"gh","tool":" "}})"));
  // A tool name of one space trims to nothing, and a server without a tool is no identity, so the
  // flag goes back to false although the server is still named.
  EXPECT_FALSE(tracker.Get("m")->mcp_approval_set);
}

// One thread replaces the record's content 200 times while the other reads and edits its copies.
// Shared storage would show up as a data race or as stray "!" characters in the record.
TEST(ToolCallTrackerTest, ConcurrentTrackAndGetShareNothing) {
  ToolCallTracker tracker;
  // The record exists before the writer starts, so Get finds it whichever thread runs first.
  tracker.Track(Tool(R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"x"})"));
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      tracker.Track(Tool(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","content":[{"type":"content","content":{"type":"text","text":"t"}}]})"));
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto got = tracker.Get("c");
    ASSERT_TRUE(got);
    for (auto& c : got->content) c.content.text += "!";  // a private copy
  }
  // The join puts all 200 updates before the last read, which makes the expected content certain.
  writer.join();
  // The text field holds the content block's own JSON, not just the inner "t".
  EXPECT_EQ(tracker.Get("c")->content[0].content.text, R"({"type":"text","text":"t"})");
}

TEST(ToolOriginsTest, TheFirstOwnerIsFinal) {
  ToolOrigins origins;
  // Sends one event through parser and map under the same session id and returns the stamped
  // event, so each expectation can read the owner it was given.
  auto observe = [&](std::string_view update, std::string_view turn, bool claim = false,
                     std::string_view session = "s") {
    ACPEvent ev = Tool(update, session);
    origins.Observe(session, ev, turn, claim);
    return ev;
  };
  // An update of a call never seen, without a claim, gets no origin.
  EXPECT_FALSE(observe(R"({"sessionUpdate":"tool_call_update","toolCallId":"u"})", "A").tool_origin);
  // With the claim flag it is recorded as owned by the given turn.
  EXPECT_EQ(observe(R"({"sessionUpdate":"tool_call_update","toolCallId":"c"})", "", true).tool_origin->turn_id, "");
  // An empty turn id is a real owner, not a free slot: turn "B" comes later and does not take the
  // call over.
  EXPECT_EQ(observe(R"({"sessionUpdate":"tool_call_update","toolCallId":"c"})", "B").tool_origin->turn_id, "");
  // A call first seen outside any turn keeps the empty owner.
  EXPECT_EQ(observe(R"({"sessionUpdate":"tool_call","toolCallId":"n","title":"x"})", "").tool_origin->turn_id, "");
  EXPECT_EQ(observe(R"({"sessionUpdate":"tool_call_update","toolCallId":"n"})", "A").tool_origin->turn_id, "");
  // A repeated tool_call keeps the first owner.
  EXPECT_EQ(observe(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x"})", "A").tool_origin->turn_id, "A");
  // A repeated tool_call restarts the tracker's record but not the ownership, so "A" stays
  // although "B" sent this one.
  EXPECT_EQ(observe(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x"})", "B").tool_origin->turn_id, "A");
  // The same call id in another session is another call.
  EXPECT_EQ(observe(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x"})", "B", false, "s2")
                .tool_origin->turn_id,
            "B");
  // Events that are no tool events are left alone.
  ACPEvent token = Tool(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})");
  // The chunk is given a call id that turn "A" already owns, and the claim flag is set below. Only
  // the kind of event is left to keep it from being stamped.
  token.tool_call_id = "t";
  origins.Observe("s", token, "A", true);
  EXPECT_FALSE(token.tool_origin);
}

// Linking needs the parent to be known already, under the same session and with the same turn as
// owner, so the parents are registered first.
TEST(ToolOriginsTest, AChildLinksOnlyToAParentOfTheSameSessionAndTurn) {
  ToolOrigins origins;
  auto call = [&](std::string_view id, std::string_view turn, std::string_view session = "s") {
    ACPEvent ev = Tool(R"({"sessionUpdate":"tool_call","toolCallId":")" + std::string(id) + R"(","title":"x"})",
                       session);
    origins.Observe(session, ev, turn, false);
  };
  call("pA", "A");
  call("pB", "B");
  call("pNone", "");
  call("pOther", "A", "s2");
  // Returns the parent id left on the event after Observe: the claimed id when the link holds, an
  // empty string when it is refused.
  auto child = [&](std::string_view id, std::string_view parent, std::string_view turn) {
    ACPEvent ev = Tool(R"({"sessionUpdate":"tool_call","toolCallId":")" + std::string(id) +
                       R"(","title":"x","_meta":{"claudeCode":{"parentToolUseId":")" + std::string(parent) +
                       R"("}}})");
    origins.Observe("s", ev, turn, false);
    return ev.parent_tool_call_id;
  };
  // In c2 the parent belongs to turn "B". In c4 the parent has turn "A" but was seen in session
  // "s2", so the lookup under "s" does not find it. In c5 both calls have the empty owner and
  // still do not link: two calls outside any turn do not count as sharing one.
  struct Case {
    std::string id, parent, turn, want;
  } cases[] = {
      {"c1", "pA", "A", "pA"},  {"c2", "pB", "A", ""},     {"c3", "pNone", "A", ""},
      {"c4", "pOther", "A", ""}, {"c5", "pNone", "", ""}, {"c6", "unknown", "A", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(child(c.id, c.parent, c.turn), c.want) << c.id;
}

// The two flags are separate: using up the terminal warning leaves the parent warning available.
// Each exchange returns the old value, so false comes back once and true from then on.
TEST(ToolOriginsTest, EachMalformedKindIsReportedOnce) {
  ToolOrigins origins;
  EXPECT_TRUE(origins.FirstMalformedTerminal());
  EXPECT_FALSE(origins.FirstMalformedTerminal());
  EXPECT_TRUE(origins.FirstMalformedParent());
  EXPECT_FALSE(origins.FirstMalformedParent());
}

// A null member counts as absent, and so does a null id, which reads as an empty one (":hi"). The
// output's data is required, so missing and null both give "absent". A value of the wrong type is
// an issue that names the type found; 1.5 is one too, because an exit code must be whole.
TEST(ReadTerminalMetaTest, TableOfShapes) {
  struct Case {
    std::string meta;
    std::string issue;  // "field kind", "" for none
    std::string output;  // "id:data", "-" for none
    std::string exit;    // "id:code" ("id:" without code), "-" for none
  } cases[] = {
      {R"({})", "", "-", "-"},
      {R"({"terminal_output":null,"terminal_exit":null})", "", "-", "-"},
      {R"({"terminal_output":{"data":"hi","terminal_id":"t1"}})", "", "t1:hi", "-"},
      {R"({"terminal_output":{"data":"hi","terminal_id":null}})", "", ":hi", "-"},
      {R"({"terminal_output":{"data":null}})", "terminal_output.data absent", "-", "-"},
      {R"({"terminal_output":{}})", "terminal_output.data absent", "-", "-"},
      {R"({"terminal_output":{"data":3}})", "terminal_output.data number", "-", "-"},
      {R"({"terminal_output":{"data":"x","terminal_id":[1]}})", "terminal_output.terminal_id array", "-", "-"},
      {R"({"terminal_output":[1]})", "terminal_output array", "-", "-"},
      {R"({"terminal_output":"x"})", "terminal_output string", "-", "-"},
      {R"({"terminal_exit":{"exit_code":3,"terminal_id":"t"}})", "", "-", "t:3"},
      {R"({"terminal_exit":{"exit_code":null}})", "", "-", ":"},
      {R"({"terminal_exit":{"exit_code":"3"}})", "terminal_exit.exit_code string", "-", "-"},
      {R"({"terminal_exit":{"exit_code":1.5}})", "terminal_exit.exit_code number", "-", "-"},
      {R"({"terminal_exit":true})", "terminal_exit boolean", "-", "-"},
      // The first issue comes alone, without the chunk before it.
      {R"({"terminal_output":{"data":"ok"},"terminal_exit":{"exit_code":"x"}})", "terminal_exit.exit_code string", "-", "-"},
      {R"({"terminal_output":{"data":"ok"},"terminal_exit":{"exit_code":0}})", "", ":ok", ":0"},
  };
  for (const Case& c : cases) {
    auto meta = base::Decode<ToolCallMeta>(c.meta);
    ASSERT_TRUE(meta) << c.meta;
    TerminalMeta got = ReadTerminalMeta(*meta);
    // The kind is the JSON type that was found, or "absent" for a required member that is missing
    // or null.
    EXPECT_EQ(got.issue ? got.issue->field + " " + got.issue->kind : "", c.issue) << c.meta;
    EXPECT_EQ(got.output ? got.output->terminal_id + ":" + got.output->data : "-", c.output) << c.meta;
    // An exit without a code prints "t:" or ":", and code 0 prints ":0", so a zero code cannot
    // pass for a missing one.
    EXPECT_EQ(got.exit ? got.exit->terminal_id + ":" +
                             (got.exit->exit_code ? std::to_string(*got.exit->exit_code) : "")
                       : "-",
              c.exit)
        << c.meta;
  }
  // No meta at all reads like an empty object: nothing found and nothing to report.
  const TerminalMeta none = ReadTerminalMeta(std::nullopt);
  EXPECT_FALSE(none.issue || none.output || none.exit);
}

// Only an object counts as structured content, so null and [1] both fall through to the tool
// search's answer. That answer is used under either spelling of the tool name, but not for another
// tool such as "Read", nor when it is itself a list.
TEST(StructuredToolResultTest, TableOfSources) {
  struct Case {
    std::string raw_output, meta;
    std::string want;  // the object's keys, "-" for none
  } cases[] = {
      {R"({"structuredContent":{"a":1,"b":2}})", "", "a,b"},
      {R"({"structuredContent":null})", R"({"claudeCode":{"toolName":"ToolSearch","toolResponse":{"q":1}}})", "q"},
      {R"({"structuredContent":[1]})", R"({"claudeCode":{"toolName":"tool_search","toolResponse":{"r":1}}})", "r"},
      {"", R"({"claudeCode":{"toolName":"Read","toolResponse":{"q":1}}})", "-"},
      {"", R"({"claudeCode":{"toolName":"ToolSearch","toolResponse":[1]}})", "-"},
      {"", R"({"claudeCode":"x"})", "-"},
      {"[1]", "", "-"},
  };
  for (const Case& c : cases) {
    // A row without meta text leaves this unset, which tests a missing meta rather than an empty
    // object.
    std::optional<ToolCallMeta> meta;
    // The decoded value is dereferenced unchecked, so each meta text in the table must decode as
    // an object.
    if (!c.meta.empty()) meta = *base::Decode<ToolCallMeta>(c.meta);
    auto got = StructuredToolResult(base::RawJSON(c.raw_output), meta);
    std::string keys = "-";
    if (got) {
      keys.clear();
      // The map is ordered by key, so the joined string does not depend on the order of members in
      // the JSON.
      for (const auto& [k, v] : *got) keys += (keys.empty() ? "" : ",") + k;
    }
    EXPECT_EQ(keys, c.want) << c.raw_output << " " << c.meta;
  }
}

TEST(RetainToolReferencesTest, AddsOneTextBlockOnce) {
  // The spaces between tokens are deliberate input: the expected text has none, which shows that
  // the JSON is compacted. One reference is enough to keep the whole list, the "other" entry
  // included.
  const base::RawJSON refs(R"([ {"type":"tool_reference", "name":"grep"}, {"type":"other"} ])");
  std::vector<ToolCallContent> once = RetainToolReferences({}, refs);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].type, "content");
  // The list is stored as a string inside a text block that is itself JSON, hence the escaped
  // quotes.
  EXPECT_EQ(once[0].content.text,
            R"({"type":"text","text":"[{\"type\":\"tool_reference\",\"name\":\"grep\"},{\"type\":\"other\"}]"})");
  // Feeding the result back adds nothing, because the block is already there. Repeated updates
  // therefore do not pile up copies.
  EXPECT_EQ(RetainToolReferences(once, refs).size(), 1u);
  // Unchanged: no reference, not a list of objects, not JSON at all.
  for (std::string raw : {R"([{"type":"other"}])", R"(["tool_reference"])", R"({"type":"tool_reference"})", "",
                          "[1,"}) {
    EXPECT_TRUE(RetainToolReferences({}, base::RawJSON(raw)).empty()) << raw;
  }
  // Through the parser: a tool update with such a raw output and no content.
  ACPEvent ev = Tool(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","rawOutput":[{"type":"tool_reference","name":"x"}]})");
  // Shows that the hooks passed to the parser include this reader, since the update itself brought
  // no content.
  ASSERT_FALSE(ev.tool_content.empty());
  EXPECT_EQ(ev.tool_content.back().type, "content");
}

// Three requests: one that lacks everything but its id, one that states its own values, and one
// with half an identity.
TEST(EnrichPermissionToolCallTest, FillsOnlyWhatTheRequestLacks) {
  TrackedToolCall tracked;
  tracked.title = "Edit a";
  tracked.kind = "edit";
  tracked.name = "Write";
  tracked.raw_input = base::RawJSON(R"({"path":"a"})");
  tracked.content = {ToolCallContent{"diff", {}, "a", std::nullopt, "new", ""}};
  // The fields are set, null and value, in that order: stated, not null, one location.
  tracked.location_state = OptionalToolCallLocations{true, false, {ToolCallLocation{"a", std::nullopt, 1}}};
  tracked.mcp_approval = {"gh", "search"};
  tracked.mcp_approval_set = true;

  ToolCallInfo bare;
  bare.tool_call_id = "t";
  EnrichPermissionToolCall(bare, tracked);
  EXPECT_EQ(bare.title, "Edit a");
  EXPECT_EQ(bare.kind, "edit");
  EXPECT_EQ(bare.name, "Write");
  EXPECT_EQ(bare.raw_input.text, R"({"path":"a"})");
  ASSERT_TRUE(bare.content);
  EXPECT_EQ(bare.content->size(), 1u);
  EXPECT_TRUE(bare.locations.set);
  EXPECT_EQ(bare.mcp_server_name, "gh");
  EXPECT_EQ(bare.mcp_tool_name, "search");
  EXPECT_TRUE(ToolCallHasMCPApprovalIdentity(bare));

  // What the request said stays: an empty content list, null locations, a
  // raw input naming its own MCP tool.
  ToolCallInfo full;
  full.title = "Mine";
  // Present but empty, which differs from no content at all and so must not be filled.
  full.content.emplace();
  full.locations = OptionalToolCallLocations{true, true, {}};
  full.raw_input = base::RawJSON(R"({"server":"fs","tool":"read"})");
  EnrichPermissionToolCall(full, tracked);
  EXPECT_EQ(full.title, "Mine");
  EXPECT_TRUE(full.content->empty());
  EXPECT_TRUE(full.locations.null);
  // The tracked "gh" is not copied, since the request's raw input names server "fs" and tool
  // "read". Filling it in would put two different tools into one approval.
  EXPECT_EQ(full.mcp_server_name, "");
  // The identity can come from the raw input alone, with both name fields empty.
  EXPECT_TRUE(ToolCallHasMCPApprovalIdentity(full));

  ToolCallInfo none;
  none.mcp_server_name = "gh";
  // A blank tool name counts as missing, and an identity needs both halves.
  none.mcp_tool_name = " ";
  EXPECT_FALSE(ToolCallHasMCPApprovalIdentity(none));
}

}  // namespace
}  // namespace kelvara::acp
