/*
 * Runs real programs through Run and checks the captured output, the returned error and the fate
 * of processes left over. The commands are small shell scripts and mkfifo, so a POSIX system is
 * needed. Where timing matters, the tests wait for an event, such as a printed word or a FIFO
 * reaching its end, and not for a fixed time.
 */
#include "processrun/run.h"

#include <gtest/gtest.h>

#include <string>

#include "base/sync.h"
#include "base/task.h"
#include "platform/file_system.h"
#include "processrun/test_util.h"

namespace kelvara::processrun {
namespace {

struct Buffer {
  base::Mutex mu;
  std::string text;
  // The returned writer holds `this`, so the buffer must outlive the run it is passed to.
  OutputWriter Writer() {
    return [this](std::string_view chunk) {
      base::MutexLock lock(mu);
      text.append(chunk);
      return base::Status();
    };
  }
};

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "KELVARA_RUNNER_TOKEN=secret"};

TEST(RunTest, CapturesOutputAndFiltersTheEnvironment) {
  Buffer out, err;
  std::vector<std::string> env = kEnv;
  // The two spellings carry different values, so the output shows that both get through and
  // neither replaces the other.
  env.insert(env.end(), {"http_proxy=http://lower:1", "HTTP_PROXY=http://upper:2"});
  base::Status ran = processrun::Run(
      base::Context::Background(), out.Writer(), err.Writer(), false, "sh",
      {"-c", "pwd; echo \"${KELVARA_RUNNER_TOKEN-unset}\"; echo \"$http_proxy $HTTP_PROXY\"; echo warn >&2"}, "/",
      env);
  ASSERT_TRUE(ran) << ran.error().Text();
  // The token was passed in kEnv, yet the script prints its fallback "unset", which shows that it
  // was filtered out.
  EXPECT_EQ(out.text, "/\nunset\nhttp://lower:1 http://upper:2\n");
  EXPECT_EQ(err.text, "warn\n");
}

TEST(RunTest, ExitStatusIsTheOutcome) {
  // A managed start with an absolute path, so the branch that validates the command and filters
  // its environment is covered too.
  base::Status ran = processrun::Run(base::Context::Background(), nullptr, nullptr, true, "/bin/sh",
                         {"-c", "exit 3"}, "", kEnv);
  ASSERT_FALSE(ran);
  ASSERT_NE(base::As<ExitError>(ran.error()), nullptr);
  EXPECT_EQ(base::As<ExitError>(ran.error())->state.code, 3);
}

TEST(RunTest, StartErrors) {
  struct Case {
    const char* name;
    bool managed;
    std::string program;
    std::string want;
  };
  // The bare name "sh" is refused because of the managed start alone; without it a bare name is
  // looked up in PATH, as the first case shows.
  const Case cases[] = {
      {"not on the path", false, "kelvara-no-such-tool",
       "exec: \"kelvara-no-such-tool\": executable file not found in $PATH"},
      {"managed start needs an absolute path", true, "sh",
       "managed_runtime_invalid: managed command requires an absolute executable"},
      {"missing program", false, "/nonexistent/git", "fork/exec /nonexistent/git: no such file or directory"},
  };
  for (const Case& c : cases) {
    base::Status ran = processrun::Run(base::Context::Background(), nullptr, nullptr, c.managed, c.program, {},
                           "", kEnv);
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().Text(), c.want) << c.name;
  }
}

TEST(RunTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The script would print at once, so this staying false shows that nothing ran.
  bool wrote = false;
  base::Status ran = processrun::Run(ctx, [&](std::string_view) { wrote = true; return base::Status(); }, nullptr,
                         false, "/bin/sh", {"-c", "echo started"}, "", kEnv);
  EXPECT_EQ(ran.error().Text(), "context canceled");
  EXPECT_FALSE(wrote);
}

// The context ends while the child and a grandchild run: the tree is
// terminated, and a child that then exits cleanly still yields the
// context's error.
TEST(RunTest, ContextEndTerminatesTheTree) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Signal ready;
  // The script prints "ready" after its trap is set and the background sleep is started.
  // Cancelling on that word means the TERM handler is in place, so the shell exits with 0 and not
  // by the signal.
  auto out = [&](std::string_view chunk) {
    if (chunk.find("ready") != std::string_view::npos) ready.Fire();
    return base::Status();
  };
  base::TaskGroup tasks;
  base::Status ran = base::Status();
  tasks.Go([&] {
    ran = processrun::Run(ctx, out, nullptr, false, "/bin/sh",
              {"-c", "trap 'exit 0' TERM; sleep 1000 & echo ready; wait"}, "", kEnv);
  });
  ASSERT_TRUE(ready.WaitFor(kSafety));
  cancel();
  // `ran` is written by the task, so it may be read only after this.
  tasks.Wait();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "context canceled");
}

// A grandchild left running after the child exited is ended by Run. It
// holds the write end of a FIFO; the read end reaches its end once the
// grandchild has gone.
TEST(RunTest, DescendantsLeftBehindAreEnded) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  auto dir = fs.MkdirTemp("", "kelvara-run-*");
  ASSERT_TRUE(dir.has_value());
  const std::string fifo = *dir + "/held";
  ASSERT_TRUE(processrun::Run(base::Context::Background(), nullptr, nullptr, false, "mkfifo", {fifo}, "", kEnv));
  // Non-blocking, because a plain read-only open of a FIFO waits for a writer and none exists yet.
  // It has to come before the next run, as the shell's own open for writing waits for a reader.
  auto reader = fs.OpenFile(fifo, platform::kReadOnly | platform::kNonBlock, 0);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();

  std::vector<std::string> env = kEnv;
  env.push_back("F=" + fifo);
  base::Status ran = processrun::Run(base::Context::Background(), nullptr, nullptr, false, "/bin/sh",
                         {"-c", "exec 3>\"$F\"; sleep 1000 & exit 0"}, "", env);
  EXPECT_TRUE(ran) << ran.error().Text();
  // The sleep inherits descriptor 3 from the shell. If Run did not terminate the tree after the
  // wait, the sleep would hold the FIFO open for 1000 seconds and this read would give up after
  // kSafety, 20 seconds.
  EXPECT_TRUE(ReadToEnd((*reader)->Fd()).has_value());
  (void)(*reader)->Close();
  (void)fs.RemoveAll(*dir);
}

}  // namespace
}  // namespace kelvara::processrun
