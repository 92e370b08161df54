/*
 * Runs `kelvara skill` through SkillExit and checks the exit status, the text on the streams and
 * the files left on disk. The fixture supplies a small tree and a temporary home folder; some
 * tests switch deps_ to the tree compiled into the build. Each Run starts with fresh recorders, so
 * the checks after it see that one run. Installs write to real temporary folders, and repeated
 * ones show what counts as the command's own work.
 */
#include "cmd/kelvara/skill_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/kelvara/test_services.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/test_util.h"

namespace kelvara::cmd {
namespace {

// Printing must give this back unchanged, while an install puts the marker line between the
// closing dashes and the heading.
constexpr std::string_view kFront = "---\nname: kelvara\ndescription: the tools\n---\n# Use kelvara\n";

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

// deps_ points at tree_, and its home_dir reads home_, so they live together in the fixture. A
// test that changes tree_ or deps_ has to do so before calling Run.
class SkillCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // kelvara-sandbox is in the tree but not among the command's skills, so it has to be refused
    // by name and left out of an install of all. kelvara has a second file in a subfolder to cover
    // nested copying.
    tree_ = {{"skills/kelvara/SKILL.md", std::string(kFront)},
             {"skills/kelvara/references/usage.md", "usage\n"},
             {"skills/kelvara-automation/SKILL.md", "---\nname: a\n---\nautomations\n"},
             {"skills/kelvara-factory/SKILL.md", "---\nname: f\n---\nfactories\n"},
             {"skills/kelvara-sandbox/SKILL.md", "---\nname: s\n---\n"}};
    deps_.tree = &tree_;
    deps_.home_dir = [this]() -> base::Result<std::string> { return home_.path(); };
  }
  int Run(Words words) {
    io_ = cmdtest::RecordedStdio();
    return SkillExit(words, io_.stdio(), deps_);
  }
  // A file that cannot be read gives a fixed text, so a comparison fails with a visible value and
  // does not touch an absent result.
  std::string Read(const std::string& path) { return FS().ReadFile(path).value_or("<missing>"); }

  EmbeddedTree tree_;
  SkillDeps deps_;
  platform::TempFolder home_;
  cmdtest::RecordedStdio io_;
};

TEST_F(SkillCommandTest, PrintsAndRefusesNames) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(io_.out->Text(), kFront);
  EXPECT_EQ(Run({"kelvara-factory"}), 0);
  EXPECT_EQ(io_.out->Text(), "---\nname: f\n---\nfactories\n");
  struct Case {
    Words words;
    std::string err;
  };
  // The cases cover an unlisted name, too many words, no place to install to, a dash word where
  // the folder should be, one folder too many and a folder that does not exist.
  const Case cases[] = {
      {{"kelvara-sandbox"},
       "kelvara skill has no skill named kelvara-sandbox; it prints and installs kelvara, kelvara-automation, "
       "kelvara-factory.\n"},
      {{"a", "b"},
       "kelvara skill [name] prints a skill; `kelvara skill install [name] --project [folder]` or `--user` "
       "installs it.\n"},
      {{"install", "kelvara"}, "kelvara skill install takes --project [folder] or --user.\n"},
      {{"install", "--project", "--user"}, "kelvara skill install takes --project [folder] or --user.\n"},
      {{"install", "--project", "a", "b"}, "kelvara skill install takes --project [folder] or --user.\n"},
      {{"install", "--project", "/no/such/folder"}, "The project folder /no/such/folder does not exist.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.words), 2);
    EXPECT_EQ(io_.err->Text(), c.err);
    EXPECT_EQ(io_.out->Text(), "");
  }
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_TRUE(io_.out->Text().starts_with("kelvara skill [kelvara|kelvara-automation|kelvara-factory]\n" +
                                          std::string(33, ' ') + "Print a skill"));
}

// The skills/ folder of the source tree, which the build embeds.
std::string SourceSkills() {
  const std::string src = platform::ProcessEnvironment().Get("KELVARA_SOURCE_DIR");
  return src.empty() ? "" : src + "/skills";
}

TEST_F(SkillCommandTest, BuiltinTreeIsTheSourceFolder) {
  if (SourceSkills().empty()) GTEST_SKIP() << "KELVARA_SOURCE_DIR is not set";
  std::vector<std::string> paths;
  for (const auto& [path, data] : BuiltinSkills()) {
    paths.push_back(path);
    // The keys start with skills/, which SourceSkills already ends with, so that part is cut off
    // before the file is read.
    EXPECT_EQ(data, Read(SourceSkills() + "/" + path.substr(std::string_view("skills/").size()))) << path;
  }
  // The map yields its keys in byte order, where the capital S of SKILL.md comes before the r of
  // references.
  EXPECT_EQ(paths, (std::vector<std::string>{"skills/kelvara/SKILL.md", "skills/kelvara/references/usage.md"}));
  deps_.tree = &BuiltinSkills();
  for (const Words& words : {Words{}, Words{"kelvara"}}) {
    EXPECT_EQ(Run(words), 0);
    EXPECT_EQ(io_.out->Text(), Read(SourceSkills() + "/kelvara/SKILL.md"));
    EXPECT_EQ(io_.err->Text(), "");
  }
  const std::string& text = BuiltinSkills().at("skills/kelvara/SKILL.md");
  EXPECT_TRUE(text.starts_with("---\nname: kelvara\ndescription: ")) << text.substr(0, 80);
  EXPECT_NE(text.find("\n---\n"), std::string::npos);
}

// The two other skills are not written yet: they answer as missing, and an
// install of all three stops before it writes anything.
TEST_F(SkillCommandTest, BuiltinTreeLacksTheOtherTwo) {
  deps_.tree = &BuiltinSkills();
  for (std::string name : {"kelvara-automation", "kelvara-factory"}) {
    EXPECT_EQ(Run({name}), 2);
    EXPECT_EQ(io_.err->Text(), "the " + name + " skill is missing from this kelvara: open skills/" + name +
                                   "/SKILL.md: file does not exist\n");
    EXPECT_EQ(io_.out->Text(), "");
  }
  platform::TempFolder project;
  // Two of the runs ask for all three skills: kelvara itself is found, and the refusal comes from
  // the next name while the plan is still being made. The third run names a missing skill
  // outright.
  for (const Words& words : {Words{"install", "--project", project.path()}, Words{"install", "--user"},
                             Words{"install", "kelvara-factory", "--project", project.path()}}) {
    EXPECT_EQ(Run(words), 2);
    EXPECT_TRUE(io_.err->Text().starts_with("the kelvara-")) << io_.err->Text();
    EXPECT_EQ(io_.out->Text(), "");
  }
  // Not even .agents may have been made in either place.
  EXPECT_EQ(FS().ReadDir(project.path())->size(), 0u);
  EXPECT_EQ(FS().ReadDir(home_.path())->size(), 0u);
}

TEST_F(SkillCommandTest, InstallsTheBuiltinKelvaraSkill) {
  deps_.tree = &BuiltinSkills();
  platform::TempFolder project;
  EXPECT_EQ(Run({"install", "kelvara", "--project", project.path()}), 0) << io_.err->Text();
  EXPECT_EQ(io_.out->Text(), "Installed the kelvara skill in " + project / ".agents/skills/kelvara" +
                                 ", where Codex, Copilot CLI and Grok Build read it, and linked it to " +
                                 project / ".claude/skills/kelvara" + " for Claude Code.\n");
  const std::string& embedded = BuiltinSkills().at("skills/kelvara/SKILL.md");
  // Just past the closing line of the front matter: a newline, three dashes and a newline are 5
  // characters, the same offset that Marked uses.
  const std::size_t body = embedded.find("\n---\n") + 5;
  EXPECT_EQ(Read(project / ".agents/skills/kelvara/SKILL.md"),
            embedded.substr(0, body) + std::string(kSkillInstallMarker) + "\n" + embedded.substr(body));
  // Read through the .claude path, which shows that the relative link resolves.
  EXPECT_EQ(Read(project / ".claude/skills/kelvara/references/usage.md"),
            BuiltinSkills().at("skills/kelvara/references/usage.md"));
  // Ours by its marker: a second install replaces it.
  EXPECT_EQ(Run({"install", "kelvara", "--project", project.path()}), 0) << io_.err->Text();
}

TEST_F(SkillCommandTest, InstallsAllUnderTheHomeAndAgain) {
  const std::string root = home_.path();
  // The first round creates folders and links; the second replaces the folders and keeps the
  // links. Both print the same text, since a link that is already right is also reported as
  // linked.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Run({"install", "--user"}), 0) << io_.err->Text();
    std::string expected;
    for (std::string name : {"kelvara", "kelvara-automation", "kelvara-factory"}) {
      expected += "Installed the " + name + " skill in " + root + "/.agents/skills/" + name +
                  ", where Codex, Copilot CLI and Grok Build read it, and linked it to " + root +
                  "/.claude/skills/" + name + " for Claude Code.\n";
    }
    EXPECT_EQ(io_.out->Text(), expected);
  }
  EXPECT_EQ(Read(root + "/.agents/skills/kelvara/SKILL.md"),
            "---\nname: kelvara\ndescription: the tools\n---\n" + std::string(kSkillInstallMarker) + "\n# Use kelvara\n");
  EXPECT_EQ(Read(root + "/.agents/skills/kelvara/references/usage.md"), "usage\n");
  EXPECT_EQ(*FS().ReadLink(root + "/.claude/skills/kelvara"), "../../.agents/skills/kelvara");
  EXPECT_EQ(FS().Stat(root + "/.agents/skills/kelvara")->Perm(), 0755u);
  EXPECT_EQ(FS().Stat(root + "/.agents/skills/kelvara/SKILL.md")->Perm(), 0644u);
  // The tree holds this skill, but an install of all takes its names from the command's own list.
  EXPECT_FALSE(FS().Stat(root + "/.agents/skills/kelvara-sandbox").has_value());
  // No temporary or set-aside folders stay behind.
  EXPECT_EQ(FS().ReadDir(root + "/.agents/skills")->size(), 3u);
}

// The foreign folder sits in the second of the two places checked for kelvara. Both are checked
// before anything is written, so .agents must not exist afterwards.
TEST_F(SkillCommandTest, ForeignSkillStopsTheWholeInstall) {
  platform::TempFolder project;
  ASSERT_TRUE(FS().MkdirAll(project / ".claude/skills/kelvara", 0755).has_value());
  ASSERT_TRUE(FS().WriteFile(project / ".claude/skills/kelvara/SKILL.md", "mine\n", 0644).has_value());
  EXPECT_EQ(Run({"install", "--project", project.path()}), 2);
  EXPECT_EQ(io_.err->Text(), project / ".claude/skills/kelvara" +
                                 " holds a skill named kelvara that `kelvara skill install` did not write; it "
                                 "stays as it is, and nothing was installed.\n");
  EXPECT_FALSE(FS().Stat(project / ".agents").has_value());
  EXPECT_EQ(Read(project / ".claude/skills/kelvara/SKILL.md"), "mine\n");
}

TEST_F(SkillCommandTest, CopiedEntryIsRecognisedNextTime) {
  platform::TempFolder project;
  // A copy made where no link could be: ours by its marker.
  ASSERT_TRUE(FS().MkdirAll(project / ".claude/skills/kelvara", 0755).has_value());
  ASSERT_TRUE(FS().WriteFile(project / ".claude/skills/kelvara/SKILL.md",
                             "---\n---\n" + std::string(kSkillInstallMarker) + "\nold\n", 0644)
                  .has_value());
  // Only .claude holds a copy, so .agents is filled afresh, and the old copy is replaced by a new
  // copy and not turned into a link.
  EXPECT_EQ(Run({"install", "kelvara", "--project", project.path()}), 0) << io_.err->Text();
  EXPECT_NE(io_.out->Text().find("and copied it to " + project / ".claude/skills/kelvara"), std::string::npos);
  EXPECT_EQ(Read(project / ".claude/skills/kelvara/SKILL.md"), Read(project / ".agents/skills/kelvara/SKILL.md"));
}

TEST_F(SkillCommandTest, UnclosedFrontMatterIsCopiedWithoutMarker) {
  // There is no closing line of dashes, so Marked finds no place for the marker and the text is
  // copied as it is.
  tree_["skills/kelvara/SKILL.md"] = "---\nname: kelvara\n";
  platform::TempFolder project;
  EXPECT_EQ(Run({"install", "kelvara", "--project", project.path()}), 0);
  EXPECT_EQ(Read(project / ".agents/skills/kelvara/SKILL.md"), "---\nname: kelvara\n");
  // Not recognised as ours afterwards.
  EXPECT_EQ(Run({"install", "kelvara", "--project", project.path()}), 2);
  EXPECT_NE(io_.err->Text().find("did not write"), std::string::npos);
}

}  // namespace
}  // namespace kelvara::cmd
