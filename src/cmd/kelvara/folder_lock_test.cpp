/*
 * Exercises the folder lock on real files inside temporary device folders. Both sides of a contest
 * run in this one process, which works because each LockFolder call opens the file anew and the
 * second attempt is still refused. The cases cover handover, file location and permissions, the
 * user's sentences, unreadable holder text and a folder that cannot be made.
 */
#include "cmd/kelvara/folder_lock.h"

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/test_util.h"

namespace kelvara::cmd {
namespace {

TEST(FolderLockTest, SecondCommandReadsTheHolder) {
  platform::TempFolder device;
  auto first = LockFolder(device.path(), "/home/ana/project", "app");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The winner gets a release closure and no holder; the loser below gets the reverse.
  ASSERT_TRUE(first->release);
  EXPECT_FALSE(first->holder.has_value());

  auto second = LockFolder(device.path(), "/home/ana/project", "terminal");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_FALSE(second->release);
  ASSERT_TRUE(second->holder.has_value());
  EXPECT_EQ(second->holder->served_by, "app");
  // Both calls come from this process, so the recorded pid is our own.
  EXPECT_EQ(second->holder->pid, platform::ProcessID());
  EXPECT_EQ(second->holder->Sentence(),
            "This folder is already served by the kelvara app (process " +
                std::to_string(platform::ProcessID()) + ").");

  // Another folder is not held.
  auto other = LockFolder(device.path(), "/home/ana/other", "terminal");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->release);
  // Each lock that was won is released by hand, since FolderLock itself has no destructor that
  // does it.
  other->release();

  first->release();
  // Release empties the file but does not delete it, so the read succeeds and gives no text.
  auto content = platform::DefaultFileSystem().ReadFile(FolderLockPath(device.path(), "/home/ana/project"));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "");
  // The same path can be locked again after release, now by the other kind of command.
  auto again = LockFolder(device.path(), "/home/ana/project", "terminal");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->release);
  again->release();
}

TEST(FolderLockTest, LockFileLivesInTheDeviceFolder) {
  platform::TempFolder device;
  const std::string path = FolderLockPath(device.path(), "/srv/x");
  // Spells the digest out instead of computing it, so a change of hash or file name shows up here.
  // Two releases that disagreed on the name would not see each other's locks.
  EXPECT_EQ(path, device.path() + "/folders/c0fdb79966bef2ddd525299fa99b9780bad1ca5d81405cfe68a730c3de313911.lock");
  auto lock = LockFolder(device.path(), "/srv/x", "terminal");
  ASSERT_TRUE(lock.has_value());
  auto dir = platform::DefaultFileSystem().Stat(device.path() + "/folders");
  ASSERT_TRUE(dir.has_value());
  // The folder and the file are open to their owner alone.
  EXPECT_EQ(dir->Perm(), 0700u);
  auto file = platform::DefaultFileSystem().Stat(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Perm(), 0600u);
  lock->release();
}

TEST(FolderLockTest, SentenceOfEachHolder) {
  struct Case {
    FolderHolder holder;
    std::string sentence;
  };
  // The match is exact and case-sensitive: "App" falls through to the general sentence, and its
  // pid 3 is left out.
  const Case cases[] = {
      {{"app", 12}, "This folder is already served by the kelvara app (process 12)."},
      {{"terminal", 7}, "This folder is already served from a terminal (process 7)."},
      {{"", 0}, "This folder is already served by another kelvara on this machine."},
      {{"App", 3}, "This folder is already served by another kelvara on this machine."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.holder.Sentence(), c.sentence);
}

// A holder file that is empty or not JSON leaves the holder's fields empty.
TEST(FolderLockTest, UnreadableHolderIsAnotherKelvara) {
  // The last text is JSON cut off in the middle, as a half-finished write would leave it.
  for (std::string_view content : {"", "not json", R"({"served_by":)"}) {
    platform::TempFolder device;
    auto first = LockFolder(device.path(), "/p", "app");
    ASSERT_TRUE(first.has_value());
    // Replaces the holder text while the first lock is still held. The lock stays in force, so the
    // second call loses and has to read this content.
    ASSERT_TRUE(platform::DefaultFileSystem()
                    .WriteFile(FolderLockPath(device.path(), "/p"), content, 0600)
                    .has_value());
    auto second = LockFolder(device.path(), "/p", "terminal");
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->holder.has_value());
    EXPECT_EQ(second->holder->Sentence(),
              "This folder is already served by another kelvara on this machine.")
        << content;
    first->release();
  }
}

TEST(FolderLockTest, UnmakeableFolderFails) {
  platform::TempFolder device;
  // A plain file now sits where the "folders" directory belongs, so MkdirAll fails before any lock
  // file is opened.
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(device / "folders", "x", 0600).has_value());
  auto lock = LockFolder(device.path(), "/p", "app");
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().Text().starts_with("could not keep this folder's lock: ")) << lock.error().Text();
}

}  // namespace
}  // namespace kelvara::cmd
