// The executable's front door: the top-level dispatcher, the runner
// subcommands' usage and exit statuses, and the native launcher's mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "blackbox/harness.h"
#include "build_info.h"

namespace kelvara::blackbox {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runner cases compare this whole text with stderr, alongside status 2, for a missing subcommand,
// an unknown one, and --version followed by another word. The comparison is exact, so a change to
// the program's usage has to be made here too, down to the trailing newline.
constexpr std::string_view kRunnerUsage =
    "usage: kelvara runner start [folder]\n"
    "       kelvara runner folders [--json]\n"
    "       kelvara runner serve [--acp] [flags]\n"
    "       kelvara runner --version\n"
    "       kelvara runner programs install [--root <directory>]\n"
    "       kelvara runner retire-process --pid <pid> --process-instance-id <id> --process-key "
    "<key>\n"
    "       kelvara runner grok-auth-placeholder\n"
    "\n"
    "start serves a folder of this machine as a project, until Ctrl-C; folders lists the "
    "folders it serves. kelvara runs the others: serve is the Runner itself.\n";

// Expected when runner programs is followed by nothing or by an unknown word. Once install is
// given, a bad flag or -h produces that subcommand's own flag messages instead, which those cases
// match by substring.
constexpr std::string_view kProgramsUsage =
    "usage: kelvara runner programs install [--root <directory>]\n";

// The NativeLauncher cases expect exactly this on stderr, with empty stdout and status 127, for
// login, no words and --version alike: in that mode these words no longer choose a top-level
// command.
constexpr std::string_view kNativeFailure = "managed_native_cli_launch_failed\n";

// Expected when there are words for the chat client but no usable tools URL. With no words at all,
// the same condition prints the usage on stderr instead.
constexpr std::string_view kNoToolsURL =
    "The kelvara command works inside a kelvara chat: it reaches the chat's commands through "
    "KELVARA_TOOLS_URL, which this shell does not have.\n";

// The tables below fill this by position, so the order of the fields matters: inserting or moving
// one changes what the existing initializers mean.
struct Case {
  std::string name;
  std::vector<std::string> args;
  // NAME=value entries for the child. An entry with nothing after the equals sign is a variable
  // that is set but empty, which the launcher cases tell apart from an absent one.
  std::vector<std::string> env;
  int status;
  std::string out;  // exact
  std::string err;  // exact, unless err_has is set
  // Last and defaulted, so a case can leave it out. When it is set, err is not looked at, which
  // suits messages whose ending varies, such as the cause of a failed connection.
  std::string err_has = {};
};

class EntryTest : public ::testing::TestWithParam<Case> {};

TEST_P(EntryTest, AnswersWithItsStatusAndOutput) {
  const Case& c = GetParam();
  const RunResult r = RunKelvara(c.args, {.env = c.env});
  // The status is compared only for a child reported as exited; otherwise the test ends here.
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  // Every string contains the empty string, so HasSubstr with an empty err_has would pass whatever
  // stderr held. Branching here means that a case with both fields empty, such as Help, demands an
  // empty stderr.
  if (c.err_has.empty()) {
    EXPECT_EQ(r.err, c.err);
  } else {
    EXPECT_THAT(r.err, HasSubstr(c.err_has));
  }
}

// The same text serves two routes: --help, -h and help alone give it on stdout with status 0,
// while no words without a usable tools URL gives it on stderr with status 2. The escaped bytes
// are the UTF-8 ellipsis, three bytes for one character, so byte offsets after it on that line run
// two ahead of the visible column.
std::string UsageText() {
  return "kelvara runs a chat's kelvara commands from the agent's shell, and connects this\n"
         "machine to kelvara.\n"
         "\n"
         "  kelvara                          List what the chat's commands work on\n"
         "  kelvara <noun>                   A noun's commands, such as kelvara chat\n"
         "  kelvara <noun> <verb> --help     A command's arguments and the rules that name it\n"
         "  kelvara <noun> <verb> --schema   Full input/output schemas and examples as JSON\n"
         "  kelvara help rules               How chats, messages and work orders work\n"
         "  kelvara <noun> <verb> <value>\xE2\x80\xA6 --<flag> <value>  Run a command; --json "
         "'<json>', or\n"
         "                                   --json - from stdin, gives every argument as one "
         "JSON object\n"
         "\n"
         "  Example: kelvara chat send \"Check the parser\" --to chat_2\n"
         "  Exit status: 0 the command ran (its result on stdout), 1 its tool refused (the "
         "reason\n"
         "  on stderr), 2 it could not run, as outside a running turn.\n"
         "\n"
         "This machine: kelvara login, kelvara runner start, kelvara update, kelvara skill and\n"
         "kelvara --version; each takes --help.\n";
}

// Built from the build's own version constant, so a version bump needs no edit here.
const std::string kVersionLine = std::string("kelvara ") + buildinfo::kVersion + "\n";

// Misuse of the command line gives status 2, and so does -h on install; a well-formed command that
// fails gives 1. KELVARA_RUNNER_STDOUT_ERRORS copies the serve error to stdout when its value is 1
// with blanks around it, but not when it is true. Without enrolment, start explains itself on
// stderr, while folders --json puts one JSON object on stdout, with the angle brackets escaped.
// The last argument names each test after its case, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runner, EntryTest,
    ::testing::Values(
        Case{"NoWord", {"runner"}, {}, 2, "", std::string(kRunnerUsage)},
        Case{"UnknownWord", {"runner", "stats"}, {}, 2, "", std::string(kRunnerUsage)},
        Case{"VersionWithMore", {"runner", "--version", "x"}, {}, 2, "", std::string(kRunnerUsage)},
        Case{"GrokWithWord", {"runner", "grok-auth-placeholder", "now"}, {}, 2, "",
             "usage: kelvara runner grok-auth-placeholder\n"},
        Case{"ProgramsAlone", {"runner", "programs"}, {}, 2, "", std::string(kProgramsUsage)},
        Case{"ProgramsOtherWord", {"runner", "programs", "list"}, {}, 2, "",
             std::string(kProgramsUsage)},
        Case{"ProgramsBadFlag", {"runner", "programs", "install", "--force"}, {}, 2, "", "",
             "flag provided but not defined: -force"},
        Case{"ProgramsHelp", {"runner", "programs", "install", "-h"}, {}, 2, "", "",
             "program root (default: the Runner user's program folder)"},
        // A root that cannot hold folders stops at the first program, before
        // any download.
        Case{"ProgramsInstallFails", {"runner", "programs", "install", "--root", "/dev/null/programs"}, {}, 1,
             "", "", "Google Antigravity could not be installed in this sandbox. (runtime_software_install_failed)\n"},
        Case{"ServeWithoutEngine", {"runner", "serve"}, {}, 1, "", "", "msg=\"runner stopped\""},
        Case{"ServeErrorOnStdout", {"runner", "serve"}, {"KELVARA_RUNNER_STDOUT_ERRORS= 1\t"}, 1,
             "kelvara runner: --engine-url and --runner-id are required\n", "",
             "runner stopped"},
        Case{"ServeErrorNotOnStdoutForTrue", {"runner", "serve"},
             {"KELVARA_RUNNER_STDOUT_ERRORS=true"}, 1, "", "", "runner stopped"},
        Case{"StartNotEnrolled", {"runner", "start"}, {}, 1, "",
             "This machine is not enrolled with kelvara. Run kelvara login --server https://<your kelvara "
             "address> first.\n"},
        Case{"FoldersNotEnrolled", {"runner", "folders", "--json"}, {}, 1,
             "{\"code\":\"not_enrolled\",\"event\":\"error\",\"message\":\"This machine is not enrolled with "
             "kelvara. Run kelvara login --server https://\\u003cyour kelvara address\\u003e first.\"}\n",
             ""}),
    [](const auto& p) { return p.param.name; });

// A tools URL made only of slashes and blanks counts as none: the value " / " still gives the
// usage, and "///" still gives the missing-URL message. The loopback URL passes that check and
// fails at the connection, so only the fixed start of its message is matched. help alone is the
// usage, but help rules is passed on to the chat client and fails for want of a URL.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, EntryTest,
    ::testing::Values(
        Case{"Help", {"--help"}, {}, 0, UsageText(), ""},
        Case{"ShortHelpIgnoresRest", {"-h", "whatever"}, {}, 0, UsageText(), ""},
        Case{"HelpAlone", {"help"}, {}, 0, UsageText(), ""},
        Case{"HelpRulesGoesToChatClient", {"help", "rules"}, {}, 2, "", std::string(kNoToolsURL)},
        Case{"VersionIgnoresRest", {"--version", "x", "y"}, {}, 0, kVersionLine, ""},
        Case{"NoWordsNoToolsURL", {}, {}, 2, "", UsageText()},
        Case{"NoWordsBlankToolsURL", {}, {"KELVARA_TOOLS_URL= / "}, 2, "", UsageText()},
        Case{"WordsNoToolsURL", {"chat", "send", "hi"}, {}, 2, "", std::string(kNoToolsURL)},
        Case{"WordsSlashOnlyToolsURL", {"chat"}, {"KELVARA_TOOLS_URL=///"}, 2, "",
             std::string(kNoToolsURL)},
        Case{"ChatClientUnreachable", {"chat"}, {"KELVARA_TOOLS_URL=http://127.0.0.1:9/"}, 2, "", "",
             "The kelvara command could not reach this chat's Runner: "},
        Case{"LoginNeedsAServer", {"login"}, {}, 2, "",
             "Name your kelvara server: kelvara login --server https://<your kelvara address>\n"},
        // This build names no release server.
        Case{"UpdateWithoutAReleaseServer", {"update"}, {}, 1, "", "",
             "kelvara could not check for a newer release: "},
        Case{"SkillOfAnUnknownName", {"skill", "list"}, {}, 2, "",
             "kelvara skill has no skill named list; it prints and installs kelvara, kelvara-automation, "
             "kelvara-factory.\n"},
        Case{"SkillNotInThisBuild", {"skill", "kelvara-factory"}, {}, 2, "",
             "the kelvara-factory skill is missing from this kelvara: open skills/kelvara-factory/SKILL.md: file "
             "does not exist\n"}),
    [](const auto& p) { return p.param.name; });

// KELVARA_NATIVE_PROVIDER is a presence test: empty counts. Only two
// runner subcommands stay reachable under it.
INSTANTIATE_TEST_SUITE_P(
    NativeLauncher, EntryTest,
    ::testing::Values(
        Case{"EmptyProviderLogin", {"login"}, {"KELVARA_NATIVE_PROVIDER="}, 127, "",
             std::string(kNativeFailure)},
        Case{"NoWords", {}, {"KELVARA_NATIVE_PROVIDER=claude-code"}, 127, "",
             std::string(kNativeFailure)},
        Case{"RunnerAlone", {"runner"}, {"KELVARA_NATIVE_PROVIDER="}, 127, "",
             std::string(kNativeFailure)},
        Case{"RunnerServe", {"runner", "serve"}, {"KELVARA_NATIVE_PROVIDER="}, 127, "",
             std::string(kNativeFailure)},
        Case{"RunnerVersion", {"runner", "--version"}, {"KELVARA_NATIVE_PROVIDER="}, 127, "",
             std::string(kNativeFailure)},
        Case{"TopLevelVersion", {"--version"}, {"KELVARA_NATIVE_PROVIDER=x"}, 127, "",
             std::string(kNativeFailure)},
        Case{"WithProgramsRoot", {"--version"},
             {"KELVARA_NATIVE_PROVIDER=codex", "KELVARA_NATIVE_PROGRAMS_ROOT=/nonexistent"}, 127,
             "", std::string(kNativeFailure)},
        Case{"RetireProcessExempt",
             {"runner", "retire-process", "--pid", "7", "--process-instance-id", "i",
              "--process-key", "k"},
             {"KELVARA_NATIVE_PROVIDER="}, 1,
             "{\"outcome\":\"refused\",\"reason\":\"signal_unavailable\",\"escalated\":false}\n",
             ""},
        Case{"RetireProcessExemptWithBadFlags", {"runner", "retire-process", "--nope"},
             {"KELVARA_NATIVE_PROVIDER="}, 1,
             "{\"outcome\":\"refused\",\"reason\":\"invalid_request\",\"escalated\":false}\n", ""},
        Case{"GrokExemptUsage", {"runner", "grok-auth-placeholder", "x"},
             {"KELVARA_NATIVE_PROVIDER="}, 2, "",
             "usage: kelvara runner grok-auth-placeholder\n"}),
    [](const auto& p) { return p.param.name; });

// Character 36 is offset 35, as offsets count from zero.
TEST(EntryUsageText, SecondColumnStartsAtCharacter36) {
  const RunResult r = RunKelvara({"--help"});
  std::vector<std::string> lines;
  size_t start = 0;
  // Each line is cut at its newline, so the final newline adds no empty last entry, and text after
  // it would not be counted.
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(r.out.substr(start, nl - start));
  }
  // Must stop the test on a mismatch, since the fixed indexes below would otherwise read past the
  // end.
  ASSERT_EQ(lines.size(), 17u);
  for (int i = 3; i <= 7; ++i) {
    EXPECT_EQ(lines[i].find_first_not_of(" ", lines[i].find("  ", 2)), 35u) << lines[i];
  }
  // This line continues the description of the one before it and has no command, so its first
  // character is already in the second column.
  EXPECT_EQ(lines[9].find_first_not_of(' '), 35u);
}

// The executable carries the source tree's kelvara skill, and only that one.
TEST(EntrySkill, PrintsTheEmbeddedSkillAndInstallsOnlyIt) {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "KELVARA_SOURCE_DIR is not set";
  const RunResult printed = RunKelvara({"skill"});
  EXPECT_EQ(printed.status, 0);
  // Byte for byte, so nothing may be added or trimmed when the skill is printed.
  EXPECT_EQ(printed.out, ReadFile(std::string(src) + "/skills/kelvara/SKILL.md"));
  EXPECT_EQ(printed.err, "");

  TempDir project;
  // No skill is named, which asks for all of them. That fails at the first one this build does not
  // carry, with status 2.
  const RunResult all = RunKelvara({"skill", "install", "--project", project.path()});
  EXPECT_EQ(all.status, 2);
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err,
            "the kelvara-automation skill is missing from this kelvara: open skills/kelvara-automation/SKILL.md: "
            "file does not exist\n");
  const RunResult one = RunKelvara({"skill", "install", "kelvara", "--project", project.path()});
  EXPECT_EQ(one.status, 0) << one.err;
  // The installed copy differs from the printed one: a marker comment follows the line that closes
  // the front matter.
  EXPECT_THAT(ReadFile(project / ".agents/skills/kelvara/SKILL.md"),
              HasSubstr("\n---\n<!-- Installed by `kelvara skill install`. Run it again to update this skill. -->\n"));
}

TEST(EntryServeLogging, ServeFailureReachesTheLogFile) {
  TempDir home;
  // The log goes under the temporary home, and this test does not create the logs folder itself.
  const std::string log = home / "logs/runner.jsonl";
  const RunResult r = RunKelvara({"runner", "serve"},
                          {.env = {"KELVARA_RUNNER_LOG_PATH=" + log}, .home = home.path()});
  EXPECT_EQ(r.status, 1);
  // KELVARA_RUNNER_STDOUT_ERRORS is not set here, so the failure must stay off stdout.
  EXPECT_THAT(r.out, IsEmpty());
  // Read after the run has ended, so the closing entries are expected to be on disk by then. The
  // first entry checked shows that logging was up before the missing flags stopped the runner.
  const std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("\"msg\":\"runner structured logging initialized\""));
  EXPECT_THAT(text, HasSubstr("\"msg\":\"runner stopped\""));
  EXPECT_THAT(text, HasSubstr("\"error\":\"--engine-url and --runner-id are required\""));
}

}  // namespace
}  // namespace kelvara::blackbox
