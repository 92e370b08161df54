/*
 * Exercises process spawning against real children, mostly small shell scripts, and checks
 * streams, exit texts, start errors, signal state, waiting and reaping. Most tests fill a
 * SpawnOptions, call Process::Spawn, drive the child through its pipes and then collect its status
 * with Wait. Blocking children are released by closing a pipe or by a kill, so ordering does not
 * rest on sleeps. The reaper test changes process-wide state by making the test program a child
 * subreaper.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "platform/child_internal.h"
#include "platform/process_test_util.h"
#include "platform/signals.h"
#include "platform/test_util.h"

namespace kelvara::platform {
namespace {

base::Context Bg() { return base::Context::Background(); }

TEST(ProcessTest, PipesEnvironmentFolderAndArguments) {
  TempFolder dir;
  // The first extra argument after a `sh -c` script becomes $0, not $1, which is why "zero" fills
  // $0 and "one" fills $1 in the expected line.
  SpawnOptions o = Shell("read line; echo \"$line|$FOO|$(pwd)|$0|$1\"; echo oops >&2");
  o.argv.push_back("zero");
  o.argv.push_back("one");
  o.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  o.dir = dir.path();
  o.in = o.out = o.err = Stdio::Piped();
  auto p = Process::Spawn(o);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_TRUE(WriteAll((*p)->Stdin().Get(), "hi\n"));
  (*p)->Stdin().Reset();
  // The temporary folder may be reached through a link while pwd prints the resolved path, hence
  // EvalSymlinks. Reading stdout to its end before stderr cannot deadlock here, because "oops"
  // fits easily in the stderr pipe.
  EXPECT_EQ(*ReadToEnd((*p)->Stdout().Get()), "hi|bar|" + *DefaultFileSystem().EvalSymlinks(dir.path()) + "|zero|one\n");
  EXPECT_EQ(*ReadToEnd((*p)->Stderr().Get()), "oops\n");
  auto st = (*p)->Wait(Bg());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(st->String(), "exit status 0");
}

// Each script ends its own shell, by exit or by a signal sent to $$. A child ended by a signal has
// no exit code, so `code` is expected to be -1 and the text names the signal instead.
TEST(ProcessTest, ExitStatusTexts) {
  struct Case {
    std::string script;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"exit 3", "exit status 3", 3},
      {"kill -KILL $$", "signal: killed", -1},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -INT $$", "signal: interrupt", -1},
  };
  for (const Case& c : cases) {
    auto p = Process::Spawn(Shell(c.script));
    ASSERT_TRUE(p.has_value());
    auto st = (*p)->Wait(Bg());
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->String(), c.text);
    EXPECT_EQ(st->code, c.code);
  }
  EXPECT_EQ(SignalName(SIGKILL), "SIGKILL");
  EXPECT_EQ(SignalText(64), "signal 64");
}

TEST(ProcessTest, StartErrorsReadLikeGo) {
  SpawnOptions missing;
  missing.path = "/nonexistent/tool";
  auto p = Process::Spawn(missing);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "fork/exec /nonexistent/tool: no such file or directory");
  EXPECT_TRUE(base::Is(p.error(), base::ErrNotExist()));

  SpawnOptions bad_dir = Shell("true");
  bad_dir.dir = "/nonexistent";
  p = Process::Spawn(bad_dir);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "chdir /nonexistent: no such file or directory");

  TempFolder dir;
  // Mode 0644 has no execute bit, so exec is refused with EACCES even when the tests run as root.
  ASSERT_TRUE(DefaultFileSystem().WriteFile(dir / "data", "x", 0644));
  SpawnOptions not_exec;
  not_exec.path = dir / "data";
  p = Process::Spawn(not_exec);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "fork/exec " + (dir / "data") + ": permission denied");
}

// The `s` suffix keeps the bytes after the NUL; a plain literal would stop there. If the values
// were passed on as C strings, "/tmp\0/x" would shrink to "/tmp" and the child would start in a
// folder nobody asked for. The refusal names the program, whichever field held the NUL.
TEST(ProcessTest, NulByteInAnArgumentOrTheEnvironmentRefusesTheStart) {
  using namespace std::string_literals;
  SpawnOptions in_arg = Shell("echo \"$0\"");
  in_arg.argv.push_back("a\0b"s);
  SpawnOptions in_env = Shell("true");
  in_env.env = std::vector<std::string>{"X=a\0b"s};
  SpawnOptions in_dir = Shell("true");
  in_dir.dir = "/tmp\0/x"s;
  for (const SpawnOptions* o : {&in_arg, &in_env, &in_dir}) {
    auto p = Process::Spawn(*o);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), "fork/exec /bin/sh: invalid argument");
  }
}

TEST(ProcessTest, ChildGetsCleanSignalsAndOnlyItsStreams) {
  IgnoreSigpipe();
  // A descriptor that is not close-on-exec, as an Asio socket may be.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be hidden among the child's own standard streams, and the listing below
  // could not show the leak.
  ASSERT_GE(leaked, 3);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);

  SpawnOptions o;
  o.path = "/bin/sh";
  // Blocked and ignored signals are inherited through fork and exec, so the status lines grep
  // prints for itself also show what the shell was started with.
  o.argv = {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/$$/fd"};
  o.out = Stdio::Piped();
  auto p = Process::Spawn(o);
  // The mask is restored and the descriptor closed before the first assertion on the result, so a
  // failed spawn does not leave SIGUSR1 blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(p.has_value());
  const std::string out = *ReadToEnd((*p)->Stdout().Get());
  ASSERT_TRUE((*p)->Wait(Bg()));
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  // The listing of the shell's descriptors follows the two status lines.
  const std::size_t ign = out.find("SigIgn");
  ASSERT_NE(ign, std::string::npos);
  EXPECT_EQ(out.substr(out.find('\n', ign) + 1), "0\n1\n2\n") << out;
}

TEST(ProcessTest, WaitGivesUpWithContextAndKillEndsTheChild) {
  // With exec, sleep replaces the shell and keeps its pid, so Kill() hits the sleeping process
  // itself and leaves no grandchild behind.
  auto p = Process::Spawn(Shell("exec sleep 1000"));
  ASSERT_TRUE(p.has_value());
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(20));
  auto st = (*p)->Wait(ctx);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(base::ErrContextDeadlineExceeded()));
  // Running out of time ends the wait, not the child: TryWait still has no status, and a later
  // Wait can collect the real one.
  EXPECT_FALSE((*p)->TryWait().has_value());
  ASSERT_TRUE((*p)->Kill());
  st = (*p)->Wait(Bg());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  // Already finished: success.
  EXPECT_TRUE((*p)->Terminate());
  EXPECT_TRUE((*p)->Kill());
}

TEST(ProcessTest, ConcurrentWaitersSeeOneStatus) {
  // The shell blocks in read until stdin is closed below, so it cannot exit while the waiters are
  // being started. At end of file read fails, and the script still goes on to exit 7.
  SpawnOptions o = Shell("read x; exit 7");
  o.in = Stdio::Piped();
  auto q = Process::Spawn(o);
  ASSERT_TRUE(q.has_value());
  std::vector<std::thread> waiters;
  std::atomic<int> sevens{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto st = (*q)->Wait(Bg());
      if (st && st->code == 7) ++sevens;
    });
  }
  (*q)->Stdin().Reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(sevens.load(), 4);
}

TEST(ProcessTest, ManySpawnsAndWaitsFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        SpawnOptions o;
        o.path = "/bin/true";
        auto p = Process::Spawn(o);
        if (p && (*p)->Wait(Bg()).value_or(ExitStatus{}).Success()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 10 spawns, each counted when its own child exits with success.
  EXPECT_EQ(ok.load(), 80);
}

TEST(ReaperTest, ReapsReleasedChildrenAndOrphans) {
  // Without this, the orphan below would be handed to init or another subreaper further up, and
  // this process could not reap it.
  ASSERT_TRUE(BecomeChildSubreaper());
  auto& registry = internal::ChildRegistry::Get();

  // A released child is reaped when it ends.
  SpawnOptions o = Shell("exit 0");
  auto released = Process::Spawn(o);
  ASSERT_TRUE(released.has_value());
  const int released_pid = (*released)->Pid();
  PidWatch released_watch(released_pid);
  (*released)->Release();
  ASSERT_TRUE(released_watch.WaitGone());
  registry.SyncForTesting();
  siginfo_t si = {};
  // WNOWAIT keeps the probe from reaping anything itself. An unreaped zombie would make waitid
  // return 0, so -1 with ECHILD shows that the child is gone from the process table.
  EXPECT_EQ(::waitid(P_PID, released_pid, &si, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);

  // An orphan: the shell leaves a reader behind and exits; the reader is
  // re-parented to us and reaped once it ends.
  auto keep = MakePipe();
  ASSERT_TRUE(keep.has_value());
  // (A background job's stdin would be /dev/null: hand it ours explicitly.)
  o = Shell("exec 3<&0; cat <&3 >/dev/null 3<&- & echo $!");
  // cat sees end of file once every copy of the write end is closed. The test therefore also
  // relies on the child not having inherited `keep->write`.
  o.in = Stdio::Descriptor(keep->read.Get());
  o.out = Stdio::Piped();
  auto parent = Process::Spawn(o);
  ASSERT_TRUE(parent.has_value());
  keep->read.Reset();
  const int orphan = std::stoi(ReadLine((*parent)->Stdout().Get()));
  PidWatch orphan_watch(orphan);
  ASSERT_TRUE((*parent)->Wait(Bg()).has_value());
  registry.SyncForTesting();
  EXPECT_TRUE(orphan_watch.Alive());
  keep->write.Reset();  // the reader sees end of file and exits
  ASSERT_TRUE(orphan_watch.WaitGone());
  registry.SyncForTesting();
  EXPECT_EQ(::waitid(P_PID, orphan, &si, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kelvara::platform
