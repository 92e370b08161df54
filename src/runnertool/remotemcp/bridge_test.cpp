/*
 * Runs a real Bridge over loopback HTTP and checks what a client gets back: addresses, origin and
 * protocol checks, size limits, tool listings, tool calls and command runs. The usual path is to
 * build a catalogue, start a bridge on it, bind a turn with a ScriptedEngine as the callback, send
 * requests, then compare the answer bytes with the calls the engine recorded. Binding is what
 * separates a listing, which works at once, from a call, which needs a live turn. The tests on
 * cancelling and unbinding order their tasks with signals instead of sleeps, so a broken promise
 * shows as a hang or a failed expectation.
 */
#include "runnertool/remotemcp/bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_value.h"
#include "base/task.h"
#include "platform/http_client.h"
#include "runnerproto/kelvara_tools.h"
#include "runnertool/kelvaracommand/callback_testing.h"

namespace kelvara::remotemcp {
namespace {

using kelvaracommand::testing::ScriptedEngine;

// The tool's alias differs from its name, so a test can tell which of the two an endpoint accepts.
// The second server's name holds a slash and a space to exercise path escaping, and its tool list
// is empty but present, because validation refuses a server with no list at all.
constexpr std::string_view kBundle = R"({"bundle_digest":"bd","catalogue_digest":"cd","servers":[
  {"definition_id":"def-a","name":"alpha","tools":[
    {"name":"search","alias":"alpha_search","description":"Search A","input_schema":{"type":"object"}}]},
  {"definition_id":"def-s","name":"odd/name x","tools":[]}]})";

// Without the flag the catalogue holds just the bundle, so its runtime digest is the plain "cd".
// With it, a product tool and a command are added and the digest becomes a hash, which makes the
// two catalogues unequal to Bind.
CataloguePtr MakeCatalogue(bool with_native = false) {
  auto bundle = base::Decode<runnerproto::RemoteMCPBundle>(kBundle).value();
  std::optional<runnerproto::KelvaraTools> native;
  if (with_native) {
    native = base::Decode<runnerproto::KelvaraTools>(
                 R"({"state":"available","instructions":"Hi.","definitions":[{"name":"post","inputSchema":{"type":"object"}}],
                     "commands":[{"path":["post"],"tool":"post"}]})")
                 .value();
    // Catalogue::NewNative refuses an available section whose stored digest differs from the
    // computed one, so the fixture stores the computed one. It has to be the last change to the
    // section.
    native->catalogue_digest = runnerproto::DigestKelvaraTools(*native).value();
  }
  return NewNativeCatalogue(bundle, native).value();
}

// Fills in the two ids that Bind insists on; a test that wants one missing clears it or passes an
// empty turn.
runnerproto::ExecutionScope Scope(std::string turn) {
  runnerproto::ExecutionScope scope;
  scope.chat_id = "chat-1";
  scope.turn_id = std::move(turn);
  return scope;
}

struct Answer {
  int status = 0;
  platform::HTTPHeaders headers;
  std::string body;
};

// Proxy settings in the environment are ignored, as they could otherwise send these loopback
// requests to a proxy that cannot reach the bridge.
platform::HTTPClientOptions DirectClient() {
  platform::HTTPClientOptions options;
  options.proxy_from_environment = false;
  return options;
}

// Left to its default, the header list names the current protocol version; passing {} sends a
// request without it, which the protocol and command tests rely on. A transport failure is
// recorded and yields status 0, so the caller's own expectations fail too instead of reading a
// missing response.
Answer Send(const std::string& url, std::string method, std::optional<std::string> body,
            platform::HTTPHeaders headers = {{"MCP-Protocol-Version", "2026-07-28"}}) {
  static platform::HTTPClient client(DirectClient());
  platform::HTTPRequest req;
  req.method = std::move(method);
  req.url = url;
  req.headers = std::move(headers);
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  auto res = client.Do(base::Context::Background(), req);
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  if (!res) return {};
  return Answer{res->status_code, res->headers, res->body};
}

// Splices params into the text as it is, so it must already be valid JSON. The id is fixed at 7,
// which is why the expected answers carry "id":7.
Answer RPC(const std::string& url, std::string_view method, std::string_view params = "{}") {
  return Send(url, "POST",
              R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + R"(","params":)" +
                  std::string(params) + "}");
}

// Text that does not parse fails the test without stopping it, and the caller goes on with a
// default value.
base::JsonValue Json(const std::string& text) {
  auto v = base::JsonValue::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(base::JsonValue());
}

TEST(BridgeTest, AddressesAndHTTPAnswers) {
  auto bridge = Bridge::New(MakeCatalogue()).value();
  EXPECT_TRUE(bridge->BaseURL().starts_with("http://127.0.0.1:"));
  // One slash, 48 hex digits and one slash make 50.
  ASSERT_EQ(bridge->Prefix().size(), 50u);
  EXPECT_EQ(bridge->URL("odd/name x"), bridge->BaseURL() + bridge->Prefix() + "odd%2Fname%20x");
  EXPECT_EQ(bridge->CLIURL(), bridge->BaseURL() + bridge->Prefix() + "cli");
  EXPECT_EQ(bridge->RuntimeDigest(), "cd");
  EXPECT_TRUE(bridge->Idle());

  // Has the right shape and length and ends in a real server name, so the 404 can come only from
  // the prefix value.
  const std::string wrong_prefix = bridge->BaseURL() + "/" + std::string(48, 'a') + "/alpha";
  struct Case {
    std::string name;
    std::string url;
    std::string method;
    platform::HTTPHeaders headers;
    int status;
    std::string body;
  };
  const platform::HTTPHeaders version = {{"MCP-Protocol-Version", "2026-07-28"}};
  auto with_origin = [&version](std::string origin) {
    auto h = version;
    h.emplace_back("Origin", std::move(origin));
    return h;
  };
  const Case cases[] = {
      {"root", bridge->BaseURL() + "/", "POST", version, 404, "404 page not found\n"},
      {"wrong prefix", wrong_prefix, "POST", version, 404, "404 page not found\n"},
      {"no such server", bridge->URL("gamma"), "POST", version, 404, "404 page not found\n"},
      {"GET", bridge->URL("alpha"), "GET", version, 405, ""},
      {"localhost origin", bridge->URL("alpha"), "POST", with_origin("http://localhost:3000"), 200, ""},
      {"loopback origin", bridge->URL("alpha"), "POST", with_origin("http://127.0.0.1"), 200, ""},
      {"IPv6 origin", bridge->URL("alpha"), "POST", with_origin("http://[::1]:80"), 403, "Forbidden\n"},
      {"null origin", bridge->URL("alpha"), "POST", with_origin("null"), 403, "Forbidden\n"},
      {"other origin", bridge->URL("alpha"), "POST", with_origin("https://example.com"), 403,
       "Forbidden\n"},
      {"escaped name", bridge->URL("odd/name x"), "POST", version, 200, ""},
  };
  for (const auto& c : cases) {
    // The GET case goes out without a body; the others send a ping, which needs no bound turn.
    auto got = Send(c.url, c.method,
                    c.method == "POST" ? std::optional<std::string>(
                                             R"({"jsonrpc":"2.0","id":1,"method":"ping"})")
                                       : std::nullopt,
                    c.headers);
    EXPECT_EQ(got.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.name;
    }
    if (c.status == 405) {
      EXPECT_EQ(platform::HeaderValue(got.headers, "Allow"), "POST");
    }
  }
}

// The version may arrive in the header or in the request's _meta, and one of them is enough. A
// request with neither gets 400 and a JSON-RPC error, whereas a notification, having no id to
// answer, gets 202 and an empty body.
TEST(BridgeTest, ProtocolGate) {
  auto bridge = Bridge::New(MakeCatalogue()).value();
  const std::string url = bridge->URL("alpha");
  auto meta = Send(url, "POST",
                   R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
                   {});
  EXPECT_EQ(meta.status, 200);
  auto old = Send(url, "POST",
                  R"({"jsonrpc":"2.0","id":{"k":1},"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
                  {});
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(platform::HeaderValue(old.headers, "Content-Type"), "application/json");
  // The id comes back exactly as sent, even as an object, so a client on an older protocol can
  // match the error to its request.
  EXPECT_EQ(old.body,
            R"({"jsonrpc":"2.0","id":{"k":1},"error":{"code":-32022,"message":"This endpoint requires MCP 2026-07-28. Update the MCP client.","data":{"supportedVersions":["2026-07-28"]}}})");
  auto note = Send(url, "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {});
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  // A header naming another version is refused even for a ping.
  auto wrong = Send(url, "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                    {{"MCP-Protocol-Version", "2025-06-18"}});
  EXPECT_EQ(wrong.status, 400);
}

TEST(BridgeTest, BodyLimit) {
  auto bridge = Bridge::New(MakeCatalogue()).value();
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Spaces after the value are legal JSON, so the padded ping stays valid and length alone
  // decides. 4 * 1024 * 1024 is 4194304 bytes, which still passes; the one space pushed later
  // makes 4194305, which does not.
  body.resize(4 * 1024 * 1024, ' ');
  EXPECT_EQ(Send(bridge->URL("alpha"), "POST", body).status, 200);
  body.push_back(' ');
  auto over = Send(bridge->URL("alpha"), "POST", body);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "Invalid MCP request body\n");
}

// Brackets the header limit instead of hitting it exactly: 8000 bytes of padding pass and 17000
// give 431.
TEST(BridgeTest, HeaderLimit) {
  auto bridge = Bridge::New(MakeCatalogue()).value();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto fits = Send(bridge->URL("alpha"), "POST", ping,
                   {{"MCP-Protocol-Version", "2026-07-28"}, {"X-Pad", std::string(8000, 'p')}});
  EXPECT_EQ(fits.status, 200);
  auto over = Send(bridge->URL("alpha"), "POST", ping,
                   {{"MCP-Protocol-Version", "2026-07-28"}, {"X-Pad", std::string(17000, 'p')}});
  EXPECT_EQ(over.status, 431);
}

TEST(BridgeTest, ListingNeedsNoTurnButCallsDo) {
  auto bridge = Bridge::New(MakeCatalogue()).value();
  std::vector<Observation> seen;
  base::Mutex mu;
  // The handler is called while the bridge serves requests on its own tasks, so the list is
  // guarded by a mutex.
  bridge->SetObservationHandler([&](const Observation& o) {
    base::MutexLock lock(mu);
    seen.push_back(o);
  });
  auto discover = RPC(bridge->URL("alpha"), "server/discover");
  auto presented = Json(discover.body);
  EXPECT_EQ(presented.Find("result")->Find("serverInfo")->Find("name")->AsString(), "alpha");
  auto list = RPC(bridge->URL("alpha"), "tools/list");
  ASSERT_EQ(list.status, 200);
  auto listed = Json(list.body);
  auto tools = listed.Find("result")->Find("tools");
  ASSERT_TRUE(tools != nullptr && tools->IsArray()) << list.body;
  ASSERT_EQ(tools->AsArray().size(), 1u);
  EXPECT_EQ(tools->AsArray()[0].Find("name")->AsString(), "search");
  auto discovery = bridge->Discovery();
  EXPECT_EQ(discovery.tools_list_requests, 1);
  EXPECT_EQ(discovery.last_tool_count, 1);
  EXPECT_TRUE(discovery.first_tools_list_at.has_value());

  auto call = RPC(bridge->URL("alpha"), "tools/call", R"({"name":"search","arguments":{}})");
  EXPECT_EQ(call.status, 200);
  // The refusal travels as a JSON-RPC error inside an HTTP 200, so a client has to read the body
  // to notice it.
  EXPECT_EQ(call.body, R"({"jsonrpc":"2.0","id":7,"error":{"code":0,"message":"no active MCP turn"}})");
  {
    base::MutexLock lock(mu);
    // Three requests leave two observations: the refused call is not reported as "invoked".
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].state, "connected");
    EXPECT_EQ(seen[1].state, "discovered");
  }
}

TEST(BridgeTest, BoundTurnCallsTheEngine) {
  auto catalogue = MakeCatalogue();
  auto bridge = Bridge::New(catalogue).value();
  // The scripted answer has isError set, to show that a tool's own failure passes through as a
  // result and is not turned into a JSON-RPC error.
  ScriptedEngine engine(R"({"content":[{"type":"text","text":"found"}],"isError":true})");
  auto unbind = bridge->Bind(base::Context::Background(), catalogue, &engine, Scope("turn-a")).value();
  EXPECT_FALSE(bridge->Idle());
  std::vector<Observation> seen;
  bridge->SetObservationHandler([&seen](const Observation& o) { seen.push_back(o); });

  auto call = RPC(bridge->URL("alpha"), "tools/call", R"({"name":"search"})");
  EXPECT_EQ(call.body,
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"found"}],"isError":true}})");
  auto sent = engine.SentCalls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "mcp/tool/call");
  // The request left out its arguments, yet the engine receives an empty object, which
  // Catalogue::Call needs because it refuses arguments that are not an object.
  EXPECT_NE(sent[0].params.find(R"("definition_id":"def-a","tool_name":"search","arguments":{})"),
            std::string::npos)
      << sent[0].params;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, "invoked");
  EXPECT_EQ(seen[0].turn_id, "turn-a");

  // An endpoint knows its tools by their plain names, so the alias "alpha_search" is unknown here
  // although "search" works.
  auto unknown = RPC(bridge->URL("alpha"), "tools/call", R"({"name":"alpha_search"})");
  EXPECT_EQ(unknown.body,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool \"alpha_search\""}})");

  // The error text must not reach the client; the answer below carries a general message in place
  // of "secret cause".
  ScriptedEngine failing([](const base::Context&, std::string_view, const std::string&)
                             -> base::Result<std::string> { return base::Unexpected("secret cause"); });
  unbind();
  unbind();  // once is enough
  EXPECT_TRUE(bridge->Idle());
  // The same bridge takes a second turn after the first is unbound, now with the failing engine as
  // its callback.
  auto again = bridge->Bind(base::Context::Background(), catalogue, &failing, Scope("turn-b")).value();
  auto failed = RPC(bridge->URL("alpha"), "tools/call", R"({"name":"search","arguments":{}})");
  EXPECT_EQ(failed.body,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":0,"message":"Selected MCP server or tool is unavailable"}})");
  again();
}

// Each case breaks one condition of Bind and leaves the others good, and they share one message. A
// refused Bind must leave the bridge idle, or the valid Bind further down would fail.
TEST(BridgeTest, BindRefusals) {
  auto catalogue = MakeCatalogue();
  auto bridge = Bridge::New(catalogue).value();
  ScriptedEngine engine("{}");
  // The added product tools change the runtime digest, so this valid catalogue does not match the
  // bridge's own.
  auto other = MakeCatalogue(true);
  struct Case {
    std::string name;
    CataloguePtr catalogue;
    runnerservices::CallbackPort* callback;
    runnerproto::ExecutionScope scope;
  };
  runnerproto::ExecutionScope no_chat = Scope("t");
  no_chat.chat_id.clear();
  const Case cases[] = {
      {"no catalogue", nullptr, &engine, Scope("t")},
      {"other digest", other, &engine, Scope("t")},
      {"no callback", catalogue, nullptr, Scope("t")},
      {"no chat", catalogue, &engine, no_chat},
      {"no turn", catalogue, &engine, Scope("")},
  };
  for (const auto& c : cases) {
    auto got = bridge->Bind(base::Context::Background(), c.catalogue, c.callback, c.scope);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), "MCP bridge authority is invalid") << c.name;
  }
  EXPECT_TRUE(bridge->Idle());
  // Evaluation settings leave the digest alone, so such a catalogue binds.
  auto with_eval = catalogue->WithEvaluationRunner(runnerproto::SorvelEvaluation{}, nullptr);
  auto unbind = bridge->Bind(base::Context::Background(), with_eval, &engine, Scope("t")).value();
  EXPECT_EQ(bridge->Bind(base::Context::Background(), catalogue, &engine, Scope("u")).error().Text(),
            "MCP bridge is not idle");
  unbind();
  EXPECT_EQ(Bridge::New(nullptr).error().Text(), "MCP bridge requires a catalogue");
}

TEST(BridgeTest, UnbindWaitsForTheTurnsCalls) {
  auto catalogue = MakeCatalogue();
  auto bridge = Bridge::New(catalogue).value();
  base::Signal entered, cancelled, release;
  // The engine sees the turn end but answers only when released.
  ScriptedEngine engine([&](const base::Context& ctx, std::string_view, const std::string&)
                            -> base::Result<std::string> {
    // Three signals fix the order: entered says the call has reached the engine, cancelled says
    // the unbind has ended its context, and release lets the engine answer at last.
    entered.Fire();
    ctx.Wait();
    cancelled.Fire();
    release.Wait();
    return base::Unexpected(*ctx.Err());
  });
  auto unbind = bridge->Bind(base::Context::Background(), catalogue, &engine, Scope("a")).value();
  base::TaskGroup tasks;
  Answer call;
  tasks.Go([&] { call = RPC(bridge->URL("alpha"), "tools/call", R"({"name":"search"})"); });
  // Unbound once the call is with the engine, so the unbind has a call
  // to wait for.
  base::Signal unbound;
  tasks.Go([&] {
    entered.Wait();
    unbind();
    unbound.Fire();
  });
  cancelled.Wait();
  // While the unbind waits, the turn still counts as bound: the bridge is not idle and refuses the
  // next turn, so two turns never overlap.
  EXPECT_FALSE(bridge->Idle());
  EXPECT_EQ(bridge->Bind(base::Context::Background(), catalogue, &engine, Scope("b")).error().Text(),
            "MCP bridge is not idle");
  EXPECT_FALSE(unbound.Fired());
  // Has to come before tasks.Wait(), since the call and the unbind both hang until the engine
  // returns.
  release.Fire();
  tasks.Wait();
  EXPECT_TRUE(bridge->Idle());
  EXPECT_EQ(call.body,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":0,"message":"Selected MCP server or tool is unavailable"}})");
}

TEST(BridgeTest, CloseEndsTheBridge) {
  auto catalogue = MakeCatalogue();
  auto bridge = Bridge::New(catalogue).value();
  ScriptedEngine engine("{}");
  auto unbind = bridge->Bind(base::Context::Background(), catalogue, &engine, Scope("a")).value();
  // Taken before Close so that the last request goes to the address that was being served.
  const std::string url = bridge->URL("alpha");
  bridge->Close();
  bridge->Close();
  // A closed bridge is not idle, so it refuses a new turn with the same message as a busy one.
  EXPECT_FALSE(bridge->Idle());
  EXPECT_EQ(bridge->Bind(base::Context::Background(), catalogue, &engine, Scope("b")).error().Text(),
            "MCP bridge is not idle");
  // The unbind function from before the close must still return.
  unbind();
  // Send would record the expected failure as a test failure, so this request uses a client of its
  // own. The listener is gone, so the failure is one of transport, not an HTTP status.
  platform::HTTPClient client(DirectClient());
  platform::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.body = "{}";
  EXPECT_FALSE(client.Do(base::Context::Background(), req).has_value());
}

TEST(BridgeTest, CommandRoutesBehindTheBridge) {
  auto catalogue = MakeCatalogue(true);
  auto bridge = Bridge::New(catalogue).value();
  EXPECT_TRUE(bridge->OffersKelvaraTools());
  auto list = Send(bridge->CLIURL() + "/commands", "GET", std::nullopt, {});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            R"({"commands":[{"path":["post"],"tool":"post","description":"","inputSchema":{"type":"object"}}],"instructions":"Hi."})"
            "\n");
  // Listing the commands needs no turn, but running one without a turn answers 409. The command
  // routes also do without the protocol version header.
  auto idle = Send(bridge->CLIURL() + "/commands/post", "POST", "{}", {});
  EXPECT_EQ(idle.status, 409);

  ScriptedEngine engine(R"({"command_result":{"output":{"ok":true}}})");
  auto unbind = bridge->Bind(base::Context::Background(), catalogue, &engine, Scope("a")).value();
  auto run = Send(bridge->CLIURL() + "/commands/post", "POST", R"({"text":"hi"})", {});
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, "{\"output\":{\"ok\":true}}\n");
  auto sent = engine.SentCalls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "tool/execute");
  // A command run asks the engine for the "command" format, whereas Catalogue::CallKelvara asks
  // for the MCP one.
  EXPECT_NE(sent[0].params.find(R"("result_format":"command")"), std::string::npos);
  unbind();
}


TEST(BridgeTest, ClientThatLeavesEndsItsCommand) {
  auto catalogue = MakeCatalogue(true);
  auto bridge = Bridge::New(catalogue).value();
  base::Signal entered, saw_end;
  ScriptedEngine engine([&](const base::Context& ctx, std::string_view, const std::string&)
                            -> base::Result<std::string> {
    entered.Fire();
    ctx.Wait();
    saw_end.Fire();
    return base::Unexpected(*ctx.Err());
  });
  auto unbind = bridge->Bind(base::Context::Background(), catalogue, &engine, Scope("a")).value();
  auto [client_ctx, hang_up] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  // Hangs up once the engine has the call, so that a running command is cancelled and not a
  // request still on its way. The init capture gives the task its own copy of the structured
  // binding.
  tasks.Go([&entered, hang_up = hang_up] {
    entered.Wait();
    hang_up();
  });
  platform::HTTPClient client(DirectClient());
  platform::HTTPRequest req;
  req.method = "POST";
  req.url = bridge->CLIURL() + "/commands/post";
  req.body = "{}";
  EXPECT_FALSE(client.Do(client_ctx, req).has_value());
  // The engine call ends because the bridge noticed the client leave.
  saw_end.Wait();
  tasks.Wait();
  unbind();
  EXPECT_TRUE(bridge->Idle());
}

TEST(BridgeTest, EndedTurnContextRefusesCalls) {
  auto catalogue = MakeCatalogue(true);
  auto bridge = Bridge::New(catalogue).value();
  ScriptedEngine engine(R"({"content":[]})");
  auto [turn_ctx, end_turn] = base::WithCancel(base::Context::Background());
  auto unbind = bridge->Bind(turn_ctx, catalogue, &engine, Scope("a")).value();
  // The turn is still bound at this point; just its context has ended. That alone must make tool
  // calls and command runs answer as if no turn were there, without asking the engine.
  end_turn();
  auto call = RPC(bridge->URL("alpha"), "tools/call", R"({"name":"search"})");
  EXPECT_EQ(call.body, R"({"jsonrpc":"2.0","id":7,"error":{"code":0,"message":"no active MCP turn"}})");
  EXPECT_EQ(Send(bridge->CLIURL() + "/commands/post", "POST", "{}", {}).status, 409);
  EXPECT_TRUE(engine.SentCalls().empty());
  unbind();
}

}  // namespace
}  // namespace kelvara::remotemcp
