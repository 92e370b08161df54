// The agent's own requests, turn release and steering against the fixture
// agent on the pinned ACP SDK, which calls the client on cue during a
// prompt and reports what each call answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json_value.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "platform/user_dirs.h"
#include "providers/acp/default_capability_handler.h"
#include "providers/acp/process.h"
#include "providers/acp/process_test_util.h"

namespace kelvara::acp {
namespace {

using ::testing::HasSubstr;
using test_util::AgentUnderTest;

// With the variable unset the result is empty, and SetUp skips before it looks for the peer's
// packages below this path.
std::string PeersDir() {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  return src == nullptr ? "" : std::string(src) + "/tests/peers";
}

// The steps are a JSON array that travels as plain text behind "cue:". Encoding them as a string
// escapes their quotes, so the surrounding block remains valid JSON.
PromptRequest Cue(const std::string& steps) {
  PromptRequest p;
  p.blocks = {base::RawJSON(R"({"type":"text","text":)" + *base::Encode("cue:" + steps) + "}")};
  return p;
}

class CapabilitySDKTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PeersDir().empty()) GTEST_SKIP() << "KELVARA_SOURCE_DIR is not set";
    if (!std::filesystem::exists(PeersDir() + "/node_modules/@agentclientprotocol/sdk/package.json")) {
      GTEST_SKIP() << "peer packages missing: run npm ci in " << PeersDir();
    }
    if (!platform::LookPath("node")) GTEST_SKIP() << "node is not installed";
    work_ = *platform::DefaultFileSystem().EvalSymlinks(dir_.path());
    ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(work_ + "/a.txt", "alpha", 0644));
    // The handler is rooted at work_ and so has to be built after it. It exists before any agent
    // does, which lets a test set its permission callback before calling Agent().
    handler_ = std::make_shared<DefaultCapabilityHandler>(work_, false, logging::Logger(), nullptr, 0, nullptr);
  }

  // Each agent started here is bound to "turn-a" with the shared handler_, but only once its
  // session is open. A second call in one test therefore reuses the turn id and any state the
  // handler kept.
  AgentUnderTest& Agent(std::vector<std::string> flags = {},
                        std::optional<config::SystemConfig> sys = std::nullopt) {
    ProcessConfig c;
    c.provider_name = "claude-acp";
    c.command = *platform::LookPath("node");
    c.args = {PeersDir() + "/acp_agent.mjs"};
    c.args.insert(c.args.end(), flags.begin(), flags.end());
    c.work_dir = work_;
    c.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    c.full_env = true;
    c.system_config = std::move(sys);
    agent_ = std::make_unique<AgentUnderTest>(c);
    EXPECT_TRUE(agent_->Start());
    EXPECT_TRUE(agent_->proc().Initialize(base::Context::Background(), {"kelvara", "kelvara", "dev"}));
    auto st = agent_->proc().NewSessionWithParams(base::Context::Background(), work_, {}, std::nullopt);
    EXPECT_TRUE(st) << st.error().Text();
    TurnBinding b;
    b.scope.turn_id = "turn-a";
    b.handler = handler_;
    agent_->proc().BindTurnBinding(b);
    return *agent_;
  }

  // Runs one cued prompt to its end; the agent's report of each step.
  std::vector<base::JsonValue> Run(const std::string& steps) {
    // The prompt is marked as pending before it is sent and as done only after SendPrompt has
    // returned, whether or not it succeeded. ReleaseTurn relies on this pairing to know when the
    // turn is over.
    agent_->proc().ResetPromptDone();
    auto st = agent_->proc().SendPrompt(base::Context::Background(), Cue(steps));
    agent_->proc().SignalPromptDone();
    EXPECT_TRUE(st) << st.error().Text();
    return Report();
  }

  // The agent reports as a JSON array in a text chunk, and the last chunk is the one read. With no
  // chunk, or one that is not an array, the result is empty, so the callers' size checks fail
  // before they index into it.
  std::vector<base::JsonValue> Report() {
    const auto tokens = agent_->EventsOf({ACPEventType::kToken});
    if (tokens.empty()) return {};
    auto v = base::JsonValue::Parse(tokens.back().content);
    if (!v || !v->IsArray()) return {};
    return v->AsArray();
  }

  // Encoding sorts the keys, so whole answers can be compared as strings whatever order the agent
  // wrote them in.
  static std::string Text(const base::JsonValue& v) { return *v.Encode(); }

  platform::TempFolder dir_;
  std::string work_;
  std::shared_ptr<DefaultCapabilityHandler> handler_;
  // Declared last, so it is destroyed first, before the handler it was bound to and the temporary
  // directory it runs in.
  std::unique_ptr<AgentUnderTest> agent_;
};

TEST_F(CapabilitySDKTest, APromptsFileTerminalAndPermissionCallsReachTheBoundHandler) {
  std::vector<RequestPermissionParams> asked;
  handler_->SetPermissionCallback([&asked](const base::Context&, const RequestPermissionParams& p) {
    asked.push_back(p);
    return base::Result<PermissionOutcome>(PermissionOutcome{"selected", "allow"});
  });
  Agent();
  // Five steps give five report entries in the same order, so report[2] is the terminal and
  // report[4] the permission.
  const auto report = Run(R"([{"read":")" + work_ + R"(/a.txt"},{"write":")" + work_ +
                          R"(/b.txt","content":"beta"},{"terminal":"echo hi; exit 3","wait":true},)"
                          R"({"toolCall":"t1"},{"permission":"t1"}])");
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(Text(report[0]), R"({"ok":{"content":"alpha"}})");
  EXPECT_EQ(Text(report[1]), R"({"ok":{}})");
  // In a raw string the \n is a backslash and an n, which is how the newline after "hi" looks in
  // encoded JSON.
  EXPECT_THAT(Text(report[2]), HasSubstr(R"("exit":{"exitCode":3},"output":"hi\n")"));
  EXPECT_EQ(Text(report[4]), R"({"ok":{"outcome":{"optionId":"allow","outcome":"selected"}}})");
  EXPECT_EQ(*platform::DefaultFileSystem().ReadFile(work_ + "/b.txt"), "beta");
  // The request named only the call; the tracker filled in the rest.
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(asked[0].tool_call);
  EXPECT_EQ(asked[0].tool_call->title, "Edit a.txt");
  EXPECT_EQ(asked[0].tool_call->kind, "edit");
  const auto calls = agent_->EventsOf({ACPEventType::kToolCall});
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].tool_origin);
  EXPECT_EQ(calls[0].tool_origin->turn_id, "turn-a");
}

TEST_F(CapabilitySDKTest, ATerminalWaitPastItsDeadlineFailsWhileFilesAreStillAnswered) {
  config::SystemConfig sys;
  // The limit runs out long before the 30 second sleep does, so the wait ends by its deadline and
  // not by the command finishing.
  sys.acp.terminal_wait_timeout = 1;
  Agent({}, sys);
  const auto report = Run(R"([{"parallel":[{"terminal":"sleep 30","wait":true},{"read":")" + work_ +
                          R"(/a.txt"}]}])");
  ASSERT_EQ(report.size(), 1u);
  const base::JsonValue* done = report[0].Find("ok");
  ASSERT_NE(done, nullptr) << Text(report[0]);
  // In the order the answers came: the read long before the wait's end.
  ASSERT_EQ(done->AsArray().size(), 2u);
  // The index is the step's place in the parallel list. The read was listed second, as index 1,
  // yet it answers first, which shows that a blocked terminal wait does not hold up other
  // requests.
  EXPECT_EQ(Text(done->AsArray()[0]), R"({"index":1,"ok":{"content":"alpha"}})");
  const std::string wait = Text(done->AsArray()[1]);
  EXPECT_THAT(wait, HasSubstr(R"("code":-32603)"));
  EXPECT_THAT(wait, HasSubstr("deadline exceeded"));
}

TEST_F(CapabilitySDKTest, CancellingAPendingPermissionAnswersCancelledAndThePromptSettles) {
  base::DoneSignal asked;
  // The signal fires once the callback is running, so the cancel below is certain to hit a
  // permission that is still pending.
  handler_->SetPermissionCallback([&asked](const base::Context& ctx, const RequestPermissionParams&) {
    asked.Fire();
    ctx.Wait();  // the user never decides
    // The callback fails with the context's error, but the agent does not see an error. It
    // receives a normal result with the outcome "cancelled" and an empty option id.
    return base::Result<PermissionOutcome>(base::Unexpected(*ctx.Err()));
  });
  Agent();
  agent_->proc().ResetPromptDone();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  // The init-capture copies ctx because C++17 does not let a lambda capture a structured binding
  // directly.
  std::thread prompt([&, ctx = ctx] { result = agent_->proc().SendPrompt(ctx, Cue(R"([{"permission":"t1"}])")); });
  ASSERT_TRUE(asked.Wait(base::Context::Background()));
  cancel();
  prompt.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(base::ErrContextCanceled())) << result.error().Text();
  const auto report = Report();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(Text(report[0]), R"({"ok":{"outcome":{"optionId":"","outcome":"cancelled"}}})");
  const auto complete = agent_->EventsOf({ACPEventType::kComplete});
  ASSERT_EQ(complete.size(), 1u);
  // The event carries the agent's stop reason, while SendPrompt itself returned the context error.
  EXPECT_EQ(complete[0].stop_reason, "cancelled");
  EXPECT_EQ(agent_->proc().State(), kStateReady);
}

// The first half shows that a release blocks until the prompt is done, the second that it kills
// what the turn left running.
TEST_F(CapabilitySDKTest, ReleaseWaitsForThePromptAndKillsTheTurnsTerminals) {
  Agent({"--hold-prompt"});
  agent_->proc().ResetPromptDone();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread prompt([&, ctx = ctx] {
    (void)agent_->proc().SendPrompt(ctx, PromptRequest{{base::RawJSON(R"({"type":"text","text":"x"})")}});
    agent_->proc().SignalPromptDone();
  });
  base::Status released;
  base::DoneSignal finished;
  std::thread release([&] {
    released = agent_->proc().ReleaseTurn(base::Context::Background(), "turn-a");
    finished.Fire();
  });
  ASSERT_TRUE(agent_->proc().CurrentPromptHandoff()->Settled().Wait(base::Context::Background()));
  EXPECT_FALSE(finished.Fired());
  // Cancelling ends the held prompt. Its thread then signals that the prompt is done, and that
  // lets the release finish.
  cancel();
  prompt.join();
  release.join();
  EXPECT_TRUE(released) << released.error().Text();
  EXPECT_TRUE(agent_->proc().ValidateTurnRelease("turn-a"));

  // A terminal left running by the next turn is killed by its release.
  agent_.reset();
  Agent();
  // With "wait" false the prompt ends while the sleep is still running, which leaves the one
  // terminal process checked next.
  const auto report = Run(R"([{"terminal":"sleep 30","wait":false}])");
  ASSERT_EQ(report.size(), 1u);
  ASSERT_EQ(handler_->TerminalPIDs().size(), 1u);
  const std::string terminal = report[0].Find("ok")->Find("terminalId")->AsString();
  ASSERT_TRUE(agent_->proc().ReleaseTurn(base::Context::Background(), "turn-a"));
  // Forgotten at once, reaped once the kill took effect.
  EXPECT_FALSE(handler_->HandleTerminalOutput(base::Context::Background(), "sess-1", terminal));
  // The process disappears some time after the kill, so its pid is polled for up to kSafety. The
  // check after the loop turns a timeout into a failure.
  const auto until = std::chrono::steady_clock::now() + test_util::kSafety;
  while (!handler_->TerminalPIDs().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(handler_->TerminalPIDs().empty());
}

TEST_F(CapabilitySDKTest, SteeringAnAgentWithoutTheMethodPassesItsErrorOn) {
  Agent();
  auto got = agent_->proc().SendSteering(base::Context::Background(),
                                         {base::RawJSON(R"({"type":"text","text":"more"})")});
  ASSERT_FALSE(got);
  // The agent's error keeps its type, so a caller can tell by the code -32601 that steering is not
  // supported, and the message arrives unchanged.
  const RPCError* err = base::As<RPCError>(got.error());
  ASSERT_NE(err, nullptr) << got.error().Text();
  EXPECT_EQ(err->code, -32601);
  EXPECT_EQ(err->message, "\"Method not found\": _session/steering");
}

}  // namespace
}  // namespace kelvara::acp
