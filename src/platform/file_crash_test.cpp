// Files and locks across processes: this test binary runs itself as the
// other process (selected by KELVARA_PLATFORM_HELPER) and is killed by
// SIGKILL at the interesting moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/process_test_util.h"
#include "platform/test_util.h"

namespace kelvara::platform {
namespace {

FileSystem& fs = DefaultFileSystem();

void Say(const std::string& line) {
  const std::string text = line + "\n";
  (void)WriteAll(1, text);
}

// Blocks until the parent closes our stdin (or kills us).
void Hold() { (void)ReadToEnd(0); }

// helper "lock <path>": reports whether the lock is busy, waits for it,
// reports "locked" and holds it.
// helper "temp <dir>": writes a new temp file in <dir>, syncs it, reports
// its name and holds (the crash comes before the rename).
// helper "replace <dir>": the whole durable replace of <dir>/target, then
// reports "replaced" and holds.
int RunHelperIfAsked() {
  const char* mode = std::getenv("KELVARA_PLATFORM_HELPER");
  const char* arg = std::getenv("KELVARA_PLATFORM_HELPER_ARG");
  if (mode == nullptr || arg == nullptr) return 0;
  const std::string m = mode;
  if (m == "lock") {
    auto f = fs.OpenFile(arg, kReadWrite | kCreate, 0600);
    if (!f) ::_exit(2);
    Say(*(*f)->TryLock(LockMode::kExclusive, {0, 1}) ? "free" : "busy");
    if (!(*f)->Lock(base::Context::Background(), LockMode::kExclusive, {0, 1})) ::_exit(3);
    Say("locked");
    Hold();
  } else if (m == "temp" || m == "replace") {
    auto tmp = fs.CreateTemp(arg, ".target-*");
    if (!tmp || !(*tmp)->Write("new") || !(*tmp)->Sync() || !(*tmp)->Close()) ::_exit(2);
    if (m == "temp") {
      Say((*tmp)->Name());
    } else {
      const std::string target = std::string(arg) + "/target";
      if (!fs.Rename((*tmp)->Name(), target) || !fs.SyncDir(arg)) ::_exit(3);
      Say("replaced");
    }
    Hold();
  }
  ::_exit(0);
}

[[maybe_unused]] const int kHelper = RunHelperIfAsked();

std::unique_ptr<Process> StartHelper(const std::string& mode, const std::string& arg) {
  SpawnOptions o;
  o.path = *ExecutablePath();
  o.env = ProcessEnvironment().List();
  o.env->push_back("KELVARA_PLATFORM_HELPER=" + mode);
  o.env->push_back("KELVARA_PLATFORM_HELPER_ARG=" + arg);
  o.in = o.out = Stdio::Piped();
  auto p = Process::Spawn(o);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

TEST(CrashTest, KilledBetweenTempWriteAndRenameLeavesTheTargetUntouched) {
  TempFolder dir;
  ASSERT_TRUE(fs.WriteFile(dir / "target", "old", 0600));
  auto helper = StartHelper("temp", dir.path());
  const std::string temp = ReadLine(helper->Stdout().Get());
  ASSERT_FALSE(temp.empty());
  ASSERT_TRUE(helper->Kill());
  EXPECT_EQ(helper->Wait(base::Context::Background())->signal, SIGKILL);
  EXPECT_EQ(*fs.ReadFile(dir / "target"), "old");
  EXPECT_EQ(*fs.ReadFile(temp), "new");  // a leftover for the caller's clean-up
  EXPECT_EQ(fs.Stat(temp)->Perm(), 0600u);
}

TEST(CrashTest, KilledAfterTheReplaceKeepsTheNewContent) {
  TempFolder dir;
  ASSERT_TRUE(fs.WriteFile(dir / "target", "old", 0600));
  auto helper = StartHelper("replace", dir.path());
  ASSERT_EQ(ReadLine(helper->Stdout().Get()), "replaced");
  ASSERT_TRUE(helper->Kill());
  ASSERT_TRUE(helper->Wait(base::Context::Background()).has_value());
  EXPECT_EQ(*fs.ReadFile(dir / "target"), "new");
  auto entries = fs.ReadDir(dir.path());
  ASSERT_EQ(entries->size(), 1u);  // no temp file left
}

TEST(CrashTest, TwoProcessesContendForOneLock) {
  TempFolder dir;
  auto mine = fs.OpenFile(dir / ".lock", kReadWrite | kCreate, 0600);
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(*(*mine)->TryLock(LockMode::kExclusive, {0, 1}));
  auto helper = StartHelper("lock", dir / ".lock");
  EXPECT_EQ(ReadLine(helper->Stdout().Get()), "busy");
  ASSERT_TRUE((*mine)->Unlock({0, 1}));
  EXPECT_EQ(ReadLine(helper->Stdout().Get()), "locked");
  EXPECT_FALSE(*(*mine)->TryLock(LockMode::kExclusive, {0, 1}));
  // A holder that dies loses its lock.
  ASSERT_TRUE(helper->Kill());
  ASSERT_TRUE(helper->Wait(base::Context::Background()).has_value());
  EXPECT_TRUE(*(*mine)->TryLock(LockMode::kExclusive, {0, 1}));
}

}  // namespace
}  // namespace kelvara::platform
