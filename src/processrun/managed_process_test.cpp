/*
 * Drives real shell children through prepared managed processes and checks that stopping one ends
 * its whole process tree. StartShell prepares the command, starts it and hands out the read end of
 * its standard output. Background children inherit the write end, so a first line read from the
 * pipe shows that the tree is up, and end of file on it shows that the holders are gone. Around
 * that sit the life-cycle rules: one start per process, stops that succeed with nothing left to
 * stop, and cancellation before and after the start. The final test covers commands refused by
 * validation and compares the error text of the entry points.
 */
#include "processrun/managed_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "processrun/test_util.h"

namespace kelvara::processrun {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every case runs with a process group only, and with a cgroup where this
// machine lets the program make one.
class ManagedProcessTest : public ::testing::TestWithParam<platform::TreeMechanism> {
 protected:
  // A skip in SetUp keeps the test body from running. That is what lets Cgroup() treat kAuto as
  // "has a cgroup": where none can be made, the UsesCgroup check in StartShell would otherwise
  // compare against a wrong expectation.
  void SetUp() override {
    if (GetParam() == platform::TreeMechanism::kAuto && !platform::CgroupTreesAvailable()) {
      GTEST_SKIP() << "no delegated cgroup v2 here";
    }
  }
  platform::TreeOptions Options() const { return {GetParam()}; }
  bool Cgroup() const { return GetParam() == platform::TreeMechanism::kAuto; }

  // Starts `script` in a managed process with its standard output piped;
  // `out` gets the pipe.
  std::unique_ptr<ManagedProcess> StartShell(const std::string& script, platform::Fd& out,
                                             std::shared_ptr<Command>* cmd_out = nullptr) {
    // The command is shared because the managed process and the test both use it: the process
    // starts it, the test later waits on it through `cmd_out`. The pipe has to be requested before
    // Start and is taken from the command afterwards.
    auto cmd = SharedShell(script);
    cmd->stdout_stream = CommandStream::Pipe();
    auto managed = PrepareManagedCommand(cmd, Options());
    EXPECT_TRUE(managed.has_value());
    // ASSERT macros need a function returning void, so a failed preparation is recorded by the
    // EXPECT above and reported as null, which callers check with ASSERT_NE.
    if (!managed) return nullptr;
    base::Status started = (*managed)->Start();
    // The streamed text is evaluated only when the expectation fails, so error() is not touched on
    // a successful start.
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    EXPECT_EQ((*managed)->UsesCgroup(), Cgroup());
    out = cmd->TakeStdoutPipe();
    if (cmd_out != nullptr) *cmd_out = cmd;
    return std::move(*managed);
  }
};

TEST_P(ManagedProcessTest, TerminateEndsChildAndGrandchildWithinASecond) {
  platform::Fd out;
  std::shared_ptr<Command> cmd;
  auto p = StartShell("sleep 1000 & echo $!; wait", out, &cmd);
  ASSERT_NE(p, nullptr);
  // The shell prints the sleep's pid after putting it in the background. Without waiting for that
  // line, Terminate could arrive before the grandchild exists and the test would prove nothing
  // about it.
  ASSERT_FALSE(ReadLine(out.Get()).empty());
  ASSERT_TRUE(p->Terminate());
  // The pipe ends once the shell and the sleep, which share it, are gone.
  EXPECT_TRUE(ReadToEnd(out.Get(), seconds(1)).has_value());
  // Death by a signal comes back from Wait as an error naming the signal. The shell sets no
  // handler for SIGTERM, so it dies inside its own `wait`.
  EXPECT_EQ(cmd->Wait().error().Text(), "signal: terminated");
  EXPECT_TRUE(p->Close());
}

// With no `wait` in the script the shell exits at once and leaves the sleep orphaned but still in
// the process group. cmd->Wait() therefore succeeds while the sleep runs on, and it is Close that
// has to end it.
TEST_P(ManagedProcessTest, CloseAfterTheChildExitedEndsTheGrandchild) {
  platform::Fd out;
  std::shared_ptr<Command> cmd;
  auto p = StartShell("sleep 1000 & echo $!", out, &cmd);
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(ReadLine(out.Get()).empty());
  ASSERT_TRUE(cmd->Wait());
  EXPECT_EQ(cmd->ExitState()->code, 0);
  ASSERT_TRUE(p->Close());
  EXPECT_TRUE(ReadToEnd(out.Get(), seconds(1)).has_value());
  EXPECT_TRUE(p->Terminate());  // closed: nothing to do
  EXPECT_TRUE(p->Kill());
}

TEST_P(ManagedProcessTest, StopsOfAnExitedChildSucceed) {
  platform::Fd out;
  std::shared_ptr<Command> cmd;
  auto p = StartShell("exit 3", out, &cmd);
  ASSERT_NE(p, nullptr);
  // A non-zero exit makes Wait fail with an ExitError carrying the state. The child has been
  // reaped by then, so the stops below find no process to signal and still have to report success,
  // Close even twice.
  base::Status waited = cmd->Wait();
  ASSERT_FALSE(waited);
  ASSERT_NE(base::As<ExitError>(waited.error()), nullptr);
  EXPECT_EQ(base::As<ExitError>(waited.error())->state.code, 3);
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->Kill());
  EXPECT_TRUE(p->Close());
  EXPECT_TRUE(p->Close());
}

TEST_P(ManagedProcessTest, KillAfterTerminateStillActs) {
  platform::Fd out;
  std::shared_ptr<Command> cmd;
  // An ignored SIGTERM is inherited by the sleep too.
  auto p = StartShell("trap '' TERM; sleep 1000 & echo $!; wait", out, &cmd);
  // Both processes ignore SIGTERM, so Terminate succeeds without ending anything. The later Kill
  // must still send its own signal; the status "signal: killed" instead of "signal: terminated"
  // shows which of the two took effect.
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(ReadLine(out.Get()).empty());
  ASSERT_TRUE(p->Terminate());
  ASSERT_TRUE(p->Kill());
  EXPECT_TRUE(ReadToEnd(out.Get()).has_value());
  EXPECT_EQ(cmd->Wait().error().Text(), "signal: killed");
  EXPECT_TRUE(p->Close());
}

// setsid gives the grandchild its own session and process group, so a signal to the shell's group
// alone would miss it. The shell stays in `wait`, which keeps the parent link from the shell to
// the grandchild intact when Terminate runs.
TEST_P(ManagedProcessTest, SetsidGrandchildWithALiveParentIsReached) {
  platform::Fd out;
  auto p = StartShell("setsid sh -c 'echo $$; exec sleep 1000' & wait", out);
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(ReadLine(out.Get()).empty());
  ASSERT_TRUE(p->Terminate());
  EXPECT_TRUE(ReadToEnd(out.Get()).has_value());
  EXPECT_TRUE(p->Close());
}

// An orphan that left the process group is held only by a cgroup; without
// one it escapes the tree (the platform documents this).
TEST_P(ManagedProcessTest, SetsidOrphanIsHeldOnlyByACgroup) {
  platform::Fd out;
  std::shared_ptr<Command> cmd;
  auto p = StartShell("setsid sh -c 'echo $$; exec sleep 1000' &", out, &cmd);
  ASSERT_NE(p, nullptr);
  // exec keeps the pid, so the number echoed as $$ is also the pid of the sleep. The process-group
  // branch needs it to end the orphan by hand.
  const std::string orphan = ReadLine(out.Get());
  ASSERT_FALSE(orphan.empty());
  // Once the shell is reaped, the orphan has a new parent and a group of its own, so neither the
  // group nor the parent link leads to it.
  ASSERT_TRUE(cmd->Wait());
  ASSERT_TRUE(p->Close());
  if (Cgroup()) {
    EXPECT_TRUE(ReadToEnd(out.Get()).has_value());
    return;
  }
  // No value within 200 ms means that the pipe is still open, hence that the sleep is still alive
  // after Close.
  EXPECT_FALSE(ReadToEnd(out.Get(), milliseconds(200)).has_value()) << "escaped the group";
  // The test removes the escaped process itself, as it would otherwise outlive the run by up to
  // 1000 seconds. End of file afterwards confirms that this pid was the one holding the pipe.
  Command kill("/bin/kill", {"-KILL", orphan});
  ASSERT_TRUE(kill.Start());
  ASSERT_TRUE(kill.Wait());
  EXPECT_TRUE(ReadToEnd(out.Get()).has_value());
}

// Goes through three states of the object: started and then closed, prepared but never started,
// and default-constructed. Start works once; a second call is refused as already started, and
// after Close the closed state takes precedence in the message.
TEST_P(ManagedProcessTest, Lifecycle) {
  platform::Fd out;
  auto p = StartShell("exit 0", out);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Start().error().Text(), "managed_runtime_invalid: managed process already started");
  ASSERT_TRUE(p->Close());
  EXPECT_EQ(p->Start().error().Text(), "managed_runtime_invalid: managed process is closed");

  auto never = PrepareManagedCommand(SharedShell("exit 0"), Options());
  ASSERT_TRUE(never.has_value());
  // Without a child there is nothing to signal, so the stops succeed, Close may be repeated, and
  // Pid stays 0.
  EXPECT_TRUE((*never)->Terminate());
  EXPECT_TRUE((*never)->Kill());
  EXPECT_TRUE((*never)->Close());
  EXPECT_TRUE((*never)->Close());
  EXPECT_EQ((*never)->Pid(), 0);

  // An object that did not come from a prepare function refuses Start, yet its stops succeed, so
  // cleanup code can call them without checking.
  ManagedProcess incomplete;
  EXPECT_EQ(incomplete.Start().error().Text(), "managed_runtime_invalid: incomplete managed process");
  EXPECT_TRUE(incomplete.Terminate());
  EXPECT_TRUE(incomplete.Close());
}

TEST_P(ManagedProcessTest, FailedStartClosesTheProcess) {
  auto cmd = std::make_shared<Command>("/nonexistent/agent", std::vector<std::string>{});
  auto p = PrepareManagedCommand(cmd, Options());
  ASSERT_TRUE(p.has_value());
  // A failed start closes the process by itself, so a retry needs a newly prepared one. The error
  // keeps its cause: base::Is still finds "not exist" behind the fork/exec text.
  base::Status started = (*p)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "fork/exec /nonexistent/agent: no such file or directory");
  EXPECT_TRUE(base::Is(started.error(), base::ErrNotExist()));
  EXPECT_EQ((*p)->Start().error().Text(), "managed_runtime_invalid: managed process is closed");
  EXPECT_TRUE((*p)->Close());
}

TEST_P(ManagedProcessTest, ManagedStartFiltersTheEnvironment) {
  // "${NAME-none}" expands to "none" only when the variable is unset, which tells a removed token
  // from an empty one. The provider variable passes this filter, unlike the one in
  // NativeChildEnvironment.
  auto cmd = SharedShell("echo \"${KELVARA_RUNNER_TOKEN-none}|$KELVARA_NATIVE_PROVIDER|$A\"");
  cmd->env = std::vector<std::string>{"KELVARA_RUNNER_TOKEN=t", "KELVARA_NATIVE_PROVIDER=claude",
                                      "A=1", "a=2"};
  cmd->stdout_stream = CommandStream::Pipe();
  auto p = PrepareManagedCommand(cmd, Options());
  ASSERT_TRUE(p.has_value());
  // Checked before Start: the delay is filled in during preparation.
  EXPECT_EQ(cmd->wait_delay, kManagedWaitDelay);
  ASSERT_TRUE((*p)->Start());
  platform::Fd out = cmd->TakeStdoutPipe();
  EXPECT_EQ(ReadToEnd(out.Get()), "none|claude|1\n");  // a=2 is another variable here
  EXPECT_TRUE(cmd->Wait());
}

// The counterpart of the managed start: the runner token reaches the child, and the caller's wait
// delay survives preparation.
TEST_P(ManagedProcessTest, ProcessTreeTakesTheCommandAsGiven) {
  auto plain = SharedShell("echo \"$KELVARA_RUNNER_TOKEN\"");
  plain->env = std::vector<std::string>{"KELVARA_RUNNER_TOKEN=t"};
  plain->stdout_stream = CommandStream::Pipe();
  plain->wait_delay = 2 * base::kSecond;
  auto p = PrepareProcessTree(plain, Options());
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(static_cast<bool>(plain->cancel)) << "no context, no cancel action";
  EXPECT_EQ(plain->wait_delay, 2 * base::kSecond);
  ASSERT_TRUE((*p)->Start());
  platform::Fd out = plain->TakeStdoutPipe();
  EXPECT_EQ(ReadToEnd(out.Get()), "t\n");
  EXPECT_TRUE(plain->Wait());
}

TEST_P(ManagedProcessTest, CancellingAProcessTreeCommandEndsTheTree) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cmd = std::make_shared<Command>(
      Command::WithContext(ctx, "/bin/sh", {"-c", "sleep 1000 & echo $!; wait"}));
  cmd->stdout_stream = CommandStream::Pipe();
  auto p = PrepareProcessTree(cmd, Options());
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Start());
  platform::Fd out = cmd->TakeStdoutPipe();
  ASSERT_FALSE(ReadLine(out.Get()).empty());
  // Cancelling the context runs the cancel action, which acts on the tree and not just on the
  // shell. The pipe reaches its end only if the background sleep has gone too.
  cancel();
  EXPECT_TRUE(ReadToEnd(out.Get()).has_value());
  EXPECT_EQ(cmd->Wait().error().Text(), "signal: terminated");
  EXPECT_TRUE((*p)->Close());
}

// The cancel action ran before the child was placed: the tree refuses it
// at its gate and the start reads as a cancelled bind.
TEST_P(ManagedProcessTest, CancelBeforeStartIsACancelledBind) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cmd = std::make_shared<Command>(Command::WithContext(ctx, "/bin/sh", {"-c", "exit 0"}));
  auto p = PrepareManagedCommand(cmd, Options());
  ASSERT_TRUE(p.has_value());
  // ctx is not cancelled until the end of the test. The action is called directly, so the refusal
  // below comes from the tree and not from a cancelled context.
  ASSERT_TRUE(cmd->cancel());  // the tree's termination
  base::Status started = (*p)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "bind managed process tree: suspended process binding canceled before assignment");
  EXPECT_FALSE(cmd->Started());
  EXPECT_EQ((*p)->Start().error().Text(), "managed_runtime_invalid: managed process is closed");
  EXPECT_TRUE((*p)->Close());
  cancel();
}

// The returned strings become the last part of the test names, as in
// Mechanisms/ManagedProcessTest.Lifecycle/Cgroup. GoogleTest accepts only letters, digits and
// underscores there, and they must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Mechanisms, ManagedProcessTest,
                         ::testing::Values(platform::TreeMechanism::kProcessGroup,
                                           platform::TreeMechanism::kAuto),
                         [](const auto& param_info) {
                           return param_info.param == platform::TreeMechanism::kAuto ? "Cgroup"
                                                                               : "ProcessGroup";
                         });

TEST(ValidateManagedCommandTest, RefusesBeforeAnythingIsCreated) {
  const std::string absolute = "managed_runtime_invalid: managed command requires an absolute executable";
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
  };
  // Two conditions share one message: the path must be absolute, and so must the first argument,
  // which therefore has to exist. The first two cases break the path and keep a good argument; the
  // last two do the reverse.
  const Case cases[] = {
      {"relative executable", "bin/agent", {"/bin/agent"}},
      {"blank executable", "  ", {"/bin/agent"}},
      {"relative first argument", "/bin/agent", {"agent"}},
      {"no arguments", "/bin/agent", {}},
  };
  for (const Case& c : cases) {
    auto cmd = std::make_shared<Command>();
    cmd->path = c.path;
    cmd->args = c.args;
    EXPECT_EQ(ValidateManagedCommand(cmd.get()).error().Text(), absolute) << c.name;
    EXPECT_EQ(PrepareManagedCommand(cmd).error().Text(), absolute) << c.name;
    EXPECT_EQ(PrepareProcessTree(cmd).error().Text(), absolute) << c.name;
    EXPECT_EQ(StartManagedCommand(*cmd).error().Text(), absolute) << c.name;
  }
  // A null command is refused with the same message instead of being dereferenced.
  EXPECT_EQ(PrepareManagedCommand(nullptr).error().Text(), absolute);

  Command started = Shell("exit 0");
  ASSERT_TRUE(started.Start());
  EXPECT_EQ(ValidateManagedCommand(&started).error().Text(),
            "managed_runtime_invalid: managed command already started");
  // The started child still has to be reaped, since the refused validation left it alone.
  EXPECT_TRUE(started.Wait());
}

}  // namespace
}  // namespace kelvara::processrun
