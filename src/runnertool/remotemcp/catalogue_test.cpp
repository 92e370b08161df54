/*
 * Checks the tool catalogue against a scripted engine that answers with fixed JSON or a handler
 * and records the method and params of what it was sent. JSON literals are decoded into a bundle
 * and product tools, a catalogue is built from them, and calls go through it. The tests then
 * compare the exact params sent, the decoded answer or the exact error text, so a changed message
 * or field order fails here. Where a request must be refused locally, several tests also require
 * that the engine's record stays empty. The last tests swap in a fixed evaluation to follow its
 * result into a command result.
 */
#include "runnertool/remotemcp/catalogue.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_digest.h"
#include "base/json_value.h"
#include "runnertool/kelvaracommand/callback_testing.h"

namespace kelvara::remotemcp {
namespace {

using kelvaracommand::testing::ScriptedEngine;
using runnerproto::KelvaraTools;
using runnerproto::RemoteMCPBundle;

// A literal that does not decode marks the test as failed but does not stop it: the caller goes on
// with an empty bundle, so later failures in the same test may only be a consequence. The error
// text is read only when the check fails, which is why `b.error()` is not touched on a good
// result.
RemoteMCPBundle Bundle(std::string_view json) {
  auto b = base::Decode<RemoteMCPBundle>(json);
  EXPECT_TRUE(b.has_value()) << b.error().Text();
  return b.value_or(RemoteMCPBundle{});
}

// Product tools with their digest filled in as the engine would.
KelvaraTools Native(std::string_view json) {
  auto t = base::Decode<KelvaraTools>(json);
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  KelvaraTools tools = t.value_or(KelvaraTools{});
  // The catalogue refuses available product tools whose digest differs from their content, so it
  // is computed here from the decoded record instead of being written into the literal. Editing
  // kNativeTools therefore needs no digest update.
  tools.catalogue_digest = runnerproto::DigestKelvaraTools(tools).value_or("");
  return tools;
}

// Both servers own a tool called "search", told apart only by alias, and beta_create stands for a
// tool whose own name is create_chat. This lets the tests catch code that mixes up alias and name.
// The second server's "search" has no description, which the definitions test relies on.
constexpr std::string_view kTwoServers = R"({"bundle_digest":"bd","catalogue_digest":"cd","servers":[
  {"definition_id":"def-a","name":"alpha","tools":[
    {"name":"search","alias":"alpha_search","description":"Search A","input_schema":{"type":"object"}}]},
  {"definition_id":"def-b","name":"beta","tools":[
    {"name":"search","alias":"beta_search","input_schema":{"type":"object","properties":{}}},
    {"name":"create_chat","alias":"beta_create","input_schema":{"type":"object"}}]}]})";

// Each name has a purpose: create_document needs a tool call id, beta_search equals a remote alias
// in kTwoServers and needs no id, and evaluate is the one that can run inside the runner. Renaming
// one of them changes what several tests prove.
constexpr std::string_view kNativeTools = R"({"state":"available","instructions":"Use them.",
  "definitions":[{"name":"create_document","inputSchema":{"type":"object"}},
                 {"name":"beta_search","inputSchema":{"type":"object"}},
                 {"name":"evaluate","inputSchema":{"type":"object"}}]})";

// The expected params further down spell out exactly these two ids, so setting another field here
// may change the JSON they compare.
runnerproto::ExecutionScope Scope() {
  runnerproto::ExecutionScope scope;
  scope.chat_id = "chat-1";
  scope.turn_id = "turn-1";
  return scope;
}

// A refusal has one of three texts, by the level at which the bundle fails: the bundle itself, a
// server, or a tool. The table fixes which level reports which fault.
TEST(CatalogueTest, BundleValidation) {
  constexpr std::string_view kIncomplete = "remote MCP catalogue is incomplete";
  constexpr std::string_view kServer = "remote MCP server catalogue is invalid";
  constexpr std::string_view kTool = "remote MCP tool catalogue is invalid";
  struct Case {
    std::string_view bundle;
    std::string_view error;  // "" when accepted
  };
  // An empty list and an absent one differ at both levels: `"servers":[]` and `"tools":[]` are
  // accepted, while a missing or null `servers` and a missing `tools` are refused. A digest of
  // only a space or a tab counts as missing. Two tools of one server may not share a name even
  // when their aliases differ ("a" and "b"), and an input schema must be a JSON object, so null,
  // `[]` and `"x"` all fail.
  const Case cases[] = {
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[]})", ""},
      {R"({"bundle_digest":"b","catalogue_digest":"c"})", kIncomplete},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":null})", kIncomplete},
      {R"({"bundle_digest":" ","catalogue_digest":"c","servers":[]})", kIncomplete},
      {R"({"bundle_digest":"b","catalogue_digest":"\t","servers":[]})", kIncomplete},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"s","tools":[]}]})",
       ""},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"","tools":[]}]})",
       kServer},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"kelvara-tools","tools":[]}]})",
       kServer},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"","name":"s","tools":[]}]})",
       kServer},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"s"}]})",
       kServer},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"s","tools":[]},
          {"definition_id":"e","name":"s","tools":[]}]})",
       kServer},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"s","tools":[
          {"name":"","alias":"a","input_schema":{}}]}]})",
       kTool},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"s","tools":[
          {"name":"t","alias":"","input_schema":{}}]}]})",
       kTool},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"s","tools":[
          {"name":"t","alias":"a","input_schema":{}},{"name":"t","alias":"b","input_schema":{}}]}]})",
       kTool},
      // The same alias on two servers refuses the whole bundle.
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[
          {"definition_id":"d","name":"s","tools":[{"name":"t","alias":"a","input_schema":{}}]},
          {"definition_id":"e","name":"r","tools":[{"name":"u","alias":"a","input_schema":{}}]}]})",
       kTool},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"s","tools":[
          {"name":"t","alias":"a"}]}]})",
       kTool},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"s","tools":[
          {"name":"t","alias":"a","input_schema":null}]}]})",
       kTool},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"s","tools":[
          {"name":"t","alias":"a","input_schema":[]}]}]})",
       kTool},
      {R"({"bundle_digest":"b","catalogue_digest":"c","servers":[{"definition_id":"d","name":"s","tools":[
          {"name":"t","alias":"a","input_schema":"x"}]}]})",
       kTool},
  };
  for (const auto& c : cases) {
    auto got = NewCatalogue(Bundle(c.bundle));
    if (c.error.empty()) {
      // ASSERT leaves the whole test at the first bad row, since the next line dereferences the
      // result; the rows after it are then not run.
      ASSERT_TRUE(got.has_value()) << c.bundle << ": " << got.error().Text();
      EXPECT_NE(*got, nullptr);
    } else {
      ASSERT_FALSE(got.has_value()) << c.bundle;
      EXPECT_EQ(got.error().Text(), c.error) << c.bundle;
    }
  }
  // No bundle is a success holding nullptr, not an error. From here on the free functions must be
  // used, because a member call through that pointer would dereference null.
  auto none = NewCatalogue(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(RuntimeDigest(*none), "");
  EXPECT_TRUE(Servers(*none).empty());
}

TEST(CatalogueTest, ServersAndDefinitionsKeepNamesAndSchemas) {
  auto cat = NewCatalogue(Bundle(kTwoServers)).value();
  auto servers = cat->Servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].name, "beta");
  // Without product tools the bundle's catalogue digest is returned as it stands, here "cd", and
  // is not hashed again.
  EXPECT_EQ(cat->RuntimeDigest(), "cd");

  // The lookup goes by the server's name "beta", not by its definition id "def-b".
  auto defs = cat->Definitions("beta").value();
  ASSERT_EQ(defs.size(), 2u);
  auto first = base::JsonValue::Parse(defs[0]).value();
  EXPECT_EQ(first.Find("name")->AsString(), "search");  // the name on the server, not the alias
  // The bundle leaves this description out, yet the definition still carries the key with an empty
  // string, so a reader can rely on finding it.
  EXPECT_EQ(first.Find("description")->AsString(), "");
  // The schema arrives as `input_schema` and leaves as `inputSchema`. The `properties` member is
  // looked for because only this tool's schema has one, which shows that the right schema was
  // passed through.
  EXPECT_TRUE(first.Find("inputSchema")->Find("properties")->IsObject());
  EXPECT_EQ(cat->Definitions("gamma").error().Text(), "MCP server is unavailable");
}

TEST(CatalogueTest, NativeDigestsAndRuntimeDigest) {
  KelvaraTools native = Native(kNativeTools);
  auto cat = NewNativeCatalogue(Bundle(kTwoServers), native).value();
  // The hashed text is four parts joined by newlines: bundle digest, state, tools digest and
  // reason. These tools give no reason, so the text ends in a newline with nothing after it.
  // Changing the order or a separator changes the digest of every catalogue with product tools.
  EXPECT_EQ(cat->RuntimeDigest(),
            base::Sha256Hex("cd\navailable\n" + native.catalogue_digest + "\n"));
  EXPECT_TRUE(cat->OffersKelvaraTools());

  // Only the digest is altered, so the refusal can come from nothing but the comparison with the
  // digest computed from the content.
  KelvaraTools wrong = native;
  wrong.catalogue_digest = "0000";
  EXPECT_EQ(NewNativeCatalogue(Bundle(kTwoServers), wrong).error().Text(),
            "kelvara tool catalogue digest differs");

  // Native tools only: no servers, a digest whose first part is empty.
  auto only = NewNativeCatalogue(std::nullopt, native).value();
  ASSERT_NE(only, nullptr);
  EXPECT_TRUE(only->Servers().empty());
  // The empty first part keeps its newline, so the hashed text starts with one. Leaving the
  // separator out when there is no bundle would give another digest.
  EXPECT_EQ(only->RuntimeDigest(), base::Sha256Hex("\navailable\n" + native.catalogue_digest + "\n"));
  EXPECT_EQ(*NewNativeCatalogue(std::nullopt, std::nullopt), nullptr);

  // Unavailable tools are not compared, and the reason alone moves the digest.
  KelvaraTools off;
  // No digest is filled in for this record, and it is still accepted because its state is not
  // "available". By the same four-part recipe the two hashed texts differ only in their last part,
  // "disabled" against "paused".
  off.state = "unavailable";
  off.reason = "disabled";
  auto a = NewNativeCatalogue(std::nullopt, off).value();
  off.reason = "paused";
  auto b = NewNativeCatalogue(std::nullopt, off).value();
  EXPECT_NE(a->RuntimeDigest(), b->RuntimeDigest());
  EXPECT_FALSE(a->OffersKelvaraTools());

  // An invalid record fails as its digest does.
  KelvaraTools broken;
  // State is the only field set. The error is that of the digest calculation, "incomplete", and
  // not "digest differs", so the calculation's own failure has to be passed on before anything is
  // compared.
  broken.state = "available";
  EXPECT_EQ(NewNativeCatalogue(std::nullopt, broken).error().Text(),
            "kelvara tool catalogue is incomplete");
}

TEST(CatalogueTest, ResolveAliasPrefersNativeNames) {
  auto cat = NewNativeCatalogue(Bundle(kTwoServers), Native(kNativeTools)).value();
  struct Case {
    std::string_view alias;
    std::optional<Catalogue::Resolved> want;
  };
  // beta_search fits both a product tool and an alias of def-b, and the product tool wins.
  // beta_create shows that the resolved name can differ from the alias: it gives create_chat, the
  // name Call expects. Plain "search" is a tool's own name on both servers but no alias, so it
  // resolves to nothing.
  const Case cases[] = {
      {"alpha_search", Catalogue::Resolved{"def-a", "search"}},
      {"beta_create", Catalogue::Resolved{"def-b", "create_chat"}},
      {"beta_search", Catalogue::Resolved{"kelvara-tools", "beta_search"}},
      {"create_document", Catalogue::Resolved{"kelvara-tools", "create_document"}},
      {"search", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = cat->ResolveAlias(c.alias);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.alias;
    if (got) {
      EXPECT_EQ(got->definition_id, c.want->definition_id) << c.alias;
      EXPECT_EQ(got->tool_name, c.want->tool_name) << c.alias;
    }
  }
  // Unavailable product tools resolve nothing of their own.
  KelvaraTools off;
  off.state = "unavailable";
  off.reason = "disabled";
  auto remote_only = NewNativeCatalogue(Bundle(kTwoServers), off).value();
  // The alias that the product tool took above now reaches the remote server, so the precedence
  // holds only while the product tools are available.
  EXPECT_EQ(remote_only->ResolveAlias("beta_search")->definition_id, "def-b");
  EXPECT_FALSE(ResolveAlias(nullptr, "alpha_search").has_value());
}

TEST(CatalogueTest, RemoteCallSendsTheAcceptedToolToTheEngine) {
  auto cat = NewCatalogue(Bundle(kTwoServers)).value();
  // Every optional part of an answer is filled in, and isError is true, to show that a tool's own
  // failure is handed on as data with its structured content and meta.
  ScriptedEngine engine(
      R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"n":1},"isError":true,"_meta":{"m":2}})");
  auto got = cat->Call(base::Context::Background(), &engine, "def-b", "search", Scope(),
                       R"({ "q" : "x" })", "");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The tool failed but the call did not: the Result holds a value and the flag sits inside it. An
  // error Result is kept for refusals and callback failures.
  EXPECT_TRUE(got->is_error);
  EXPECT_EQ(got->structured_content.text, R"({"n":1})");
  EXPECT_EQ(got->meta.text, R"({"m":2})");
  auto sent = engine.SentCalls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "mcp/tool/call");
  // The spaces in `{ "q" : "x" }` are gone, so the arguments are sent in compact form. The bundle
  // digest "bd" goes out, not the catalogue digest "cd", and the chat id appears both inside the
  // scope and beside it. The empty tool call id leaves no field behind.
  EXPECT_EQ(sent[0].params,
            R"({"scope":{"chat_id":"chat-1","turn_id":"turn-1"},"chat_id":"chat-1","bundle_digest":"bd",)"
            R"("definition_id":"def-b","tool_name":"search","arguments":{"q":"x"}})");
}

TEST(CatalogueTest, RemoteCallRefusals) {
  auto cat = NewCatalogue(Bundle(kTwoServers)).value();
  ScriptedEngine engine(R"({"content":[]})");
  runnerproto::ExecutionScope no_turn = Scope();
  // A scope that names a chat but no turn is not enough to make a call.
  no_turn.turn_id.clear();
  struct Case {
    std::string_view name;
    runnerservices::CallbackPort* callback;
    runnerproto::ExecutionScope scope;
    std::string_view definition_id;
    std::string_view tool;
    std::string_view arguments;
    std::string_view error;
  };
  // Each row breaks one condition of a call that would otherwise pass. The pair of definition id
  // and tool name must match together: create_chat exists, but on def-b, so asking def-a for it is
  // refused. `null` and `[]` are valid JSON and still fail, with the same text as the unparsable
  // `{`.
  const Case cases[] = {
      {"no callback", nullptr, Scope(), "def-a", "search", "{}",
       "remote MCP has no active turn authority"},
      {"no turn id", &engine, no_turn, "def-a", "search", "{}",
       "remote MCP has no active turn authority"},
      {"alias is not a name", &engine, Scope(), "def-a", "alpha_search", "{}",
       "remote MCP tool is not in the accepted catalogue"},
      {"tool of another server", &engine, Scope(), "def-a", "create_chat", "{}",
       "remote MCP tool is not in the accepted catalogue"},
      {"unknown definition", &engine, Scope(), "def-x", "search", "{}",
       "remote MCP tool is not in the accepted catalogue"},
      {"null arguments", &engine, Scope(), "def-a", "search", "null",
       "remote MCP arguments must be an object"},
      {"array arguments", &engine, Scope(), "def-a", "search", "[]",
       "remote MCP arguments must be an object"},
      {"broken arguments", &engine, Scope(), "def-a", "search", "{",
       "remote MCP arguments must be an object"},
  };
  for (const auto& c : cases) {
    auto got = cat->Call(base::Context::Background(), c.callback, c.definition_id, c.tool, c.scope,
                         c.arguments, "");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
  // One engine serves all the rows, so a single check at the end proves that none of the refused
  // calls reached it.
  EXPECT_TRUE(engine.SentCalls().empty());
  // A missing catalogue is reported with the same text as a missing callback or turn, so a caller
  // cannot tell these apart by the message.
  EXPECT_EQ(Call(nullptr, base::Context::Background(), &engine, "def-a", "search", Scope(), "{}", "")
                .error()
                .Text(),
            "remote MCP has no active turn authority");
}

TEST(CatalogueTest, RemoteCallAnswers) {
  auto cat = NewCatalogue(Bundle(kTwoServers)).value();
  struct Case {
    std::string_view answer;
    std::string_view error;  // "" when accepted
  };
  // `content` has to be present and a list, but it may be empty. Treating null like an empty list
  // would accept an answer that is refused here.
  const Case cases[] = {
      {R"({"content":[]})", ""},
      {R"({})", "remote MCP returned invalid content"},
      {R"({"content":null})", "remote MCP returned invalid content"},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine{std::string(c.answer)};
    auto got = cat->Call(base::Context::Background(), &engine, "def-a", "search", Scope(), "{}", "");
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.answer;
    } else {
      ASSERT_FALSE(got.has_value()) << c.answer;
      EXPECT_EQ(got.error().Text(), c.error) << c.answer;
    }
  }
  // The engine's own error is kept, with "remote MCP tool callback: " put in front. Product tool
  // calls pass the engine's text on without a prefix, as NativeCallRefusals expects.
  ScriptedEngine failing([](const base::Context&, std::string_view, const std::string&)
                             -> base::Result<std::string> { return base::Unexpected("link down"); });
  EXPECT_EQ(cat->Call(base::Context::Background(), &failing, "def-a", "search", Scope(), "{}", "")
                .error()
                .Text(),
            "remote MCP tool callback: link down");
}

TEST(CatalogueTest, CallsHonourTheContext) {
  auto cat = NewNativeCatalogue(Bundle(kTwoServers), Native(kNativeTools)).value();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The engine answers, but only after the turn ended: the answer is dropped.
  ScriptedEngine late([&cancel](const base::Context&, std::string_view method,
                                const std::string&) -> base::Result<std::string> {
    // Cancelling inside the handler places the end of the turn after the request was sent and
    // before its answer is returned.
    cancel();
    if (method == "tool/execute") return std::string(R"({"mcp_result":{"content":[]}})");
    return std::string(R"({"content":[]})");
  });
  // The answer is well formed and would be accepted, so the error can only come from looking at
  // the context again after the callback returns.
  EXPECT_TRUE(base::Is(cat->Call(ctx, &late, "def-a", "search", Scope(), "{}", "").error(),
                       base::ErrContextCanceled()));
  EXPECT_TRUE(base::Is(
      cat->Call(ctx, &late, "kelvara-tools", "beta_search", Scope(), "{}", "").error(),
      base::ErrContextCanceled()));
  // Already ended: nothing is sent.
  ScriptedEngine unused(R"({"content":[]})");
  // The context stays cancelled from the first call on, so this call starts with an ended turn and
  // the check before sending has to stop it.
  EXPECT_TRUE(base::Is(cat->Call(ctx, &unused, "def-a", "search", Scope(), "{}", "").error(),
                       base::ErrContextCanceled()));
  EXPECT_TRUE(unused.SentCalls().empty());
}

TEST(CatalogueTest, NativeCallSendsToolExecute) {
  auto native = Native(kNativeTools);
  auto cat = NewNativeCatalogue(std::nullopt, native).value();
  // A product tool's answer wraps the MCP result in `mcp_result`, whereas a remote tool's answer
  // is the result itself.
  ScriptedEngine engine(R"({"mcp_result":{"content":[{"type":"text","text":"done"}]}})");
  auto got = cat->Call(base::Context::Background(), &engine, "kelvara-tools", "create_document",
                       Scope(), R"({"title":"T"})", "call-7");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->content->size(), 1u);
  auto sent = engine.SentCalls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "tool/execute");
  // The request differs from the remote one: it carries the product tools' digest instead of the
  // bundle's, asks for the "mcp" result format and names the arguments `tool_input`. The id
  // "call-7" is required, because create_document without one would send nothing.
  EXPECT_EQ(sent[0].params,
            R"({"result_format":"mcp","catalogue_digest":")" + native.catalogue_digest +
                R"(","scope":{"chat_id":"chat-1","turn_id":"turn-1"},"chat_id":"chat-1",)"
                R"("tool_name":"create_document","tool_input":{"title":"T"},"tool_call_id":"call-7"})");

  // Without evaluation settings "evaluate" is the engine's like any other tool.
  ASSERT_TRUE(cat->Call(base::Context::Background(), &engine, "kelvara-tools", "evaluate", Scope(),
                        "{}", "")
                  .has_value());
  // The count goes from one to two, which proves that "evaluate" was sent on and not answered
  // inside the runner.
  EXPECT_EQ(engine.SentCalls().size(), 2u);
}

TEST(CatalogueTest, NativeCallRefusals) {
  auto available = NewNativeCatalogue(std::nullopt, Native(kNativeTools)).value();
  KelvaraTools off;
  off.state = "unavailable";
  off.reason = "disabled";
  auto unavailable = NewNativeCatalogue(std::nullopt, off).value();
  // This catalogue has no product tools record at all, while `unavailable` has one that is
  // switched off. Both must give the same error.
  auto remote_only = NewCatalogue(Bundle(kTwoServers)).value();
  struct Case {
    std::string_view name;
    CataloguePtr catalogue;
    std::string_view tool;
    std::string_view arguments;
    std::string_view answer;
    std::string_view error;
  };
  // The rows without an answer fail because of the request or the catalogue; the last three send a
  // proper request and fail because of the answer. There `mcp_result` must stand alone: an `error`
  // beside it is refused even though its content is valid, and so is an `mcp_result` without
  // content.
  const Case cases[] = {
      {"no product tools", remote_only, "create_document", "{}", "", "kelvara tools are unavailable"},
      {"unavailable", unavailable, "create_document", "{}", "", "kelvara tools are unavailable"},
      {"unknown tool", available, "delete_everything", "{}", "", "kelvara tool or arguments are invalid"},
      {"null arguments", available, "beta_search", "null", "", "kelvara tool or arguments are invalid"},
      {"array arguments", available, "beta_search", "[]", "", "kelvara tool or arguments are invalid"},
      {"no mcp_result", available, "beta_search", "{}", R"({"result":"text"})",
       "kelvara tool result branch is invalid"},
      {"result beside mcp_result", available, "beta_search", "{}",
       R"({"mcp_result":{"content":[]},"error":"no"})", "kelvara tool result branch is invalid"},
      {"no content", available, "beta_search", "{}", R"({"mcp_result":{}})",
       "kelvara tool result branch is invalid"},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine{std::string(c.answer)};
    // A tool call id is always given, so the identity refusal, which comes back as a value and not
    // as an error, cannot take the place of the error under test.
    auto got = c.catalogue->Call(base::Context::Background(), &engine, "kelvara-tools", c.tool,
                                 Scope(), c.arguments, "id");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
  ScriptedEngine failing([](const base::Context&, std::string_view, const std::string&)
                             -> base::Result<std::string> { return base::Unexpected("engine says no"); });
  EXPECT_EQ(available->Call(base::Context::Background(), &failing, "kelvara-tools", "beta_search",
                            Scope(), "{}", "")
                .error()
                .Text(),
            "engine says no");
}

TEST(CatalogueTest, IdentityToolWithoutToolCallIdSendsNothing) {
  auto cat = NewNativeCatalogue(std::nullopt, Native(kNativeTools)).value();
  ScriptedEngine engine(R"({"mcp_result":{"content":[]}})");
  // The id is two spaces, which counts as none. A check for an empty string alone would let this
  // call through to the engine.
  auto got = cat->Call(base::Context::Background(), &engine, "kelvara-tools", "create_document",
                       Scope(), "{}", "  ");
  // The refusal is a successful Result holding an error answer, so the caller handles it like any
  // other tool result.
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(engine.SentCalls().empty());
  EXPECT_TRUE(got->is_error);
  EXPECT_TRUE(got->meta.empty());
  // "temporarily_unavailable" is the type used when the refusal sets none. The message names the
  // tool and states that nothing was changed.
  const std::string want_error =
      R"({"error":{"errorType":"temporarily_unavailable","message":"This call to create_document )"
      R"(names no tool call, so nothing was changed. Call the tool from a turn that names its tool calls."}})";
  EXPECT_EQ(got->structured_content.text, want_error);
  ASSERT_EQ(got->content->size(), 1u);
  auto item = base::JsonValue::Parse(got->content->front().text).value();
  EXPECT_EQ(item.Find("type")->AsString(), "text");
  // The same JSON is given twice, as structured content and as the text of the single content
  // item, so a client that reads only one of them still gets the whole error.
  EXPECT_EQ(item.Find("text")->AsString(), want_error);

  // The fields are set in order: type, message, guidance. The given type replaces the default, the
  // two leading spaces are trimmed from "  Slow down.", and the empty guidance adds nothing to the
  // text.
  InvocationIdentityError typed{"rate_limited", "  Slow down.", ""};
  EXPECT_EQ(typed.MCPResult().structured_content.text,
            R"({"error":{"errorType":"rate_limited","message":"Slow down."}})");
  EXPECT_TRUE(NeedsToolCallIdentity("send_teams_message"));
  // This is why the other tests may call beta_search with an empty id and still expect the request
  // to be processed.
  EXPECT_FALSE(NeedsToolCallIdentity("beta_search"));
}

TEST(CatalogueTest, EvaluationPathWithoutARunnerIsUnavailable) {
  auto cat = NewNativeCatalogue(std::nullopt, Native(kNativeTools)).value();
  ScriptedEngine engine(R"({"mcp_result":{"content":[]}})");
  // A command other than evaluate, or evaluate without settings, is the engine's.
  EXPECT_FALSE(cat->RunCommandLocally(base::Context::Background(), engine, "evaluate", Scope(), "{}")
                   .value()
                   .has_value());
  // Settings are attached but the runner is null, so what follows depends on the settings alone.
  // The copy is a new catalogue, and `cat` keeps working without settings.
  auto with = cat->WithEvaluationRunner(runnerproto::SorvelEvaluation{}, nullptr);
  EXPECT_EQ(with->RuntimeDigest(), cat->RuntimeDigest());
  // RunCommandLocally has three outcomes: nullopt leaves the command to the engine, a value is the
  // finished result, and an error means it was taken on here but failed. Settings claim only
  // "evaluate", so create_document still gives nullopt.
  EXPECT_FALSE(with->RunCommandLocally(base::Context::Background(), engine, "create_document",
                                       Scope(), "{}")
                   .value()
                   .has_value());
  EXPECT_EQ(with->RunCommandLocally(base::Context::Background(), engine, "evaluate", Scope(), "{}")
                .error()
                .Text(),
            "decision execution unavailable");
  EXPECT_EQ(with->Call(base::Context::Background(), &engine, "kelvara-tools", "evaluate", Scope(),
                       "{}", "")
                .error()
                .Text(),
            "decision execution unavailable");
  // Once settings are attached, neither path falls back to the engine when the runner is missing,
  // although this engine would have given a valid answer.
  EXPECT_TRUE(engine.SentCalls().empty());
}

// Answers every evaluation with the result it was built with and ignores arguments and scope, so a
// test controls exactly what the conversion to a command result receives.
class FixedEvaluation final : public EvaluationRunner {
 public:
  explicit FixedEvaluation(runnerproto::RemoteMCPToolCallResult r) : result_(std::move(r)) {}
  base::Result<runnerproto::RemoteMCPToolCallResult> Evaluate(
      const base::Context&, runnerservices::CallbackPort&, const Catalogue&, std::string_view,
      const runnerproto::ExecutionScope&) const override {
    // Returns a copy, so the const method can be called repeatedly with the same outcome.
    return result_;
  }

 private:
  runnerproto::RemoteMCPToolCallResult result_;
};

TEST(CatalogueTest, LocalEvaluationBecomesACommandResult) {
  auto cat = NewNativeCatalogue(std::nullopt, Native(kNativeTools)).value();
  ScriptedEngine engine(R"({})");
  auto result = [](std::string_view json) {
    // A literal that does not decode makes value() fail at once, so a mistyped row cannot pass as
    // an empty result.
    return base::Decode<runnerproto::RemoteMCPToolCallResult>(json).value();
  };
  struct Case {
    std::string_view tool_result;
    std::string_view output;
    std::string_view error;
  };
  // For a failed tool the error is the text of a text item ("bad input"). An image item's text is
  // not used, and without a usable text the fixed "tool execution failed" stands in. For a success
  // the structured content wins over the text, with null counting as absent. The text is then
  // encoded as a JSON string, so t becomes "t" with its quotes, and no content becomes a pair of
  // quotes, which keeps the output valid JSON.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"bad input"}],"isError":true})", "", "bad input"},
      {R"({"content":[{"type":"image","text":"x"}],"isError":true})", "", "tool execution failed"},
      {R"({"content":[],"isError":true})", "", "tool execution failed"},
      {R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"score":1}})", R"({"score":1})", ""},
      {R"({"content":[{"type":"text","text":"t"}],"structuredContent":null})", R"("t")", ""},
      {R"({"content":[]})", R"("")", ""},
  };
  for (const auto& c : cases) {
    auto with = cat->WithEvaluationRunner(runnerproto::SorvelEvaluation{},
                                          std::make_shared<FixedEvaluation>(result(c.tool_result)));
    auto got = with->RunCommandLocally(base::Context::Background(), engine, "evaluate", Scope(), "{}");
    // Two layers are checked: the call raised no error, and the command was handled here. A failed
    // tool passes both, because its failure travels in the command result's error field.
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.tool_result;
    // Output and error are both compared on every row, so a result that fills the two at once
    // fails the test.
    EXPECT_EQ((*got)->output.text, c.output) << c.tool_result;
    EXPECT_EQ((*got)->error, c.error) << c.tool_result;
  }
}

}  // namespace
}  // namespace kelvara::remotemcp
