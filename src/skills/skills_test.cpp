/*
 * Tests the tables and the text helpers by themselves, then listing, lookup and install through a
 * Service. The fixture tests write real skill folders below temporary work and home folders, with
 * HOME set to the latter so that the user's own skills cannot answer a lookup. Installs go to a
 * FakeRunner that records its calls and gives a fixed outcome, except in the last test, which runs
 * a shell script named npx through the real runner. HOME and PATH belong to the whole process, so
 * these tests must not run at once inside one process.
 */
#include "skills/skills.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/filepath.h"
#include "base/sync.h"
#include "logging/capturing_handler_testing.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "processrun/test_util.h"

namespace kelvara::skills {
namespace {

// The same file system the service reads through, so what a test writes is what the code finds.
platform::FileSystem& fs = platform::DefaultFileSystem();

// Makes the parent folders first, so a test can name a deep path at once. A failed assertion in
// here ends this helper, not the test that called it.
void WriteFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(fs.MkdirAll(std::string(base::filepath::Dir(path)), 0755));
  ASSERT_TRUE(fs.WriteFile(path, data, 0644));
}

// Builds a whole SKILL.md. Tests call it again with the same arguments to get the content they
// expect back.
std::string Skill(std::string_view name, std::string_view body = "Use it.\n") {
  return "---\nname: " + std::string(name) + "\ndescription: d\n---\n" + std::string(body);
}

// Points HOME at a fresh folder for one test and puts it back after.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as an optional, so that TearDown can tell an unset HOME from an empty one.
    saved_home_ = platform::ProcessEnvironment().Lookup("HOME");
    ASSERT_TRUE(platform::ProcessEnvironment().Set("HOME", home_.path()));
  }
  // GoogleTest calls this also after a failed assertion in the test's body, so later tests get the
  // former HOME back.
  void TearDown() override {
    if (saved_home_) {
      (void)platform::ProcessEnvironment().Set("HOME", *saved_home_);
    } else {
      platform::ProcessEnvironment().Unset("HOME");
    }
  }
  std::string Work(std::string_view rel) const { return work_ / rel; }
  std::string Home(std::string_view rel) const { return home_ / rel; }

  // GoogleTest makes a new fixture object for each test, so both folders start out empty.
  platform::TempFolder work_;
  platform::TempFolder home_;
  std::optional<std::string> saved_home_;
};

// Records every run and answers with a fixed outcome.
class FakeRunner final : public Runner {
 public:
  explicit FakeRunner(RunOutput answer) : answer_(std::move(answer)) {}
  RunOutput Run(const base::Context&, const std::string& dir, const std::string& name,
                const std::vector<std::string>& args) const override {
    // A Service may be called from several threads and they share its runner, so the record needs
    // the lock.
    base::MutexLock lock(mu_);
    calls_.push_back({dir, name, args});
    return answer_;
  }
  struct Call {
    std::string dir;
    std::string name;
    std::vector<std::string> args;
  };
  // Copies under the lock, so the caller can look through the calls without holding it.
  std::vector<Call> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }

 private:
  RunOutput answer_;
  // Run is const in the Runner interface, so both the lock and the record have to be mutable.
  mutable base::Mutex mu_;
  mutable std::vector<Call> calls_ KV_GUARDED_BY(mu_);
};

// "  gemini " shows that the provider is trimmed. "autohand" has a row that says "universal",
// which still may appear only once.
TEST(SkillsTablesTest, InstallAgentsByProvider) {
  struct Case {
    std::string provider;
    std::vector<std::string> agents;
  } cases[] = {
      {"claude-acp", {"universal", "claude-code"}},
      {"  gemini ", {"universal", "gemini-cli"}},
      {"autohand", {"universal"}},
      {"no-such-provider", {"universal"}},
      {"", {"universal"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ResolveInstallAgents(c.provider), c.agents) << c.provider;
  }
}

// The fixed counts make any added or removed row fail here, so a change to a table has to be made
// in this test too. The folder list is sorted and has .codex/skills although no agent's row names
// it.
TEST(SkillsTablesTest, FolderTables) {
  EXPECT_EQ(internal::ProviderSkillAgents().size(), 25u);
  EXPECT_EQ(internal::AgentSkillFolders().size(), 20u);
  EXPECT_EQ(internal::WorkspaceSkillDirectoryNames(),
            (std::vector<std::string>{".agents/skills", ".augment/skills", ".claude/skills", ".codebuddy/skills",
                                      ".codex/skills", ".factory/skills", ".goose/skills", ".junie/skills",
                                      ".kilocode/skills", ".pi/skills", ".qoder/skills", ".qwen/skills",
                                      ".vibe/skills"}));
}

// The third case shows the source's own "@docx" winning over the id, the fourth that a blank id
// adds no "@", and the last that an id alone is not enough.
TEST(SkillsTablesTest, InstallRefs) {
  struct Case {
    std::string source, skill_id;
    std::optional<std::string> ref;  // nullopt: refused
  } cases[] = {
      {"owner/repo", "pdf", "owner/repo@pdf"},
      {" owner/repo ", " pdf ", "owner/repo@pdf"},
      {"owner/repo@docx", "pdf", "owner/repo@docx"},
      {"owner/repo", "  ", "owner/repo"},
      {"  ", "pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ref = internal::BuildInstallRef(c.source, c.skill_id);
    if (c.ref) {
      ASSERT_TRUE(ref) << c.source;
      EXPECT_EQ(*ref, *c.ref);
    } else {
      ASSERT_FALSE(ref);
      EXPECT_EQ(ref.error().Text(), "source or skill_id is required");
    }
  }
}

// Compares the whole list, since the order tells npx's options from the installer's. The package
// version is written out, so moving the pin has to be done here as well.
TEST(SkillsTablesTest, InstallArgsGiveOneAgentFlagThenEachAgent) {
  EXPECT_EQ(internal::InstallArgs("o/r@s", {"universal", "claude-code"}, true),
            (std::vector<std::string>{"--yes", "skills@1.4.1", "add", "o/r@s", "--agent", "universal",
                                      "claude-code", "-y", "--global"}));
  EXPECT_EQ(internal::InstallArgs("o/r", {"universal"}, false),
            (std::vector<std::string>{"--yes", "skills@1.4.1", "add", "o/r", "--agent", "universal", "-y"}));
}

TEST(SkillsTablesTest, TrimForResponse) {
  EXPECT_EQ(internal::TrimForResponse("  out \n"), "out");
  // Sits exactly at the limit and stays whole. One byte more and the "b" is lost and the note
  // added.
  const std::string exact(12000, 'a');
  EXPECT_EQ(internal::TrimForResponse(exact), exact);
  EXPECT_EQ(internal::TrimForResponse(exact + "b"), exact + "\n... (truncated)");
}

// The fallback is "fb" throughout, so that result means no usable name was found. The second case
// has blanks and carriage returns around the fences and the value; the last closes the front
// matter at once, so the name after it is only body text.
TEST(SkillsTablesTest, NameFromContent) {
  struct Case {
    std::string content, name;
  } cases[] = {
      {"---\nname: pdf\n---\nbody", "pdf"},
      {"  ---  \r\nname:  spaced  \r\n --- \r\n", "spaced"},
      {"---\nname: 42\n---\n", "42"},
      {"", "fb"},
      {"name: pdf\n", "fb"},
      {"---\nname: pdf\n", "fb"},                // never closed
      {"---\nname: [unclosed\n---\n", "fb"},     // YAML error
      {"---\nname: [a, b]\n---\n", "fb"},        // not a text
      {"---\n- a list\n---\n", "fb"},            // not a mapping
      {"---\ndescription: x\n---\n", "fb"},      // no name
      {"---\nname: \"  \"\n---\n", "fb"},        // blank name
      {"---\n---\nname: later\n", "fb"},         // empty front matter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::SkillNameFromContent(c.content, "fb"), c.name) << c.content;
  }
}

TEST(SkillsServiceTest, NewServiceDefaults) {
  // The blank after the slash shows the order of the steps: without trimming first, the base would
  // not end in "/" and would keep it.
  Service s = NewService("  /w  ", " https://catalogue.example/api/ ");
  EXPECT_EQ(s.workspace_root(), "/w");
  EXPECT_EQ(s.search_api_base(), "https://catalogue.example/api");
  ASSERT_NE(s.http_client(), nullptr);
  EXPECT_EQ(s.http_client()->Options().timeout, std::chrono::seconds(20));
  EXPECT_EQ(NewService().search_api_base(), internal::kDefaultSearchAPIBase);
}

using SkillsFixtureTest = HomeFixture;

// Ten agents are expected for pdf: the nine that share .agents/skills, and claude-code from its
// own folder.
TEST_F(SkillsFixtureTest, SharedSkillIsListedOnceForEveryAgentOfBothFolders) {
  WriteFile(Work(".agents/skills/pdf/SKILL.md"), Skill("pdf"));
  WriteFile(Work(".claude/skills/pdf/SKILL.md"), Skill("pdf"));
  WriteFile(Work(".claude/skills/only-claude/SKILL.md"), Skill("only-claude"));
  // Neither this nor the next entry is a skill: the folder has no SKILL.md, and file-skill is a
  // plain file.
  WriteFile(Work(".claude/skills/not-a-skill/README.md"), "x");
  WriteFile(Work(".claude/skills/file-skill"), "x");
  // A SKILL.md that is a folder does not make a skill.
  ASSERT_TRUE(fs.MkdirAll(Work(".claude/skills/odd/SKILL.md"), 0755));

  ListResult got = NewService().ListInstalled(base::Context::Background(), work_.path());
  ASSERT_EQ(got.skills.size(), 2u);
  // Comes first by name order, although the folder with pdf is read earlier.
  EXPECT_EQ(got.skills[0].name, "only-claude");
  EXPECT_EQ(got.skills[0].path, Work(".claude/skills/only-claude"));
  EXPECT_EQ(got.skills[0].agents, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(got.skills[1].name, "pdf");
  // Both folders hold pdf; the shared one gives the path.
  EXPECT_EQ(got.skills[1].path, Work(".agents/skills/pdf"));
  EXPECT_EQ(got.skills[1].agents,
            (std::vector<std::string>{"amp", "claude-code", "cline", "codex", "cursor", "gemini-cli",
                                      "github-copilot", "kimi-cli", "opencode", "universal"}));
}

TEST_F(SkillsFixtureTest, LinkedSkillFolderCounts) {
  // The installer links other agents' folders to the shared one.
  WriteFile(Work(".agents/skills/pdf/SKILL.md"), Skill("pdf"));
  ASSERT_TRUE(fs.MkdirAll(Work(".goose/skills"), 0755));
  // The link adds goose to the agents, while the path stays that of the shared folder.
  ASSERT_TRUE(fs.Symlink(Work(".agents/skills/pdf"), Work(".goose/skills/pdf")));

  // The blanks around the path check that the workspace is trimmed as well.
  ListResult got = NewService().ListInstalled(base::Context::Background(), "  " + work_.path() + " ");
  ASSERT_EQ(got.skills.size(), 1u);
  EXPECT_EQ(got.skills[0].path, Work(".agents/skills/pdf"));
  EXPECT_NE(std::ranges::find(got.skills[0].agents, "goose"), got.skills[0].agents.end());
}

TEST_F(SkillsFixtureTest, EmptyWorkspaceListsNothing) {
  EXPECT_TRUE(NewService().ListInstalled(base::Context::Background(), work_.path()).skills.empty());
  // The service's root stands in for a blank workspace.
  WriteFile(Work(".qwen/skills/q/SKILL.md"), Skill("q"));
  // The blank argument is trimmed to nothing, so the root given to NewService is used; without a
  // root the current folder would be listed.
  EXPECT_EQ(NewService(work_.path()).ListInstalled(base::Context::Background(), " ").skills.size(), 1u);
}

TEST_F(SkillsFixtureTest, FrontMatterNameResolvesByEitherName) {
  WriteFile(Work(".claude/skills/pdf-folder/SKILL.md"), Skill("pdf-tools", "Body.\n"));
  Service s = NewService();

  auto listed = s.ListInstalled(base::Context::Background(), work_.path());
  ASSERT_EQ(listed.skills.size(), 1u);
  EXPECT_EQ(listed.skills[0].name, "pdf-tools");

  // The first and last names hit the direct path by folder name; the two with pdf-tools are found
  // only by the scan. Each gives the front-matter name, whichever name was asked for.
  for (std::string_view name : {"pdf-folder", "pdf-tools", "$pdf-tools", "$ pdf-folder "}) {
    auto got = s.ResolveSkill(work_.path(), name);
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    EXPECT_EQ(got->name, "pdf-tools") << name;
    EXPECT_EQ(got->path, Work(".claude/skills/pdf-folder/SKILL.md"));
    EXPECT_EQ(got->content, Skill("pdf-tools", "Body.\n"));
  }
}

// The listing falls back to the folder's name and the direct lookup to the name asked for, so both
// arrive at "broken".
TEST_F(SkillsFixtureTest, BrokenFrontMatterFallsBackToFolderName) {
  WriteFile(Work(".agents/skills/broken/SKILL.md"), "---\nname: [oops\n---\n");
  Service s = NewService();
  auto listed = s.ListInstalled(base::Context::Background(), work_.path());
  ASSERT_EQ(listed.skills.size(), 1u);
  EXPECT_EQ(listed.skills[0].name, "broken");
  auto got = s.ResolveSkill(work_.path(), "broken");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "broken");
}

TEST_F(SkillsFixtureTest, DirectCandidatesComeInOrderThenHome) {
  // The two files differ in their front-matter names, so the name returned tells which was read:
  // .codex/skills stands before .claude/skills.
  WriteFile(Work(".claude/skills/x/SKILL.md"), Skill("from-claude"));
  WriteFile(Work(".codex/skills/x/SKILL.md"), Skill("from-codex"));
  WriteFile(Home(".config/agents/skills/home-only/SKILL.md"), Skill("home-only"));
  WriteFile(Home(".codex/skills/h2/SKILL.md"), Skill("renamed-home"));
  Service s = NewService();

  auto x = s.ResolveSkill(work_.path(), "x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->name, "from-codex");

  auto home = s.ResolveSkill(work_.path(), "home-only");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->path, Home(".config/agents/skills/home-only/SKILL.md"));

  // No folder has this name, so the direct paths miss and the scan below home has to find it by
  // its front matter.
  auto by_meta = s.ResolveSkill(work_.path(), "renamed-home");
  ASSERT_TRUE(by_meta);
  EXPECT_EQ(by_meta->path, Home(".codex/skills/h2/SKILL.md"));
}

TEST_F(SkillsFixtureTest, UnreadableCandidateIsLoggedAndPassed) {
  // A SKILL.md that is a folder cannot be read; the search goes on.
  ASSERT_TRUE(fs.MkdirAll(Work(".agents/skills/x/SKILL.md"), 0755));
  WriteFile(Work(".claude/skills/x/SKILL.md"), Skill("x"));
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  Service s = NewService("", "", logging::Logger(capture));

  auto got = s.ResolveSkill(work_.path(), "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, Work(".claude/skills/x/SKILL.md"));
  // One message, although two candidates fail before the third is read: the absent one in
  // .codex/skills is passed without a log entry.
  EXPECT_EQ(capture->Messages(), std::vector<std::string>{"failed reading skill candidate"});
}

TEST_F(SkillsFixtureTest, BadNames) {
  // Outside the workspace, where "/x" would lead once joined.
  WriteFile(Home("x/SKILL.md"), Skill("x"));
  // "$ " has nothing left once the "$" and the blank are gone. The name with a NUL gives its
  // length, as a plain literal would end there. "$$x" loses one "$" and passes the checks, so the
  // error speaks of "$x".
  struct Case {
    std::string name, error;
  } cases[] = {
      {"", "skill name is required"},
      {"$ ", "skill name is required"},
      {"..", "invalid skill name \"..\""},
      {"a/../b", "invalid skill name \"a/../b\""},
      {"a\\b", "invalid skill name \"a\\\\b\""},
      {"/x", "invalid skill name \"/x\""},
      {std::string("a\0b", 3), "invalid skill name \"a\\x00b\""},
      {"$$x", "skill \"$x\" not found in workspace or user skill directories"},
      {"missing", "skill \"missing\" not found in workspace or user skill directories"},
  };
  Service s = NewService();
  for (const auto& c : cases) {
    auto got = s.ResolveSkill(work_.path(), c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST_F(SkillsFixtureTest, FailedInstallReportsRunErrorAsStderr) {
  WriteFile(Work(".agents/skills/pdf/SKILL.md"), Skill("pdf"));
  // An empty stderr together with a failed status, so the error's text has to take the place of
  // stderr.
  auto runner = std::make_shared<FakeRunner>(RunOutput{"  partial out \n", "", base::Unexpected("exit status 1")});
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  Service s = NewService("", "", logging::Logger(capture), nullptr, runner);

  InstallOutcome got = s.Install(base::Context::Background(), work_.path(), "owner/repo", "pdf", "claude-acp", true);
  ASSERT_TRUE(got.result);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "skill install failed: exit status 1");
  EXPECT_FALSE(got.result->success);
  EXPECT_EQ(got.result->install_ref, "owner/repo@pdf");
  EXPECT_EQ(got.result->stdout_text, "partial out");
  EXPECT_EQ(got.result->stderr_text, "exit status 1");
  // The fake wrote nothing; pdf was there before the run and is listed in spite of the failure.
  ASSERT_EQ(got.result->skills.size(), 1u);

  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dir, work_.path());
  EXPECT_EQ(calls[0].name, "npx");
  // The provider claude-acp arrives as the agent claude-code, after "universal", and the id has
  // been joined to the source.
  EXPECT_EQ(calls[0].args, internal::InstallArgs("owner/repo@pdf", {"universal", "claude-code"}, true));
  EXPECT_EQ(capture->Messages(), (std::vector<std::string>{"installing skill", "skill install command failed"}));
}

TEST_F(SkillsFixtureTest, SucceededInstallCountsSkills) {
  auto runner = std::make_shared<FakeRunner>(RunOutput{"done", "note", base::Ok()});
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  InstallOutcome got = NewService("", "", logging::Logger(capture), nullptr, runner)
                           .Install(base::Context::Background(), work_.path(), "o/r", "", "", false);
  ASSERT_TRUE(got.result);
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.result->success);
  EXPECT_EQ(got.result->stderr_text, "note");
  // The fake installs nothing, which shows that success comes from the run's status and not from
  // the skills found.
  EXPECT_TRUE(got.result->skills.empty());
  auto records = capture->Records();
  // One entry from before the run and one from after it.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message, "skill install command completed");
  bool counted = false;
  for (const auto& attr : records[1].attrs) counted |= attr.key == "installed_skill_count";
  EXPECT_TRUE(counted);
}

TEST_F(SkillsFixtureTest, RefusedSourcesRunNothing) {
  auto runner = std::make_shared<FakeRunner>(RunOutput{});
  Service s = NewService("", "", std::nullopt, nullptr, runner);
  // " -x " shows that the check sees the trimmed text. The length 4 in the last case keeps the
  // NUL, which a plain literal would end at.
  struct Case {
    std::string source, error;
  } cases[] = {
      {"", "source or skill_id is required"},
      {"--global", "invalid skill source \"--global\""},
      {" -x ", "invalid skill source \"-x\""},
      {"o/r\nx", "invalid skill source \"o/r\\nx\""},
      {std::string("o/r\0", 4) + "x", "invalid skill source \"o/r\\x00x\""},
  };
  for (const auto& c : cases) {
    InstallOutcome got = s.Install(base::Context::Background(), work_.path(), c.source, "", "", false);
    EXPECT_FALSE(got.result) << c.source;
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Text(), c.error);
  }
  // Looked at after all the cases, so a refused source that still reached the runner would show up
  // here.
  EXPECT_TRUE(runner->Calls().empty());
}

TEST_F(SkillsFixtureTest, CancelledInstallEndsTheInstallersWholeTree) {
  // A fake npx whose child keeps the fifo open: the fifo reaches its end
  // only when both are gone.
  const std::string fifo = Work("held");
  ASSERT_TRUE(platform::MakeFifo(fifo));
  // The script opens the fifo as descriptor 3, starts a sleeping child that inherits it, writes
  // its line and closes its own copy. From then on the child alone holds the fifo on the script's
  // side, so ending just the shell would leave it open for up to 300 seconds.
  WriteFile(Work("bin/npx"), "#!/bin/sh\nexec 3>'" + fifo + "'\nsleep 300 >&3 &\necho started >&3\nexec 3>&-\nwait\n");
  ASSERT_TRUE(fs.Chmod(Work("bin/npx"), 0755));
  auto saved_path = platform::ProcessEnvironment().Lookup("PATH");
  // The fake npx has to be found before a real one; the system folders stay on the path for the
  // script's sleep.
  ASSERT_TRUE(platform::ProcessEnvironment().Set("PATH", Work("bin") + ":/usr/bin:/bin"));
  // Our own writer lets the reader open without waiting, and keeps the
  // fifo from reaching its end before the installer opened it.
  auto writer = fs.OpenFile(fifo, platform::kReadWrite, 0);
  ASSERT_TRUE(writer);
  auto reader = fs.Open(fifo);
  ASSERT_TRUE(reader);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  InstallOutcome got;
  // Install blocks until the program has ended, so it gets its own thread while this one cancels.
  // `got` is written there and may be read only after the join.
  std::thread install([&, ctx = ctx] { got = NewService().Install(ctx, work_.path(), "o/r", "", "", false); });
  // Waits until the script has started its child. Cancelling sooner could end the script before
  // there was a tree to end.
  EXPECT_EQ(processrun::ReadLine((*reader)->Fd()), "started");
  // Has to come before the read to the end, because our own writer would keep the fifo open and
  // the read would not finish.
  EXPECT_TRUE((*writer)->Close());
  cancel();
  // Returns only once the sleeping child is gone too, which is the proof this test is after.
  EXPECT_TRUE(processrun::ReadToEnd((*reader)->Fd()).has_value());
  install.join();
  // Done after the join, so the install no longer needs the changed PATH.
  if (saved_path) (void)platform::ProcessEnvironment().Set("PATH", *saved_path);

  ASSERT_TRUE(got.result);
  ASSERT_TRUE(got.error);
  EXPECT_FALSE(got.result->success);
  // Checks just the prefix that Install adds, as the rest depends on how the run reports its end.
  EXPECT_TRUE(got.error->Text().starts_with("skill install failed: ")) << got.error->Text();
}

}  // namespace
}  // namespace kelvara::skills
