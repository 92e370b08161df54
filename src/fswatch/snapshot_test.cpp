/*
 * Runs the tree snapshot, the git helpers and the polling back-end against real temporary folders.
 * The diff table takes one snapshot, applies a change, takes a second and compares the reported
 * paths and kinds, so no watch task or timing is involved. The git tests then pin down which parts
 * of a git dir count and how that dir is found. The last tests start real polling watches and
 * check refusals, the first report and the two ways a Wait can end.
 */
#include "fswatch/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fswatch/polling.h"
#include "fswatch/tree_testing.h"

namespace kelvara::fswatch {
namespace {

using testing::TempTree;

// A minimal git dir, enough for the metadata walk.
void FakeGitDir(const TempTree& t, std::string_view dir) {
  const std::string d(dir);
  t.Write(d + "/HEAD", "ref: refs/heads/main\n");
  t.Write(d + "/index", "i");
  t.Write(d + "/logs/HEAD", "l");
  t.Write(d + "/refs/heads/main", "0000\n");
  // A case can change objects and config and expect silence, since neither counts as watched
  // metadata.
  t.Write(d + "/objects/ab/cdef", "o");
  t.Write(d + "/config", "c");
}

TEST(SnapshotDiff, RealTrees) {
  struct Case {
    std::string name;
    std::function<void(const TempTree&)> setup;
    std::function<void(const TempTree&)> change;
    std::vector<Change> want;
    int limit = 20000;
  };
  // Each row's want is the full diff in path order, so an extra change fails the row just as a
  // lost one does.
  const std::vector<Case> cases = {
      {"mtime only", [](const TempTree& t) { t.Write("a.txt", "abc"); },
       [](const TempTree& t) { t.Run("touch", {"-m", "-d", "@1600000000", "a.txt"}); },
       {{"a.txt", "updated"}}},
      {"chmod only", [](const TempTree& t) { t.Write("a.sh", "x"); },
       [](const TempTree& t) { t.Chmod("a.sh", 0755); }, {}},
      {"add, change, delete, folders count",
       [](const TempTree& t) {
         t.Write("keep", "1");
         t.Write("gone/x", "1");
         t.Write("grow", "1");
       },
       [](const TempTree& t) {
         // Removing a folder reports the folder and its content separately. grow goes from 1 byte
         // to 2, so its size differs even if both writes share a timestamp.
         t.Remove("gone");
         t.Write("grow", "12");
         t.Write("new/y", "1");
       },
       {{"gone", "deleted"}, {"gone/x", "deleted"}, {"grow", "updated"}, {"new", "added"}, {"new/y", "added"}}},
      {"skipped names",
       [](const TempTree& t) {
         // The files rewritten later must exist already: a new Thumbs.db or dist would be a new
         // entry in src, move src's time and so get src reported.
         t.Write("node_modules/p/i.js", "1");
         t.Write("src/dist/o.js", "1");
         t.Write("src/Thumbs.db", "1");
         t.Write(".git/objects/x", "1");
       },
       // Recorded folders keep their entries: src's time stays.
       [](const TempTree& t) {
         t.Write("node_modules/p/i.js", "22");
         t.Write("node_modules/p/new.js", "1");
         t.Write("src/dist/o.js", "22");
         t.Write("src/dist/deeper/x", "1");
         t.Write(".DS_Store", "1");
         t.Write("src/Thumbs.db", "22");
         t.Write(".git/objects/y", "1");
       },
       {}},
      {"a .git folder's metadata and refs, never lock files", [](const TempTree& t) { FakeGitDir(t, ".git"); },
       [](const TempTree& t) {
         // Only ref files show up in the result: the new folder refs/heads/team gets no entry of
         // its own, though team/fix inside it does.
         t.Write(".git/HEAD", "ref: refs/heads/topic\n");
         t.Write(".git/refs/heads/topic", "1111\n");
         t.Write(".git/refs/heads/team/fix", "2222\n");
         t.Write(".git/refs/heads/main.lock", "3333\n");
         t.Write(".git/HEAD.lock", "x");
         t.Write(".git/objects/cd/ef", "o");
         t.Write(".git/config", "cc");
       },
       {{".git/HEAD", "updated"}, {".git/refs/heads/team/fix", "added"}, {".git/refs/heads/topic", "added"}}},
      {"a gitdir file with a relative value",
       [](const TempTree& t) {
         // The git dir is a sibling of the tree: for a tree at /tmp/t1 it is /tmp/t1-gitdir. Its
         // index is still reported as .git/index, not under its real location.
         FakeGitDir(t, "../" + t.path().substr(t.path().rfind('/') + 1) + "-gitdir");
         t.Write(".git", "gitdir: ../" + t.path().substr(t.path().rfind('/') + 1) + "-gitdir\n");
       },
       [](const TempTree& t) { t.Write("../" + t.path().substr(t.path().rfind('/') + 1) + "-gitdir/index", "ii"); },
       {{".git/index", "updated"}}},
      {"entry limit keeps the metadata",
       [](const TempTree& t) {
         // With a limit of 2, a is still recorded but c is past the cut, so c's change goes
         // unseen. The logs/HEAD change is reported regardless of the limit.
         FakeGitDir(t, ".git");
         t.Write("a", "1");
         t.Write("b", "1");
         t.Write("c", "1");
       },
       [](const TempTree& t) {
         t.Write("c", "22");
         t.Write("a", "22");
         t.Write(".git/logs/HEAD", "ll");
       },
       {{".git/logs/HEAD", "updated"}, {"a", "updated"}},
       2},
      {"created and removed between snapshots", [](const TempTree& t) { t.Write("a", "1"); },
       [](const TempTree& t) {
         t.Write("flash", "1");
         t.Remove("flash");
       },
       {}},
  };
  for (const Case& c : cases) {
    TempTree t;
    c.setup(t);
    // Both snapshots need the same limit, or entries past the smaller one would look added or
    // deleted.
    auto before = SnapshotTree(t.path(), c.limit);
    ASSERT_TRUE(before) << c.name;
    c.change(t);
    auto after = SnapshotTree(t.path(), c.limit);
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(DiffSnapshots(*before, *after), c.want) << c.name;
    // The sibling git dir lies outside the tree, so TempTree's destructor doesn't remove it. The
    // match is on the case name, which must keep this start.
    if (c.name.starts_with("a gitdir")) (void)platform::DefaultFileSystem().RemoveAll(t.path() + "-gitdir");
  }
}

// The name build doesn't stop the root itself from being walked. Keys are relative to that root,
// hence out.o and not build/out.o.
TEST(SnapshotTree, AWatchedFolderNamedBuildIsWalked) {
  TempTree t;
  t.Write("build/out.o", "1");
  auto snap = SnapshotTree(t / "build", 20000);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->contains("out.o"));
}

TEST(ResolveGitDir, Forms) {
  TempTree t;
  EXPECT_EQ(ResolveGitDir(t.path()), "");
  t.Write(".git", "not a pointer");
  EXPECT_EQ(ResolveGitDir(t.path()), "");
  t.Write(".git", "gitdir:   ");
  EXPECT_EQ(ResolveGitDir(t.path()), "");
  // Blanks around the line are trimmed and the path is cleaned. The test never creates the target,
  // so its existence isn't required.
  t.Write(".git", "  gitdir: /elsewhere/./repo.git \n");
  EXPECT_EQ(ResolveGitDir(t.path()), "/elsewhere/repo.git");
  // A relative value is resolved against the folder holding .git: for /tmp/t1 this gives
  // /tmp/main/.git/worktrees/w.
  t.Write(".git", "gitdir: ../main/.git/worktrees/w");
  EXPECT_EQ(ResolveGitDir(t.path()), t.path().substr(0, t.path().rfind('/')) + "/main/.git/worktrees/w");
  // The pointer file has to go first, as a folder can't be made over it.
  t.Remove(".git");
  t.Mkdir(".git");
  EXPECT_EQ(ResolveGitDir(t.path()), t / ".git");
}

// Paths are relative to the git dir, without the .git/ prefix that reported changes carry.
TEST(WatchedGitMetadata, Table) {
  const struct {
    std::string_view rel;
    bool want;
  } cases[] = {
      {"HEAD", true},           {"index", true},          {"MERGE_HEAD", true},    {"ORIG_HEAD", true},
      {"packed-refs", true},    {"logs/HEAD", true},      {"refs/heads/x", true},  {"refs/heads/a/b", true},
      {"refs/heads/x.lock", false}, {"HEAD.lock", false}, {"config", false},
      {"refs/tags/v1", false},  {"logs/refs/heads/x", false}, {"FETCH_HEAD", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WatchedGitMetadata(c.rel), c.want) << c.rel;
}

TEST(WalkGitHeadRefs, LockEntriesCountButAreNotVisited) {
  TempTree t;
  t.Write("refs/heads/a", "1");
  t.Write("refs/heads/b.lock", "1");
  t.Write("refs/heads/c", "1");
  std::vector<std::string> seen;
  auto walk = [&](int limit) {
    seen.clear();
    WalkGitHeadRefs(t.path(), limit, [&](std::string_view rel, const platform::DirEntry&) {
      seen.emplace_back(rel);
    });
    return seen;
  };
  // The folder is visited before its entries, and the lock file is passed over without ending the
  // walk, so c still comes.
  EXPECT_EQ(walk(100), (std::vector<std::string>{"refs/heads", "refs/heads/a", "refs/heads/c"}));
  // The folder, a and the lock file use up a limit of 3.
  EXPECT_EQ(walk(3), (std::vector<std::string>{"refs/heads", "refs/heads/a"}));
}

TEST(PollingBackend, StartRefusals) {
  TempTree t;
  t.Write("f", "1");
  auto backend = NewPollingBackend();
  // A blank folder is a success holding a null handle, so callers must check both the result and
  // the pointer.
  auto blank = backend->Start(base::Context::Background(), "  ", nullptr);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, nullptr);
  auto file = backend->Start(base::Context::Background(), t / "f", nullptr);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "invalid argument");
  auto missing = backend->Start(base::Context::Background(), t / "missing", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + (t / "missing") + ": no such file or directory");
}

// The starting snapshot must be taken before Start returns. Otherwise the file could already be
// part of it and would never be reported as added.
TEST(PollingBackend, ReportsAChangeMadeRightAfterStart) {
  TempTree t;
  // Declared before the handle so that it outlives it: the handler keeps a pointer to the
  // recorder.
  testing::Recorder rec;
  auto handle = NewPollingBackend({.interval = std::chrono::milliseconds(20)})
                    ->Start(base::Context::Background(), t.path(), rec.Handler());
  ASSERT_TRUE(handle && *handle);
  t.Write("right-away", "1");
  EXPECT_TRUE(rec.WaitChange({"right-away", "added"}));
  (*handle)->Stop();
  EXPECT_TRUE((*handle)->Wait(base::Context::Background()));
  // Stopped twice, and waited on again: both fine.
  (*handle)->Stop();
  EXPECT_TRUE((*handle)->Wait(base::Context::Background()));
}

TEST(PollingBackend, WaitGivesUpWithItsContext) {
  TempTree t;
  auto handle = NewPollingBackend()->Start(base::Context::Background(), t.path(), nullptr);
  ASSERT_TRUE(handle && *handle);
  // This context belongs to the wait alone. The watch runs on another one and hasn't been stopped,
  // so only the cancelled wait can end the call.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto st = (*handle)->Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrContextCanceled()));
}

}  // namespace
}  // namespace kelvara::fswatch
