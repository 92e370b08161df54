/*
 * Checks the executor from outside: which tools it offers and in what order, which requests it
 * refuses to build, and where a call ends up. The fixture assembles a request, JSON literals
 * supply the product tools and the remote bundle, and a scripted engine plays back an answer while
 * recording the calls that reached it. Outcomes are flattened into one string, so success and
 * failure are compared in the same way. The recorded calls then show whether the engine was asked
 * at all, and by which method.
 */
#include "runnertool/mcp_tool_executor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "mcp/tools/test_workspace.h"
#include "runnerproto/kelvara_tools.h"
#include "runnerproto/remote_mcp_bundle.h"
#include "runnertool/kelvaracommand/callback_testing.h"

namespace kelvara::runnertool {
namespace {

namespace rp = runnerproto;
using kelvaracommand::testing::ScriptedEngine;

// The tool's own name and its alias differ on purpose: the tests offer and call it as
// alpha_search, so a mix-up of the two would show.
constexpr std::string_view kServers = R"({"bundle_digest":"bd","catalogue_digest":"cd","servers":[
  {"definition_id":"def-a","name":"alpha","tools":[
    {"name":"search","alias":"alpha_search","description":"Search A","input_schema":{"type":"object"}}]}]})";

// Product tools; one shares its name with a built-in tool.
constexpr std::string_view kNative = R"({"state":"available","instructions":"Use them.",
  "definitions":[{"name":"create_document","description":"Make a document","inputSchema":{"type":"object"},"x":1},
                 {"name":"read_file","inputSchema":{"type":"object"}}]})";

// In the order the executor offers them, since the lists are compared element by element.
// human_approval and options_selector are absent although Execute accepts them.
constexpr std::string_view kBuiltinOffered[] = {"read_file",     "write_file",      "edit_file", "list_files",
                                                "search_files",  "execute_command", "fetch_url", "web_search"};

// A literal that does not decode marks the test failed and yields an empty bundle, so the caller
// carries on without touching a missing value.
rp::RemoteMCPBundle Bundle(std::string_view json) {
  auto b = base::Decode<rp::RemoteMCPBundle>(json);
  EXPECT_TRUE(b.has_value()) << b.error().Text();
  return b.value_or(rp::RemoteMCPBundle{});
}

// The literals carry no catalogue digest, so it is computed here from the decoded tools, and just
// for the available state. Should that computation fail, the digest stays empty and the tools are
// still returned, which leaves the refusal of a bad definition to the executor's build.
rp::KelvaraTools Native(std::string_view json) {
  auto t = base::Decode<rp::KelvaraTools>(json);
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  rp::KelvaraTools tools = t.value_or(rp::KelvaraTools{});
  if (tools.state == rp::kKelvaraToolsAvailable) tools.catalogue_digest = rp::DigestKelvaraTools(tools).value_or("");
  return tools;
}

class MCPToolExecutorTest : public ::testing::Test {
 protected:
  // A null callback stands for a runner without an engine channel. Product tools and remote bundle
  // stay at their defaults until a test sets them. The chat and turn ids are given twice, with
  // equal values, because the request holds them both directly and in its scope.
  runner::ToolExecutorRequest Request(runnerservices::CallbackPort* cb) const {
    runner::ToolExecutorRequest r;
    r.working_dir = ws_.root();
    r.callback = cb;
    r.turn_id = "turn-1";
    r.chat_id = "chat-1";
    r.scope.account_id = "acct";
    r.scope.chat_id = "chat-1";
    r.scope.turn_id = "turn-1";
    return r;
  }

  // Returns null when the build fails. It has a return value, so it cannot use ASSERT itself;
  // callers assert on the pointer before using it.
  std::shared_ptr<runner::ToolExecutor> Build(const runner::ToolExecutorRequest& r) const {
    auto built = NewMCPToolExecutor(r);
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    return built.value_or(nullptr);
  }

  static std::vector<std::string> Names(const std::vector<llm::Tool>& tools) {
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.name);
    return names;
  }

  // Puts "ok: " before a result, so that a success whose text happens to equal an expected error
  // message cannot pass for that error.
  static std::string ErrorText(const base::Result<std::string>& r) { return r ? "ok: " + *r : r.error().Text(); }

  // Its root is the working directory of the requests; as a fixture member it outlives the
  // executors local to a test body.
  tools::TestWorkspace ws_;
};

TEST_F(MCPToolExecutorTest, OffersBuiltinsThenProductToolsThenRemoteAliases) {
  ScriptedEngine engine("{}");
  auto r = Request(&engine);
  r.kelvara_tools = Native(kNative);
  r.remote_mcp = Bundle(kServers);
  auto executor = Build(r);
  ASSERT_NE(executor, nullptr);

  std::vector<std::string> want(std::begin(kBuiltinOffered), std::end(kBuiltinOffered));
  // read_file is expected twice, at index 0 as the built-in and at index 9 as the product tool: a
  // shared name is no error between these two groups.
  want.insert(want.end(), {"create_document", "read_file", "alpha_search"});
  EXPECT_EQ(Names(executor->Tools()), want);
  EXPECT_EQ(Names(executor->Tools()), want) << "the same list on every call";

  auto tools = executor->Tools();
  // Eight built-ins fill indexes 0 to 7, so 8 is create_document, 9 the product read_file and 10
  // the remote alias.
  EXPECT_EQ(tools[8].description, "Make a document");
  EXPECT_EQ(tools[8].input_schema.text, R"({"type":"object"})");
  EXPECT_TRUE(tools[8].title.empty());
  EXPECT_EQ(tools[10].description, "Search A");
}

// An alias clashes with names that are really offered, built-in or product. Frontend tools are not
// offered and unavailable product tools define nothing, so an alias may take either name and then
// appears last in the list.
TEST_F(MCPToolExecutorTest, BuildRefusesCollidingAliasesAndBadDefinitions) {
  struct Case {
    std::string name;
    std::string alias;                   // of the one remote tool; empty: no bundle
    std::string native;                  // product tools JSON; empty: none
    std::string error;                   // empty: builds
    std::vector<std::string> extra = {};  // offered after the built-ins
  };
  const std::string collides = "remote MCP tool alias collides with a first-party tool";
  const std::vector<Case> cases = {
      {"alias of a built-in", "read_file", "", collides},
      {"alias of a product tool", "create_document", std::string(kNative), collides},
      {"alias of a frontend tool, which is not offered", "human_approval", "", "", {"human_approval"}},
      {"unavailable product tools add nothing", "create_document",
       R"({"state":"unavailable","reason":"disabled"})", "",
       {"create_document"}},
      {"the catalogue's refusal of a definition", "", R"({"state":"available","definitions":["nope"]})",
       "kelvara tool definition is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request(nullptr);
    // An empty string leaves the field unset; it is not decoded as a document.
    if (!c.native.empty()) r.kelvara_tools = Native(c.native);
    if (!c.alias.empty()) {
      // The alias is spliced between the quotes that end one literal and begin the next, so it
      // must need no JSON escaping.
      r.remote_mcp = Bundle(R"({"bundle_digest":"bd","catalogue_digest":"cd","servers":[{"definition_id":"d",
        "name":"s","tools":[{"name":"t","alias":")" + c.alias + R"(","input_schema":{}}]}]})");
    }
    auto built = NewMCPToolExecutor(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().Text(), c.error);
      // A refused build leaves no executor whose tools could be listed.
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    std::vector<std::string> want(std::begin(kBuiltinOffered), std::end(kBuiltinOffered));
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Names((*built)->Tools()), want);
  }
}

// The name is one that kNative would define. With the state unavailable it is an unknown tool, and
// the empty call record shows that it was not passed to the engine on the chance that it knows it.
TEST_F(MCPToolExecutorTest, UnavailableProductToolsAreNotResolved) {
  ScriptedEngine engine("{}");
  auto r = Request(&engine);
  r.kelvara_tools = Native(R"({"state":"unavailable","reason":"disabled"})");
  auto executor = Build(r);
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(ErrorText(executor->Execute(base::Context::Background(), "call-1", "create_document", base::RawJSON("{}"))),
            "runnertool: execute \"create_document\": tool not found");
  EXPECT_TRUE(engine.SentCalls().empty());
}

TEST_F(MCPToolExecutorTest, CallWithoutIdentityFailsBeforeAnythingRuns) {
  ScriptedEngine engine("{}");
  auto r = Request(&engine);
  r.kelvara_tools = Native(kNative);
  r.remote_mcp = Bundle(kServers);
  auto executor = Build(r);
  ASSERT_NE(executor, nullptr);
  // One name for each route: built-in, product, remote and frontend. The id is a blank and a tab,
  // so whitespace alone counts as no identity.
  for (std::string name : {"list_files", "create_document", "alpha_search", "human_approval"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorText(executor->Execute(base::Context::Background(), " \t", name, base::RawJSON("{}"))),
              "runnertool: tool \"" + name + "\" has no tool-call identity; the model must issue an identified call");
  }
  EXPECT_TRUE(engine.SentCalls().empty());
}

// Product results arrive wrapped in mcp_result, remote ones bare. For a product tool, a text block
// that merely repeats the structured content is dropped: with the text {"id":7} and the same
// structured value, the model gets just {"id":7}. If _meta is present the whole object is kept
// with an empty content list. Remote results pass unchanged, and isError turns the same JSON into
// the error text.
TEST_F(MCPToolExecutorTest, CatalogueResultsBecomeTheModelsText) {
  struct Case {
    std::string name;
    std::string tool;    // called name
    std::string answer;  // the engine's result JSON
    std::string want;    // "ok: text" or the error text
  };
  const std::vector<Case> cases = {
      {"product result repeating its structured content", "create_document",
       R"({"mcp_result":{"content":[{"type":"text","text":"{\"id\":7}"}],"structuredContent":{"id":7}}})",
       R"(ok: {"id":7})"},
      {"with _meta the whole result without the repeating block", "create_document",
       R"({"mcp_result":{"content":[{"type":"text","text":"{\"id\":7}"}],"structuredContent":{"id":7},"_meta":{"m":1}}})",
       R"(ok: {"content":[],"structuredContent":{"id":7},"_meta":{"m":1}})"},
      {"a block with a third key stays", "create_document",
       R"({"mcp_result":{"content":[{"type":"text","text":"{\"id\":7}","x":1}],"structuredContent":{"id":7}}})",
       R"(ok: {"content":[{"type":"text","text":"{\"id\":7}","x":1}],"structuredContent":{"id":7}})"},
      {"a same-named product tool goes to the engine", "read_file",
       R"({"mcp_result":{"content":[{"type":"text","text":"from engine"}]}})",
       R"(ok: {"content":[{"type":"text","text":"from engine"}]})"},
      {"remote result with isError is an error of its JSON", "alpha_search",
       R"({"content":[{"type":"text","text":"boom"}],"isError":true})",
       R"({"content":[{"type":"text","text":"boom"}],"isError":true})"},
      {"remote result keeps a repeating block", "alpha_search",
       R"({"content":[{"type":"text","text":"1"}],"structuredContent":1})",
       R"(ok: {"content":[{"type":"text","text":"1"}],"structuredContent":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per case, so the count of one sent call below belongs to this case alone.
    ScriptedEngine engine(c.answer);
    auto r = Request(&engine);
    r.kelvara_tools = Native(kNative);
    r.remote_mcp = Bundle(kServers);
    auto executor = Build(r);
    ASSERT_NE(executor, nullptr);
    EXPECT_EQ(ErrorText(executor->Execute(base::Context::Background(), "call-1", c.tool, base::RawJSON(R"({"q":1})"))),
              c.want);
    auto sent = engine.SentCalls();
    ASSERT_EQ(sent.size(), 1u);
    // The method reveals the route. read_file must show tool/execute here: once a product tool
    // bears that name, the call no longer runs as the built-in.
    EXPECT_EQ(sent[0].method, c.tool == "alpha_search" ? "mcp/tool/call" : "tool/execute");
  }
}

// Frontend tools can be called although they are not offered. Their answer is plain: the result
// field becomes the text, a missing one gives empty text, and an error field becomes an error
// naming the tool.
TEST_F(MCPToolExecutorTest, FrontendToolsGoToTheEngineInPlainForm) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty answer is an empty text", "{}", "ok: "},
      {"result text", R"({"result":"approved"})", "ok: approved"},
      {"engine error", R"({"error":"user went away"})",
       "runnertool: engine tool \"human_approval\" failed: user went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine(c.answer);
    auto executor = Build(Request(&engine));
    ASSERT_NE(executor, nullptr);
    EXPECT_EQ(ErrorText(executor->Execute(base::Context::Background(), "call-9", "human_approval",
                                          base::RawJSON(R"({"question":"ok?"})"))),
              c.want);
    auto sent = engine.SentCalls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "tool/execute");
    // Compared as exact text, so key order counts. The account id set in the request's scope is
    // not among the parameters sent.
    EXPECT_EQ(sent[0].params,
              R"({"scope":{"chat_id":"chat-1","turn_id":"turn-1"},"chat_id":"chat-1","tool_name":"human_approval",)"
              R"("tool_input":{"question":"ok?"},"tool_call_id":"call-9"})");
  }

  // Here the call itself fails, unlike the case above where the engine answers with an error; the
  // two messages are worded differently.
  ScriptedEngine failing([](const base::Context&, std::string_view, const std::string&) -> base::Result<std::string> {
    return base::Unexpected("runner_connection_lost");
  });
  auto executor = Build(Request(&failing));
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(ErrorText(executor->Execute(base::Context::Background(), "c", "options_selector", base::RawJSON("{}"))),
            "runnertool: engine tool_execute \"options_selector\": runner_connection_lost");

  // A missing channel does not prevent the build; it is reported when a frontend tool is called.
  auto unwired = Build(Request(nullptr));
  ASSERT_NE(unwired, nullptr);
  EXPECT_EQ(ErrorText(unwired->Execute(base::Context::Background(), "c", "human_approval", base::RawJSON("{}"))),
            "runnertool: tool \"human_approval\" requires the Engine but no callback channel is wired");
}

TEST_F(MCPToolExecutorTest, BuiltinToolsRunInTheRunner) {
  ws_.Write("notes.txt", "hello from the workspace\n");
  // With no callback wired, a successful read shows that the built-in needs no engine.
  auto executor = Build(Request(nullptr));
  ASSERT_NE(executor, nullptr);
  auto read = executor->Execute(base::Context::Background(), "c1", "read_file", base::RawJSON(R"({"path":"notes.txt"})"));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  // Looks for the file's text within the result, leaving open what the tool puts around it.
  EXPECT_NE(read->find("hello from the workspace"), std::string::npos) << *read;

  // An unknown name is reported as not found, not as a missing callback channel.
  EXPECT_EQ(ErrorText(executor->Execute(base::Context::Background(), "c2", "no_such_tool", base::RawJSON("{}"))),
            "runnertool: execute \"no_such_tool\": tool not found");
}

}  // namespace
}  // namespace kelvara::runnertool
