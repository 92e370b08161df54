// The manager's readiness decision and start sequence against the fixture
// agent on the pinned ACP SDK: reuse, replacement, runtime status, ids,
// cancellation and time-outs of initialize.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/test_util.h"
#include "providers/acp/manager_test_util.h"

namespace kelvara::acp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_util::AttrText;
using test_util::ManagerUnderTest;

// The first start has no resume decision, so it opens a new session with the reason
// "no_resume_context". The second finds the registered process, passes the reuse check and returns
// before an id is taken, so the pointer itself has to match.
TEST(ManagerSDKTest, StartReusesTheLiveProcessAndCountsIdsFromOne) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  auto first = t.m().StartProcess(base::Context::Background(), ManagerUnderTest::Request("chat-a"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)->ID(), "acp_1");
  EXPECT_EQ((*first)->SessionID(), "sess-1");
  EXPECT_EQ((*first)->State(), kStateReady);
  EXPECT_EQ((*first)->GetStartupDecision().reason, "no_resume_context");
  EXPECT_EQ(t.m().GetChatRuntimeStatus("chat-a").phase, "ready");

  auto again = t.m().StartProcess(base::Context::Background(), ManagerUnderTest::Request("chat-a"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->get(), first->get());
  // Both starts log this event: the first when its new session is open, the second when it reuses
  // the process. The list therefore has two entries, and index 1 is the reuse.
  const auto reuse = t.logs().With("acp_resume_decision_complete");
  ASSERT_EQ(reuse.size(), 2u);
  EXPECT_EQ(AttrText(reuse[1], "final_strategy"), "reuse_live_process");
  EXPECT_EQ(AttrText(reuse[1], "reason"), "reused_running_process");
  EXPECT_EQ(AttrText(reuse[1], "process_id"), "acp_1");

  // Another chat gets the next id; a failed start still uses one.
  StartProcessRequest missing = ManagerUnderTest::Request("chat-b");
  missing.provider_override->command = "/nonexistent/agent";
  ASSERT_FALSE(t.m().StartProcess(base::Context::Background(), missing));
  auto third = t.m().StartProcess(base::Context::Background(), ManagerUnderTest::Request("chat-c"));
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ((*third)->ID(), "acp_2");

  const auto lifecycle = t.Lifecycle();
  // One event each for chat-a and chat-c. The reuse returns before an event is sent, and the
  // failed start of chat-b never gets that far.
  ASSERT_EQ(lifecycle.size(), 2u);
  EXPECT_EQ(lifecycle[0].kind, "started");
  EXPECT_EQ(lifecycle[0].handle, "acp_1");
  EXPECT_EQ(lifecycle[0].acp_session_id, "sess-1");
  EXPECT_GT(lifecycle[0].os_pid, 0);
  EXPECT_FALSE(lifecycle[0].resumed_saved_session);
  EXPECT_EQ(t.logs().With("started ACP process").size(), 2u);
}

// Reuse is considered only when the running process has the provider name of the request. Here the
// names differ, so the old process is stopped with the reason "replaced" before the new start
// begins.
TEST(ManagerSDKTest, AnotherProvidersProcessIsReplaced) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  auto first = t.m().StartProcess(base::Context::Background(), ManagerUnderTest::Request("chat-a"));
  ASSERT_TRUE(first) << first.error().Text();
  std::shared_ptr<Process> old = *first;
  auto second = t.m().StartProcess(base::Context::Background(),
                                   ManagerUnderTest::Request("chat-a", {}, "codex-acp"));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ((*second)->ID(), "acp_2");
  EXPECT_EQ(old->State(), kStateStopped);
  EXPECT_EQ(t.m().GetRegistry().Get("chat-a"), *second);
  // The events are read only after this log line, so the check does not depend on the exit
  // handling being finished when StartProcess returns.
  ASSERT_TRUE(t.logs().WaitFor("process unregistered by exact process fence"));
  const auto lifecycle = t.Lifecycle();
  bool stopped_replaced = false;
  for (const auto& ev : lifecycle) stopped_replaced |= ev.kind == "stopped" && ev.stop_reason == "replaced";
  EXPECT_TRUE(stopped_replaced);
}

// A same-provider process that died has a classified error: the chat reads
// failed, and an explicit start replaces it.
TEST(ManagerSDKTest, ClassifiedErrorOfADeadProcessIsReportedAndAStartBeginsAnew) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  auto first = t.m().StartProcess(base::Context::Background(), ManagerUnderTest::Request("chat-a"));
  ASSERT_TRUE(first) << first.error().Text();
  const std::int64_t pid = (*first)->GetStatus().pid;
  ASSERT_TRUE(platform::RunShell("kill -9 " + std::to_string(pid)));
  // The signal takes effect in its own time; without this wait the status could still read ready.
  ASSERT_TRUE(t.logs().WaitFor("ACP process ended unexpectedly"));

  const ChatRuntimeStatus failed = t.m().GetChatRuntimeStatus("chat-a");
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.provider_name, "claude-acp");
  EXPECT_TRUE(failed.started_at);
  // Exit and end of output race; either classifier may win.
  EXPECT_THAT(failed.error, ::testing::AnyOf(HasSubstr("ACP process exited unexpectedly"),
                                             HasSubstr("ACP process disconnected unexpectedly")));
  ASSERT_TRUE(failed.acp_error);
  EXPECT_EQ(failed.acp_error->stage, "process_io");

  // An explicit start is not ended by the recorded failure. EnsureReadyLocked stops the dead
  // process, records its error and goes on to a new one, whose success sets the phase back to
  // ready.
  auto second = t.m().StartProcess(base::Context::Background(), ManagerUnderTest::Request("chat-a"));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ((*second)->ID(), "acp_2");
  EXPECT_EQ(t.m().GetChatRuntimeStatus("chat-a").phase, "ready");
}

// Without an override the catalog's provider is started, with the hooks'
// channel and variables.
TEST(ManagerSDKTest, CatalogProviderTakesTheHooksChannelAndVariables) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  Provider p = test_util::SDKProvider("claude-acp");
  p.channel = "bogus";  // the hook's channel replaces it
  t.m().SetCustomProviders({p});
  // The channel "bogus" cannot be resolved, so a start that ignored this preference would fail.
  t.m().SetRuntimePreferencesFunc([] { return std::map<std::string, std::string>{{"claude-acp", "binary"}}; });
  t.m().SetEnvOverridesFunc([] {
    return std::map<std::string, std::map<std::string, std::string>>{{"claude-acp", {{"KV_TEST_FLAG", "on"}}}};
  });
  StartProcessRequest r = ManagerUnderTest::Request("chat-a");
  // With the override gone, the provider has to come from the custom providers set above. The
  // launch identity is then computed from a null override and is expected to be empty.
  r.provider_override.reset();
  auto got = t.m().StartProcess(base::Context::Background(), r);
  ASSERT_TRUE(got) << got.error().Text();
  const ProcessStatus st = (*got)->GetStatus();
  ASSERT_TRUE(st.env);
  EXPECT_EQ(st.env->at("KV_TEST_FLAG"), "on");
  EXPECT_EQ((*got)->LaunchIdentity(), "");
}

// The work directory and the provider are resolved before any step that records a failure, so
// these errors come back unclassified and the chat stays idle. No agent is launched, so the test
// needs no peer.
TEST(ManagerSDKTest, WorkDirFailuresRecordNothing) {
  ManagerUnderTest t;
  const std::string file = test_util::PeersDir().empty() ? "/etc/hostname" : test_util::PeersDir() + "/package.json";
  struct Case {
    std::string work_dir;
    std::string error;
  } cases[] = {
      {"  ", "ACP workdir is required"},
      {"/nonexistent/kelvara-dir", "ACP workdir does not exist: /nonexistent/kelvara-dir"},
      {file, "ACP workdir is not a directory: " + file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_dir);
    StartProcessRequest r = ManagerUnderTest::Request("chat-w");
    r.work_dir = c.work_dir;
    auto got = t.m().StartProcess(base::Context::Background(), r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(t.m().GetChatRuntimeStatus("chat-w").phase, "idle");
  }
  // An unknown provider without an override is returned as it is.
  StartProcessRequest unknown = ManagerUnderTest::Request("chat-w", {}, "nobody");
  unknown.provider_override.reset();
  // The work directory is checked before the provider, so it must be valid for the provider error
  // to be reached.
  unknown.work_dir = "/tmp";
  auto got = t.m().StartProcess(base::Context::Background(), unknown);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "unknown provider: nobody");
}

// Both cases fail before a child exists, the first while the agent is built and the second while
// it is provisioned. Such failures are recorded with an empty start time and the stage
// "initialize".
TEST(ManagerSDKTest, AgentThatCannotBeBuiltReadsFailedWithoutStartTime) {
  SKIP_WITHOUT_PEER();
  struct Case {
    std::string channel, command, prefix;
  } cases[] = {
      {"bogus", "", "build agent for claude-acp: resolve channel for claude-acp: "},
      {"binary", "/nonexistent/agent", "provision claude-acp: binary not found on PATH or in install cache: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    // A new manager for each case keeps the failure of the first from being read in the second.
    ManagerUnderTest t;
    StartProcessRequest r = ManagerUnderTest::Request("chat-a");
    r.provider_override->channel = c.channel;
    if (!c.command.empty()) r.provider_override->command = c.command;
    auto got = t.m().StartProcess(base::Context::Background(), r);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith(c.prefix));
    const ChatRuntimeStatus st = t.m().GetChatRuntimeStatus("chat-a");
    EXPECT_EQ(st.phase, "failed");
    EXPECT_FALSE(st.started_at);
    ASSERT_TRUE(st.acp_error);
    EXPECT_EQ(st.acp_error->stage, "initialize");
    auto encoded = base::Encode(st);
    ASSERT_TRUE(encoded);
    EXPECT_THAT(*encoded, StartsWith(R"({"phase":"failed","provider_name":"claude-acp","error":)"));
  }
}

TEST(ManagerSDKTest, NeverAnsweringInitializeTimesOutAsAClassifiedFailure) {
  SKIP_WITHOUT_PEER();
  config::SystemConfig cfg = config::DefaultSystemConfig();
  // The setting counts seconds, and only a value above zero replaces the default of 60, so 1 is
  // the shortest limit it can express.
  cfg.acp.initialize_timeout = 1;
  ManagerUnderTest t(cfg);
  auto got = t.m().StartProcess(base::Context::Background(),
                                ManagerUnderTest::Request("chat-a", {"--hang-initialize"}));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("initialize: "));
  // The returned error has the prefix "initialize: " around the classified one, so the
  // classification is looked up in the error chain.
  const ClassifiedError* c = base::As<ClassifiedError>(got.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->normalized.stage, "initialize");
  EXPECT_EQ(c->normalized.issue_kind, "agent_startup_timeout");
  const ChatRuntimeStatus st = t.m().GetChatRuntimeStatus("chat-a");
  EXPECT_EQ(st.phase, "failed");
  // Unlike failures before the launch, this one has a start time, because the child was already
  // running when initialize expired.
  EXPECT_TRUE(st.started_at);
  EXPECT_EQ(st.error, "The agent did not finish starting before its startup wait expired. Retry the turn.");
  EXPECT_EQ(t.m().GetRegistry().Get("chat-a"), nullptr);
}

// Cancellation does not count as a failure of the agent: the process is stopped, the starting
// entry is cleared, and the cancellation error comes back without a prefix.
TEST(ManagerSDKTest, CancellingDuringInitializeLeavesNoRecord) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // StartProcess blocks the test thread during initialize, so the cancel has to come from another
  // one. The init-capture is there because lambdas cannot capture a structured binding directly
  // before C++20.
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the process is visible as starting, i.e. initializing.
    for (;;) {
      // This relies on the status being readable while StartProcess holds the chat mutex.
      if (t.m().GetChatRuntimeStatus("chat-a").phase == "starting") break;
      std::this_thread::yield();
    }
    cancel();
  });
  auto got = t.m().StartProcess(ctx, ManagerUnderTest::Request("chat-a", {"--hang-initialize"}));
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(base::ErrContextCanceled()));
  EXPECT_EQ(t.m().GetChatRuntimeStatus("chat-a").phase, "idle");
  EXPECT_FALSE(t.m().GetSessionProcessStatus("chat-a"));
}

// The agent environment wraps the start; one that never calls the start
// function fails the start instead of leaving a process without a child.
class RecordingEnvironment final : public AgentEnvironment {
 public:
  // With call set to false the environment reports success without running the start function,
  // which the manager has to detect by itself.
  explicit RecordingEnvironment(bool call) : call_(call) {}
  base::Status WithAgentEnvironment(const std::vector<std::string>& env,
                                    const AgentStartFunc& start) override {
    env_size = env.size();
    if (!call_) return base::Ok();
    // The variables are passed on unchanged, with no extra arguments. The manager calls the report
    // function with the pid after a launch and with 0 after a failed one; an error returned from
    // it would make the manager stop the child.
    return start(env, {}, [this](std::int64_t pid) {
      reported_pid = pid;
      return base::Ok();
    });
  }
  std::size_t env_size = 0;
  std::int64_t reported_pid = -1;

 private:
  bool call_;
};

TEST(ManagerSDKTest, AgentEnvironmentMustStartTheAgent) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  auto good = std::make_shared<RecordingEnvironment>(true);
  StartProcessRequest r = ManagerUnderTest::Request("chat-a");
  r.agent_environment = good;
  auto started = t.m().StartProcess(base::Context::Background(), r);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(good->reported_pid, (*started)->GetStatus().pid);
  EXPECT_GT(good->env_size, 0u);

  auto idle = std::make_shared<RecordingEnvironment>(false);
  StartProcessRequest lazy = ManagerUnderTest::Request("chat-b");
  lazy.agent_environment = idle;
  auto got = t.m().StartProcess(base::Context::Background(), lazy);
  ASSERT_FALSE(got);
  // The environment itself returned success, so this error comes from the manager, which notes
  // whether the start function ran.
  EXPECT_EQ(got.error().Text(), "start process: agent environment did not start the agent");
  const ChatRuntimeStatus st = t.m().GetChatRuntimeStatus("chat-b");
  EXPECT_EQ(st.phase, "failed");
  ASSERT_TRUE(st.acp_error);
  EXPECT_EQ(st.acp_error->stage, "process_start");
}

TEST(ManagerSDKTest, LifecycleHandleStopsOnlyTheExactProcess) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  auto first = t.m().StartProcess(base::Context::Background(), ManagerUnderTest::Request("chat-a"));
  ASSERT_TRUE(first) << first.error().Text();
  std::vector<std::string> stopped;
  t.m().SetOnProcessStop([&](const std::shared_ptr<Process>& p) { stopped.push_back(p->ID()); });

  // The checks inside use EXPECT because ASSERT returns without a value, which a lambda returning
  // a Status does not allow.
  auto status = t.m().WithChatProcessLifecycle("chat-a", [&](ChatProcessLifecycle& h) -> base::Status {
    // An id that is not the current one is no error: the result has found set to false and no
    // status, and the running process is left alone.
    auto old = h.StopProcessIfCurrent("acp_9");
    EXPECT_TRUE(old);
    EXPECT_FALSE(old->found);
    EXPECT_FALSE(old->status);
    auto cur = h.StopProcessIfCurrent("acp_1");
    EXPECT_TRUE(cur);
    EXPECT_TRUE(cur->found);
    EXPECT_EQ(cur->status->process_id, "acp_1");
    // The status describes the process as it was before the stop, hence "ready" here and stopped
    // on the process itself further down.
    EXPECT_EQ(cur->status->state, "ready");
    return base::Ok();
  });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ((*first)->State(), kStateStopped);
  EXPECT_EQ(stopped, std::vector<std::string>{"acp_1"});
  EXPECT_EQ(t.m().GetChatRuntimeStatus("chat-a").phase, "idle");

  // An id of nothing but spaces is refused like an empty one, before the operation runs.
  for (std::string_view blank : {"", "   "}) {
    bool ran = false;
    auto refused = t.m().WithChatProcessLifecycle(blank, [&](ChatProcessLifecycle&) {
      ran = true;
      return base::Ok();
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "chat id is required");
    EXPECT_FALSE(ran);
  }
  auto no_op = t.m().WithChatProcessLifecycle("chat-a", nullptr);
  ASSERT_FALSE(no_op);
  EXPECT_EQ(no_op.error().Text(), "chat process lifecycle operation is required");
  ChatProcessLifecycle orphan(nullptr, "chat-a");
  EXPECT_EQ(orphan.StopCurrentProcess().error().Text(), "chat process lifecycle is unavailable");
}

}  // namespace
}  // namespace kelvara::acp
