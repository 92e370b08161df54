// The agent process over real children: /bin/sh scripts stand in for agents.
#include "providers/acp/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "platform/signals.h"
#include "providers/acp/process_test_util.h"

namespace kelvara::acp {
namespace {

using test_util::AgentUnderTest;
using test_util::AttrText;
using test_util::kSafety;
using test_util::RecordingHandler;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A process over `/bin/sh -c script`, with its events recorded.
class ShellAgent : public AgentUnderTest {
 public:
  explicit ShellAgent(const std::string& script, bool suppress = false,
                      std::function<void(const AgentLifecycleEvent&)> on_exit = nullptr)
      : AgentUnderTest(Config(script, suppress, std::move(on_exit))) {}

 private:
  static ProcessConfig Config(const std::string& script, bool suppress,
                              std::function<void(const AgentLifecycleEvent&)> on_exit) {
    ProcessConfig config;
    config.on_exit = std::move(on_exit);
    config.id = "acp_1";
    config.provider_name = "test-agent";
    config.chat_id = "chat-1";
    config.command = "/bin/sh";
    config.args = {"-c", script};
    config.env = {"PATH=/usr/bin:/bin"};
    config.full_env = true;
    config.suppress_operational_stderr = suppress;
    return config;
  }
};

// Live members of process group `pgid`, from /proc.
std::vector<int> GroupMembers(int pgid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// Checks the one unexpected end of `agent` and stops it.
void ExpectOneUnexpectedEnd(ShellAgent& agent, const std::string& message) {
  ASSERT_TRUE(agent.WaitError());
  ASSERT_TRUE(agent.logs().WaitFor("ACP process ended unexpectedly"));
  EXPECT_EQ(agent.proc().State(), kStateError);
  const auto events = agent.Events();
  const auto error = std::find_if(events.begin(), events.end(),
                                  [](const ACPEvent& e) { return e.type == ACPEventType::kError; });
  EXPECT_EQ(error->error, message);
  ASSERT_TRUE(error->acp_error);
  EXPECT_EQ(error->acp_error->stage, kStageProcessIO);
  ASSERT_TRUE(error->acp_error->diagnostics);
  EXPECT_TRUE(error->acp_error->diagnostics->process.pid.has_value());
  const auto warns = agent.logs().With("ACP process ended unexpectedly");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(AttrText(warns[0], "stage"), "process_io");
  EXPECT_EQ(agent.proc().GetStatus().pid, 0);  // no pid in "error"

  ASSERT_TRUE(agent.proc().Stop());
  EXPECT_EQ(agent.proc().State(), kStateStopped);
  EXPECT_EQ(agent.ErrorEvents(), 1);
  EXPECT_THAT(agent.States(), ::testing::ElementsAre("error", "stopping", "stopped"));
}

TEST(ProcessEndTest, AnAgentThatExitsIsClassifiedByItsExit) {
  // A grandchild keeps standard output open until the runner writes a line,
  // which the test does once the exit was seen: the exit comes first.
  base::Signal exited;
  ShellAgent agent("exec 3<&0; (read x <&3) & exit 0", false,
                   [&](const AgentLifecycleEvent&) { exited.Fire(); });
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(exited.WaitFor(kSafety));
  ASSERT_TRUE(agent.proc().client()->Notify("release", std::nullopt));
  ExpectOneUnexpectedEnd(agent, "ACP process exited unexpectedly");
}

TEST(ProcessEndTest, AnAgentThatClosesItsOutputIsClassifiedAsDisconnected) {
  ShellAgent agent("exec 1>&-; exec sleep 30");
  ASSERT_TRUE(agent.Start());
  ExpectOneUnexpectedEnd(agent, "ACP process disconnected unexpectedly");
}

TEST(ProcessStopTest, StopEndsTheWholeGroupOfAPlainChild) {
  ShellAgent agent("sh -c 'sleep 600' & sleep 600 & wait");
  ASSERT_TRUE(agent.Start());
  const int pid = agent.proc().OSPidForTesting();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(agent.proc().GetStatus().pid, pid);
  ASSERT_TRUE(agent.proc().Stop());
  EXPECT_EQ(agent.proc().State(), kStateStopped);
  EXPECT_THAT(GroupMembers(pid), IsEmpty());
  EXPECT_EQ(agent.ErrorEvents(), 0);  // an end during a stop is no failure
  EXPECT_EQ(agent.logs().With("process stopped").size(), 1u);
  EXPECT_TRUE(agent.proc().Events().Closed());
  // A second stop answers at once with the same result.
  EXPECT_TRUE(agent.proc().StopContext(base::Context::Background()));
}

TEST(ProcessStartTest, AMissingCommandFailsBeforeAnyChild) {
  ProcessConfig cfg;
  cfg.id = "acp_2";
  cfg.command = "kelvara-no-such-agent";
  cfg.full_env = true;
  cfg.env = {"PATH=/usr/bin:/bin"};
  auto proc = Process::NewProcess(cfg);
  base::Status ready;
  base::Signal waited;
  std::thread waiter([&] {
    ready = proc->WaitReady(base::Context::Background());
    waited.Fire();
  });
  base::Status started = proc->Start(cfg);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Text(), HasSubstr("start process: "));
  EXPECT_EQ(proc->State(), kStateStarting);
  EXPECT_EQ(proc->GetStatus().pid, 0);
  EXPECT_FALSE(waited.Fired());
  EXPECT_TRUE(proc->StopAfterFailedStart());
  waiter.join();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Text(), "process initialization failed: stopped");
  EXPECT_EQ(proc->State(), kStateStopped);
}

TEST(ProcessStartTest, NativeObservationNeedsAbsolutePathsAndAKnownProvider) {
  struct Case {
    const char* provider;
    const char* root;
    const char* want;
  };
  const Case cases[] = {
      {"grok-build", "/opt/programs", "managed_native_cli_unsupported: adapter executable hook unavailable"},
      {"claude-acp", "programs", "managed_native_cli_invalid: absolute launcher and program root required"},
  };
  for (const Case& c : cases) {
    ProcessConfig cfg;
    cfg.command = "/bin/true";
    cfg.provider_name = c.provider;
    cfg.managed_cli_executable = "/opt/kelvara";
    cfg.managed_programs_root = c.root;
    auto proc = Process::NewProcess(cfg);
    base::Status started = proc->Start(cfg);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.want);
    EXPECT_EQ(proc->OSPidForTesting(), 0);
  }
}

TEST(ProcessStderrTest, TheTailKeepsTheLastBytesRedacted) {
  // 100 lines of 99 bytes and a line feed, then a bearer token.
  ShellAgent agent(
      "i=0; while [ $i -lt 100 ]; do printf '%099d\\n' $i >&2; i=$((i+1)); done; "
      "echo 'Authorization: Bearer sk-live-abcdefghijklmnop' >&2; exec sleep 30");
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.logs().WaitFor("ACP process stderr", 101));
  const std::string tail = agent.proc().StderrTailForTesting();
  EXPECT_EQ(tail.size(), 8192u);
  EXPECT_TRUE(agent.proc().DiagnosticEvidence().process.stderr_excerpt.truncated);
  ASSERT_TRUE(agent.proc().Stop());
  EXPECT_THAT(tail, Not(HasSubstr("sk-live")));
  EXPECT_THAT(agent.logs().AllText(), Not(HasSubstr("sk-live")));
}

TEST(ProcessStderrTest, ALineMustFitInOneMebibyteWithItsLineFeed) {
  struct Case {
    int bytes;
    bool fails;
  };
  for (const Case c : {Case{1048575, false}, Case{1048576, true}}) {
    SCOPED_TRACE(c.bytes);
    ShellAgent agent("head -c " + std::to_string(c.bytes) +
                     " /dev/zero | tr '\\0' a >&2; echo >&2; echo 'error: after' >&2; exec sleep 30");
    ASSERT_TRUE(agent.Start());
    if (c.fails) {
      ASSERT_TRUE(agent.logs().WaitFor("failed to read ACP process stderr"));
      EXPECT_EQ(agent.proc().DiagnosticEvidence().process.stderr_excerpt.absence_reason,
                "capture_failed");
    } else {
      ASSERT_TRUE(agent.logs().WaitFor("ACP process stderr", 2));
      EXPECT_THAT(agent.proc().StderrTailForTesting(), HasSubstr("error: after\n"));
    }
    ASSERT_TRUE(agent.proc().Stop());
  }
}

TEST(ProcessStderrTest, SuppressedStandardErrorIsNeitherLoggedNorShown) {
  ShellAgent agent("echo 'error: boom' >&2; exec sleep 30", /*suppress=*/true);
  ASSERT_TRUE(agent.Start());
  EXPECT_EQ(agent.proc().DiagnosticEvidence().process.stderr_excerpt.absence_reason,
            "withheld_sensitive");
  EXPECT_EQ(agent.proc().StderrTailString(), "");
  ASSERT_TRUE(agent.proc().Stop());
  EXPECT_THAT(agent.logs().With("ACP process stderr"), IsEmpty());
  EXPECT_EQ(agent.proc().StderrTailString(), "");
}

TEST(ProcessStartTest, TheStartLogRedactsArguments) {
  ProcessConfig cfg;
  auto logs = std::make_shared<RecordingHandler>();
  cfg.logger = logging::Logger(logs);
  cfg.command = "/bin/sh";
  cfg.args = {"-c", "exec sleep 30", "--api_key=sk-abcdefghijklmnopqrstuvwx", "--token", "t0ps3cret"};
  cfg.full_env = true;
  auto proc = Process::NewProcess(cfg);
  ASSERT_TRUE(proc->Start(cfg));
  const auto started = logs->With("process started");
  ASSERT_EQ(started.size(), 1u);
  const std::string args = AttrText(started[0], "args");
  EXPECT_THAT(args, Not(HasSubstr("t0ps3cret")));
  EXPECT_THAT(args, Not(HasSubstr("sk-abcdefghijklmnopqrstuvwx")));
  EXPECT_EQ(AttrText(started[0], "node_path"), "<absent>");
  EXPECT_EQ(AttrText(started[0], "command_path"), "/bin/sh");
  ASSERT_TRUE(proc->Stop());
}

TEST(RedactCommandArgsTest, Table) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--api-key", "v"}, {"--api-key", "[REDACTED]"}},
      {{"--token=abc"}, {"--token=[REDACTED]"}},
      {{"--Password=abc"}, {"--Password=[REDACTED]"}},
      {{"token", "v", "x"}, {"token", "[REDACTED]", "x"}},
      {{"--tokens", "v", "--api_key", "w"}, {"--tokens", "v", "--api_key", "w"}},
      {{"run", "--secret"}, {"run", "--secret"}},
      {{"-refresh-token", "r", "--credential=c"}, {"-refresh-token", "[REDACTED]", "--credential=[REDACTED]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactCommandArgs(c.in), c.want);
}

TEST(ProcessStateTest, StatesNotifySubscribersOnlyAndRetirementHolds) {
  ProcessConfig cfg;
  cfg.id = "acp_3";
  auto proc = Process::NewProcess(cfg);
  std::vector<std::string> states;
  auto unsubscribe = proc->SubscribeEvents([&](const ACPEvent& ev) {
    if (ev.process_state) states.push_back(ev.process_state->state);
  });
  proc->SetStateForTesting(kStateReady);
  proc->SetStateForTesting(kStateReady);
  EXPECT_TRUE(proc->WaitReady(base::Context::Background()));
  EXPECT_EQ(proc->Events().Size(), 0u);
  proc->Quarantine();
  proc->SetStateForTesting(kStateReady);  // a late "ready" of a finishing prompt
  proc->SetErrorForTesting(base::Error("late failure"));
  EXPECT_EQ(proc->State(), kStateStopping);
  EXPECT_EQ(proc->GetStatus().error, "late failure");
  EXPECT_THAT(states, ::testing::ElementsAre("ready", "stopping"));
  unsubscribe();
  unsubscribe();
}

TEST(ProcessEventTest, AFullQueueHoldsTheEmitterUntilRoomOrShutdown) {
  ProcessConfig cfg;
  cfg.system_config = config::SystemConfig{};
  cfg.system_config->streaming.acp_event_buffer_size = 1;
  auto logs = std::make_shared<RecordingHandler>();
  cfg.logger = logging::Logger(logs);
  auto proc = Process::NewProcess(cfg);
  std::atomic<int> seen = 0;
  auto unsubscribe = proc->SubscribeEvents([&](const ACPEvent& ev) {
    if (ev.process_state) return;
    ++seen;
    throw std::runtime_error("subscriber fault");
  });
  proc->EmitEvent(ACPEvent{});
  EXPECT_EQ(proc->Events().Size(), 1u);
  base::Signal second_done, third_done;
  std::thread second([&] {
    proc->EmitEvent(ACPEvent{});
    second_done.Fire();
  });
  // The emitter is held while the queue is full...
  ASSERT_TRUE(logs->WaitFor("ACP event subscriber panicked", 2));
  EXPECT_FALSE(second_done.Fired());
  ASSERT_TRUE(proc->Events().TryTake());
  second.join();  // ...and goes on once there is room.
  EXPECT_EQ(proc->Events().Size(), 1u);
  std::thread third([&] {
    proc->EmitEvent(ACPEvent{});
    third_done.Fire();
  });
  ASSERT_TRUE(logs->WaitFor("ACP event subscriber panicked", 3));
  ASSERT_TRUE(proc->Stop());  // the process context ends: the event is dropped
  third.join();
  EXPECT_EQ(logs->With("event dropped during shutdown").size(), 1u);
  EXPECT_EQ(seen, 3);
}

TEST(ProcessExitTest, TheStoppedLifecycleEventKeepsTheFirstReason) {
  ProcessConfig cfg;
  cfg.id = "acp_4";
  cfg.command = "/bin/sh";
  cfg.args = {"-c", "exec sleep 30"};
  cfg.full_env = true;
  base::Signal got;
  AgentLifecycleEvent seen;
  cfg.on_exit = [&](const AgentLifecycleEvent& ev) {
    seen = ev;
    got.Fire();
  };
  auto proc = Process::NewProcess(cfg);
  ASSERT_TRUE(proc->Start(cfg));
  proc->MarkStopReason("idle_timeout");
  proc->MarkStopReason("runner_shutdown");
  ASSERT_TRUE(proc->Stop());
  ASSERT_TRUE(got.WaitFor(kSafety));
  EXPECT_EQ(seen.kind, "stopped");
  EXPECT_EQ(seen.stop_reason, "idle_timeout");
  EXPECT_EQ(seen.handle, "acp_4");
  EXPECT_EQ(seen.exit_code, -1);
  // The cancel action (SIGKILL) and the first signal (SIGTERM) race.
  EXPECT_THAT(seen.signal, ::testing::AnyOf("SIGKILL", "SIGTERM"));
}

TEST(ProcessStatusTest, EnvironmentValuesAreRedacted) {
  ProcessConfig cfg;
  cfg.id = "acp_5";
  auto proc = Process::NewProcess(cfg);
  proc->SetCustomEnv({{"OPENAI_API_KEY", "sk-abcdefghijklmnopqrstuvwx"}, {"MODE", "fast"}});
  const ProcessStatus st = proc->GetStatus();
  ASSERT_TRUE(st.env);
  EXPECT_EQ(st.env->at("OPENAI_API_KEY"), "[REDACTED]");
  EXPECT_EQ(st.env->at("MODE"), "fast");
  auto json = base::Encode(st);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, Not(HasSubstr("\"pid\"")));
}

TEST(ProcessManagedTest, AManagedChildStartsReportsAndStops) {
  ProcessConfig cfg;
  cfg.id = "acp_9";
  cfg.command = "/bin/sh";
  cfg.args = {"-c", "sleep 600 & exec sleep 600"};
  cfg.full_env = true;
  cfg.env = {"PATH=/usr/bin:/bin"};
  cfg.managed_runtime = true;
  auto proc = Process::NewProcess(cfg);
  ASSERT_TRUE(proc->Start(cfg));
  const int pid = proc->OSPidForTesting();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(proc->GetStatus().pid, pid);
  ASSERT_TRUE(proc->Stop());
  EXPECT_EQ(proc->State(), kStateStopped);
  EXPECT_THAT(GroupMembers(pid), IsEmpty());
}

TEST(ProcessManagedTest, AManagedRuntimeNeedsAnAbsoluteCommand) {
  ProcessConfig cfg;
  cfg.command = "sh";
  cfg.managed_runtime = true;
  auto proc = Process::NewProcess(cfg);
  base::Status started = proc->Start(cfg);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Text(), HasSubstr("prepare managed process: managed_runtime_invalid"));
  EXPECT_TRUE(proc->StopAfterFailedStart());
}

}  // namespace
}  // namespace kelvara::acp
