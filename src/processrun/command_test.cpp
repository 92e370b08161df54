/*
 * Runs real child processes, many of them small shell scripts, through Command and compares the
 * resulting status text, output and exit state. Where a test signals or cancels a running script,
 * the script first prints "ready" on a kPipe stream and the test reads that line, so the signal
 * cannot arrive before the script has reached a known point. Writer streams collect into a
 * Collector that is read once Wait() has returned. Scripts that leave a background sleep run
 * inside a process tree, which cleans it up.
 */
#include "processrun/command.h"

#include <gtest/gtest.h>

#include <string>

#include "base/sync.h"
#include "base/task.h"
#include "processrun/test_util.h"

namespace kelvara::processrun {
namespace {

std::shared_ptr<platform::ProcessTree> NewTree() {
  auto tree = platform::ProcessTree::Create();
  EXPECT_TRUE(tree.has_value());
  return std::move(*tree);
}

// Collects a stream's chunks; safe to read after Wait().
struct Collector {
  // Held only while a chunk is appended; the tests read text without it, relying on Wait() having
  // returned.
  base::Mutex mu;
  std::string text;
  // The returned writer captures this, so the Collector has to outlive the copying. The tests
  // declare it before the Command, which is therefore destroyed first.
  OutputWriter Writer() {
    return [this](std::string_view chunk) {
      base::MutexLock lock(mu);
      text.append(chunk);
      return base::Status();
    };
  }
};

TEST(CommandTest, ExitCodeAndOutput) {
  Collector out, err;
  Command cmd = Shell("echo \"$0|$FOO\"; echo oops >&2; exit 3");
  // A shell given -c takes the first argument after the script as $0, so "one" appears to the left
  // of the bar in the output.
  cmd.args.push_back("one");
  cmd.env = std::vector<std::string>{"FOO=a", "FOO=b"};
  cmd.stdout_stream = CommandStream::Writer(out.Writer());
  cmd.stderr_stream = CommandStream::Writer(err.Writer());
  ASSERT_TRUE(cmd.Start());
  EXPECT_GT(cmd.Pid(), 0);
  base::Status waited = cmd.Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "exit status 3");
  const ExitError* exit = base::As<ExitError>(waited.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->state.code, 3);
  EXPECT_EQ(cmd.ExitState()->code, 3);
  EXPECT_EQ(out.text, "one|b\n");  // the last duplicate wins
  EXPECT_EQ(err.text, "oops\n");
  // A Command is good for one run: after a completed Wait(), both a second Wait() and a second
  // Start() are refused.
  EXPECT_EQ(cmd.Wait().error().Text(), "exec: Wait was already called");
  EXPECT_EQ(cmd.Start().error().Text(), "exec: already started");
}

TEST(CommandTest, StandardErrorCanShareTheOutputPipe) {
  // The child's writes alternate between the streams; one pipe keeps their
  // order, and it holds for a process tree too.
  for (bool in_tree : {false, true}) {
    Collector both;
    Command cmd = Shell("echo a; echo b >&2; echo c; echo d >&2");
    cmd.stdout_stream = CommandStream::Writer(both.Writer());
    cmd.stderr_stream = CommandStream::Stdout();
    // Made on both passes but handed over only when in_tree is true.
    auto tree = NewTree();
    ASSERT_TRUE(in_tree ? cmd.StartIn(tree) : cmd.Start());
    EXPECT_TRUE(cmd.Wait());
    // Only the joined text is compared, so it does not matter how the pipe splits it into chunks.
    // With a separate pipe per stream, "b" could be appended before "a".
    EXPECT_EQ(both.text, "a\nb\nc\nd\n");
  }
  Command wrong = Shell("true");
  wrong.stdout_stream = CommandStream::Stdout();
  EXPECT_EQ(wrong.Start().error().Text(), "exec: only standard error can follow standard output");
}

TEST(CommandTest, TerminateSendsTheTerminateSignal) {
  // exec replaces the shell with sleep, so the signal ends the very process that Wait() reports on
  // and no grandchild is left behind.
  Command cmd = Shell("echo ready; exec sleep 1000");
  cmd.stdout_stream = CommandStream::Pipe();
  EXPECT_TRUE(cmd.Terminate());  // not started yet: nothing to do
  ASSERT_TRUE(cmd.Start());
  platform::Fd out = cmd.TakeStdoutPipe();
  ASSERT_EQ(ReadLine(out.Get()), "ready");
  ASSERT_TRUE(cmd.Terminate());
  EXPECT_EQ(cmd.Wait().error().Text(), "signal: terminated");
  EXPECT_TRUE(cmd.Terminate());  // already finished
}

TEST(CommandTest, StartErrors) {
  // The name contains a slash, so no PATH look-up takes place and the failure comes from the start
  // itself. Wait() then still counts the command as not started.
  Command missing("/nonexistent/tool", {});
  EXPECT_EQ(missing.Start().error().Text(), "fork/exec /nonexistent/tool: no such file or directory");
  EXPECT_EQ(missing.Wait().error().Text(), "exec: not started");

  // Without a slash the name is looked up at construction; the look-up error is kept and surfaces
  // only in Start().
  Command unknown("kelvara-no-such-tool", {});
  EXPECT_EQ(unknown.Start().error().Text(),
            "exec: \"kelvara-no-such-tool\": executable file not found in $PATH");

  Command bare;
  EXPECT_EQ(bare.Start().error().Text(), "exec: no command");

  Command nul = Shell("true");
  // The explicit length 5 counts A, =, x, NUL and y. Built from the literal alone, the string
  // would stop at the NUL and hold just "A=x".
  nul.env = std::vector<std::string>{std::string("A=x\0y", 5)};
  EXPECT_EQ(nul.Start().error().Text(), "exec: environment variable contains NUL");

  Command cancel_without_context = Shell("true");
  cancel_without_context.cancel = [] { return base::Status(); };
  EXPECT_EQ(cancel_without_context.Start().error().Text(),
            "exec: command with a non-nil Cancel was not created with CommandContext");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context has ended before Start() is called, so Start() returns its error and no child
  // comes into being.
  cancel();
  Command done = Command::WithContext(ctx, "/bin/true", {});
  EXPECT_EQ(done.Start().error().Text(), "context canceled");
  EXPECT_FALSE(done.Started());
}

TEST(CommandTest, LookPathFindsTheProgram) {
  Command cmd("sh", {"-c", "exit 0"});
  // Checked before Start(), because the constructor has already resolved the bare name to a full
  // path.
  EXPECT_EQ(cmd.path.front(), '/');
  ASSERT_TRUE(cmd.Start());
  EXPECT_TRUE(cmd.Wait());
}

TEST(CommandTest, ContextEndKillsByDefault) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Command cmd = Command::WithContext(ctx, "/bin/sh", {"-c", "echo ready; exec sleep 1000"});
  cmd.stdout_stream = CommandStream::Pipe();
  ASSERT_TRUE(cmd.Start());
  platform::Fd out = cmd.TakeStdoutPipe();
  ASSERT_EQ(ReadLine(out.Get()), "ready");
  cancel();
  base::Status waited = cmd.Wait();
  ASSERT_FALSE(waited);
  // The child's own failure ranks above the context's error, so the kill is reported and not
  // "context canceled".
  EXPECT_EQ(waited.error().Text(), "signal: killed");
}

TEST(CommandTest, CancelActionFailureIsReported) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The script blocks in read until standard input is closed, which lets the test decide when the
  // child exits.
  Command cmd = Command::WithContext(ctx, "/bin/sh", {"-c", "read line; exit 0"});
  cmd.stdin_stream = CommandStream::Pipe();
  base::Signal cancelled;
  cmd.cancel = [&cancelled]() -> base::Status {
    cancelled.Fire();
    return base::Unexpected("no way");
  };
  ASSERT_TRUE(cmd.Start());
  platform::Fd in = cmd.TakeStdinPipe();
  cancel();
  // Makes sure the cancel action has run before the child is released. Otherwise the child could
  // finish first and there would be no cancel failure to report.
  ASSERT_TRUE(cancelled.WaitFor(kSafety));
  in.Reset();  // the child exits cleanly
  EXPECT_EQ(cmd.Wait().error().Text(), "exec: canceling Cmd: no way");
}

TEST(CommandTest, WaitDelayKillsAChildThatIgnoresTheCancel) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Command cmd = Command::WithContext(ctx, "/bin/sh", {"-c", "echo ready; exec sleep 1000"});
  cmd.stdout_stream = CommandStream::Pipe();
  cmd.cancel = [] { return base::Status(); };  // asks nothing of the child
  // The cancel action succeeds without touching the child, so only this limit, counted from the
  // cancel action, ends a sleep of 1000 seconds.
  cmd.wait_delay = 50 * base::kMillisecond;
  ASSERT_TRUE(cmd.Start());
  platform::Fd out = cmd.TakeStdoutPipe();
  ASSERT_EQ(ReadLine(out.Get()), "ready");
  cancel();
  EXPECT_EQ(cmd.Wait().error().Text(), "signal: killed");
}

TEST(CommandTest, CleanExitAfterCancelReportsTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The trap is set before "ready" is printed, so the signal cannot meet the default action. The
  // sleep runs in the background because a shell runs a trap at once while in wait, but would put
  // it off until a foreground sleep had ended.
  Command cmd = Command::WithContext(ctx, "/bin/sh", {"-c", "trap 'exit 0' TERM; echo ready; sleep 1000 & wait"});
  cmd.stdout_stream = CommandStream::Pipe();
  cmd.cancel = [&cmd]() -> base::Status {
    // Signals the shell's pid alone, whereas Terminate() on a tree leader goes to the whole tree.
    // The action runs on the command's own cancel thread, from which Pid() may be called.
    Command terminate("/bin/kill", {"-TERM", std::to_string(cmd.Pid())});
    KV_RETURN_IF_ERROR(terminate.Start());
    return terminate.Wait();
  };
  auto tree = NewTree();  // ends the sleep afterwards
  ASSERT_TRUE(cmd.StartIn(tree));
  platform::Fd out = cmd.TakeStdoutPipe();
  ASSERT_EQ(ReadLine(out.Get()), "ready");
  cancel();
  // The shell exits with 0, so there is no exit error to take precedence and the context's error
  // comes through.
  EXPECT_EQ(cmd.Wait().error().Text(), "context canceled");
  EXPECT_TRUE(cmd.ExitState()->Success());
}

// A grandchild keeps standard error open after the child exited: the wait
// gives up on the stream after the wait delay.
TEST(CommandTest, WaitDelayCutsStreamsHeldByADescendant) {
  Collector err;
  // The background sleep inherits standard error, so the pipe does not reach its end when the
  // shell exits.
  Command cmd = Shell("echo before >&2; sleep 1000 & exit 0");
  cmd.stderr_stream = CommandStream::Writer(err.Writer());
  cmd.wait_delay = 100 * base::kMillisecond;
  auto tree = NewTree();  // ends the sleep afterwards
  ASSERT_TRUE(cmd.StartIn(tree));
  base::Status waited = cmd.Wait();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().SameAs(ErrWaitDelay()));
  EXPECT_TRUE(cmd.ExitState()->Success());
  // Cutting the stream does not discard what was copied before the delay ran out.
  EXPECT_EQ(err.text, "before\n");
}

TEST(CommandTest, WriterErrorIsReportedAfterAClearExit) {
  // Exit code 0 matters here: a failing child's exit error would be returned instead of the
  // writer's.
  Command cmd = Shell("echo x; exit 0");
  cmd.stdout_stream =
      CommandStream::Writer([](std::string_view) { return base::Status(base::Unexpected("sink full")); });
  ASSERT_TRUE(cmd.Start());
  EXPECT_EQ(cmd.Wait().error().Text(), "sink full");
}

}  // namespace
}  // namespace kelvara::processrun
