/*
 * Runs real shell scripts as process trees and checks how they start, take signals, report their
 * end and close. The fixture makes a tree for the mechanism under test, and a script's first
 * printed line tells the test that the processes it needs exist, often by carrying a grandchild's
 * pid. A pidfd opened on that pid before the stop shows when the grandchild ends, which the tree's
 * own status, being the leader's alone, cannot. A tree still open when a case returns is closed by
 * its destructor.
 */
#include "platform/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <set>
#include <string>

#include "platform/child_internal.h"
#include "platform/process_test_util.h"

namespace kelvara::platform {
namespace {

base::Context Bg() { return base::Context::Background(); }

// Every case runs with a process group only, and with a cgroup where this
// machine lets the program make one.
class ProcessTreeTest : public ::testing::TestWithParam<TreeMechanism> {
 protected:
  void SetUp() override {
    if (GetParam() == TreeMechanism::kAuto && !CgroupTreesAvailable()) {
      GTEST_SKIP() << "no delegated cgroup v2 here";
    }
  }

  std::unique_ptr<ProcessTree> Tree() {
    auto tree = ProcessTree::Create({GetParam()});
    EXPECT_TRUE(tree.has_value());
    // Create() falls back to a process group without an error when its mkdir fails, so this keeps
    // a cgroup case from passing on the wrong mechanism.
    EXPECT_EQ((*tree)->UsesCgroup(), GetParam() == TreeMechanism::kAuto);
    return std::move(*tree);
  }

  // Starts `script` in a new tree; the first line it prints is returned in
  // *line when asked.
  std::unique_ptr<ProcessTree> StartShell(const std::string& script, std::string* line = nullptr) {
    auto tree = Tree();
    SpawnOptions o = Shell(script);
    o.out = Stdio::Piped();
    base::Status started = tree->Start(o);
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    // Blocks until the script prints, so the caller knows that everything the script did before
    // its echo has happened.
    if (line != nullptr) *line = ReadLine(tree->Stdout().Get());
    return tree;
  }

  // WNOWAIT leaves a zombie in place, so asking changes nothing. With WNOHANG a child that still
  // runs also gives 0; only after the reap does waitid() fail.
  static bool Unreaped(int pid) {
    siginfo_t si = {};
    return ::waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0;
  }
};

TEST_P(ProcessTreeTest, ExitCodeObservedAndLeaderKeptUntilClose) {
  auto tree = StartShell("exit 3");
  const int pid = tree->Pid();
  auto st = tree->Wait(Bg());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(tree->Exited()->String(), "exit status 3");
  internal::ChildRegistry::Get().SyncForTesting();
  EXPECT_TRUE(Unreaped(pid)) << "the leader must stay a zombie until Close";
  EXPECT_TRUE(tree->Terminate());  // already finished: success
  EXPECT_TRUE(tree->Kill());
  EXPECT_TRUE(tree->Close());
  EXPECT_FALSE(Unreaped(pid));
  // The first Wait() stored the status, and a stored status is returned before the closed check.
  EXPECT_EQ(tree->Wait(Bg())->code, 3);
}

TEST_P(ProcessTreeTest, TerminateEndsLeaderAndGrandchild) {
  std::string line;
  auto tree = StartShell("sleep 1000 & echo $!; wait", &line);
  PidWatch grandchild(std::stoi(line));
  ASSERT_TRUE(tree->Terminate());
  auto st = tree->Wait(Bg());
  ASSERT_TRUE(st.has_value());
  // Had the sleep's end reached the shell first, its wait would return and the leader would exit
  // normally instead.
  EXPECT_EQ(st->String(), "signal: terminated");
  EXPECT_TRUE(grandchild.WaitGone());
  EXPECT_TRUE(tree->Close());
}

// A shell runs its trap for every signal it gets, so each process of the
// tree must get exactly one.
TEST_P(ProcessTreeTest, TerminateSignalsEachProcessOnce) {
  std::string line;
  // Each shell waits on a background sleep because a trap runs only after a foreground command
  // ends, while wait returns at once. The loops keep both shells alive to show a second signal.
  // The leader sets its trap before forking the child, so "ready" means both traps are set.
  auto tree = StartShell(
      "trap 'echo leader' TERM; "
      "(trap 'echo child' TERM; echo ready; while :; do sleep 1000 & wait $!; done) & "
      "while :; do sleep 1000 & wait $!; done",
      &line);
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(tree->Terminate());
  const int out = tree->Stdout().Get();
  // The two shells write to one pipe in no fixed order, hence a multiset.
  std::multiset<std::string> traps = {ReadLine(out), ReadLine(out)};
  EXPECT_EQ(traps, (std::multiset<std::string>{"child", "leader"}));
  ASSERT_TRUE(tree->Kill());
  std::string rest;
  // Kill() ends the processes that hold the pipe's write end, so reading stops at end of file.
  for (std::string more = ReadLine(out); !more.empty(); more = ReadLine(out)) rest += more + "\n";
  EXPECT_EQ(rest, "") << "a second signal ran a trap again";
  EXPECT_TRUE(tree->Close());
}

TEST_P(ProcessTreeTest, KillEndsLeaderAndGrandchild) {
  std::string line;
  // An ignored signal stays ignored across fork and exec, so the sleep ignores SIGTERM too and
  // only SIGKILL ends it.
  auto tree = StartShell("trap '' TERM; sleep 1000 & echo $!; wait", &line);
  PidWatch grandchild(std::stoi(line));
  ASSERT_TRUE(tree->Kill());
  EXPECT_EQ(tree->Wait(Bg())->String(), "signal: killed");
  EXPECT_TRUE(grandchild.WaitGone());
}

TEST_P(ProcessTreeTest, CloseAfterLeaderExitedEndsGrandchild) {
  std::string line;
  auto tree = StartShell("sleep 1000 & echo $!", &line);
  PidWatch grandchild(std::stoi(line));
  EXPECT_TRUE(tree->Wait(Bg())->Success());
  // The leader's end alone stops nothing: the orphaned sleep is still in the leader's group, where
  // Close() finds it.
  EXPECT_TRUE(grandchild.Alive());
  ASSERT_TRUE(tree->Close());
  EXPECT_TRUE(grandchild.WaitGone());
  EXPECT_TRUE(tree->Close());  // once; the same result again
}

TEST_P(ProcessTreeTest, SetsidGrandchildWithLiveParentIsReached) {
  std::string line;
  // exec keeps the pid that $$ printed. The group signal misses this process, but the waiting
  // leader is still its parent, so the walk through /proc finds it.
  auto tree = StartShell("setsid sh -c 'echo $$; exec sleep 1000' & wait", &line);
  PidWatch grandchild(std::stoi(line));
  ASSERT_TRUE(tree->Terminate());
  EXPECT_TRUE(grandchild.WaitGone());
  EXPECT_TRUE(tree->Close());
}

// The grandchild prints its pid only after setsid() (so the group kill
// cannot win a race with it). An orphan that left the process group: only a
// cgroup still holds it.
// Without one it escapes the tree (documented in process_tree.h).
TEST_P(ProcessTreeTest, SetsidOrphanIsHeldOnlyByACgroup) {
  std::string line;
  auto tree = StartShell("setsid sh -c 'echo $$; exec sleep 1000' &", &line);
  const int orphan = std::stoi(line);
  PidWatch watch(orphan);
  EXPECT_TRUE(tree->Wait(Bg())->Success());
  ASSERT_TRUE(tree->Close());
  if (GetParam() == TreeMechanism::kAuto) {
    EXPECT_TRUE(watch.WaitGone());
  } else {
    internal::ChildRegistry::Get().SyncForTesting();
    EXPECT_TRUE(watch.Alive()) << "escaped the process group";
    ::kill(orphan, SIGKILL);
    EXPECT_TRUE(watch.WaitGone());
  }
}

TEST_P(ProcessTreeTest, LifecycleErrors) {
  auto tree = Tree();
  EXPECT_TRUE(tree->Terminate());  // never started: nothing to stop
  EXPECT_EQ(tree->Wait(Bg()).error().Text(), "process tree not started");

  SpawnOptions missing;
  missing.path = "/nonexistent";
  // Terminate() on the first tree has already shut it down, so the start errors need new trees.
  auto fresh = Tree();
  EXPECT_EQ(fresh->Start(missing).error().Text(), "fork/exec /nonexistent: no such file or directory");

  auto started = StartShell("exit 0");
  EXPECT_EQ(started->Start(Shell("exit 0")).error().Text(), "process tree already started");
  ASSERT_TRUE(started->Close());
  // Close() also sets the shutdown flag, but Start() tests for a closed tree first, which decides
  // the error text.
  auto closed = Tree();
  ASSERT_TRUE(closed->Close());
  EXPECT_EQ(closed->Start(Shell("exit 0")).error().Text(), "process tree is closed");
}

TEST_P(ProcessTreeTest, StopRequestedBeforeStartRefusesTheStart) {
  auto tree = Tree();
  ASSERT_TRUE(tree->Terminate());
  // Start() sees the flag before it forks, so no child is made.
  base::Status started = tree->Start(Shell("exit 0"));
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().SameAs(ErrTreeShutDown()));
  EXPECT_TRUE(tree->Close());
}

TEST_P(ProcessTreeTest, WaitGivesUpWithContext) {
  // exec makes the sleep itself the leader.
  auto tree = StartShell("exec sleep 1000");
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(20));
  auto st = tree->Wait(ctx);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(base::ErrContextDeadlineExceeded()));
  // A wait that timed out stores no status, so this looks at the leader afresh.
  EXPECT_FALSE(tree->Exited().has_value());
  ASSERT_TRUE(tree->Close());
  EXPECT_EQ(tree->Wait(Bg())->String(), "signal: killed");
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, ProcessTreeTest,
                         ::testing::Values(TreeMechanism::kProcessGroup, TreeMechanism::kAuto),
                         [](const auto& param_info) {
                           // Ends the case names in a word instead of an index, as in
                           // LifecycleErrors/Cgroup.
                           return param_info.param == TreeMechanism::kAuto ? "Cgroup"
                                                                           : "ProcessGroup";
                         });

}  // namespace
}  // namespace kelvara::platform
