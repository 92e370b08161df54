/*
 * Checks the attribution texts, the environment that AppendHookEnv returns and the hook script as
 * a real shell runs it. The AppendHookEnv tests work on the real file system in temporary folders.
 * HookScriptTest lets AppendHookEnv write the script, then runs it with sh on message files,
 * mostly in a fresh git repository, so those tests need sh, git and awk on the machine.
 */
#include "commitattribution/commitattribution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "platform/file_system.h"
#include "platform/test_util.h"

namespace kelvara::commitattribution {
namespace {

using platform::DefaultFileSystem;
using platform::RunShell;
using platform::TempFolder;

// Compares the exact text, so it also pins the key order, the escaping of < and > and the emoji
// left as plain UTF-8 bytes.
TEST(ClaudeSettingsJSON, HoldsOnlyTheAttributionKey) {
  EXPECT_EQ(ClaudeSettingsJSON(),
            "{\"attribution\":{\"commit\":\"Co-authored-by: kelvara \\u003cbot@kelvara.dev\\u003e\","
            "\"pr\":\"\xF0\x9F\xA4\x96 Generated with [kelvara](https://kelvara.dev)\","
            "\"sessionUrl\":false}}");
}

// One row: env goes in, and either want comes back or the call fails with error, which is read
// only when want is empty.
struct EnvCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> want;  // empty when it must fail
  const char* error = "";
};

// The vectors are compared in order: a replaced entry keeps its place and a new one goes to the
// end. In the second case the count at index 0 turns from 3 to 5, KEY_3 is overwritten where it
// stands, VALUE_30 is left alone, and VALUE_3, KEY_4 and VALUE_4 are appended.
TEST(AppendHookEnv, SetsTheNumberedEntriesAfterTheInheritedCount) {
  TempFolder dir;
  const std::string folder = dir / "git-hooks";
  const std::string hook = folder + "/prepare-commit-msg";
  const std::vector<EnvCase> cases = {
      {"no count",
       {"PATH=/bin"},
       {"PATH=/bin", "GIT_CONFIG_KEY_0=hook.kelvara-attribution.event",
        "GIT_CONFIG_VALUE_0=prepare-commit-msg",
        "GIT_CONFIG_KEY_1=hook.kelvara-attribution.command", "GIT_CONFIG_VALUE_1=" + hook,
        "GIT_CONFIG_COUNT=2"}},
      {"count 3 with its key 3 taken",
       {"GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_3=core.pager", "GIT_CONFIG_VALUE_30=x"},
       {"GIT_CONFIG_COUNT=5", "GIT_CONFIG_KEY_3=hook.kelvara-attribution.event",
        "GIT_CONFIG_VALUE_30=x", "GIT_CONFIG_VALUE_3=prepare-commit-msg",
        "GIT_CONFIG_KEY_4=hook.kelvara-attribution.command", "GIT_CONFIG_VALUE_4=" + hook}},
      {"the last count wins and a bare name is replaced",
       {"GIT_CONFIG_COUNT=9", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_1"},
       {"GIT_CONFIG_COUNT=3", "GIT_CONFIG_COUNT=1",
        "GIT_CONFIG_KEY_1=hook.kelvara-attribution.event", "GIT_CONFIG_VALUE_1=prepare-commit-msg",
        "GIT_CONFIG_KEY_2=hook.kelvara-attribution.command", "GIT_CONFIG_VALUE_2=" + hook}},
      {"a similar name is not the count",
       {"GIT_CONFIG_COUNTX=7"},
       {"GIT_CONFIG_COUNTX=7", "GIT_CONFIG_KEY_0=hook.kelvara-attribution.event",
        "GIT_CONFIG_VALUE_0=prepare-commit-msg",
        "GIT_CONFIG_KEY_1=hook.kelvara-attribution.command", "GIT_CONFIG_VALUE_1=" + hook,
        "GIT_CONFIG_COUNT=2"}},
      {"negative count", {"GIT_CONFIG_COUNT=-1"}, {}, "inherited GIT_CONFIG_COUNT is not a count"},
      {"word count", {"GIT_CONFIG_COUNT=two"}, {}, "inherited GIT_CONFIG_COUNT is not a count"},
      {"empty count", {"GIT_CONFIG_COUNT="}, {}, "inherited GIT_CONFIG_COUNT is not a count"},
      {"overflowing count",
       {"GIT_CONFIG_COUNT=9223372036854775807"},
       {},
       "inherited GIT_CONFIG_COUNT is not a count"},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> input = c.env;
    auto got = AppendHookEnv(input, folder);
    EXPECT_EQ(input, c.env);  // the input is left alone
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AppendHookEnv, RefusesHookFoldersGitConfigCannotHold) {
  TempFolder dir;
  for (const char* bad : {" ", "\t", "\r", "\n", "\"", "'"}) {
    const std::string folder = dir / (std::string("a") + bad + "b");
    auto got = AppendHookEnv({}, folder);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "commit attribution hook path is not safe for git config");
    // An absent folder shows that the path is checked before MkdirAll runs.
    EXPECT_FALSE(DefaultFileSystem().Lstat(folder));  // nothing written
  }
}

TEST(AppendHookEnv, WritesTheScriptExecutableInAPrivateFolder) {
  TempFolder dir;
  const std::string folder = dir / "cache/kelvara-runner/git-hooks";
  const std::string hook = folder + "/prepare-commit-msg";
  ASSERT_TRUE(AppendHookEnv({}, folder));
  auto& fs = DefaultFileSystem();
  EXPECT_EQ(fs.ReadFile(hook).value_or(""), HookScript());
  EXPECT_EQ(fs.Stat(hook)->Perm(), 0755u);
  EXPECT_EQ(fs.Stat(folder)->Perm(), 0700u);

  // A changed script is rewritten, an unchanged one only gets its mode back,
  // and no temporary file is left behind either way.
  ASSERT_TRUE(fs.WriteFile(hook, "#!/bin/sh\nexit 1\n", 0600));
  // The text differs, so a new file is renamed over the old one.
  ASSERT_TRUE(AppendHookEnv({}, folder));
  EXPECT_EQ(fs.ReadFile(hook).value_or(""), HookScript());
  ASSERT_TRUE(fs.Chmod(hook, 0700));
  // The inode tells the two ways apart: a rename would put another file under this name, while the
  // same number shows that only the mode was changed.
  auto before = fs.Stat(hook);
  ASSERT_TRUE(AppendHookEnv({}, folder));
  EXPECT_EQ(fs.Stat(hook)->ino, before->ino);
  EXPECT_EQ(fs.Stat(hook)->Perm(), 0755u);
  auto entries = fs.ReadDir(folder);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "prepare-commit-msg");
}

TEST(AppendHookEnv, ReturnsTheFileSystemError) {
  TempFolder dir;
  ASSERT_TRUE(DefaultFileSystem().WriteFile(dir / "file", "", 0600));
  // A regular file stands where a parent folder is needed. The failed read of the script is not an
  // error in itself; the attempt to create the folder is what fails.
  auto got = AppendHookEnv({}, dir / "file/hooks");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("not a directory"), std::string::npos) << got.error().Text();
}

// Runs the hook script with sh in a fresh repository on one message.
class HookScriptTest : public ::testing::Test {
 protected:
  // Only the script file is wanted from AppendHookEnv; its environment is dropped, since the tests
  // call the script directly and not through git commit. The tmp folder must exist first, because
  // mktemp does not create it.
  void SetUp() override {
    ASSERT_TRUE(AppendHookEnv({}, dir_ / "hooks"));
    ASSERT_TRUE(DefaultFileSystem().Mkdir(dir_ / "tmp", 0700));
    ASSERT_TRUE(Shell("git init -q repo"));
  }

  // Runs the command from the temporary folder. HOME and GIT_CONFIG_NOSYSTEM keep the user's and
  // the machine's git settings out of the result, and TMPDIR sends the script's temporary files to
  // a folder that Run can inspect. Without the export, the programs started by the command might
  // not see these values.
  bool Shell(const std::string& command) {
    return RunShell("cd '" + dir_.path() + "' && HOME='" + dir_.path() +
                    "' GIT_CONFIG_NOSYSTEM=1 TMPDIR='" + (dir_ / "tmp") + "' && export HOME " +
                    "GIT_CONFIG_NOSYSTEM TMPDIR && " + command);
  }

  // The message after the hook ran on it, with the blank lines folded as
  // git's clean-up of a commit message folds them (dropped lines leave
  // theirs behind).
  std::string Run(const std::string& message) {
    const std::string file = dir_ / "repo/.git/COMMIT_EDITMSG";
    EXPECT_TRUE(DefaultFileSystem().WriteFile(file, message, 0644));
    // The cleaned text goes to a second file first, as the shell would empty COMMIT_EDITMSG before
    // git could read it. Without its -s option, stripspace keeps lines that start with #, which
    // the editor's comment case relies on.
    EXPECT_TRUE(Shell("cd repo && sh ../hooks/prepare-commit-msg .git/COMMIT_EDITMSG && "
                      "git stripspace <.git/COMMIT_EDITMSG >.git/clean && "
                      "mv .git/clean .git/COMMIT_EDITMSG"));
    // An empty folder shows that the script's exit trap removed both of its mktemp files.
    EXPECT_TRUE(DefaultFileSystem().ReadDir(dir_ / "tmp")->empty());
    return DefaultFileSystem().ReadFile(file).value_or("<unreadable>");
  }

  TempFolder dir_;
};

// The older trailer goes because the filter matches the product's name with whatever address,
// after which the present one is added. Ampere Smith stays because only blanks may stand between
// an agent's name and the <, so amp does not match. Git puts the trailer above the editor's
// comment lines.
TEST_F(HookScriptTest, AddsTheProductTrailerOnceAndDropsOtherAgentsLines) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  const std::string own = "Co-authored-by: kelvara <bot@kelvara.dev>\n";
  const std::vector<Case> cases = {
      {"plain message", "Fix the parser\n", "Fix the parser\n\n" + own},
      {"own trailer kept once", "Fix the parser\n\n" + own, "Fix the parser\n\n" + own},
      {"older own trailer replaced",
       "Fix the parser\n\nCo-Authored-By: Kelvara <old@example.com>\n",
       "Fix the parser\n\n" + own},
      {"foreign agents' lines dropped, people's kept",
       "Fix the parser\n\n"
       "\xF0\x9F\xA4\x96 Generated with [Claude Code](https://claude.com/claude-code)\n\n"
       "Signed-off-by: Jane Roe <jane@example.com>\n"
       "Co-Authored-By: Claude <noreply@anthropic.com>\n"
       "Co-authored-by: Copilot <175728472+Copilot@users.noreply.github.com>\n"
       "Co-authored-by: Cursor Agent <cursoragent@cursor.com>\n"
       "Generated-by: gemini <g@example.com>\n"
       "Co-authored-by: Codex <noreply@openai.com>\n"
       "Claude-Session: 1234\n",
       "Fix the parser\n\nSigned-off-by: Jane Roe <jane@example.com>\n" + own},
      {"a person named like no agent stays",
       "Fix\n\nCo-authored-by: Ampere Smith <amp@example.com>\n",
       "Fix\n\nCo-authored-by: Ampere Smith <amp@example.com>\n" + own},
      {"comments of the editor stay below",
       "Fix\n# Please enter the commit message\n",
       "Fix\n\n" + own + "# Please enter the commit message\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.message), c.want);
  }
}

// Each state is made as a folder, even where git itself uses a file, which is enough because the
// script tests only for existence. The message holds a line that the filter would drop, so an
// unchanged text proves that the script ended early.
TEST_F(HookScriptTest, LeavesTheMessageAloneWhileGitReplaysCommits) {
  for (const char* state : {"rebase-merge", "rebase-apply", "CHERRY_PICK_HEAD", "REVERT_HEAD",
                            "sequencer"}) {
    SCOPED_TRACE(state);
    const std::string path = dir_ / (std::string("repo/.git/") + state);
    ASSERT_TRUE(DefaultFileSystem().Mkdir(path, 0700));
    EXPECT_EQ(Run("pick\n\nCo-Authored-By: Claude <noreply@anthropic.com>\n"),
              "pick\n\nCo-Authored-By: Claude <noreply@anthropic.com>\n");
    ASSERT_TRUE(DefaultFileSystem().Remove(path));
  }
}

// Shell reports the exit status, so each call must end with 0: with no argument, with a missing
// file and in a folder outside a repository.
TEST_F(HookScriptTest, EndsQuietlyWithoutAMessageOrARepository) {
  EXPECT_TRUE(Shell("cd repo && sh ../hooks/prepare-commit-msg"));
  EXPECT_TRUE(Shell("cd repo && sh ../hooks/prepare-commit-msg missing"));
  ASSERT_TRUE(DefaultFileSystem().Mkdir(dir_ / "plain", 0700));
  ASSERT_TRUE(DefaultFileSystem().WriteFile(dir_ / "plain/msg", "Fix\n", 0644));
  // The ceiling stops git's search for a repository at the temporary folder, so one that happens
  // to enclose it on the test machine is not found.
  EXPECT_TRUE(Shell("cd plain && GIT_CEILING_DIRECTORIES='" + dir_.path() +
                    "' sh ../hooks/prepare-commit-msg msg"));
  EXPECT_EQ(DefaultFileSystem().ReadFile(dir_ / "plain/msg").value_or(""), "Fix\n");
}

}  // namespace
}  // namespace kelvara::commitattribution
