/*
 * Runs the event-driven back-end on real temporary folders and checks the batches it hands to a
 * Recorder. A test prepares its tree, starts a watch, changes files and then waits for a batch
 * count or a particular change. Changes can follow the start at once, because the folders are
 * registered by then. Where a test must show that something was not reported, it makes a later
 * marker change or compares whole batches. Settings are chosen per test so that just one
 * mechanism, the quiet period, the longest wait or the fallback, can deliver the result.
 */
#include "fswatch/fsnotify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fswatch/tree_testing.h"
#include "logging/capturing_handler_testing.h"

namespace kelvara::fswatch {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
using testing::Recorder;
using testing::TempTree;

// Settings whose batches wait long enough that a burst of a test's own
// writes is never split, and whose fallback never fires unless asked.
FsnotifySettings Quiet() {
  return {.debounce = 1s, .max_wait = 10s, .fallback_interval = 1h};
}

// A running watch, stopped and waited for at the end of the test.
class Watch {
 public:
  // Tests declare the tree and the Recorder before the Watch. Locals are destroyed in reverse
  // order, so the watch has been stopped and waited for before either of them goes away.
  Watch(FsnotifySettings s, const std::string& folder, Recorder& rec) {
    auto h = NewFsnotifyBackend(std::move(s))->Start(base::Context::Background(), folder, rec.Handler());
    // Both parts are checked because Start can succeed with a null handle. On failure handle_
    // stays null and the destructor has nothing to stop.
    EXPECT_TRUE(h && *h);
    if (h) handle_ = *h;
  }
  ~Watch() {
    if (handle_ == nullptr) return;
    handle_->Stop();
    EXPECT_TRUE(handle_->Wait(base::Context::Background()));
  }

 private:
  std::shared_ptr<WatchHandle> handle_;
};

TEST(FsnotifyBackend, TenWritesInOneQuietPeriodAreOneUpdate) {
  TempTree t;
  t.Write("f", "0");
  Recorder rec;
  Watch w(Quiet(), t.path(), rec);
  // "f" existed before the watch began, so the ten writes are expected as one "updated" and not as
  // "added".
  for (int i = 1; i <= 10; ++i) t.Write("f", std::to_string(i));
  ASSERT_TRUE(rec.WaitBatches(1));
  // A later change comes as the next batch, so nothing came in between.
  t.Write("marker", "1");
  ASSERT_TRUE(rec.WaitBatches(2));
  EXPECT_EQ(rec.Batches(), (std::vector<std::vector<Change>>{{{"f", "updated"}}, {{"marker", "added"}}}));
}

// The two orders are not symmetric. "flash" was made and removed within the batch and is still
// reported as deleted, while "back" was removed and made again and ends as updated. The batch is
// expected in path order, not in the order of the events.
TEST(FsnotifyBackend, CreateThenRemoveIsDeletedAndRemoveThenCreateIsUpdated) {
  TempTree t;
  t.Write("back", "0");
  Recorder rec;
  Watch w(Quiet(), t.path(), rec);
  t.Write("flash", "1");
  t.Remove("flash");
  t.Remove("back");
  t.Write("back", "1");
  ASSERT_TRUE(rec.WaitBatches(1));
  EXPECT_EQ(rec.Batches()[0], (std::vector<Change>{{"back", "updated"}, {"flash", "deleted"}}));
}

TEST(FsnotifyBackend, IgnoresSkippedNamesAndPermissionChanges) {
  TempTree t;
  t.Write("f", "0");
  t.Mkdir("node_modules");
  t.Mkdir("src");
  Recorder rec;
  Watch w(Quiet(), t.path(), rec);
  t.Chmod("f", 0600);
  t.Write("src/.DS_Store", "1");
  t.Mkdir("src/build");  // a skipped name: the folder is not reported
  // The one change here that should be reported. Without it no batch would come to wait for, and
  // the exact comparison below shows that the three earlier steps left no trace.
  t.Write("marker", "1");
  ASSERT_TRUE(rec.WaitBatches(1));
  EXPECT_EQ(rec.Batches()[0], (std::vector<Change>{{"marker", "added"}}));
}

TEST(FsnotifyBackend, SteadyEventsGiveAFirstBatchAtMaxWait) {
  // The debounce is long beside the writer's pace, so a loaded machine that
  // delays a write still never lets it fire first.
  TempTree t;
  Recorder rec;
  // A write about every 50 ms keeps restarting the 2 s quiet period, so the first batch has to
  // come from the 3 s longest wait.
  Watch w({.debounce = 2s, .max_wait = 3s, .fallback_interval = 1h}, t.path(), rec);
  std::atomic<bool> stop = false;
  const auto first = std::chrono::steady_clock::now();
  std::thread writer([&] {
    // At most 400 * 50 ms = 20 s of writing. That outlasts the 15 s upper bound below, so the
    // writer does not go quiet early and let the debounce deliver the batch.
    for (int i = 0; !stop && i < 400; ++i) {
      t.Write("tick", std::to_string(i));
      std::this_thread::sleep_for(50ms);  // the load itself, not a synchronisation
    }
  });
  const bool got = rec.WaitBatches(1);
  // The writer is stopped and joined before the assertion, since ASSERT_TRUE returns from the test
  // and destroying a joinable std::thread ends the process.
  stop = true;
  writer.join();
  ASSERT_TRUE(got);
  const auto waited = rec.Times()[0] - first;
  // `first` is taken before the first write, so the wait should be 3 s or more. The bound leaves
  // 50 ms of tolerance, and the upper one leaves room for a loaded machine.
  EXPECT_GE(waited, 2950ms);
  EXPECT_LT(waited, 15s);
}

TEST(FsnotifyBackend, ANewFolderReportsItsContentAndIsWatched) {
  TempTree t;
  TempTree outside;
  // Filled before the move, so the watched tree gets one event for the folder and none for the
  // files in it. The back-end has to list the folder to find "moved/a".
  outside.Write("moved/a", "1");
  outside.Write("moved/node_modules/x", "1");
  Recorder rec;
  Watch w(Quiet(), t.path(), rec);
  t.Write("made/sub/b", "1");
  ASSERT_TRUE(platform::DefaultFileSystem().Rename(outside / "moved", t / "moved"));
  ASSERT_TRUE(rec.WaitChange({"moved/a", "added"}));
  ASSERT_TRUE(rec.WaitChange({"made/sub/b", "added"}));
  for (std::string_view p : {"made", "made/sub", "moved"}) EXPECT_THAT(rec.All(), Contains(Change{std::string(p), "added"}));
  EXPECT_THAT(rec.All(), Not(Contains(Change{"moved/node_modules", "added"})));
  // Changes inside the new folders are seen later.
  t.Write("made/sub/later", "1");
  t.Write("moved/later", "1");
  EXPECT_TRUE(rec.WaitChange({"made/sub/later", "added"}));
  EXPECT_TRUE(rec.WaitChange({"moved/later", "added"}));
}

TEST(FsnotifyBackend, TheFallbackCoversUnwatchedFoldersAndSkipsReportedPaths) {
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  TempTree t;
  t.Write("deep/one/f", "0");
  Recorder rec;
  // Only the root is registered.
  Watch w({.debounce = 10ms,
           .max_wait = 100ms,
           .fallback_interval = 300ms,
           .max_watched_dirs = 1,
           .logger = logging::Logger(capture)},
          t.path(), rec);
  t.Write("top", "1");
  ASSERT_TRUE(rec.WaitChange({"top", "added"}));
  // Batches from this index on came after "top" was reported, and none of them may name it again
  // when the fallback finds it in its comparison.
  const std::size_t seen = rec.Batches().size();
  // The single registration went to the root, so no event tells of this file. Just the 300 ms
  // snapshot comparison can find it.
  t.Write("deep/one/g", "1");
  ASSERT_TRUE(rec.WaitChange({"deep/one/g", "added"}));
  const auto batches = rec.Batches();
  for (std::size_t i = seen; i < batches.size(); ++i) {
    EXPECT_THAT(batches[i], Not(Contains(Change{"top", "added"}))) << "batch " << i;
  }
  const auto messages = capture->Messages();
  // One message is expected for the whole watch, although both "deep" and "deep/one" are left
  // unregistered.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "filesystem watch directory cap reached, uncovered subtrees rely on fallback poll"),
            1);
}

TEST(FsnotifyBackend, WithoutAWatcherTheWatchPolls) {
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  TempTree t;
  Recorder rec;
  // The factory fails, so the 50 ms fallback interval becomes the polling interval.
  Watch w({.fallback_interval = 50ms,
           .logger = logging::Logger(capture),
           .new_watcher = []() -> base::Result<std::unique_ptr<Watcher>> {
             return base::Unexpected("inotify_init1: too many open files");
           }},
          t.path(), rec);
  t.Write("polled", "1");
  EXPECT_TRUE(rec.WaitChange({"polled", "added"}));
  EXPECT_THAT(capture->Messages(), Contains("filesystem watch os watcher unavailable, degrading to fallback poll"));
}

TEST(FsnotifyBackend, ABranchCreatedByGitReportsHeadAndItsRef) {
  TempTree t;
  t.Run("git", {"init", "-q"});
  t.Write("a.txt", "1");
  t.Run("git", {"add", "a.txt"});
  t.Run("git", {"commit", "-q", "-m", "first"});
  Recorder rec;
  // Started after the first commit, so that the files and refs written by the setup are not among
  // the recorded changes.
  Watch w({.debounce = 50ms, .max_wait = 500ms, .fallback_interval = 1h}, t.path(), rec);
  t.Run("git", {"checkout", "-q", "-b", "x"});
  EXPECT_TRUE(rec.WaitChange({".git/HEAD", ""}));
  EXPECT_TRUE(rec.WaitChange({".git/refs/heads/x", ""}));
  // git writes HEAD and the ref through ".lock" files that it renames into place, and those must
  // not show. The new branch points at the same commit, so no working file changes either.
  for (const Change& c : rec.All()) {
    EXPECT_FALSE(c.path.ends_with(".lock")) << c.path;
    EXPECT_TRUE(c.path.starts_with(".git/")) << c.path;
  }
}

TEST(FsnotifyBackend, StartRefusesWhatIsNoFolder) {
  TempTree t;
  t.Write("f", "1");
  auto backend = NewFsnotifyBackend();
  // A path that exists but is a file is an error, while an empty folder name succeeds with a null
  // handle. Callers have to tell the two apart.
  auto file = backend->Start(base::Context::Background(), t / "f", nullptr);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "invalid argument");
  auto blank = backend->Start(base::Context::Background(), "", nullptr);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, nullptr);
}

}  // namespace
}  // namespace kelvara::fswatch
