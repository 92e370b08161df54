/*
 * Runs tables of command lines and script paths through CommandSummary() and ScriptName(),
 * comparing each result with the exact text expected.
 */
#include "resources/processes/command_summary.h"

#include <gtest/gtest.h>

namespace kelvara::processes {
namespace {

TEST(CommandSummaryTest, Table) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // The two rows of repeated letters sit on either side of the 40-character limit: 41 falls back
  // to comm, 40 is kept. The bash row shows the cap of two added words, since "two" is dropped.
  const Case cases[] = {
      {{"/usr/bin/node", "/app/node_modules/@scope/pkg/bin/cli.js"}, "node pkg"},
      {{"/usr/bin/node", "/app/node_modules/pkg/dist/index.mjs", "serve"}, "node pkg serve"},
      {{"/usr/bin/node", "--inspect"}, "node"},
      {{"/usr/bin/node", "./server.js", "--port", "3"}, "node server.js"},
      {{"/usr/bin/python3", "../tools/main.py"}, "python3 main.py"},
      {{"/usr/bin/node", "/srv/app/main.js"}, "node main.js"},  // generic, but not in node_modules
      {{"bash", "~/bin/run.sh", "one", "two"}, "bash run.sh one"},
      {{"C:\\tools\\git.exe", "status"}, "git status"},
      {{"/opt/my tool/x"}, "comm"},
      {{"tool\targ"}, "comm"},
      {{}, "comm"},
      {{"-bash"}, "comm"},
      {{"/usr/bin/" + std::string(41, 'a')}, "comm"},
      {{"/usr/bin/" + std::string(40, 'a')}, std::string(40, 'a')},
      {{"git", "commit", "-m", "secret message"}, "git commit"},
      {{"git", "my secret"}, "git"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandSummary(c.argv, "comm"), c.want) << ::testing::PrintToString(c.argv);
  }
}

TEST(ScriptNameTest, Table) {
  // The inner node_modules wins over x, and the scope @s is left out.
  EXPECT_EQ(ScriptName("/a/node_modules/x/node_modules/@s/inner/lib/entry.js"), "inner");
  // The file name @scope is not a generic script name, so it is returned unchanged.
  EXPECT_EQ(ScriptName("/a/node_modules/@scope"), "@scope");
  EXPECT_EQ(ScriptName("/a/node_modules/tool/run"), "tool");
  EXPECT_EQ(ScriptName("/a/node_modules/tool/other.js"), "other.js");
  EXPECT_EQ(ScriptName("/a/b/c.tar.gz"), "c.tar.gz");
}

}  // namespace
}  // namespace kelvara::processes
