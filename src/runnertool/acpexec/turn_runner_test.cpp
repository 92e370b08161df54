/*
 * Checks how a runner is set up and shut down, which providers and sandbox skills it accepts, and
 * how its state root is chosen, all without a real agent. A fake for agent starts records the
 * roots opened and the number of retirements, while a captured log gives back the fields of chosen
 * warnings. Trouble with the chat homes does not make construction fail, so the tests look for it
 * in the log and in the runner's own answers. Each test that builds a runner ends by shutting it
 * down, and several check what that did to the fake.
 */
#include "runnertool/acpexec/turn_runner.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/file_system.h"
#include "platform/test_util.h"
#include "runnertool/acpexec/acpexec_testing.h"

namespace kelvara::acpexec {
namespace {

using testing::CapturedLog;
using testing::FakeAgentStarts;

// Leaves the state root, the device flag and the agent starts unset, so a test sets just the ones
// its case depends on.
RunnerOptions Options(const CapturedLog& log) {
  RunnerOptions o;
  o.logger = log.Logger();
  o.system_config = config::SystemConfig{};
  return o;
}

// Surrounding spaces are trimmed before the path is judged: "  /srv/state  " is accepted as
// absolute, and " " counts as unset and falls back to the folder below HOME. A relative path is an
// error instead of being resolved against the working directory, and the fallback fails when HOME
// is missing.
TEST(ResolveRunnerStateRootTest, AbsoluteRelativeAndDefault) {
  platform::Environment home({"HOME=/home/u"});
  platform::Environment homeless(std::vector<std::string>{});
  EXPECT_EQ(ResolveRunnerStateRoot("  /srv/state  ", home).value_or(""), "/srv/state");
  auto relative = ResolveRunnerStateRoot("state", home);
  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().SameAs(ErrNativeStateUnavailable()));
  EXPECT_EQ(ResolveRunnerStateRoot(" ", home).value_or(""), "/home/u/.local/share/kelvara");
  auto missing = ResolveRunnerStateRoot("", homeless);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "resolve private native state root: $HOME is not defined");
}

// The relative root is rejected before the fake is asked to open anything, yet New still returns a
// usable runner. As no home was opened, shutdown has nothing to retire and the count stays 0.
TEST(RunnerNewTest, RelativeStateRootLeavesChatHomesUnavailable) {
  CapturedLog log;
  auto starts = std::make_shared<FakeAgentStarts>();
  RunnerOptions o = Options(log);
  o.session_state_root = "relative/root";
  o.agent_starts = starts;
  auto r = Runner::New(std::move(o));
  EXPECT_FALSE(r->AgentHomesAvailable());
  EXPECT_TRUE(starts->opened_roots.empty());
  EXPECT_EQ(log.Values("chat homes unavailable; managed agents cannot start", "error"),
            std::vector<std::string>{"native_state_unavailable"});
  EXPECT_TRUE(r->ShutdownAndWait());
  EXPECT_EQ(starts->retired, 0);
}

// The nested folder does not exist beforehand, so this also covers its creation with access for
// the owner alone.
TEST(RunnerNewTest, OpensChatHomesInThePrivateRoot) {
  CapturedLog log;
  platform::TempFolder tmp;
  auto starts = std::make_shared<FakeAgentStarts>();
  RunnerOptions o = Options(log);
  o.session_state_root = tmp / "state/nested";
  o.agent_starts = starts;
  auto r = Runner::New(std::move(o));
  EXPECT_TRUE(r->AgentHomesAvailable());
  ASSERT_EQ(starts->opened_roots.size(), 1u);
  // The fake receives the path with symlinks resolved, which matters where the temporary folder
  // itself lies behind a link. The attachment root checked below keeps the path as it was given.
  auto real = platform::DefaultFileSystem().EvalSymlinks(tmp / "state/nested");
  EXPECT_EQ(starts->opened_roots[0], real.value_or("?"));
  auto info = platform::DefaultFileSystem().Stat(tmp / "state/nested");
  ASSERT_TRUE(info);
  // The mask drops the file type bits and leaves the permissions: 0700 gives group and others
  // nothing.
  EXPECT_EQ(info->mode & 0777, 0700u);
  EXPECT_EQ(r->AttachmentStoreRoot(), tmp / "state/nested/attachments");
  EXPECT_TRUE(r->ShutdownAndWait());
  EXPECT_EQ(starts->retired, 1);
}

TEST(RunnerNewTest, DefaultStateRootIsBelowTheHomeFolder) {
  CapturedLog log;
  platform::TempFolder tmp;
  // Set before New, because with no root in the options the default is worked out from HOME during
  // construction.
  platform::ScopedVariable home("HOME", tmp.path());
  auto starts = std::make_shared<FakeAgentStarts>();
  RunnerOptions o = Options(log);
  o.agent_starts = starts;
  auto r = Runner::New(std::move(o));
  ASSERT_EQ(starts->opened_roots.size(), 1u);
  EXPECT_EQ(starts->opened_roots[0],
            platform::DefaultFileSystem().EvalSymlinks(tmp / ".local/share/kelvara").value_or("?"));
  EXPECT_TRUE(r->ShutdownAndWait());
}

TEST(RunnerNewTest, DeviceRunnerOpensNoChatHomes) {
  CapturedLog log;
  auto starts = std::make_shared<FakeAgentStarts>();
  RunnerOptions o = Options(log);
  o.session_state_root = "relative";  // would fail if it were opened
  o.device_runner = true;
  o.agent_starts = starts;
  auto r = Runner::New(std::move(o));
  EXPECT_TRUE(starts->opened_roots.empty());
  EXPECT_TRUE(log.Values("chat homes unavailable; managed agents cannot start", "error").empty());
  EXPECT_TRUE(r->ShutdownAndWait());
}

// The root is absolute and exists, so the missing agent starts are the one reason left for the
// homes to be unavailable.
TEST(RunnerNewTest, WithoutAgentStartsChatHomesAreNotConfigured) {
  CapturedLog log;
  platform::TempFolder tmp;
  RunnerOptions o = Options(log);
  o.session_state_root = tmp.path();
  auto r = Runner::New(std::move(o));
  EXPECT_FALSE(r->AgentHomesAvailable());
  EXPECT_EQ(log.Values("chat homes unavailable; managed agents cannot start", "error"),
            std::vector<std::string>{ErrAgentStartsNotConfigured().Text()});
  EXPECT_FALSE(r->WritesManagedLogins());
  EXPECT_FALSE(r->NativeKelvaraToolsEnabled());
  EXPECT_TRUE(r->ShutdownAndWait());
}

TEST(SandboxSkillsTest, KeepsOnlyFoldersWithASkillFile) {
  CapturedLog log;
  platform::TempFolder tmp;
  auto& fs = platform::DefaultFileSystem();
  // Creating "folder/SKILL.md" as a directory gives a skill folder whose SKILL.md exists but is
  // not a file; "missing" is a real folder with no SKILL.md in it.
  for (const char* dir : {"a", "b", "missing", "folder/SKILL.md"}) ASSERT_TRUE(fs.MkdirAll(tmp / dir, 0700));
  ASSERT_TRUE(fs.WriteFile(tmp / "a/SKILL.md", "# a", 0600));
  ASSERT_TRUE(fs.WriteFile(tmp / "b/SKILL.md", "# b", 0600));
  auto kept = AvailableSandboxSkills(
      log.Logger(), {tmp / "b", "   ", tmp / "missing", " " + tmp / "a" + " ", tmp / "folder", ""});
  // The result keeps the order of the input, b before a, and holds the trimmed paths. The blank
  // entries are dropped without a warning, so just the two bad folders are logged below.
  EXPECT_EQ(kept, (std::vector<std::string>{tmp / "b", tmp / "a"}));
  const std::string warning = "sandbox skill unavailable; Copilot CLI starts without it";
  EXPECT_EQ(log.Values(warning, "path"), (std::vector<std::string>{tmp / "missing", tmp / "folder"}));
  auto errors = log.Values(warning, "error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "stat " + tmp / "missing/SKILL.md" + ": no such file or directory");
  EXPECT_EQ(errors[1], "SKILL.md is not a file");
}

// The answer follows the manager's current table, so replacing the registry takes effect on a live
// runner. Once the predicate is null the answer is false even for a name the table still lists.
TEST(HandlesProviderTest, AsksTheCatalogueTable) {
  CapturedLog log;
  auto r = Runner::New(Options(log));
  EXPECT_FALSE(r->HandlesProvider("claude"));
  auto table = std::make_shared<acp::ProviderRegistry>();
  table->providers["claude"] = acp::Provider{};
  r->GetManager()->ReplaceRegistry(table);
  EXPECT_TRUE(r->HandlesProvider("claude"));
  EXPECT_FALSE(r->HandlesProvider("gemini"));
  r->SetProviderPredicate(nullptr);
  EXPECT_FALSE(r->HandlesProvider("claude"));
  EXPECT_TRUE(r->ShutdownAndWait());
}

// Either call may get there first, or one may finish before the other starts; in each case both
// must return the same failure, with one retirement and one log entry.
TEST(ShutdownTest, ConcurrentCallsShareTheFirstResult) {
  CapturedLog log;
  platform::TempFolder tmp;
  auto starts = std::make_shared<FakeAgentStarts>();
  starts->retire_result = base::Unexpected("home a still written");
  RunnerOptions o = Options(log);
  o.session_state_root = tmp.path();
  o.agent_starts = starts;
  auto r = Runner::New(std::move(o));
  auto text = [](const base::Status& s) { return s ? std::string("ok") : s.error().Text(); };
  std::string first, second;
  std::thread t([&] { first = text(r->ShutdownAndWait()); });
  second = text(r->ShutdownAndWait());
  // The join must come before `first` is read, since the other thread writes it without a lock.
  t.join();
  EXPECT_EQ(first, "home a still written");
  EXPECT_EQ(second, first);
  EXPECT_EQ(starts->retired, 1);
  EXPECT_EQ(log.Values("chat home release incomplete at shutdown", "error"),
            std::vector<std::string>{"home a still written"});
}

}  // namespace
}  // namespace kelvara::acpexec
