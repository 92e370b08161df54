/*
 * Tests the launcher against scripted services that log each call, with streams and environment
 * held in memory. Launcher holds a working setup; a test alters its script or env, calls Run, then
 * checks the status, the streams and the recorded calls. Alterations must come before Run, which
 * builds the fake services from the script. The last test uses DefaultServices instead of the
 * fakes.
 */
#include "cmd/kelvara/native_cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/kelvara/test_services.h"

namespace kelvara::cmd {
namespace {

using ::testing::ElementsAre;

const AgentProgram kAdapter{.name = "claude-code-acp", .kind = "adapter"};
const AgentProgram kCli{.name = "claude-code", .kind = "cli"};

// The defaults describe a successful launch, so a test changes only what it is about. calls is
// shared with the fake services, which lets a test read the record after Run has returned.
struct Launcher {
  cmdtest::Script script;
  std::shared_ptr<cmdtest::Calls> calls = std::make_shared<cmdtest::Calls>();
  cmdtest::RecordedStdio io;
  // The blanks around the root, like those around the provider in Run, show that both values are
  // trimmed before use.
  std::map<std::string, std::string, std::less<>> env = {
      {"KELVARA_NATIVE_PROGRAMS_ROOT", " /srv/programs "}};

  // The adapter comes first and the cli second, the order in which Launch reads the pair.
  Launcher() { script.provider_programs = std::make_pair(kAdapter, kCli); }

  int Run(const Words& args = {"/usr/bin/kelvara", "--print", "hello"}) {
    return NativeCLIExit(args, io.stdio(), " claude-code ", "/tmp/observe",
                         cmdtest::MapLookup(env), cmdtest::FakeServices(script, calls));
  }
};

TEST(NativeCLIExit, RunsTheInstalledProgramAndExitsWithItsCode) {
  Launcher l;
  l.env["KELVARA_NATIVE_WRITER_DIRECTORY"] = "/run/writer";
  l.env["KELVARA_NATIVE_WRITER_TOKEN"] = "tok";
  l.script.run_state = platform::ExitStatus{.exited = true, .code = 3};
  EXPECT_EQ(l.Run(), 3);
  EXPECT_EQ(l.io.err->Text(), "");
  // The exact order matters: the writer step comes before the run because the run happens inside
  // its callback. "installed claude-code" also shows that the cli was picked, not claude-code-acp.
  EXPECT_THAT(l.calls->Log(),
              ElementsAre("provider claude-code", "new-installer", "installed claude-code",
                          "launch claude-code", "writer /run/writer tok", "run"));
  // The recorded fields are read directly from here on, so the lock is held to the end of the
  // test.
  base::MutexLock lock(l.calls->mu);
  EXPECT_EQ(l.calls->installer_root, "/srv/programs");
  EXPECT_THAT(l.calls->installer_env, ElementsAre("PATH=/filtered/bin"));
  ASSERT_TRUE(l.calls->command.has_value());
  EXPECT_EQ(l.calls->command->path, "/opt/node/bin/node");
  // The launch arguments first, then the launcher's own, in order.
  EXPECT_THAT(l.calls->command->args, ElementsAre("/root/cli/index.js", "--print", "hello"));
  EXPECT_THAT(l.calls->command->env, ElementsAre("PATH=/filtered/bin"));
  EXPECT_EQ(l.calls->observation_dir, "/tmp/observe");
}

// Both states come from a run that itself succeeded: one holds no state, the other a child ended
// by signal 9 with code -1. Launch returns 127 as a status for them, which keeps stderr empty.
TEST(NativeCLIExit, NoExitCodeIs127WithoutTheFailureLine) {
  for (std::optional<platform::ExitStatus> state :
       {std::optional<platform::ExitStatus>(), std::optional(platform::ExitStatus{
                                                   .exited = false, .code = -1, .signal = 9})}) {
    Launcher l;
    l.script.run_state = state;
    EXPECT_EQ(l.Run(), 127);
    EXPECT_EQ(l.io.err->Text(), "");
  }
}

TEST(NativeCLIExit, EveryFailureIsOneLineAnd127) {
  struct Case {
    std::string name;
    std::function<void(Launcher&)> arrange;
  };
  // The cases follow the order of the steps in Launch, from the provider lookup to the run itself,
  // with one broken in each.
  const Case cases[] = {
      {"unknown provider", [](Launcher& l) { l.script.provider_programs.reset(); }},
      {"no programs root", [](Launcher& l) { l.env.erase("KELVARA_NATIVE_PROGRAMS_ROOT"); }},
      {"relative programs root",
       [](Launcher& l) { l.env["KELVARA_NATIVE_PROGRAMS_ROOT"] = "programs"; }},
      {"installer", [](Launcher& l) { l.script.installer_fails = true; }},
      {"not installed", [](Launcher& l) { l.script.not_installed = true; }},
      {"no Node.js", [](Launcher& l) { l.script.launch_fails = true; }},
      {"writer refused", [](Launcher& l) { l.script.writer_refuses = true; }},
      {"child could not start", [](Launcher& l) { l.script.run_fails = true; }},
  };
  for (const Case& c : cases) {
    // A fresh Launcher for each case keeps one case's changes and output out of the next.
    Launcher l;
    c.arrange(l);
    EXPECT_EQ(l.Run(), 127) << c.name;
    EXPECT_EQ(l.io.err->Text(), "managed_native_cli_launch_failed\n") << c.name;
    EXPECT_EQ(l.io.out->Text(), "") << c.name;
  }
}

TEST(NativeCLIExit, BuiltinServicesFailWithTheLine) {
  cmdtest::RecordedStdio io;
  // The root is absolute, so the path check in Launch is not what fails here.
  EXPECT_EQ(NativeCLIExit({"kelvara"}, io.stdio(), "codex", "",
                          cmdtest::MapLookup({{"KELVARA_NATIVE_PROGRAMS_ROOT", "/srv"}}),
                          DefaultServices()),
            127);
  EXPECT_EQ(io.err->Text(), "managed_native_cli_launch_failed\n");
}

}  // namespace
}  // namespace kelvara::cmd
