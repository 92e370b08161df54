/*
 * Tests the endpoint without a network or a bridge: definitions go into New, message texts go into
 * Handle with hooks made of lambdas, and the answers are compared as exact text. That fixes field
 * order and left-out fields as well as values, so a change to a JsonFields list shows up here. The
 * last test covers MCPToolResult alone.
 */
#include "runnertool/remotemcp/mcp_endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara::remotemcp {
namespace {

// The second tool has an empty description, so that the listing can show the field being left out,
// and a nested schema, which must come back unchanged.
std::vector<std::string> Definitions() {
  return {R"({"name":"search","description":"Find","inputSchema":{"type":"object"}})",
          R"({"name":"plain","description":"","inputSchema":{"type":"object","properties":{"q":{}}}})"};
}

// The cases cover an empty schema, a wrong type, a type given as a list, no schema, an empty name
// and a definition that is no object. All must give the same error text.
TEST(MCPEndpointTest, RefusesToolsWithoutAnObjectSchema) {
  const std::string_view bad[] = {
      R"({"name":"t","inputSchema":{}})",
      R"({"name":"t","inputSchema":{"type":"string"}})",
      R"({"name":"t","inputSchema":{"type":["object"]}})",
      R"({"name":"t"})",
      R"({"name":"","inputSchema":{"type":"object"}})",
      R"([1])",
  };
  for (auto def : bad) {
    auto got = MCPEndpoint::New("s", {std::string(def)});
    ASSERT_FALSE(got.has_value()) << def;
    EXPECT_EQ(got.error().Text(), "invalid prepared MCP tool definition") << def;
  }
  // A server without tools is valid, so refusal comes from a bad definition and not from an empty
  // list.
  EXPECT_TRUE(MCPEndpoint::New("s", {}).has_value());
}

TEST(MCPEndpointTest, Answers) {
  auto endpoint = MCPEndpoint::New("alpha", Definitions()).value();
  int discovered = 0;
  std::size_t listed = 0;
  MCPEndpointHooks hooks;
  // Stands in for the bridge: "plain" fails, to show how an error text reaches the client, and
  // other tools answer "none" or "some" depending on whether the arguments arrived as {}.
  hooks.call = [](const base::Context&, std::string_view tool,
                  std::string_view arguments) -> base::Result<std::string> {
    if (tool == "plain") return base::Unexpected("Selected MCP server or tool is unavailable");
    return R"({"content":[{"type":"text","text":")" + std::string(arguments == "{}" ? "none" : "some") +
           R"("}]})";
  };
  hooks.discovered_server = [&discovered] { ++discovered; };
  hooks.listed_tools = [&listed](std::size_t n) { listed = n; };
  struct Case {
    std::string_view body;
    int status;
    std::string_view answer;
  };
  // The 400 cases carry a null id, even where the message had one, as with the ping that lacks
  // "jsonrpc". The 202 cases have an empty body.
  const Case cases[] = {
      {"{", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":1,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"nope"})", 200,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", 200,
       R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"search","description":"Find","inputSchema":{"type":"object"}},)"
       R"({"name":"plain","inputSchema":{"type":"object","properties":{"q":{}}}}],"_meta":{"io.modelcontextprotocol/cacheScope":"private"}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search"}})", 200,
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"none"}]}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"search","arguments":{"q":1}}})", 200,
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"some"}]}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"plain"}})", 200,
       R"({"jsonrpc":"2.0","id":6,"error":{"code":0,"message":"Selected MCP server or tool is unavailable"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"other"}})", 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool \"other\""}})"},
  };
  for (const auto& c : cases) {
    auto r = endpoint->Handle(base::Context::Background(), c.body, hooks);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Shows that the listing hook ran with both tools, while no message in the table was a discover,
  // so that counter is still zero.
  EXPECT_EQ(listed, 2u);
  EXPECT_EQ(discovered, 0);
  auto discover = endpoint->Handle(base::Context::Background(),
                                   R"({"jsonrpc":"2.0","id":9,"method":"server/discover"})", hooks);
  // Unlike the table's other results, this one includes "supportedVersions", which only the
  // discover answer keeps.
  EXPECT_EQ(discover.body,
            R"({"jsonrpc":"2.0","id":9,"result":{"protocolVersion":"2026-07-28","supportedVersions":["2026-07-28"],)"
            R"("capabilities":{"tools":{}},"serverInfo":{"name":"alpha","version":"1"},)"
            R"("_meta":{"io.modelcontextprotocol/cacheScope":"private"}}})");
  EXPECT_EQ(discovered, 1);
}

TEST(MCPEndpointTest, ToolResultForm) {
  // Decodes first, because MCPToolResult takes the decoded form; value() also makes a text that
  // does not decode fail the test at once.
  auto result = [](std::string_view json) {
    return base::Decode<runnerproto::RemoteMCPToolCallResult>(json).value();
  };
  // An empty content list is enough, and "isError" passes through while the absent fields are not
  // added.
  EXPECT_EQ(MCPToolResult(result(R"({"content":[],"isError":true})")).value_or(""),
            R"({"content":[],"isError":true})");
  EXPECT_TRUE(MCPToolResult(result(R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"a":1}})")));
  // The refusals in turn: an item that is no object, an item without a type, structured content
  // that is a list, a meta that is a string, and no content at all.
  EXPECT_FALSE(MCPToolResult(result(R"({"content":["text"]})")));
  EXPECT_FALSE(MCPToolResult(result(R"({"content":[{"text":"x"}]})")));
  EXPECT_FALSE(MCPToolResult(result(R"({"content":[],"structuredContent":[1]})")));
  EXPECT_FALSE(MCPToolResult(result(R"({"content":[],"_meta":"m"})")));
  EXPECT_FALSE(MCPToolResult(result(R"({})")));
}

}  // namespace
}  // namespace kelvara::remotemcp
