/*
 * Runs shell commands through RunNativeCommand and then reads the observation folder back, so the
 * writer and the reader are tested together. Each run is judged on two sides: the returned state
 * and error, and the record left on disk. Together the cases show which outcomes count as errors
 * (validation, a failed start, a refusing callback) and which are merely recorded (a non-zero
 * exit, a signal, an incomplete capture).
 */
#include "processrun/native_command.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/sync.h"
#include "platform/test_util.h"
#include "processrun/native_observation.h"
#include "processrun/test_util.h"

namespace kelvara::processrun {
namespace {

using platform::TempFolder;

// Counts published records only, as temporary files do not end in ".json". An unreadable folder
// gives an empty list.
std::vector<std::string> JsonFiles(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = platform::DefaultFileSystem().ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.ends_with(".json")) out.push_back(e.name);
  }
  return out;
}

TEST(NativeChildEnvironmentTest, DropsEveryLauncherVariable) {
  EXPECT_EQ(NativeChildEnvironment({"KELVARA_NATIVE_PROVIDER=codex", "KELVARA_RUNNER_ID=r", "HOME=/h"}),
            std::vector<std::string>{"HOME=/h"});
}

// Validation comes before the writer is created, so a refused command leaves the folder empty.
TEST(RunNativeCommandTest, RelativeExecutableWritesNothing) {
  TempFolder dir;
  Command cmd("bin/claude", {});
  cmd.path = "bin/claude";
  NativeRunResult r = RunNativeCommand(cmd, dir.path());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "managed_runtime_invalid: managed command requires an absolute executable");
  EXPECT_TRUE(JsonFiles(dir.path()).empty());
}

TEST(RunNativeCommandTest, MissingExecutableLeavesOneRecord) {
  TempFolder dir;
  Command cmd("/nonexistent/claude", {});
  // Starts at -1 so that the 0 expected below can only come from the callback, which is called
  // even though no child exists.
  int started_with = -1;
  NativeRunResult r = RunNativeCommand(cmd, dir.path(), [&](int pid) {
    started_with = pid;
    return base::Status();
  });
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "fork/exec /nonexistent/claude: no such file or directory");
  EXPECT_FALSE(r.state.has_value());
  EXPECT_EQ(started_with, 0);
  EXPECT_EQ(JsonFiles(dir.path()).size(), 1u);
  ProcessObservation o = ReadNativeObservation(dir.path());
  // RecordStart is not reached after a failed start, so the record has no pid. It exists because
  // the start error's text was written as if it were standard error.
  EXPECT_FALSE(o.pid.has_value());
  EXPECT_EQ(o.exit_absence_reason, "not_observed");
  EXPECT_NE(o.stderr_excerpt.absence_reason, "not_observed") << "the start error was recorded";
}

TEST(RunNativeCommandTest, ExitStatusThreeIsObservedAsThree) {
  TempFolder dir;
  Command cmd = Shell("echo ENOENT >&2; exit 3");
  cmd.env->push_back("KELVARA_NATIVE_PROVIDER=claude");
  int started_with = 0;
  NativeRunResult r = RunNativeCommand(cmd, dir.path(), [&](int pid) {
    started_with = pid;
    return base::Status();
  });
  // Exit status 3 is an outcome and not a failure of the run: it appears in the state and in the
  // record while `error` stays empty.
  EXPECT_FALSE(r.error.has_value()) << r.error->Text();
  ASSERT_TRUE(r.state.has_value());
  EXPECT_EQ(r.state->code, 3);
  ProcessObservation o = ReadNativeObservation(dir.path());
  EXPECT_EQ(o.pid, started_with);
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_EQ(o.exit_absence_reason, "");
  EXPECT_EQ(o.stderr_excerpt.text, "ENOENT");
}

TEST(RunNativeCommandTest, TheNativeProgramNeverSeesLauncherVariables) {
  std::string seen;
  Command cmd = Shell("echo \"${KELVARA_NATIVE_PROVIDER-unset}\"");
  cmd.env->push_back("KELVARA_NATIVE_PROVIDER=claude");
  cmd.stdout_stream = CommandStream::Writer([&](std::string_view chunk) {
    seen.append(chunk);
    return base::Status();
  });
  // The empty folder name turns recording off; the command still runs and its environment is still
  // filtered. "${NAME-unset}" prints "unset" only if the variable is missing altogether.
  NativeRunResult r = RunNativeCommand(cmd, "");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(seen, "unset\n");
}

TEST(RunNativeCommandTest, KilledChild) {
  TempFolder dir;
  // The shell kills itself, so there is a signal and no exit code. The record names the signal,
  // which is enough for the exit to count as observed.
  Command cmd = Shell("kill -KILL $$");
  NativeRunResult r = RunNativeCommand(cmd, dir.path());
  EXPECT_FALSE(r.error.has_value());
  ASSERT_TRUE(r.state.has_value());
  EXPECT_EQ(r.state->String(), "signal: killed");
  ProcessObservation o = ReadNativeObservation(dir.path());
  EXPECT_GT(o.pid.value_or(0), 0);
  EXPECT_FALSE(o.exit_code.has_value());
  EXPECT_EQ(o.signal, "SIGKILL");
  EXPECT_EQ(o.exit_absence_reason, "");
}

TEST(RunNativeCommandTest, LongStandardErrorIsTruncatedAndMarked) {
  TempFolder dir;
  base::Mutex mu;
  std::size_t passed = 0;
  // 9993 bytes of noise, then a keyword line: 10000 bytes in all.
  Command cmd = Shell("head -c 9993 /dev/zero | tr '\\0' x >&2; printf '\\nEPIPE\\n' >&2");
  cmd.stderr_stream = CommandStream::Writer([&](std::string_view chunk) {
    // Chunks may arrive on another thread. `passed` is read without the lock only after the run
    // has returned.
    base::MutexLock lock(mu);
    passed += chunk.size();
    return base::Status();
  });
  NativeRunResult r = RunNativeCommand(cmd, dir.path());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(passed, 10000u) << "the caller's stream gets everything";
  ProcessObservation o = ReadNativeObservation(dir.path());
  // Of the 10000 bytes the record's tail keeps the last 8192 and drops 1808, which sets the mark.
  // The keyword line is at the end and survives.
  EXPECT_TRUE(o.stderr_excerpt.truncated);
  EXPECT_EQ(o.stderr_excerpt.text, "EPIPE");
  EXPECT_EQ(o.exit_code, 0);
}

// The child exits but leaves a grandchild holding its standard error: the
// wait ends after the wait delay, without an error, and the record says the
// capture failed. The grandchild reads our pipe and ends when we close it.
TEST(RunNativeCommandTest, StandardErrorHeldByAGrandchild) {
  TempFolder dir;
  // A shell without job control gives background commands /dev/null as standard input, so the pipe
  // is first saved as descriptor 3. cat redirects its output but keeps the inherited standard
  // error open, which is what delays the wait.
  Command cmd = Shell("exec 3<&0; cat <&3 >/dev/null & exit 0");
  cmd.stdin_stream = CommandStream::Pipe();
  // A positive delay is kept by RunNativeCommand, so the test waits about 100 ms and not the
  // managed default.
  cmd.wait_delay = 100 * base::kMillisecond;
  platform::Fd in;
  // RunNativeCommand blocks until the run is over, so the callback, called between start and wait,
  // is where the test can take the pipe. Resetting it later gives cat its end of file.
  NativeRunResult r = RunNativeCommand(cmd, dir.path(), [&](int) {
    in = cmd.TakeStdinPipe();
    return base::Status();
  });
  in.Reset();
  EXPECT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_EQ(r.state->code, 0);
  ProcessObservation o = ReadNativeObservation(dir.path());
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.stderr_excerpt.absence_reason, "capture_failed");
  EXPECT_TRUE(o.stderr_excerpt.truncated);
}

TEST(RunNativeCommandTest, RefusedStartCallbackKillsTheChild) {
  TempFolder dir;
  // exec puts the sleep in the shell's place, so killing the child's pid leaves no grandchild
  // behind.
  Command cmd = Shell("exec sleep 1000");
  NativeRunResult r = RunNativeCommand(cmd, dir.path(), [](int) {
    return base::Status(base::Unexpected("writer refused"));
  });
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "writer refused");
  EXPECT_EQ(r.state->String(), "signal: killed");
}

}  // namespace
}  // namespace kelvara::processrun
