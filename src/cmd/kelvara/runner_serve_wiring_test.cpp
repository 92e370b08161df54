// The parts of `runner serve` around the dial options: the debug log the
// serve wrapper holds open across `run`, the installer `--acp` needs, and
// the in-chat command a managed sandbox's terminals find.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cmd/kelvara/runner_exit.h"
#include "cmd/kelvara/runner_serve.h"
#include "cmd/kelvara/test_services.h"
#include "logging/capturing_handler_testing.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "runner/llmdebug/llm_debug.h"

namespace kelvara::cmd {
namespace {

using cmdtest::MapLookup;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The test's shorthand for the real file system: the files and links checked below exist on disk,
// inside temporary folders.
platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

// Gives -1 for a path that cannot be read, so a missing file stays distinct from an empty one (0)
// and fails the `> 0` check below.
std::int64_t SizeOf(const std::string& path) {
  auto info = FS().Stat(path);
  return info ? info->size : -1;
}

// The wrapper opens the debug log before `run` and closes it after `run`
// returned, whatever it returned; a log that cannot open is reported and
// the runner still runs.
TEST(RunnerServeWrapperTest, DebugLogIsOpenForTheWholeRun) {
  platform::TempFolder dir;
  // A plain file, so `file/runner.log` has a parent that is not a folder and cannot be opened.
  ASSERT_TRUE(FS().WriteFile(dir / "file", "x", 0600));
  struct Case {
    std::string log_path;  // KELVARA_RUNNER_LOG_PATH
    // Empty when no debug log is expected; the size checks are then skipped.
    std::string debug_file;
    std::string want_record;
  };
  const Case cases[] = {
      {dir / "runner.log", dir / "kelvara-llm-debug.log.jsonl", "llm debug log initialized"},
      {dir / "file/runner.log", "", "llm debug log unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_path);
    cmdtest::Script script;
    Services services = cmdtest::FakeServices(script, std::make_shared<cmdtest::Calls>());
    // Stays -1 unless the fake serve measures the file, so a run that never got that far fails the
    // size check too.
    std::int64_t during = -1;
    bool ran = false;
    services.commands.serve = [&](const logging::Logger&, const Words&, const Stdio&,
                                  const LookupEnv&) -> base::Status {
      ran = true;
      // Written from inside the run: the record reaches the file only if the wrapper opened the
      // log beforehand.
      llmdebug::LogRequest(llmdebug::NewRequest(1, {}, {}, {}));
      if (!c.debug_file.empty()) during = SizeOf(c.debug_file);
      // Failing on purpose covers the harder path: the exit code must be 1 and the log must still
      // be closed.
      return base::Unexpected("the runner failed");
    };
    cmdtest::RecordedStdio io;
    EXPECT_EQ(RunnerExit({"serve"}, io.stdio(), MapLookup({{"KELVARA_RUNNER_LOG_PATH", c.log_path}}), services),
              1);
    EXPECT_TRUE(ran);
    // The wanted record may land on standard error or in the runner log, so both are searched. The
    // folder is shared, so the second case also reads the first case's runner.log; the two wanted
    // texts must therefore stay different.
    const std::string runner_log = FS().ReadFile(dir / "runner.log").value_or("");
    EXPECT_THAT(io.err->Text() + runner_log, HasSubstr(c.want_record));
    if (c.debug_file.empty()) continue;
    EXPECT_GT(during, 0) << "the run's record reached the debug log";
    // A second record after the run must leave the size as it was; a log still open would grow.
    llmdebug::LogRequest(llmdebug::NewRequest(2, {}, {}, {}));
    EXPECT_EQ(SizeOf(c.debug_file), during) << "closed once run returned";
  }
}

// `--acp` needs the agent-program installer; without a home folder serving
// ends before any dial.
TEST(RunnerServeTest, ACPWithoutAHomeFolderEndsWithTheInstallerError) {
  cmdtest::Script script;
  ServeWiring wiring;
  // The agent programs are faked, so the missing home folder is what stops the command.
  wiring.agent_programs = std::make_shared<cmdtest::FakePrograms>(script, std::make_shared<cmdtest::Calls>());
  platform::ScopedVariable home("HOME", std::nullopt);
  cmdtest::RecordedStdio io;
  base::Status st = RunRunnerServe({"--acp", "--engine-url", "ws://127.0.0.1:1/internal/runner/connect",
                                    "--runner-id", "r"},
                                   io.stdio(), MapLookup({}), wiring);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "resolve the Runner home: $HOME is not defined");
  // Asking for the default installer directly gives the same text, which shows that serving passes
  // that error on unchanged.
  EXPECT_EQ(DefaultProgramInstalls(logging::Logger()).error().Text(),
            "resolve the Runner home: $HOME is not defined");
}

TEST(RunnerServeTest, SandboxTerminalCommandLinkOrWarning) {
  platform::TempFolder dir;
  const std::string exe = dir / "kelvara-runner";
  ASSERT_TRUE(FS().WriteFile(exe, "#!/bin/sh\n", 0755));
  struct Case {
    std::string name;
    // Either lookup may hold an error, which the command installer then meets in place of a path.
    base::Result<std::string> executable;
    base::Result<std::string> cache;
    std::string want_error;  // empty: linked, nothing logged
  };
  const Case cases[] = {
      {"linked", exe, dir / "cache", ""},
      {"no executable", base::Unexpected("readlink /proc/self/exe: denied"), dir / "cache",
       "readlink /proc/self/exe: denied"},
      {"no cache folder", exe, base::Unexpected("$HOME is not defined"),
       "acpexec: no cache folder for the kelvara command: $HOME is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<logging::logtest::CapturingHandler>();
    acpexec::CommandInstallSystem system;
    // Captures the loop's case by reference, which is fine because `system` ends with the same
    // pass.
    system.executable = [&] { return c.executable; };
    system.cache_dir = [&] { return c.cache; };
    LinkSandboxTerminalCommand(system, logging::Logger(capture));
    const std::vector<logging::Record> records = capture->Records();
    if (c.want_error.empty()) {
      EXPECT_TRUE(records.empty());
      // The link sits at `kelvara/bin/kelvara` below the cache folder and must point to the
      // running program's own path.
      EXPECT_EQ(FS().ReadLink(dir / "cache/kelvara/bin/kelvara").value_or(""), exe);
      continue;
    }
    // Asserted rather than expected, since the lines below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::kWarn);
    EXPECT_EQ(records[0].message, "the sandbox's terminals keep the template's kelvara");
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const logging::Attr& a : records[0].attrs) {
      // The error attribute may be held as an error value and the event as a string; both are
      // flattened to text so one matcher can compare them in order.
      attrs.emplace_back(a.key, a.value.kind() == logging::Value::Kind::kError ? a.value.error_value().Text()
                                                                              : a.value.string_value());
    }
    EXPECT_THAT(attrs, ElementsAre(Pair("event", "kelvara_command_unavailable"), Pair("error", c.want_error)));
  }
}

}  // namespace
}  // namespace kelvara::cmd
