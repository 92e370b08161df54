/*
 * Pins the JSON form of the ACP types and the behaviour of the helpers beside them. Decoding tests
 * feed literal JSON to base::Decode and inspect the resulting fields, while encoding tests compare
 * the text from base::Encode exactly, so key order and the choice between null, an empty list and
 * a missing key are part of the contract. Larger groups of cases sit in tables whose loop prints
 * the JSON of a failing row. The tests share two small builders but no state, so they can run in
 * any order.
 */
#include "providers/acp/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::acp {
namespace {

AuthMethod Method(std::string id, std::string type) {
  AuthMethod m;
  m.id = std::move(id);
  m.type = std::move(type);
  return m;
}

// Fills each field it is given whatever the type, so a case can carry values that the encoder has
// to leave out. It takes no env, which therefore keeps its default.
MCPServerConfig Server(std::string name, std::string type, std::string command,
                       std::vector<std::string> args, std::string url,
                       std::vector<EnvVariable> headers = {}) {
  MCPServerConfig s;
  s.name = std::move(name);
  s.type = std::move(type);
  s.command = std::move(command);
  s.args = std::move(args);
  s.url = std::move(url);
  s.headers = std::move(headers);
  return s;
}

// MCP() picks between the two keys after decoding. An object under mcpCapabilities wins even when
// it says false: the second row gives false although the older mcp key says true. An explicit null
// counts as absent, so the third row falls back to mcp and gives true.
TEST(AgentCapabilitiesTest, OlderMCPKeyOnlyWhenTheNewOneIsAbsentOrNull) {
  struct Case {
    std::string json;
    bool http;
  };
  const Case cases[] = {
      {R"({"mcp":{"http":true}})", true},
      {R"({"mcpCapabilities":{"http":false},"mcp":{"http":true}})", false},
      {R"({"mcpCapabilities":null,"mcp":{"http":true}})", true},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    auto caps = base::Decode<AgentCapabilities>(c.json);
    ASSERT_TRUE(caps) << c.json;
    EXPECT_EQ(caps->MCP().http, c.http) << c.json;
  }
}

// For list, a boolean, an object or null decodes, and both true and {} switch it on; a number is
// an error. For close, true is already an error, while an object is accepted, as is null for
// resume.
TEST(SessionCapabilitiesTest, ListAcceptsBooleansCloseAndResumeDoNot) {
  struct Case {
    std::string json;
    bool ok;
    // Compared only for rows with ok set, since a failed decode leaves nothing to ask.
    bool list;
  };
  const Case cases[] = {
      {R"({"list":true})", true, true},   {R"({"list":{}})", true, true},
      {R"({"list":false})", true, false}, {R"({"list":null})", true, false},
      {R"({})", true, false},             {R"({"list":3})", false, false},
      {R"({"close":true})", false, false}, {R"({"resume":null,"close":{}})", true, false},
  };
  for (const Case& c : cases) {
    auto caps = base::Decode<SessionCapabilities>(c.json);
    ASSERT_EQ(caps.has_value(), c.ok) << c.json;
    if (caps) {
      EXPECT_EQ(caps->List(), c.list) << c.json;
    }
  }
  // A bad value deep inside the capabilities fails the whole initialize result; it is not dropped
  // on the way up.
  auto init = base::Decode<InitializeResult>(
      R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"list":3}}})");
  EXPECT_FALSE(init);
  auto both = base::Decode<SessionCapabilities>(R"({"close":{},"resume":{}})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->close.present && both->resume.present);
}

// A type of nothing but spaces counts as blank and becomes "agent", while a filled one passes
// through unchanged. An empty list comes back as nullopt, so after normalizing it looks the same
// as no list.
TEST(AuthMethodsTest, BlankTypeBecomesAgent) {
  std::optional<std::vector<AuthMethod>> in =
      std::vector<AuthMethod>{Method("a", "   "), Method("b", "env_var")};
  auto out = NormalizeAuthMethods(in);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].type, "agent");
  EXPECT_EQ((*out)[1].type, "env_var");
  EXPECT_EQ(NormalizeAuthMethods(std::vector<AuthMethod>{}), std::nullopt);
}

// The type selects the form. Exactly "http" or "sse" gives type, url and headers; the other types
// here give command, args and env with no type key. The match is case-sensitive: "HTTP" in the
// last row takes the command form and its url is dropped.
TEST(MCPServerConfigTest, TwoFormsWithListsNeverNull) {
  struct Case {
    MCPServerConfig server;
    std::string json;
  };
  const Case cases[] = {
      {Server("fs", "", "/bin/fs", {}, ""), R"({"name":"fs","command":"/bin/fs","args":[],"env":[]})"},
      {Server("r", "sse", "", {}, "http://x"),
       R"({"type":"sse","name":"r","url":"http://x","headers":[]})"},
      {Server("h", "http", "", {}, "u", {{"A", "b"}}),
       R"({"type":"http","name":"h","url":"u","headers":[{"name":"A","value":"b"}]})"},
      {Server("s", "HTTP", "c", {"-v"}, "ignored"),
       R"({"name":"s","command":"c","args":["-v"],"env":[]})"},
  };
  for (const Case& c : cases) {
    auto text = base::Encode(c.server);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.json);
  }
  SessionNewParams params;
  params.cwd = "/w";
  auto empty = base::Encode(params);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"cwd":"/w","mcpServers":[]})");
  // The nested session is flattened on encoding: cwd and mcpServers stand beside sessionId, not
  // under a key of their own.
  ResumeSessionParams resume_params;
  resume_params.session_id = "s";
  resume_params.session = params;
  auto resume = base::Encode(resume_params);
  ASSERT_TRUE(resume);
  EXPECT_EQ(*resume, R"({"sessionId":"s","cwd":"/w","mcpServers":[]})");
}

// Only input is lenient. A number, null or blank hint leaves the command without input, and a
// usable hint is trimmed, so " file " becomes "file". A name of the wrong type still fails the
// decode.
TEST(AvailableCommandTest, InputIsTolerated) {
  struct Case {
    std::string json;
    bool ok;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {R"({"name":"x","description":"d","input":{"hint":"   "}})", true, std::nullopt},
      {R"({"name":"x","description":"d","input":5})", true, std::nullopt},
      {R"({"name":"x","description":"d","input":null})", true, std::nullopt},
      {R"({"name":"x","description":"d","input":{"hint":" file "}})", true, "file"},
      {R"({"name":5,"description":"d"})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto cmd = base::Decode<AvailableCommand>(c.json);
    ASSERT_EQ(cmd.has_value(), c.ok) << c.json;
    if (!cmd) continue;
    EXPECT_EQ(cmd->input.value.has_value(), c.hint.has_value()) << c.json;
    if (c.hint) {
      EXPECT_EQ(cmd->input.value->hint, *c.hint);
    }
  }
}

// Three states must stay apart: set is false for a missing key, set and null are both true for an
// explicit null, and set alone means a list was sent. The size cannot tell them apart, being 0 in
// the first three rows.
TEST(ToolCallUpdateTest, LocationsKeepAbsentNullAndList) {
  struct Case {
    std::string json;
    bool set, null;
    std::size_t n;
  };
  const Case cases[] = {
      {R"({"toolCallId":"t"})", false, false, 0},
      {R"({"toolCallId":"t","locations":null})", true, true, 0},
      {R"({"toolCallId":"t","locations":[]})", true, false, 0},
      {R"({"toolCallId":"t","locations":[{"path":"/a","line":0}]})", true, false, 1},
  };
  for (const Case& c : cases) {
    auto u = base::Decode<ToolCallUpdate>(c.json);
    ASSERT_TRUE(u) << c.json;
    EXPECT_EQ(u->locations.set, c.set) << c.json;
    EXPECT_EQ(u->locations.null, c.null) << c.json;
    EXPECT_EQ(u->locations.value.size(), c.n) << c.json;
  }
  auto line0 = base::Decode<ToolCallUpdate>(R"({"toolCallId":"t","locations":[{"path":"/a","line":0}]})");
  ASSERT_TRUE(line0);
  EXPECT_EQ(line0->locations.value[0].line, 0);  // present, distinct from absent
  // A value that is neither null nor a list fails the whole update.
  EXPECT_FALSE(base::Decode<ToolCallUpdate>(R"({"toolCallId":"t","locations":"x"})"));
  auto info = base::Decode<ToolCallInfo>(R"({"toolCallId":"t","title":"x","locations":null})");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->locations.set && info->locations.null);
}

TEST(ToolCallContentTest, OldTextKeepsAbsentApartFromEmpty) {
  auto absent = base::Decode<ToolCallContent>(R"({"type":"diff","path":"/a"})");
  auto empty = base::Decode<ToolCallContent>(R"({"type":"diff","path":"/a","oldText":""})");
  ASSERT_TRUE(absent && empty);
  EXPECT_FALSE(absent->old_text.has_value());
  ASSERT_TRUE(empty->old_text.has_value());
  EXPECT_EQ(*empty->old_text, "");
}

// server_name is tried before server and tool_name before tool, with a blank value passed over. In
// the second row "a" beats "b", but the blank tool_name yields to "t". Both halves are required,
// so a server without a tool gives nullopt, as does JSON that is not an object.
TEST(MCPToolApprovalTest, ServerAndToolFromEitherKey) {
  struct Case {
    std::string json;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {R"({"server":" fs ","tool_name":"read"})", std::pair<std::string, std::string>{"fs", "read"}},
      {R"({"server_name":"a","server":"b","tool_name":" ","tool":"t"})",
       std::pair<std::string, std::string>{"a", "t"}},
      {R"({"server_name":"only"})", std::nullopt},
      {R"([1])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ExtractMCPToolApprovalFromRawInput(base::RawJSON(c.json));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (got) {
      EXPECT_EQ(got->server_name, c.want->first);
      EXPECT_EQ(got->tool_name, c.want->second);
    }
  }
}

TEST(CloneSessionNewParamsTest, CopySharesNothingWithItsSource) {
  SessionNewParams src;
  src.cwd = "/w";
  src.mcp_servers.items.push_back(Server("fs", "", "c", {}, ""));
  // Each optional level has to be filled before the next can be reached through it.
  src.meta = SessionMeta{};
  src.meta->claude_code = ClaudeCodeMeta{};
  src.meta->claude_code->options = ClaudeCodeOptions{};
  src.meta->claude_code->options->settings = base::RawJSON(R"({"a":1})");
  src.meta->claude_code->options->extra_args = std::map<std::string, std::string>{{"k", "v"}};
  SessionNewParams copy = CloneSessionNewParams(&src);
  // Writes through the copy at three depths, raw text, a map entry and a list element, so that a
  // shallow copy of any of them would show up in src.
  copy.meta->claude_code->options->settings.text = R"({"a":2})";
  (*copy.meta->claude_code->options->extra_args)["k"] = "changed";
  copy.mcp_servers.items[0].name = "other";
  EXPECT_EQ(src.meta->claude_code->options->settings.text, R"({"a":1})");
  EXPECT_EQ(src.meta->claude_code->options->extra_args->at("k"), "v");
  EXPECT_EQ(src.mcp_servers.items[0].name, "fs");
  // A null source is allowed and yields default params.
  EXPECT_EQ(*base::Encode(CloneSessionNewParams(nullptr)), R"({"cwd":"","mcpServers":[]})");
}

TEST(PromptUsageTest, CountsAlwaysWrittenAndUsageDecodedOnItsOwn) {
  PromptUsage u;
  // Zero is a real count and is written as 0, whereas counts left unset are written as null with
  // their keys kept.
  u.input_tokens = 0;
  EXPECT_EQ(*base::Encode(u),
            R"({"inputTokens":0,"outputTokens":null,"cacheReadTokens":null,"cacheWriteTokens":null,)"
            R"("reasoningTokens":null,"totalTokens":null,"cachedReadTokens":null,"cachedWriteTokens":null,)"
            R"("thoughtTokens":null})");
  // Malformed usage does not fail the prompt result, so stop_reason survives. The error surfaces
  // only in DecodePromptUsage, as nullopt.
  auto bad = base::Decode<SessionPromptResult>(R"({"stopReason":"end_turn","usage":{"inputTokens":"x"}})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->stop_reason, "end_turn");
  EXPECT_EQ(DecodePromptUsage(*bad), std::nullopt);
  auto good = base::Decode<SessionPromptResult>(R"({"stopReason":"end_turn","usage":{"inputTokens":5}})");
  ASSERT_TRUE(good);
  ASSERT_TRUE(DecodePromptUsage(*good));
  EXPECT_EQ(DecodePromptUsage(*good)->input_tokens, 5);
  EXPECT_EQ(DecodePromptUsage(*good)->output_tokens, std::nullopt);
}

// Public ACP may group select values and may have boolean options; an entry
// that still does not decode is skipped instead of failing the session.
TEST(ConfigOptionTest, GroupsFlattenBooleansKeepTheirTypeAndBadEntriesAreSkipped) {
  // The group g1 is replaced by its own two values, in place, and the entry with value 7 is
  // dropped, leaving auto, read, full. Dropping the option with id 5 moves model to index 2.
  auto result = base::Decode<SessionNewResult>(R"({"sessionId":"s","configOptions":[
    {"id":"mode","name":"Mode","type":"select","currentValue":"auto","options":[
      {"group":"g1","name":"First","options":[{"value":"auto","name":"Auto"},{"value":"read","name":"Read"}]},
      {"value":"full","name":"Full"},
      {"value":7}
    ]},
    {"id":"fast","name":"Fast","type":"boolean","currentValue":true},
    {"id":5},
    {"id":"model","name":"Model","type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]}
  ]})");
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_TRUE(result->config_options);
  const auto& opts = result->config_options->items;
  ASSERT_EQ(opts.size(), 3u);
  std::vector<std::string> values;
  for (const auto& v : opts[0].options.items) values.push_back(v.value);
  EXPECT_THAT(values, ::testing::ElementsAre("auto", "read", "full"));
  EXPECT_EQ(opts[1].type, "boolean");
  // The current value is kept as JSON text, so a boolean reads as the word true.
  EXPECT_EQ(opts[1].current_value.text, "true");
  EXPECT_EQ(opts[2].id, "model");

  SetConfigOptionParams set;
  set.session_id = "s";
  set.config_id = "fast";
  set.type = "boolean";
  // The value takes a boolean or a string and is written as that JSON type. The type key appears
  // only when it was set, as the second request shows.
  set.value = false;
  EXPECT_EQ(*base::Encode(set), R"({"sessionId":"s","configId":"fast","type":"boolean","value":false})");
  SetConfigOptionParams text;
  text.session_id = "s";
  text.config_id = "mode";
  text.value = "auto";
  EXPECT_EQ(*base::Encode(text), R"({"sessionId":"s","configId":"mode","value":"auto"})");

  // A missing configOptions stays distinct from an empty list, which means the agent did send one.
  auto absent = base::Decode<SetConfigOptionResult>(R"({})");
  auto empty = base::Decode<SetConfigOptionResult>(R"({"configOptions":[]})");
  ASSERT_TRUE(absent && empty);
  EXPECT_FALSE(absent->config_options.has_value());
  ASSERT_TRUE(empty->config_options.has_value());
  EXPECT_TRUE(empty->config_options->items.empty());
}

TEST(InitializeParamsTest, EncodesOnlyWhatIsSet) {
  // protocolVersion is not assigned here, so the 1 in the expected text comes from the default.
  InitializeParams p;
  p.client_capabilities = ClientCapabilities{};
  p.client_capabilities->fs = FSCapabilities{true, true};
  p.client_capabilities->terminal = true;
  // An EmptyObject that is present is written as {}, which is how compaction is announced without
  // any settings.
  p.client_capabilities->session = ClientSessionCapabilities{EmptyObject{}};
  p.client_info = ClientInfo{"kelvara", "kelvara", "dev"};
  EXPECT_EQ(*base::Encode(p),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},)"
            R"("terminal":true,"session":{"compaction":{}}},"clientInfo":{"name":"kelvara","title":"kelvara","version":"dev"}})");
}

}  // namespace
}  // namespace kelvara::acp
