// The session operations of an agent process against the fixture agent on
// the pinned ACP SDK, which checks every request against its schema.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json_value.h"
#include "platform/user_dirs.h"
#include "providers/acp/process.h"
#include "providers/acp/process_test_util.h"
#include "providers/acp/vendor_names.h"

namespace kelvara::acp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_util::AgentUnderTest;
using test_util::AttrText;

// Returns an empty string when the variable is unset, so that PeerUnavailable can tell this from a
// real path. With KELVARA_SOURCE_DIR=/src the result is /src/tests/peers.
std::string PeersDir() {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  return src == nullptr ? "" : std::string(src) + "/tests/peers";
}

// Gives the reason to skip, or an empty string when the tests can run. The variable is checked
// first because the package path is built from it. Each test calls this before SDKAgent, which
// needs node to be present.
std::string PeerUnavailable() {
  if (PeersDir().empty()) return "KELVARA_SOURCE_DIR is not set";
  if (!std::filesystem::exists(PeersDir() + "/node_modules/@agentclientprotocol/sdk/package.json")) {
    return "peer packages missing: run npm ci in " + PeersDir();
  }
  if (!platform::LookPath("node")) return "node is not installed";
  return "";
}

ProcessConfig SDKAgent(std::string provider, std::vector<std::string> flags = {}) {
  ProcessConfig c;
  c.provider_name = std::move(provider);
  // The lookup result is dereferenced unchecked, so callers must have had an empty answer from
  // PeerUnavailable.
  c.command = *platform::LookPath("node");
  c.args = {PeersDir() + "/acp_agent.mjs"};
  // Flags go after the script path; node would take anything placed before it as its own option.
  c.args.insert(c.args.end(), flags.begin(), flags.end());
  c.work_dir = PeersDir();
  c.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  c.full_env = true;
  c.enable_debug = true;
  return c;
}

const ClientInfo kClient{"kelvara", "kelvara", "dev"};

// The params of the first line we wrote with `method`.
base::JsonValue SentParams(Process& p, std::string_view method) {
  for (const DebugMessage& m : p.GetDebugMessages()) {
    // Only lines written to the agent count; what came back from it is passed over.
    if (m.direction != "stdin") continue;
    auto v = base::JsonValue::Parse(m.data);
    if (!v || !v->IsObject()) continue;
    const base::JsonValue* got = v->Find("method");
    if (got != nullptr && got->IsString() && got->AsString() == method) {
      const base::JsonValue* params = v->Find("params");
      // A request without params gives a default value and no failure, unlike a request that was
      // never written.
      return params != nullptr ? *params : base::JsonValue();
    }
  }
  // ADD_FAILURE marks the test failed but does not return, so a value must still follow. Callers
  // that need an object have to assert it themselves.
  ADD_FAILURE() << "no " << method << " was written";
  return {};
}

// The marker is not valid JSON, so a missing member can't be confused with one that holds null, an
// empty string or an empty object.
std::string Encoded(const base::JsonValue* v) { return v == nullptr ? "<absent>" : *v->Encode(); }

// Starts the agent and opens a session on it.
void Open(AgentUnderTest& agent) {
  // ASSERT macros return from the function they stand in, which is why this helper is void. A
  // failed step ends Open and leaves the later steps undone.
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.proc().Initialize(base::Context::Background(), kClient));
  auto st = agent.proc().NewSessionWithParams(base::Context::Background(), "/tmp", {}, std::nullopt);
  ASSERT_TRUE(st) << st.error().Text();
}

PromptRequest TextPrompt(std::string text) {
  PromptRequest p;
  // The text is pasted into the JSON without escaping, so pass only text free of quotes,
  // backslashes and control characters. "hi" becomes {"type":"text","text":"hi"}.
  p.blocks = {base::RawJSON(R"({"type":"text","text":")" + text + R"("})")};
  return p;
}

TEST(SessionSDKTest, InitializeCapabilitiesByProviderPassTheSDK) {
  if (auto why = PeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // The last two entries are the observed types configured in the loop, appended in their order.
  // "assistant.usage" therefore stands here twice, and the test expects the repeat to be kept.
  const std::string copilot_events =
      R"(["assistant.usage","session.usage_checkpoint","session.auto_mode_resolved",)"
      R"("subagent.started","subagent.completed","subagent.failed","assistant.message_delta",)"
      R"("assistant.message","assistant.usage","vendor.custom"])";
  // The expectations are compared as encoded text, so the order of members inside each object
  // matters. The padded claude-acp row must still get the file capabilities and no _meta.
  struct Case {
    std::string provider;
    std::string fs, subagents, meta;
  } cases[] = {
      {"grok-build", "<absent>", "<absent>", "<absent>"},
      {"codex-acp", R"({"readTextFile":true,"writeTextFile":true})", "{}",
       R"({"jetbrains":{"air":{"capabilities":["nativeSubagentSessions"],"version":1}},"terminal_output":true})"},
      {"github-copilot-cli", R"({"readTextFile":true,"writeTextFile":true})", "<absent>",
       "{\"" + std::string(kCopilotMetaKey) + "\":{\"events\":" + copilot_events + "}}"},
      {" claude-acp ", R"({"readTextFile":true,"writeTextFile":true})", "<absent>", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    ProcessConfig config = SDKAgent(c.provider);
    // Set for every provider, though only the Copilot row expects the types in _meta. The other
    // rows thus show that they are not sent elsewhere.
    config.observed_copilot_event_types = {"assistant.usage", "vendor.custom"};
    AgentUnderTest agent(config);
    ASSERT_TRUE(agent.Start());
    auto st = agent.proc().Initialize(base::Context::Background(), kClient);
    ASSERT_TRUE(st) << st.error().Text();
    // A successful handshake alone does not make the process ready; that state is reached once a
    // session is open.
    EXPECT_EQ(agent.proc().State(), kStateInitializing);

    const base::JsonValue params = SentParams(agent.proc(), "initialize");
    ASSERT_TRUE(params.IsObject());
    EXPECT_EQ(Encoded(params.Find("protocolVersion")), "1");
    EXPECT_EQ(Encoded(params.Find("clientInfo")), R"({"name":"kelvara","title":"kelvara","version":"dev"})");
    const base::JsonValue* caps = params.Find("clientCapabilities");
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(Encoded(caps->Find("fs")), c.fs);
    // Terminal and compaction support are expected alike for every provider, so they are written
    // here and not in the table.
    EXPECT_EQ(Encoded(caps->Find("terminal")), "true");
    EXPECT_EQ(Encoded(caps->Find("session")), R"({"compaction":{}})");
    EXPECT_EQ(Encoded(caps->Find("subagents")), c.subagents);
    EXPECT_EQ(Encoded(caps->Find("_meta")), c.meta);

    const auto logs = agent.logs().With("initialized");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(AttrText(logs[0], "agent"), "fixture");
    EXPECT_EQ(AttrText(logs[0], "version"), "1.0.0");
    ASSERT_TRUE(agent.proc().AuthMethods());
    EXPECT_EQ((*agent.proc().AuthMethods())[0].type, "agent");
    ASSERT_TRUE(agent.proc().GetAgentCapabilities());
    EXPECT_TRUE(agent.proc().GetAgentCapabilities()->MCP().http);
  }
}

TEST(SessionSDKTest, NewSessionSendsAnEmptyServerListAndAdoptsTheModes) {
  if (auto why = PeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  AgentUnderTest agent(SDKAgent("claude-acp"));
  Open(agent);
  // SentParams stops at the first match, so this is the request sent by Open.
  const base::JsonValue params = SentParams(agent.proc(), "session/new");
  // An empty server list must go out as [] and not be dropped from the request.
  EXPECT_EQ(Encoded(params.Find("mcpServers")), "[]");
  EXPECT_EQ(Encoded(params.Find("_meta")), "<absent>");
  EXPECT_EQ(agent.proc().SessionID(), "sess-1");
  EXPECT_EQ(agent.proc().State(), kStateReady);
  // The epoch goes up by one with each opened session: 1 here, 2 after the second one below.
  EXPECT_EQ(agent.proc().SelectionSessionEpoch(), 1u);
  ASSERT_TRUE(agent.proc().SupportsModes());
  EXPECT_EQ(agent.proc().GetModeState()->current_mode_id, "ask");
  EXPECT_FALSE(agent.proc().SupportsConfigOptions());
  // No value means that no command list is held, which differs from an agent that reported an
  // empty one.
  EXPECT_FALSE(agent.proc().GetCommands());
  EXPECT_EQ(agent.logs().With("session created").size(), 1u);
  // With no options held, SetConfigOption returns its error before any request is written.
  EXPECT_FALSE(agent.proc().SetConfigOption(base::Context::Background(), "model", "x"));
  // A second session on the same process is a new transition.
  ASSERT_TRUE(agent.proc().NewSessionWithParams(base::Context::Background(), "/tmp", {}, std::nullopt));
  EXPECT_EQ(agent.proc().SessionID(), "sess-2");
  EXPECT_EQ(agent.proc().SelectionSessionEpoch(), 2u);
}

TEST(SessionSDKTest, PromptStreamsTokensBeforeCompleteAndReturnsToReady) {
  if (auto why = PeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  AgentUnderTest agent(SDKAgent("claude-acp", {"--updates", "3", "--prompt-text", "hello"}));
  Open(agent);
  agent.proc().ResetPromptDone();
  auto st = agent.proc().SendPrompt(base::Context::Background(), TextPrompt("hi"));
  ASSERT_TRUE(st) << st.error().Text();
  const auto events = agent.EventsOf({ACPEventType::kToken, ACPEventType::kComplete});
  // Three updates from the flag plus one completion make four events.
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i].content, "hello");
  EXPECT_EQ(events[3].type, ACPEventType::kComplete);
  EXPECT_EQ(events[3].stop_reason, "end_turn");
  std::vector<std::string> states = agent.States();
  // Starting the agent and opening the session record states too, so the comparison begins at the
  // first "prompting". From there on, only "ready" may follow.
  const auto prompting = std::find(states.begin(), states.end(), kStatePrompting);
  ASSERT_NE(prompting, states.end());
  EXPECT_THAT(std::vector<std::string>(prompting, states.end()), ElementsAre("prompting", "ready"));
  EXPECT_TRUE(agent.proc().CurrentPromptHandoff()->HandedOff());
  EXPECT_EQ(agent.proc().State(), kStateReady);
  EXPECT_EQ(agent.logs().With("prompt completed").size(), 1u);
  // The queue the manager reads saw the same order.
  std::vector<ACPEventType> queued;
  while (auto ev = agent.proc().Events().TryTake()) queued.push_back(ev->type);
  // The queue is drained without a filter, so an event of any other type, even one left over from
  // opening the session, would fail this match.
  EXPECT_THAT(queued, ElementsAre(ACPEventType::kToken, ACPEventType::kToken, ACPEventType::kToken,
                                  ACPEventType::kComplete));
}

TEST(SessionSDKTest, CancelledPromptSettlesWithTheAgentsAnswer) {
  if (auto why = PeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  AgentUnderTest agent(SDKAgent("claude-acp", {"--hold-prompt"}));
  Open(agent);
  agent.proc().ResetPromptDone();
  // Only the prompt uses this context, so cancelling it leaves the process and the wait below
  // alone.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  // SendPrompt blocks while the agent holds its answer, so it runs on a second thread. `result`
  // belongs to that thread until join and must not be read earlier.
  std::thread prompt([&] { result = agent.proc().SendPrompt(ctx, TextPrompt("wait")); });
  {
    auto [wait, stop] = base::WithTimeout(base::Context::Background(), test_util::kSafety);
    // Cancelling waits for the handoff to settle, so the test covers a prompt the agent already
    // has and not one still waiting to be written. The timeout keeps a stuck handoff from hanging
    // the run.
    ASSERT_TRUE(agent.proc().CurrentPromptHandoff()->Settled().Wait(wait));
    stop();
  }
  EXPECT_TRUE(agent.proc().CurrentPromptHandoff()->HandedOff());
  cancel();
  prompt.join();
  ASSERT_FALSE(result);
  // The caller sees its own cancellation as the error, while the agent's "cancelled" answer
  // arrives through the completion event checked below.
  EXPECT_TRUE(result.error().SameAs(base::ErrContextCanceled())) << result.error().Text();
  EXPECT_EQ(agent.proc().State(), kStateReady);
  // A cancelled call must not leave an entry behind in the response routing.
  EXPECT_TRUE(agent.proc().client()->RoutedResponseOwners().empty());
  const auto complete = agent.EventsOf({ACPEventType::kComplete});
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].stop_reason, "cancelled");
  // The process stays usable.
  EXPECT_EQ(agent.proc().SessionID(), "sess-1");
}

TEST(SessionSDKTest, ModeChangeYieldsToTheAgentsOwnReport) {
  if (auto why = PeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // The fixture names the mode under either key in its update, and both spellings must lead to the
  // same result.
  for (std::string key : {"currentModeId", "modeId"}) {
    SCOPED_TRACE(key);
    AgentUnderTest agent(SDKAgent("claude-acp", {"--mode-key", key}));
    Open(agent);
    auto st = agent.proc().SetMode(base::Context::Background(), "code");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(agent.proc().GetModeState()->current_mode_id, "code");
    const auto changes = agent.EventsOf({ACPEventType::kModeChange});
    // One event, not two: the agent's report has already moved the generation on when SetMode
    // compares it, so SetMode sends no "client" event of its own.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].mode_change->source, "agent");
    EXPECT_EQ(agent.logs().With("mode change yielded to agent canonical update").size(), 1u);
    EXPECT_TRUE(agent.logs().With("mode changed").empty());
  }
}

}  // namespace
}  // namespace kelvara::acp
