// One real install of a local skill through the pinned installer and the
// real npx, offline: scripts/test puts the pinned package in npm's cache.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/context.h"
#include "base/filepath.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "platform/user_dirs.h"
#include "skills/skills.h"

namespace kelvara::skills {
namespace {

platform::FileSystem& fs = platform::DefaultFileSystem();

TEST(PinnedInstallerTest, InstallsALocalSkillOffline) {
  if (!platform::LookPath("npx", platform::ProcessEnvironment())) GTEST_SKIP() << "npx is not installed";
  auto& env = platform::ProcessEnvironment();
  // npm's cache stays the user's (the pinned package is there); HOME is a
  // fresh folder so nothing lands in the real one.
  std::string cache = env.Lookup("npm_config_cache").value_or("");
  if (cache.empty()) cache = env.Lookup("HOME").value_or("") + "/.npm";

  platform::TempFolder work, home, source;
  const std::string skill = source / "local-skill";
  ASSERT_TRUE(fs.MkdirAll(skill, 0755));
  ASSERT_TRUE(fs.WriteFile(skill + "/SKILL.md", "---\nname: local-skill\ndescription: A local skill.\n---\nUse it.\n", 0644));

  platform::ScopedVariable cache_var("npm_config_cache", cache), offline("npm_config_offline", "true"),
      notifier("npm_config_update_notifier", "false"), telemetry("DISABLE_TELEMETRY", "1"),
      track("DO_NOT_TRACK", "1"), home_var("HOME", home.path());

  InstallOutcome got = NewService().Install(base::Context::Background(), work.path(), skill, "", "", false);
  ASSERT_TRUE(got.result) << (got.error ? got.error->Text() : "");
  EXPECT_FALSE(got.error) << got.error->Text() << "\n" << got.result->stderr_text;
  EXPECT_TRUE(got.result->success) << got.result->stderr_text;
  EXPECT_EQ(got.result->install_ref, skill);
  ASSERT_EQ(got.result->skills.size(), 1u) << got.result->stdout_text;
  EXPECT_EQ(got.result->skills[0].name, "local-skill");
  EXPECT_TRUE(fs.Stat(work / ".agents/skills/local-skill/SKILL.md"));
}

}  // namespace
}  // namespace kelvara::skills
