#include "runnertool/acpexec/conformance_skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "runnertool/acpexec/conformance.h"

namespace kelvara::acpexec {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

void Write(const std::string& path, std::string_view data = "x") {
  ASSERT_TRUE(FS().MkdirAll(base::filepath::Dir(path), 0755));
  ASSERT_TRUE(FS().WriteFile(path, data, 0644));
}

TEST(NestedSkillNamesTest, FoldersBelowASkillThatHoldASkillFile) {
  platform::TempFolder dir;
  const std::string a = dir.path() + "/kelvara";
  const std::string b = dir.path() + "/kelvara-sandbox";
  Write(a + "/SKILL.md");
  Write(a + "/templates/SKILL.md");
  Write(a + "/deep/er/inner/SKILL.txt");
  Write(a + "/lower/skill.md");
  Write(a + "/notes/README.md");
  Write(b + "/SKILL.md");
  Write(b + "/templates/SKILL.md");
  ASSERT_TRUE(FS().Mkdir(b + "/SKILL.folder", 0755));
  auto names = NestedSkillNames({a + "/", b});
  ASSERT_TRUE(names) << names.error().Text();
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_THAT(sorted, ElementsAre("inner", "templates", "templates")) << "duplicates kept, folders skipped";

  auto missing = NestedSkillNames({dir.path() + "/absent"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("read the sandbox skill " + dir.path() + "/absent: "))
      << missing.error().Text();
}

TEST(CheckSkillListingTest, EverySandboxSkillAndNoNestedOne) {
  const std::vector<std::string> all = {"own", "kelvara", "kelvara-automation", "kelvara-factory", "kelvara-sandbox"};
  EXPECT_TRUE(CheckSkillListing("codex-cli", all, {"templates"}));
  struct Case {
    std::vector<std::string> listed;
    std::string want;
  };
  const Case cases[] = {
      {{"kelvara", "kelvara-factory", "kelvara-sandbox"},
       R"(codex-cli does not read the sandbox's kelvara-automation skill; it lists ["kelvara" "kelvara-factory" "kelvara-sandbox"])"},
      {{},
       R"(codex-cli does not read the sandbox's kelvara skill; it lists [])"},
      {{"kelvara", "kelvara-automation", "templates", "kelvara-factory", "kelvara-sandbox"},
       "codex-cli lists templates, a skill kept inside a sandbox skill's folder, as a skill of its own; it lists "
       R"(["kelvara" "kelvara-automation" "templates" "kelvara-factory" "kelvara-sandbox"])"},
  };
  for (const Case& c : cases) {
    auto st = CheckSkillListing("codex-cli", c.listed, {"templates"});
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(SkillParsersTest, ReadTheAgentsListings) {
  EXPECT_FALSE(ClaudeCodeInitSkills("not json"));
  EXPECT_FALSE(ClaudeCodeInitSkills(R"({"type":"system","subtype":"hook"})"));
  EXPECT_FALSE(ClaudeCodeInitSkills(R"({"type":"assistant","subtype":"init","skills":["a"]})"));
  auto claude = ClaudeCodeInitSkills(R"({"type":"system","subtype":"init","session_id":"s","skills":["a","kelvara"]})");
  ASSERT_TRUE(claude);
  EXPECT_THAT(*claude, ElementsAre("a", "kelvara"));

  EXPECT_FALSE(CodexSkillsListNames(R"({"id":0,"result":{}})"));
  EXPECT_FALSE(CodexSkillsListNames(R"({"method":"note"})"));
  EXPECT_FALSE(CodexSkillsListNames("{"));
  auto codex = CodexSkillsListNames(
      R"({"id":1,"result":{"data":[{"cwd":"/w","skills":[{"name":"a"},{"name":"off","enabled":false}]},)"
      R"({"skills":[{"name":"kelvara","enabled":true}]}]}})");
  ASSERT_TRUE(codex && *codex);
  EXPECT_THAT(**codex, ElementsAre("a", "kelvara"));
  auto refused = CodexSkillsListNames(R"({"id":1,"error":{"code":-32601,"message":"no such method"}})");
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().Text(), "skills/list: no such method");
  auto bad = CodexSkillsListNames(R"({"id":1,"result":{"data":"x"}})");
  ASSERT_TRUE(bad && !*bad);
  EXPECT_TRUE(bad->error().Text().starts_with("read skills/list: ")) << bad->error().Text();

  auto copilot = CopilotSkillListNames(R"([{"name":"kelvara"},{"name":"disabled","enabled":false},{"name":"x"}])");
  ASSERT_TRUE(copilot);
  EXPECT_THAT(*copilot, ElementsAre("kelvara", "x"));
  EXPECT_FALSE(CopilotSkillListNames(R"({"skills":[]})"));
  auto grok = GrokInspectSkillNames(R"({"version":"1","skills":[{"name":"kelvara","enabled":false},{"name":"y"}]})");
  ASSERT_TRUE(grok);
  EXPECT_THAT(*grok, ElementsAre("y"));
}

TEST(SkillParsersTest, CodexRequestLines) {
  EXPECT_EQ(CodexSkillsRequests("/w \"q\"", "abc"),
            R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"kelvara-runtime-conformance",)"
            R"("title":"kelvara Runtime Conformance","version":"abc"}}})"
            "\n"
            R"({"method":"initialized"})"
            "\n"
            R"({"id":1,"method":"skills/list","params":{"cwds":["/w \"q\""]}})"
            "\n");
}

TEST(ConformanceReadUntilTest, StopsAtTheAwaitedLine) {
  platform::TempFolder dir;
  const base::Context bg = base::Context::Background();
  std::vector<std::string> seen;
  auto record = [&seen](std::string want) {
    return [&seen, want](std::string_view line) {
      seen.emplace_back(line);
      return line == want;
    };
  };
  // The child would run for a minute: the match ends its tree.
  auto matched = ConformanceReadUntil(bg, "/bin/sh", {"-c", "printf 'a\\r\\nb\\n'; exec sleep 60"}, dir.path(),
                                      {"PATH=/usr/bin:/bin"}, std::nullopt, record("b"));
  ASSERT_TRUE(matched) << matched.error().Text();
  EXPECT_TRUE(*matched);
  EXPECT_THAT(seen, ElementsAre("a", "b"));

  seen.clear();
  auto none = ConformanceReadUntil(bg, "/bin/sh", {"-c", "echo one; echo two >&2"}, dir.path(), {}, std::nullopt,
                                   record("b"));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_THAT(seen, ElementsAre("one"));

  seen.clear();
  auto echoed = ConformanceReadUntil(bg, "/bin/cat", {}, dir.path(), {}, std::string("x\ny\n"), record("y"));
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_TRUE(*echoed);

  auto [short_ctx, cancel] = base::WithTimeout(bg, std::chrono::milliseconds(200));
  auto silent = ConformanceReadUntil(short_ctx, "/bin/sleep", {"30"}, dir.path(), {}, std::nullopt, record("b"));
  cancel();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "no answer from sleep: context deadline exceeded");
}

}  // namespace
}  // namespace kelvara::acpexec
