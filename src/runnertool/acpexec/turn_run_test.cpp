/*
 * Checks how a dispatched turn becomes a prompt, a send request or a failed lifecycle, and then
 * runs whole turns through a Runner. The first tests call the free functions directly on
 * dispatches built by one helper. The fixture tests put a scripted agent in the runner's provider
 * registry, run turns with a recording port and a recording emitter, and read back what was sent,
 * filtered by message type. Tests that need the agent are skipped when it is unavailable on the
 * machine. A runner is shut down explicitly before its test ends, while the objects its callbacks
 * use still exist.
 */
#include <gtest/gtest.h>

#include "base/sync.h"
#include "kelvaratools/factory_agent_tools_error.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/default_capability_handler.h"
#include "providers/acp/manager_test_util.h"
#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_run.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {
namespace {

// Builds the smallest dispatch the tests share: one message, with the chat as its own root. The
// ids are fixed, so later assertions can name "turn-1" or "digest-1" directly, and two dispatches
// from here belong to the same chat unless a test changes them.
runnerproto::DispatchTurn Dispatch(std::string content, std::string role = "user") {
  runnerproto::DispatchTurn d;
  d.turn_id = "turn-1";
  d.dispatch_digest = "digest-1";
  d.chat_id = "chat-1";
  d.root_chat_id = "chat-1";
  d.workspace_id = "ws-1";
  d.account_id = "acct-1";
  d.provider = "fixture";
  // The message list is optional in the dispatch, so it has to hold a vector before the push
  // through -> below.
  d.messages = std::vector<llm::Message>{};
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  d.messages->push_back(std::move(m));
  return d;
}

// Covers both refusals and the two ways blank text is still accepted. Only the last message
// counts, its role is matched without regard to case, and the accepted text comes back untrimmed:
// " hi " stays " hi ".
TEST(PromptContentTest, NeedsAUserMessageWithSomethingToPrompt) {
  const std::string no_user = "acpexec: dispatch has no user message to prompt";
  const std::string nothing = "acpexec: dispatch's user message has neither text nor an attachment to prompt";
  auto with_attachment = Dispatch("  ");
  with_attachment.attachments.emplace_back();
  auto with_representation = Dispatch(" ");
  with_representation.prompt_context = runnerproto::PromptContext{{"image summary"}};
  auto empty = Dispatch("");
  // The list stays present but holds nothing, which must be refused with the same error as a last
  // message from the assistant.
  empty.messages->clear();
  struct Case {
    std::string name;
    runnerproto::DispatchTurn dispatch;
    std::string want;  // the text, or the error
    bool ok;
  };
  const Case cases[] = {
      {"user", Dispatch(" hi "), " hi ", true},
      {"upper-case role", Dispatch("hi", "USER"), "hi", true},
      {"assistant last", Dispatch("hi", "assistant"), no_user, false},
      {"no messages", empty, no_user, false},
      {"blank", Dispatch(" \n"), nothing, false},
      {"blank with attachment", with_attachment, "  ", true},
      {"blank with representation", with_representation, " ", true},
  };
  for (const Case& c : cases) {
    auto got = PromptContent(c.dispatch);
    // Stops the test on a mismatch, because the next line reads either the value or the error
    // according to c.ok and would otherwise read the one that isn't there.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want) << c.name;
  }
}

// Compares a bare dispatch with one that carries a selection and a session to resume. The optional
// parts of the request must be absent in the first and filled from the dispatch in the second.
TEST(SendRequestTest, SelectionAndResumeFromTheDispatch) {
  auto d = Dispatch("hi");
  auto plain = ACPSendRequestFromDispatch("hi", nullptr, d);
  EXPECT_FALSE(plain.verified_selection.has_value());
  EXPECT_FALSE(plain.resume_decision.has_value());
  // Holds even though this dispatch names no session to resume.
  EXPECT_TRUE(plain.continue_only_named_session);
  // No capability handler was passed here; the second request has one and gets a filled scope.
  EXPECT_TRUE(plain.turn_binding.scope.Empty());

  d.selected_config_values = {{"model", "opus"}};
  d.model_config_option_id = "model";
  d.resume_acp_session_id = "s-1";
  auto req = ACPSendRequestFromDispatch("hi", std::make_shared<acp::DefaultCapabilityHandler>(
                                                  "/tmp", false, logging::Logger(), nullptr, 0, nullptr),
                                        d);
  ASSERT_TRUE(req.verified_selection.has_value());
  EXPECT_EQ(req.verified_selection->dispatch_digest, "digest-1");
  EXPECT_EQ(req.verified_selection->config_values->at("model"), "opus");
  // The dispatch selects a config value but no mode, so the mode stays empty.
  EXPECT_TRUE(req.verified_selection->mode_id.empty());
  EXPECT_EQ(req.resume_decision->last_completed_acp_session_id, "s-1");
  EXPECT_EQ(req.turn_binding.scope.provider_type, "acp");
  EXPECT_EQ(req.turn_binding.scope.provider_name, "fixture");
  EXPECT_EQ(req.turn_binding.scope.turn_id, "turn-1");
}

TEST(FailedLifecycleFromSendErrorTest, StableCodesByKindOfFailure) {
  auto factory = FailedLifecycleFromSendError("t", "p", kelvaratools::NewFactoryAgentToolsUnavailableError());
  EXPECT_EQ(factory.wire_error->normalized.name, "factory_agent_tools_unavailable");
  EXPECT_EQ(factory.wire_error->normalized.stage, "agent_start");
  EXPECT_FALSE(factory.wire_error->recovery.user_actionable);

  // The reconnect error is wrapped on purpose: classification has to find it beneath the added
  // "start" context.
  auto reconnect = FailedLifecycleFromSendError("t", "p", base::Wrap(acp::ErrMCPReconnectRequired(), "start"));
  EXPECT_EQ(reconnect.wire_error->normalized.issue_kind, "mcp_reconnect_required");
  EXPECT_EQ(reconnect.wire_error->normalized.stage, "session_load");
  EXPECT_TRUE(reconnect.wire_error->recovery.user_actionable);

  auto plain = FailedLifecycleFromSendError("t", "claude", base::Error("agent exploded"));
  EXPECT_EQ(plain.status, "failed");
  EXPECT_FALSE(plain.error.empty());
  // An unclassified error is only required to give a failed status and some text. A wire error is
  // optional, but if there is one it must name the provider that was passed in.
  if (plain.wire_error) {
    EXPECT_EQ(plain.wire_error->provider_name, "claude");
  }

  auto delivery = DeliveryFailed("t");
  EXPECT_EQ(delivery.wire_error->normalized.issue_kind, "attachment_delivery_failed");
  EXPECT_EQ(delivery.wire_error->normalized.stage, "attachment_delivery");
  EXPECT_EQ(delivery.error,
            "The Runner could not deliver one of this message's attachments. Try the accepted message again.");
}

// A turn run end to end against the SDK fixture agent.
class RunTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before the runner is built and the test body doesn't run, but TearDown
    // still does, hence its null check.
    if (auto why = acp::test_util::SDKPeerUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // Writing to a pipe whose agent has already exited would otherwise end the whole test process
    // with a signal.
    platform::IgnoreSigpipe();
    RunnerOptions o;
    o.logger = log_.Logger();
    o.system_config = config::DefaultSystemConfig();
    o.system_config->acp.idle_timeout = 0;
    o.device_runner = true;
    o.session_state_root = state_.path();
    runner_ = Runner::New(std::move(o));
  }
  void TearDown() override {
    if (runner_) {
      // Has to happen before the members are destroyed: port_, mu_ and sent_ are declared after
      // runner_, so they go first, and the emitter reaches them through this.
      EXPECT_TRUE(runner_->ShutdownAndWait());
    }
  }

  // Swaps the whole registry, so "fixture" becomes its sole provider. Call it before running a
  // turn; the flags script what the agent does.
  void UseFixture(std::vector<std::string> flags = {}) {
    auto table = std::make_shared<acp::ProviderRegistry>();
    table->providers["fixture"] = acp::test_util::SDKProvider("fixture", std::move(flags));
    runner_->GetManager()->ReplaceRegistry(table);
  }

  // The returned function holds a plain pointer to the fixture and must not outlive it. It takes
  // mu_ itself, so a test must not hold mu_ while a turn runs.
  runner::EmitFunc Emitter() {
    return [this](const runner::Message& m) {
      base::MutexLock lock(mu_);
      sent_.push_back(m);
      return base::Ok();
    };
  }
  // Copies the messages of one type in the order they were emitted, so indexes into the result
  // follow emission order.
  template <typename T>
  std::vector<T> Sent() {
    base::MutexLock lock(mu_);
    std::vector<T> out;
    for (const auto& m : sent_) {
      if (const auto* v = std::get_if<T>(&m)) out.push_back(*v);
    }
    return out;
  }

  testing::CapturedLog log_;
  platform::TempFolder state_;
  platform::TempFolder cache_;
  // Reads cache_ while being constructed, so cache_ must stay declared above it.
  platform::ScopedVariable xdg_{"XDG_CACHE_HOME", cache_.path()};
  std::shared_ptr<Runner> runner_;
  testing::RecordingPort port_;
  base::Mutex mu_;
  std::vector<runner::Message> sent_ KV_GUARDED_BY(mu_);
};

TEST_F(RunTurnTest, TheAgentsAnswerCompletesTheTurn) {
  UseFixture({"--prompt-text", "hello from the agent"});
  EXPECT_TRUE(runner_->HandlesProvider("fixture"));
  auto d = Dispatch("hi");
  d.working_dir = acp::test_util::PeersDir();
  auto done = runner_->RunTurnWith(base::Context(), d, &port_, Emitter());
  ASSERT_TRUE(done) << done.error().Text();
  std::string text;
  // The answer may arrive split over several events, so the pieces are joined before comparing.
  for (const auto& ev : Sent<runnerproto::TurnEvent>()) text += ev.token;
  EXPECT_EQ(text, "hello from the agent");
  auto lifecycles = Sent<runnerproto::TurnLifecycle>();
  ASSERT_EQ(lifecycles.size(), 1u);
  EXPECT_EQ(lifecycles[0].status, "completed") << lifecycles[0].error;
  EXPECT_FALSE(lifecycles[0].process_id.empty());
  EXPECT_TRUE(lifecycles[0].execution_duration_ms.has_value());
  // A new session asks for the chat's history; the prompt reached the
  // agent, so the engine learns the session.
  // (The provider events of the start are reports of their own.)
  std::vector<std::string> calls;
  for (const std::string& call : port_.Calls()) {
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test.
    if (call.rfind("session/provider-event ", 0) != 0) calls.push_back(call);
  }
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(port_.Calls());
  EXPECT_EQ(calls[0].rfind("session/history/get ", 0), 0u) << calls[0];
  EXPECT_EQ(calls[1].rfind("session/checkpoint ", 0), 0u) << calls[1];
  // By the time the turn returns, its checkpoint report must be over and no longer counted.
  EXPECT_TRUE(runner_->CheckpointReportsInFlight().empty());
}

TEST_F(RunTurnTest, ASecondTurnReportsTheLiveProcessBeforeItsPrompt) {
  UseFixture({"--prompt-text", "again"});
  auto d = Dispatch("hi");
  d.working_dir = acp::test_util::PeersDir();
  ASSERT_TRUE(runner_->RunTurnWith(base::Context(), d, &port_, Emitter()));
  {
    base::MutexLock lock(mu_);
    // Drops the first turn's messages so that the front of the list belongs to the second turn.
    // The inner block releases the lock before that turn emits.
    sent_.clear();
  }
  // Only the turn id changes; the chat stays the same, so its process from the first turn is still
  // live.
  d.turn_id = "turn-2";
  ASSERT_TRUE(runner_->RunTurnWith(base::Context(), d, &port_, Emitter()));
  // The live process is reported as it is before the prompt reaches it.
  base::MutexLock lock(mu_);
  ASSERT_FALSE(sent_.empty());
  const auto* first = std::get_if<runnerproto::ACPProcessState>(&sent_.front());
  ASSERT_NE(first, nullptr) << sent_.front().index();
  EXPECT_EQ(first->state, "ready");
}

// Uses its own runner rather than the fixture's, because the fake agent starts have to be in the
// options when it is built and device_runner must stay false.
TEST(RunTurnManagedTest, AManagedStartGetsTheInstructionsAndIsSettledWithTheProcess) {
  if (auto why = acp::test_util::SDKPeerUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  testing::CapturedLog log;
  platform::TempFolder state, cache;
  platform::ScopedVariable xdg("XDG_CACHE_HOME", cache.path());
  auto starts = std::make_shared<testing::FakeAgentStarts>();
  auto managed = std::make_shared<testing::RecordingAgentStart>();
  starts->managed_start = managed;
  RunnerOptions o;
  o.logger = log.Logger();
  o.system_config = config::DefaultSystemConfig();
  o.system_config->acp.idle_timeout = 0;
  o.session_state_root = state.path();
  o.agent_starts = starts;
  auto runner = Runner::New(std::move(o));
  auto table = std::make_shared<acp::ProviderRegistry>();
  table->providers["fixture"] = acp::test_util::SDKProvider("fixture");
  runner->GetManager()->ReplaceRegistry(table);
  auto d = Dispatch("hi");
  d.working_dir = acp::test_util::PeersDir();
  // Runs with no callback port, which must not keep the turn from completing.
  auto done = runner->RunTurnWith(base::Context(), d, nullptr, [](const runner::Message&) { return base::Ok(); });
  EXPECT_TRUE(done) << done.error().Text();
  // The searched words open kTurnParagraph, so finding them shows that paragraph reached the
  // managed start.
  EXPECT_NE(managed->instructions.find("kelvara reaches you over ACP"), std::string::npos) << managed->instructions;
  EXPECT_EQ(starts->settled, 1);
  EXPECT_NE(starts->settled_process, nullptr);
  EXPECT_FALSE(starts->settled_error.has_value());
  // The fake still shares ownership of the process; the test lets go of it before the runner shuts
  // down.
  starts->settled_process.reset();
  EXPECT_TRUE(runner->ShutdownAndWait());
}

// Makes four turns fail in a row, each for a different reason, and expects one failed lifecycle
// from each in the same order, with no engine call and no agent output.
TEST_F(RunTurnTest, FailuresBeforeTheAgentEmitTheirLifecycle) {
  UseFixture();
  auto assistant = Dispatch("hi", "assistant");
  auto refused = runner_->RunTurnWith(base::Context(), assistant, &port_, Emitter());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "acpexec: dispatch has no user message to prompt");

  auto factory = Dispatch("hi");
  // An empty value is enough: the turn now counts as a factory agent's but brings no tools.
  factory.factory_agent = runnerproto::FactoryAgent{};
  auto no_tools = runner_->RunTurnWith(base::Context(), factory, &port_, Emitter());
  ASSERT_FALSE(no_tools);
  EXPECT_NE(base::As<kelvaratools::FactoryAgentToolsUnavailableError>(no_tools.error()), nullptr);

  auto spec = Dispatch("hi");
  // The fixture's options set no agent starts, so a provider sent as a spec can't be resolved.
  spec.acp_provider = runnerproto::ACPProviderSpec{};
  auto unresolved = runner_->RunTurnWith(base::Context(), spec, &port_, Emitter());
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().Text(), "acpexec: resolve provider runtime: acpexec: agent starts are not configured");

  auto tools = Dispatch("hi");
  tools.kelvara_tools = runnerproto::KelvaraTools{};
  EXPECT_FALSE(runner_->RunTurnWith(base::Context(), tools, &port_, Emitter()));

  auto lifecycles = Sent<runnerproto::TurnLifecycle>();
  ASSERT_EQ(lifecycles.size(), 4u);
  EXPECT_EQ(lifecycles[0].error, "acpexec: dispatch has no user message to prompt");
  // This refusal carries only text, while the factory failure after it also has a structured wire
  // error.
  EXPECT_FALSE(lifecycles[0].wire_error.has_value());
  EXPECT_EQ(lifecycles[1].wire_error->normalized.name, "factory_agent_tools_unavailable");
  for (const auto& lc : lifecycles) EXPECT_EQ(lc.status, "failed");
  EXPECT_TRUE(port_.Calls().empty());
  EXPECT_TRUE(Sent<runnerproto::TurnEvent>().empty());
}

// A turn that never got a process leaves no runner-made work folder behind,
// whether the folder waited for a start or for nothing.
TEST(RunTurnWorkdirTest, AFailedStartSettlesTheChatsTemporaryFolder) {
  platform::TempFolder tmp;
  // Makes the runner's temporary folders land inside the test's own folder.
  platform::ScopedVariable tmpdir("TMPDIR", tmp.path());
  platform::ScopedVariable xdg("XDG_CACHE_HOME", tmp / "cache");
  testing::CapturedLog log;
  RunnerOptions o;
  o.logger = log.Logger();
  // A default-built configuration is still a present one, so the runner doesn't load the machine's
  // files.
  o.system_config = config::SystemConfig{};
  o.device_runner = true;
  o.session_state_root = tmp / "state";
  auto runner = Runner::New(std::move(o));
  // Both rounds use the same chat and runner, so the second also shows that a fresh folder can be
  // had after the first was removed.
  for (const bool start_in_flight : {false, true}) {
    SCOPED_TRACE(start_in_flight);
    auto folder = runner->RunnerTemporaryWorkdir("chat-1");
    ASSERT_TRUE(folder) << folder.error().Text();
    if (start_in_flight) runner->MarkTemporaryWorkdirStart("chat-1");
    auto d = Dispatch("hi");
    // This name is meant to match no provider, so the turn fails before any process exists to own
    // the folder.
    d.provider = "no-such-provider";
    d.working_dir = *folder;
    EXPECT_FALSE(runner->RunTurnWith(base::Context(), d, nullptr, [](const runner::Message&) { return base::Ok(); }));
    // Stat fails for a path that doesn't exist, so a false result means the folder is gone.
    EXPECT_FALSE(platform::DefaultFileSystem().Stat(*folder)) << *folder;
  }
  EXPECT_TRUE(runner->ShutdownAndWait());
}

}  // namespace
}  // namespace kelvara::acpexec
