/*
 * Checks the status and the error text of ProgramsExit, mostly against fake programs whose
 * catalogue and failures are scripted. Programs bundles the script, the call record and the
 * streams, and Run builds the fake from them, so the script must be set before Run. The last test
 * swaps in the built-in programs to cover the real installer.
 */
#include "cmd/kelvara/programs_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/kelvara/test_services.h"
#include "platform/environment.h"

namespace kelvara::cmd {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// The default catalogue has three programs, enough to show one before a failure and one after it.
struct Programs {
  cmdtest::Script script;
  std::shared_ptr<cmdtest::Calls> calls = std::make_shared<cmdtest::Calls>();
  cmdtest::RecordedStdio io;

  Programs() {
    script.catalog = {{.name = "claude-code", .version = "2.1.0"},
                      {.name = "codex", .version = "0.9.1"},
                      {.name = "grok-build", .version = "1.0.0"}};
  }
  int Run(const Words& words) {
    const cmdtest::FakePrograms programs(script, calls);
    return ProgramsExit(words, io.stdio(), programs);
  }
};

TEST(ProgramsExit, InstallsEveryProgramInOrder) {
  Programs p;
  EXPECT_EQ(p.Run({"install", "--root", "/srv/programs"}), 0);
  // The version printed is the catalogue's, while the directory is the fake installer's. That is
  // why 2.1.0 stands beside 1.0-abc, and it shows which source each part of the line has.
  EXPECT_EQ(p.io.err->Text(),
            "installed claude-code 2.1.0 in /srv/programs/claude-code/1.0-abc\n"
            "installed codex 0.9.1 in /srv/programs/codex/1.0-abc\n"
            "installed grok-build 1.0.0 in /srv/programs/grok-build/1.0-abc\n");
  EXPECT_EQ(p.io.out->Text(), "");
  EXPECT_THAT(p.calls->Log(), Contains("set-root /srv/programs"));
}

TEST(ProgramsExit, DefaultRootIsBelowHome) {
  Programs p;
  // With nothing to install, the run ends with 0 and leaves only the choice of root to check.
  p.script.catalog.clear();
  EXPECT_EQ(p.Run({"install"}), 0);
  base::MutexLock lock(p.calls->mu);
  // Only the end of the path is compared, because the home folder depends on the machine.
  EXPECT_TRUE(p.calls->installer_root.ends_with("/.local/share/kelvara/programs"))
      << p.calls->installer_root;
}

TEST(ProgramsExit, StopsAtTheFirstFailure) {
  struct Case {
    bool install_error;
    std::string failure_line;
  };
  // The first case fails with an InstallError and so ends with its code in parentheses; the second
  // is a plain error without one.
  for (const Case& c : {Case{true, "npm could not install codex (npm_install_failed)\n"},
                        Case{false, "disk full\n"}}) {
    Programs p;
    p.script.ensure_fails = {"codex"};
    p.script.ensure_fails_with_install_error = c.install_error;
    EXPECT_EQ(p.Run({"install"}), 1);
    // The full text is compared, so a line for grok-build, which follows codex, would fail the
    // test.
    EXPECT_EQ(p.io.err->Text(),
              "installed claude-code 2.1.0 in " + platform::ProcessEnvironment().Get("HOME") +
                  "/.local/share/kelvara/programs/claude-code/1.0-abc\n" + c.failure_line);
  }
}

TEST(ProgramsExit, UsageErrors) {
  const std::string usage = "usage: kelvara runner programs install [--root <directory>]\n";
  struct Case {
    Words words;
    std::string err;
  };
  // {"--root", "/x"} gets the usage line because the first word has to be "install". The relative
  // path passes the flag parser and fails only at the later check for an absolute root.
  for (const Case& c : {Case{{}, usage}, Case{{"list"}, usage}, Case{{"--root", "/x"}, usage},
                        Case{{"install", "--root", "relative/dir"}, "--root must be absolute\n"}}) {
    Programs p;
    EXPECT_EQ(p.Run(c.words), 2);
    EXPECT_EQ(p.io.err->Text(), c.err);
  }
  // Kept out of the table because this text comes from the flag parser, and only a part of it is
  // compared.
  Programs p;
  EXPECT_EQ(p.Run({"install", "--root"}), 2);
  EXPECT_THAT(p.io.err->Text(), HasSubstr("flag needs an argument: -root"));
}

TEST(ProgramsExit, InstallerFailureIsStatus1) {
  // The error has no program to name, so its text is the whole output, and the status is 1 and not
  // the 2 of a usage error.
  Programs p;
  p.script.installer_fails = true;
  EXPECT_EQ(p.Run({"install"}), 1);
  EXPECT_EQ(p.io.err->Text(), "installer unavailable\n");
}

// The built-in services install with the real installer; a root that
// cannot hold folders stops at the first program before any download.
TEST(ProgramsExit, BuiltinProgramsInstallWithTheRealInstaller) {
  cmdtest::RecordedStdio io;
  // /dev/null is not a directory, so no folder can be made below it, whatever rights the test runs
  // with.
  EXPECT_EQ(ProgramsExit({"install", "--root", "/dev/null/programs"}, io.stdio(), *BuiltinAgentPrograms()), 1);
  // The log record and the final message both reach io.err, so the record is looked for inside the
  // text and the message at its end.
  EXPECT_THAT(io.err->Text(), HasSubstr("msg=agent_program_install_failed program=antigravity-cli"));
  EXPECT_THAT(io.err->Text(), ::testing::EndsWith("Google Antigravity could not be installed in this sandbox. "
                                                  "(runtime_software_install_failed)\n"));
}

}  // namespace
}  // namespace kelvara::cmd
