/*
 * Tests the table that keeps one MCP bridge for a chat: when a bridge is reused, replaced or
 * refused, and which addresses an agent is given to mount. A test calls PrepareRemoteMCP, then
 * looks at the bridge through BridgeFor and at the process ids that the fake agent control was
 * asked to stop. Mounts, bound turns and session lookups all read the entry that a successful
 * Prepare leaves, so their answers without an entry are checked before the first Prepare.
 */
#include "runnertool/acpexec/bridge_mounts.h"

#include <gtest/gtest.h>

#include <string>

#include "logging/capturing_handler_testing.h"
#include "runnerproto/kelvara_tools.h"
#include "runnertool/kelvaracommand/callback_testing.h"

namespace kelvara::acpexec {
namespace {

// Answers for any chat with one settable agent and records what it was asked to stop. A successful
// stop clears `live`, so a later Prepare in the same test finds no running agent.
class FakeAgents final : public ChatAgentControl {
 public:
  std::optional<LiveAgent> Live(std::string_view) override { return live; }
  base::Result<bool> StopIfCurrent(std::string_view, std::string_view process_id) override {
    // Recorded before the result is looked at, so refused and failed stops are listed too.
    stops.push_back(std::string(process_id));
    // An error goes back as it is and leaves the agent live; it must be ruled out before the
    // result is dereferenced.
    if (!stop_result) return stop_result;
    // False means that another process had become current, so the fake agent stays as it was.
    if (*stop_result) live.reset();
    return stop_result;
  }
  std::optional<LiveAgent> live;
  base::Result<bool> stop_result = true;
  std::vector<std::string> stops;
};

// Builds a catalogue of two servers in which only the catalogue digest varies: the same argument
// gives the same catalogue, another argument a changed one. "beta" has no tools, so the mount
// tests also cover a server without any. Tests rely on "alpha" coming first.
runnerproto::RemoteMCPBundle Bundle(std::string digest) {
  auto b = base::Decode<runnerproto::RemoteMCPBundle>(
               R"({"bundle_digest":"bd","catalogue_digest":"x","servers":[
                 {"definition_id":"def-a","name":"alpha","tools":[{"name":"t","alias":"a_t","input_schema":{"type":"object"}}]},
                 {"definition_id":"def-b","name":"beta","tools":[]}]})")
               .value();
  b.catalogue_digest = std::move(digest);
  return b;
}

runnerproto::KelvaraTools Unavailable(std::string reason) {
  runnerproto::KelvaraTools t;
  t.state = "unavailable";
  t.reason = std::move(reason);
  return t;
}

// `http` has three cases: nullopt leaves the MCP capabilities unset, false sets them without HTTP
// support, and true sets them with it.
acp::AgentCapabilities Caps(bool load_session, std::optional<bool> http) {
  acp::AgentCapabilities c;
  c.load_session = load_session;
  if (http) c.mcp_capabilities = acp::MCPCapabilities{*http, false};
  return c;
}

// The table has no gateway, so its mounts point at the bridge itself. The agents are attached at
// once because a catalogue change is refused with an error until that is done.
class BridgeMountsTest : public ::testing::Test {
 protected:
  BridgeMountsTest() {
    table_ = ChatBridgeTable::New(logging::Logger(capture_), std::nullopt);
    table_->AttachAgents(agents_);
  }
  ~BridgeMountsTest() override { table_->CloseAll(); }

  // The chat id is fixed, so successive calls in a test act on the same entry; the defaults let a
  // test name only what it varies.
  base::Result<PreparedRemoteMCP> Prepare(std::optional<runnerproto::RemoteMCPBundle> bundle,
                                          std::optional<runnerproto::KelvaraTools> tools = std::nullopt,
                                          std::string_view provider = "claude",
                                          std::string_view resume = "") {
    return table_->PrepareRemoteMCP("chat-1", provider, bundle, tools, resume);
  }

  std::shared_ptr<logging::logtest::CapturingHandler> capture_ =
      std::make_shared<logging::logtest::CapturingHandler>();
  std::shared_ptr<FakeAgents> agents_ = std::make_shared<FakeAgents>();
  std::shared_ptr<ChatBridgeTable> table_;
};

// Compares bridge pointers, since a rebuilt bridge for the same catalogue would be a different
// object. The first Prepare stops p1 and thereby clears the fake's agent, so the second runs with
// no live agent.
TEST_F(BridgeMountsTest, SameCatalogueReusesTheBridge) {
  agents_->live = ChatAgentControl::LiveAgent{"p1", Caps(true, true)};
  auto first = Prepare(Bundle("d1"));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->has_bridge);
  auto bridge = table_->BridgeFor("chat-1");
  auto second = Prepare(Bundle("d1"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(table_->BridgeFor("chat-1"), bridge);
  // Only the first bridge stops the live agent, so that its next session
  // mounts the bridge.
  EXPECT_EQ(agents_->stops, std::vector<std::string>{"p1"});
}

TEST_F(BridgeMountsTest, ChangedCatalogueReplacesTheBridgeAndStopsTheAgent) {
  ASSERT_TRUE(Prepare(Bundle("d1"), Unavailable("off")).has_value());
  auto old = table_->BridgeFor("chat-1");
  // Set only after the first Prepare, so the recorded stop of p2 belongs to the replacement. That
  // the agent cannot load sessions does not matter here, as no resume id is given.
  agents_->live = ChatAgentControl::LiveAgent{"p2", Caps(false, true)};
  // Only the reason changed, which changes the runtime digest.
  ASSERT_TRUE(Prepare(Bundle("d1"), Unavailable("paused")).has_value());
  auto fresh = table_->BridgeFor("chat-1");
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(old->Idle());  // closed
  EXPECT_EQ(agents_->stops, std::vector<std::string>{"p2"});

  auto records = capture_->Records();
  // The attributes are checked by position, so their order is pinned along with their keys.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message, "native_mcp_observation");
  ASSERT_EQ(records[1].attrs.size(), 5u);
  EXPECT_EQ(records[1].attrs[2].key, "mcp_server");
  EXPECT_EQ(records[1].attrs[3].key, "mcp_state");
  EXPECT_EQ(records[1].attrs[4].key, "mcp_reason");
}

// Each case finds the chat on catalogue d1, asks for d2 and must be refused with the old bridge
// still in place. That is also what lets the next case start from the same state.
TEST_F(BridgeMountsTest, RefusedChanges) {
  ASSERT_TRUE(Prepare(Bundle("d1")).has_value());
  // `stop` is the fake's answer to StopIfCurrent; `bind_turn` keeps a turn bound to the bridge
  // while the change is asked for.
  struct Case {
    std::string name;
    std::optional<ChatAgentControl::LiveAgent> live;
    base::Result<bool> stop;
    std::string resume;
    bool bind_turn;
    std::string error;
  };
  const std::string reconnect(acp::ErrMCPReconnectRequired().Text());
  // In the first two cases a stop would succeed, so the refusal comes from the missing loadSession
  // with a session to resume, and from the bound turn. In the last two the stop itself decides:
  // false becomes the reconnect error, and a failure keeps its own text.
  const Case cases[] = {
      {"resume without loadSession", ChatAgentControl::LiveAgent{"p", Caps(false, true)}, true, "sess-1",
       false, reconnect},
      {"active turn", ChatAgentControl::LiveAgent{"p", Caps(true, true)}, true, "", true,
       "MCP catalogue cannot change during an active turn"},
      {"another process became current", ChatAgentControl::LiveAgent{"p", Caps(true, true)}, false, "",
       false, reconnect},
      {"stop failed", ChatAgentControl::LiveAgent{"p", Caps(true, true)}, base::Unexpected(base::Error("boom")),
       "", false, "boom"},
  };
  kelvaracommand::testing::ScriptedEngine engine("{}");
  for (const auto& c : cases) {
    agents_->live = c.live;
    agents_->stop_result = c.stop;
    auto bridge = table_->BridgeFor("chat-1");
    std::function<void()> unbind;
    if (c.bind_turn) {
      runnerproto::ExecutionScope scope;
      scope.chat_id = "chat-1";
      scope.turn_id = "t";
      // Bound with the bridge's own catalogue, so the bind succeeds and only the later change is
      // refused.
      unbind = bridge->Bind(base::Context::Background(), bridge->Catalogue(), &engine, scope).value();
    }
    auto got = Prepare(Bundle("d2"), std::nullopt, "claude", c.resume);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
    EXPECT_EQ(table_->BridgeFor("chat-1"), bridge) << c.name;  // nothing changed
    // Released before the next case, which would otherwise be refused for the active turn.
    if (unbind) unbind();
  }
  // Without a resume id the change goes ahead for an agent that cannot load.
  agents_->live = ChatAgentControl::LiveAgent{"p", Caps(false, true)};
  // The last case left the "boom" error in the fake, which would refuse this change as well.
  agents_->stop_result = true;
  EXPECT_TRUE(Prepare(Bundle("d2")).has_value());
}

// Follows one chat: without an entry a missing catalogue is fine and gives no bridge; once a
// bridge exists it is an error; under another provider it is accepted again, because the old entry
// is dropped first.
TEST_F(BridgeMountsTest, ProviderAndMissingCatalogue) {
  EXPECT_FALSE(Prepare(std::nullopt)->has_bridge);
  ASSERT_TRUE(Prepare(Bundle("d1")).has_value());
  EXPECT_EQ(Prepare(std::nullopt).error().Text(), "accepted MCP catalogue is required");
  // A switch of provider revokes the entry.
  auto switched = Prepare(std::nullopt, std::nullopt, "codex");
  ASSERT_TRUE(switched.has_value());
  EXPECT_FALSE(switched->has_bridge);
  EXPECT_EQ(table_->BridgeFor("chat-1"), nullptr);

  // Not while a turn is bound.
  ASSERT_TRUE(Prepare(Bundle("d1")).has_value());
  auto bridge = table_->BridgeFor("chat-1");
  kelvaracommand::testing::ScriptedEngine engine("{}");
  runnerproto::ExecutionScope scope;
  scope.chat_id = "chat-1";
  scope.turn_id = "t";
  auto unbind = bridge->Bind(base::Context::Background(), bridge->Catalogue(), &engine, scope).value();
  // The digest is the same as the bridge's, so the provider is the only difference that can cause
  // the refusal.
  auto refused = Prepare(Bundle("d1"), std::nullopt, "claude-2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "MCP provider cannot change during an active turn: " +
                                        acp::ErrMCPReconnectRequired().Text());
  // The message has a prefix, so this makes sure that callers can still recognise the underlying
  // error.
  EXPECT_TRUE(base::Is(refused.error(), acp::ErrMCPReconnectRequired()));
  // The bridge was given a pointer to the local engine, so the turn is released before the engine
  // is destroyed.
  unbind();
}

TEST_F(BridgeMountsTest, Mounts) {
  acp::StartProcessRequest start;
  start.chat_id = "chat-1";
  start.provider_name = "claude";
  // Captures `start` by reference, so the provider name changed further down takes effect in the
  // next request.
  auto mounts = [&](std::optional<acp::AgentCapabilities> caps) {
    return table_->MountsForACPSession(base::Context::Background(), acp::MCPMountRequest{start, caps});
  };
  // Unknown capabilities are no error while the chat has no entry; the same request is refused
  // below once a bridge exists.
  EXPECT_TRUE(mounts(std::nullopt)->empty());  // no entry yet
  ASSERT_TRUE(Prepare(Bundle("d1")).has_value());
  auto bridge = table_->BridgeFor("chat-1");

  // The agent cannot load sessions and still gets its mounts: HTTP support is what counts here.
  auto got = mounts(Caps(false, true));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "alpha");
  EXPECT_EQ((*got)[0].type, "http");
  EXPECT_EQ((*got)[0].url, bridge->URL("alpha"));
  EXPECT_TRUE((*got)[0].headers.empty());
  EXPECT_EQ((*got)[1].url, bridge->URL("beta"));

  const std::string reconnect(acp::ErrMCPReconnectRequired().Text());
  // Unknown capabilities give the plain reconnect error. Known ones without HTTP, whether false or
  // unset, put the HTTP requirement in front of it, and a fully capable agent of another provider
  // is refused as well.
  EXPECT_EQ(mounts(std::nullopt).error().Text(), reconnect);
  EXPECT_EQ(mounts(Caps(true, false)).error().Text(),
            "MCP 2026-07-28 requires HTTP support from the coding agent: " + reconnect);
  EXPECT_EQ(mounts(Caps(true, std::nullopt)).error().Text(),
            "MCP 2026-07-28 requires HTTP support from the coding agent: " + reconnect);
  start.provider_name = "codex";
  EXPECT_EQ(mounts(Caps(true, true)).error().Text(), "MCP bridge belongs to another provider: " + reconnect);
}

// The gateway address carries outer blanks and a trailing slash, which must be gone before
// "/mcp/def-a" is appended. The token comes first among the headers, then the chat id.
TEST_F(BridgeMountsTest, GatewayMounts) {
  auto gated = ChatBridgeTable::New(logging::Logger(), SandboxGateway{" https://gw.example/ ", "tok"});
  gated->AttachAgents(agents_);
  ASSERT_TRUE(gated->PrepareRemoteMCP("chat-1", "claude", Bundle("d1"), std::nullopt, "").has_value());
  acp::StartProcessRequest start;
  start.chat_id = "chat-1";
  start.provider_name = "claude";
  auto got = gated->MountsForACPSession(base::Context::Background(),
                                        acp::MCPMountRequest{start, Caps(false, true)});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].url, "https://gw.example/mcp/def-a");
  ASSERT_EQ((*got)[0].headers.size(), 2u);
  EXPECT_EQ((*got)[0].headers[0].name, "Authorization");
  EXPECT_EQ((*got)[0].headers[0].value, "Bearer tok");
  EXPECT_EQ((*got)[0].headers[1].name, "kelvara-chat-id");
  EXPECT_EQ((*got)[0].headers[1].value, "chat-1");
  // This table is not the fixture's, so the fixture's destructor does not close it.
  gated->CloseAll();
}

TEST(GatewayMCPTargetTest, Table) {
  struct Case {
    std::string_view url, token, definition, chat;
    std::string want_url;
    std::size_t headers;
  };
  // Columns are address, token, definition id, chat id, wanted address and header count. Values
  // are trimmed and repeated trailing slashes removed. A blank chat id keeps the gateway but drops
  // the chat header, leaving 1; an empty token, a blank definition id or an address of only " / "
  // falls back to the bridge with 0 headers.
  const Case cases[] = {
      {" https://gw/// ", " tok ", " def ", " c ", "https://gw/mcp/def", 2},
      {"https://gw", "tok", "def", "  ", "https://gw/mcp/def", 1},
      {"https://gw", "", "def", "c", "http://bridge/x", 0},
      {"https://gw", "tok", " ", "c", "http://bridge/x", 0},
      {" / ", "tok", "def", "c", "http://bridge/x", 0},
  };
  for (const auto& c : cases) {
    auto got = GatewayMCPTarget(c.url, c.token, c.definition, c.chat, "http://bridge/x");
    EXPECT_EQ(got.url, c.want_url) << c.url;
    EXPECT_EQ(got.headers.size(), c.headers) << c.url;
  }
}

// Replacements chain: A became B and B became C, so a request for A ends at C.
TEST_F(BridgeMountsTest, SessionReplacementsAreFollowed) {
  EXPECT_EQ(table_->SessionFor("chat-1", " A "), "A");  // no entry
  ASSERT_TRUE(Prepare(Bundle("d1")).has_value());
  table_->RecordProcess("chat-1", "p1", "A", "B");
  table_->RecordProcess("chat-1", "p2", "B", "C");
  table_->RecordProcess("chat-1", "p3", "C", "C");  // not a replacement
  EXPECT_EQ(table_->SessionFor("chat-1", "A"), "C");
  // The resume id is translated in the same way, so a caller that still knows only A is told to
  // resume C.
  EXPECT_EQ(Prepare(Bundle("d1"), std::nullopt, "claude", "A")->resume_session_id, "C");
  // Carried into the bridge that replaces this one.
  ASSERT_TRUE(Prepare(Bundle("d2")).has_value());
  EXPECT_EQ(table_->SessionFor("chat-1", "A"), "C");

  // A cycle stops after one step more than there are entries.
  table_->Revoke("chat-1");
  // Revoke dropped the replacements with the entry, so the cycle below is built from an empty map.
  ASSERT_TRUE(Prepare(Bundle("d1")).has_value());
  table_->RecordProcess("chat-1", "p1", "A", "B");
  table_->RecordProcess("chat-1", "p1", "B", "A");
  // Two replacements allow three steps: A to B, B to A, A to B.
  EXPECT_EQ(table_->SessionFor("chat-1", "A"), "B");
  EXPECT_EQ(table_->SessionFor("chat-1", ""), "");
}

// BindTurn makes no bridge of its own: it fails until Prepare has run, and then binds only a
// dispatch whose catalogue matches the bridge.
TEST_F(BridgeMountsTest, BindTurnAndCommandEnvironment) {
  kelvaracommand::testing::ScriptedEngine engine("{}");
  runnerproto::DispatchTurn dispatch;
  dispatch.remote_mcp = Bundle("d1");
  runnerproto::ExecutionScope scope;
  scope.chat_id = "chat-1";
  scope.turn_id = "t1";
  EXPECT_EQ(table_->BindTurn(base::Context::Background(), "chat-1", dispatch, engine, scope).error().Text(),
            "acpexec: chat has no MCP bridge");
  ASSERT_TRUE(Prepare(Bundle("d1")).has_value());
  auto binding = table_->BindTurn(base::Context::Background(), "chat-1", dispatch, engine, scope);
  ASSERT_TRUE(binding.has_value()) << binding.error().Text();
  // A bound turn makes the bridge busy until Unbind.
  EXPECT_FALSE(table_->BridgeFor("chat-1")->Idle());
  (*binding)->Unbind();
  EXPECT_TRUE(table_->BridgeFor("chat-1")->Idle());
  // A catalogue other than the bridge's does not bind.
  dispatch.remote_mcp = Bundle("d9");
  EXPECT_EQ(table_->BindTurn(base::Context::Background(), "chat-1", dispatch, engine, scope).error().Text(),
            "MCP bridge authority is invalid");
  EXPECT_TRUE(table_->NativeKelvaraToolsEnabled());
  // The mount provider is the table itself, seen through its second base class.
  EXPECT_EQ(table_->MountProvider().get(), static_cast<acp::MCPMountProvider*>(table_.get()));
}

}  // namespace
}  // namespace kelvara::acpexec
