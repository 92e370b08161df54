// Applying one hunk against the real git: stage, revert and unstage, and
// every refusal, each leaving the repository as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "runnertool/gitops/changes_test_util.h"
#include "runnertool/gitops/hunks.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {
namespace {

using runnerproto::GitApplyHunkResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using workspacegit::Bg;
using workspacegit::TempRepo;

// Twenty lines "1" ... "20"; `changed` lines end with "!" instead.
std::string Lines(const std::vector<int>& changed = {}) {
  std::string text;
  for (int i = 1; i <= 20; ++i) {
    text += std::to_string(i);
    // Each entry equal to i appends its own mark, so a number listed twice would give "!!".
    for (int c : changed) text += c == i ? "!" : "";
    text += "\n";
  }
  return text;
}

// A repository with f.txt committed and its lines 2 and 18 changed in the
// working tree: two hunks.
class HunkRepo : public TempRepo {
 public:
  HunkRepo() {
    Write("f.txt", Lines());
    Git({"add", "f.txt"});
    Commit("first");
    Write("f.txt", Lines({2, 18}));
  }
  // Reads the diff again on each call, as a test needs after every Apply. A failed diff is
  // reported and gives an empty list, which the callers' size checks then stop at.
  std::vector<GitHunk> Hunks(bool staged) const {
    auto diff = Open().DiffPatch(Bg(), "f.txt", staged);
    EXPECT_TRUE(diff.has_value());
    return GitHunks(diff.value_or(""));
  }
};

// Sends only the hunk's header and digest; its line numbers stay behind, so changing them in a
// test would have no effect on the request.
GitApplyHunkResponse Apply(const TempRepo& repo, std::string path, std::string area, std::string action,
                           const runnerproto::GitDiffHunk& hunk, bool leased = true) {
  runnerproto::GitApplyHunkRequest req;
  req.project.workdir_hint = repo.path();
  req.path = std::move(path);
  req.area = std::move(area);
  req.action = std::move(action);
  req.hunk_header = hunk.header;
  req.hunk_digest = hunk.digest;
  if (leased) req.lease = WriteLease();
  // A refusal is still a value, with its reason in result; an error here means that ApplyHunk gave
  // no response at all.
  auto resp = New()->ApplyHunk(Bg(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  return resp.value_or(GitApplyHunkResponse());
}

// Code and text in one string, so that a single comparison checks both; a success without either
// gives ": ".
std::string Outcome(const GitApplyHunkResponse& r) { return r.result.error_code + ": " + r.result.error; }

// The three actions run on one repository, and each step starts from the state that the step
// before it left.
TEST(ApplyHunkTest, StageRevertAndUnstageOneHunk) {
  HunkRepo repo;
  std::vector<GitHunk> hunks = repo.Hunks(false);
  ASSERT_EQ(hunks.size(), 2u);

  const GitApplyHunkResponse staged = Apply(repo, "f.txt", "unstaged", "stage", hunks[0].info);
  ASSERT_TRUE(staged.result.ok) << Outcome(staged);
  EXPECT_EQ(*base::Encode(staged.result), R"({"ok":true})");
  EXPECT_TRUE(staged.status.result.ok);
  EXPECT_EQ(*base::Encode(staged.status.staged), R"([{"path":"f.txt","status":"M","insertions":1,"deletions":1}])");
  // ":f.txt" names the copy in the index. The output comes without its last newline, which is
  // added back to compare with Lines.
  EXPECT_EQ(repo.Git({"show", ":f.txt"}) + "\n", Lines({2}));
  // The other hunk is still unstaged, with its own header and digest.
  std::vector<GitHunk> left = repo.Hunks(false);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].info.digest, hunks[1].info.digest);
  const std::vector<std::string> lines = CommandLines(staged.commands);
  ASSERT_GE(lines.size(), 4u);
  // Pins the order: index lookup, diff, then the patch check before anything is applied. No "git
  // ls-tree" appears, since a file found in the index needs no look at HEAD. The status commands
  // that follow are left open.
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              ElementsAre("git ls-files --stage -z -- f.txt", HasSubstr("git diff"), HasSubstr("git rev-parse"),
                          HasSubstr("git apply --cached --check")));

  const GitApplyHunkResponse reverted = Apply(repo, "f.txt", "unstaged", "revert", left[0].info);
  ASSERT_TRUE(reverted.result.ok) << Outcome(reverted);
  EXPECT_EQ(base::Encode(reverted.status.unstaged).value(), "[]");
  EXPECT_EQ(repo.Git({"show", ":f.txt"}) + "\n", Lines({2}));

  std::vector<GitHunk> in_index = repo.Hunks(true);
  ASSERT_EQ(in_index.size(), 1u);
  const GitApplyHunkResponse unstaged = Apply(repo, "f.txt", "staged", "unstage", in_index[0].info);
  ASSERT_TRUE(unstaged.result.ok) << Outcome(unstaged);
  // Unstaging takes the change out of the index but leaves it in the working tree, so f.txt moves
  // from the staged list to the unstaged one.
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(repo.Git({"diff", "--name-only"}), "f.txt");
}

TEST(ApplyHunkTest, RefusalsChangeNothing) {
  HunkRepo repo;
  const std::vector<GitHunk> hunks = repo.Hunks(false);
  ASSERT_EQ(hunks.size(), 2u);
  runnerproto::GitDiffHunk stale = hunks[0].info;
  // Picks a digit that differs from the present one whatever that is, so the digest is certain to
  // be wrong.
  stale.digest[0] = stale.digest[0] == '0' ? '1' : '0';
  runnerproto::GitDiffHunk unknown_header = hunks[0].info;
  unknown_header.header = "@@ -1,6 +1,6 @@";
  ASSERT_NE(unknown_header.header, hunks[0].info.header);

  // An empty commands list is compared only for refusals that come before the repository is
  // opened, where it means that no command ran; for the other cases it means the list is not
  // checked.
  struct Case {
    std::string name;
    std::string path, area, action;
    runnerproto::GitDiffHunk hunk;
    bool leased;
    std::string want;
    std::vector<std::string> commands;  // exact, when given
  };
  const std::string changed = "hunk_changed: This hunk changed. Refresh the diff before trying again.";
  // The requests vary one thing at a time from one that would succeed. The hunk that is not staged
  // meets an empty staged diff, so it is reported as changed and not as unsupported. The untracked
  // file shows both lookups of RequireHunkFile, the index and then HEAD.
  const std::vector<Case> cases = {
      {"no lease", "f.txt", "unstaged", "stage", hunks[0].info, false, "capability_denied: capability lease is required", {}},
      {"staged with stage", "f.txt", "staged", "stage", hunks[0].info, true,
       "invalid_hunk_action: Choose stage or revert for an unstaged hunk, or unstage for a staged hunk.", {}},
      {"unstaged with unstage", "f.txt", "unstaged", "unstage", hunks[0].info, true,
       "invalid_hunk_action: Choose stage or revert for an unstaged hunk, or unstage for a staged hunk.", {}},
      {"a stale digest", "f.txt", "unstaged", "stage", stale, true, changed, {}},
      {"a header no longer listed", "f.txt", "unstaged", "stage", unknown_header, true, changed, {}},
      {"a staged hunk that is not staged", "f.txt", "staged", "unstage", hunks[0].info, true, changed, {}},
      {"an untracked file", "new.txt", "unstaged", "stage", hunks[0].info, true, "invalid_path: invalid git path",
       {"git ls-files --stage -z -- new.txt", "git ls-tree -z HEAD -- new.txt"}},
      {"a refused path", "../f.txt", "unstaged", "stage", hunks[0].info, true, "invalid_path: invalid git path", {}},
  };
  repo.Write("new.txt", "new\n");
  for (const Case& c : cases) {
    const GitApplyHunkResponse resp = Apply(repo, c.path, c.area, c.action, c.hunk, c.leased);
    EXPECT_EQ(Outcome(resp), c.want) << c.name;
    EXPECT_EQ(*base::Encode(resp.status), kZeroStatus) << c.name;
    // The list must be present even when it is empty, since ApplyHunk fills it in for refusals
    // too.
    EXPECT_TRUE(resp.commands.has_value()) << c.name;
    if (!c.commands.empty() || c.want.starts_with("capability") || c.want.starts_with("invalid_hunk")) {
      EXPECT_EQ(CommandLines(resp.commands), c.commands) << c.name;
    }
  }
  // Looks at the repository once after all cases: nothing staged, and both hunks still waiting in
  // the working tree.
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(repo.Hunks(false).size(), 2u);
}

TEST(ApplyHunkTest, FilesWithoutTextHunks) {
  TempRepo repo;
  // The explicit length keeps the zero byte, at which a plain literal would end; that byte makes
  // git treat the file as binary.
  repo.Write("b.bin", std::string("a\0b\n", 4));
  repo.Write("c.txt", "base\n");
  repo.Write("n.txt", "one\ntwo\n");
  repo.Git({"add", "b.bin", "c.txt"});
  repo.Commit("first");
  repo.Write("b.bin", std::string("a\0c\n", 4));
  // Well formed but matching nothing. The requests below must be refused for the state of the file
  // before the digest could matter.
  runnerproto::GitDiffHunk any{"@@ -1 +1 @@", std::string(64, '0'), 1, 1, 1, 1, std::nullopt, std::nullopt};
  EXPECT_EQ(Outcome(Apply(repo, "b.bin", "unstaged", "stage", any)),
            "hunk_unsupported: This file has no text hunks to apply.");

  // A conflict on c.txt.
  repo.Git({"switch", "-q", "-c", "side"});
  repo.Write("c.txt", "side\n");
  repo.Git({"commit", "-q", "-am", "side"});
  repo.Git({"switch", "-q", "main"});
  repo.Write("c.txt", "main\n");
  // Both branches now have their own version of the one line in c.txt, so the merge below stops
  // with a conflict. Naming the path keeps other files out of this commit.
  repo.Git({"commit", "-q", "-m", "main", "c.txt"});
  repo.Git({"merge", "-q", "side"}, true);
  // RequireHunkFile refuses on the unmerged index entry, before any diff is taken.
  EXPECT_EQ(Outcome(Apply(repo, "c.txt", "unstaged", "stage", any)),
            "unmerged_path: has an unresolved merge conflict and no staged copy to show");

  // A new file staged: in the index, not in HEAD; its hunk can be unstaged.
  repo.Git({"add", "n.txt"});
  auto diff = repo.Open().DiffPatch(Bg(), "n.txt", true);
  ASSERT_TRUE(diff.has_value());
  const std::vector<GitHunk> hunks = GitHunks(*diff);
  ASSERT_EQ(hunks.size(), 1u);
  // The old side is 0,0 because HEAD has no such file; the two new lines are the whole hunk.
  EXPECT_EQ(hunks[0].info.header, "@@ -0,0 +1,2 @@");
  const GitApplyHunkResponse unstaged = Apply(repo, "n.txt", "staged", "unstage", hunks[0].info);
  EXPECT_TRUE(unstaged.result.ok) << Outcome(unstaged);
}

}  // namespace
}  // namespace kelvara::gitops
