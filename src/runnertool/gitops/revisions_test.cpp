// Content revisions of status entries against the real git and real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/file_system.h"
#include "resources/workspacegit/test_util.h"
#include "runnertool/gitops/internal.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {
namespace {

using runnerproto::GitStatusResponse;
using ::testing::StartsWith;
using workspacegit::Bg;
using workspacegit::TempRepo;

// "list:path" to revision, for every entry of the snapshot.
std::map<std::string, std::string> Revisions(const std::string& workdir, const base::Context& ctx = Bg()) {
  // Goes through the public Status call, so request handling and the revision walk are tested
  // together.
  runnerproto::GitStatusRequest req;
  req.project.workdir_hint = workdir;
  req.include_content_revision = true;
  auto s = New()->Status(ctx, req);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns a map.
  EXPECT_TRUE(s.has_value() && s->result.ok);
  std::map<std::string, std::string> out;
  if (!s) return out;
  for (auto [name, list] : {std::pair{"staged", &s->staged}, std::pair{"unstaged", &s->unstaged},
                            std::pair{"untracked", &s->untracked}}) {
    for (const auto& e : **list) out[std::string(name) + ":" + e.path] = e.content_revision;
  }
  return out;
}

class RevisionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.Write("a.txt", "a\n");
    repo_.Write("gone.txt", "g\n");
    repo_.Write("tool.sh", "#!/bin/sh\n");
    repo_.Write("sub/s.txt", "s\n");
    repo_.Git({"add", "."});
    repo_.Commit("first");
    // a.txt is staged as "a2" and then rewritten as "a3", so it appears in both the staged and the
    // unstaged list.
    repo_.Write("a.txt", "a2\n");
    repo_.Git({"add", "a.txt"});
    repo_.Write("a.txt", "a3\n");
    repo_.Write("sub/s.txt", "s2\n");
    repo_.Git({"add", "sub/s.txt"});
    repo_.Write("u.txt", "u\n");
    repo_.Write("v.txt", "v\n");
    // Removed from the working tree only, which makes it an unstaged deletion whose working
    // revision is "absent".
    ASSERT_TRUE(platform::DefaultFileSystem().Remove(repo_ / "gone.txt"));
  }
  TempRepo repo_;
};

TEST_F(RevisionsTest, FollowContentModeAndHead) {
  const auto first = Revisions(repo_.path());
  ASSERT_EQ(first.size(), 6u);
  // The deleted gone.txt matches as well, since "absent" is hashed into the entry's digest and not
  // returned as it is.
  for (const auto& [name, rev] : first) EXPECT_TRUE(RE2::FullMatch(rev, "[0-9a-f]{64}")) << name << " " << rev;
  EXPECT_EQ(Revisions(repo_.path()), first);  // an unchanged tree

  repo_.Write("u.txt", "u2\n");
  auto changed = Revisions(repo_.path());
  // Only the rewritten file may get a new revision; the other five must keep theirs.
  for (const auto& [name, rev] : first) {
    if (name == "untracked:u.txt") {
      EXPECT_NE(changed[name], rev);
    } else {
      EXPECT_EQ(changed[name], rev) << name;
    }
  }

  ASSERT_TRUE(platform::DefaultFileSystem().Chmod(repo_ / "tool.sh", 0755));
  ASSERT_TRUE(platform::DefaultFileSystem().Chmod(repo_ / "v.txt", 0600));
  auto moded = Revisions(repo_.path());
  // Looking up a missing name in the map gives "", so this also proves that the entry now exists.
  EXPECT_NE(moded["unstaged:tool.sh"], "");  // a mode change is itself a change
  // The content of v.txt is untouched, so the difference comes from the mode hashed in front of
  // it.
  EXPECT_NE(moded["untracked:v.txt"], changed["untracked:v.txt"]);

  repo_.Git({"commit", "-q", "--allow-empty", "-m", "new head"});
  auto moved = Revisions(repo_.path());
  EXPECT_NE(moved["staged:a.txt"], moded["staged:a.txt"]);
}

// Calls WorkingContentRevision directly, because its plain results ("absent", a link target, a
// "stat:" key) can't be told apart once they are hashed into an entry's revision.
TEST_F(RevisionsTest, WorkingRevisionsOfFiles) {
  auto view = workspacefs::NewScopedFS(repo_.path());
  ASSERT_TRUE(view.has_value());
  workspacegit::Repository repo = repo_.Open();
  std::vector<char> buffer(32 * 1024);
  auto rev = [&](std::string_view path) {
    auto r = WorkingContentRevision(Bg(), **view, repo, path, buffer);
    // Errors become text that matches none of the expected forms, so a failure shows its message
    // in the test output.
    return r ? *r : "error: " + r.error().Text();
  };
  EXPECT_EQ(rev("gone.txt"), "absent");
  ASSERT_TRUE(platform::DefaultFileSystem().Symlink("a.txt", repo_ / "link"));
  // The link's own target text, not the digest of the a.txt it leads to.
  EXPECT_EQ(rev("link"), "a.txt");
  EXPECT_TRUE(RE2::FullMatch(rev("a.txt"), "[0-9a-f]{64}"));

  // Exactly the hash limit, the largest file still read in full; the extra "y" below makes 8388609
  // bytes and switches to the "stat:" key.
  const std::string limit(8 * 1024 * 1024, 'x');
  repo_.Write("big.bin", limit);
  EXPECT_TRUE(RE2::FullMatch(rev("big.bin"), "[0-9a-f]{64}"));
  repo_.Write("big.bin", limit + "y");
  const std::string key = rev("big.bin");
  EXPECT_THAT(key, StartsWith("stat:8388609:"));
  EXPECT_TRUE(key.ends_with(":-rw-r--r--")) << key;
  // Replaced by a file of the same size: another file key.
  repo_.Write("big2.bin", limit + "z");
  // big2.bin was written while big.bin still existed, so the two can't share an inode and the key
  // must differ after the rename.
  ASSERT_TRUE(platform::DefaultFileSystem().Rename(repo_ / "big2.bin", repo_ / "big.bin"));
  EXPECT_NE(rev("big.bin"), key);
}

TEST_F(RevisionsTest, AFileReplacedWhileHashedGetsNone) {
  // Larger than the 32 KiB buffer, so the content takes several reads.
  repo_.Write("r.txt", std::string(100000, 'r'));
  auto view = workspacefs::NewScopedFS(repo_.path());
  ASSERT_TRUE(view.has_value());
  // A first pass counts how often the element walk reaches "r.txt"; in the
  // second another file takes its name just before the last look, after
  // the content was read.
  int visits = 0, replace_at = 0;
  (*view)->SetConfinedWalkForTesting(true, [&](std::string_view element) {
    // In the first pass replace_at is 0, which the incremented counter never equals, so that pass
    // only counts.
    if (element != "r.txt" || ++visits != replace_at) return;
    // Same size as the original, so only the changed device and inode pair can give the
    // replacement away.
    repo_.Write("r2.txt", std::string(100000, 'r'));
    (void)platform::DefaultFileSystem().Rename(repo_ / "r2.txt", repo_ / "r.txt");
  });
  std::vector<char> scratch(32 * 1024);
  ASSERT_TRUE(WorkingContentRevision(Bg(), **view, repo_.Open(), "r.txt", scratch));
  // The last visit belongs to the closing Lstat. If the first pass counted 3, the second swaps the
  // file at its third visit; the counter restarts so that both passes number alike.
  replace_at = visits;
  visits = 0;
  std::vector<char> buffer(32 * 1024);
  auto r = WorkingContentRevision(Bg(), **view, repo_.Open(), "r.txt", buffer);
  ASSERT_FALSE(r.has_value()) << "visits " << visits;
  EXPECT_EQ(r.error().Text(), "file changed while reading its revision");
}

TEST_F(RevisionsTest, ADeadlineTooNearGivesNone) {
  workspacegit::Repository repo = repo_.Open();
  auto snapshot = GitStatusWithRevisions(Bg(), repo_.path(), false, {});
  auto porcelain = ParsePorcelain(Bg(), repo);
  ASSERT_TRUE(snapshot.has_value() && porcelain.has_value());
  // Less than the 10 ms reserve, so the budget is negative from the start and the result doesn't
  // depend on the machine's speed.
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(9));
  AddContentRevisions(ctx, repo_.path(), repo, *snapshot, porcelain->records);
  cancel();
  for (const auto* list : {&snapshot->staged, &snapshot->unstaged, &snapshot->untracked}) {
    for (const auto& e : **list) EXPECT_EQ(e.content_revision, "") << e.path;
  }
  // A far deadline leaves the whole budget.
  auto [later, release] = base::WithTimeout(Bg(), std::chrono::seconds(30));
  // Fills the same snapshot in place, which shows that the near deadline alone kept the revisions
  // out.
  AddContentRevisions(later, repo_.path(), repo, *snapshot, porcelain->records);
  release();
  EXPECT_NE((*snapshot->untracked)[0].content_revision, "");
}

// With "sub" as the workdir the entries still cover the whole repository. Staged ones outside it
// get a revision, as they need no working file; unstaged and untracked ones outside it get none.
TEST_F(RevisionsTest, EntriesOutsideASubfolderWorkdir) {
  repo_.Write("sub/t.txt", "t\n");
  auto revisions = Revisions(repo_ / "sub");
  EXPECT_EQ(revisions["unstaged:a.txt"], "");
  EXPECT_EQ(revisions["untracked:u.txt"], "");
  EXPECT_NE(revisions["staged:a.txt"], "");
  EXPECT_NE(revisions["staged:sub/s.txt"], "");
  EXPECT_NE(revisions["untracked:sub/t.txt"], "");
}

TEST(ModeStringTest, IsGoFileModeText) {
  platform::FileInfo info;
  info.type = platform::FileType::kRegular;
  info.mode = 0644;
  EXPECT_EQ(ModeString(info), "-rw-r--r--");
  info.mode = 04755;
  // The setuid letter takes the place of the leading '-', so the text is still ten characters
  // long.
  EXPECT_EQ(ModeString(info), "urwxr-xr-x");
  info.type = platform::FileType::kDirectory;
  info.mode = 01777;
  // The type letter comes before the sticky letter, and both stand ahead of the nine permissions.
  EXPECT_EQ(ModeString(info), "dtrwxrwxrwx");
}

}  // namespace
}  // namespace kelvara::gitops
