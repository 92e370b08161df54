// Staging, restoring and listing branches against the real git, with a
// valid lease and without one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "runnertool/gitops/changes_test_util.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {
namespace {

using runnerproto::GitStageResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using workspacegit::Bg;
using workspacegit::TempDir;
using workspacegit::TempRepo;

// Sends stage, restore and branch requests to a new service and compares the encoded response, the
// listed commands and the repository left behind with what is expected. The helpers build the
// request, add a valid lease unless told otherwise and expect a response even when the request is
// refused. Several checks compare JSON text, because that shows whether a field is null, empty or
// left out. Expected refresh commands are obtained by running a refresh on the same repository, so
// they have to be computed while its state is still the one the response described.
constexpr std::string_view kWorkTreeCheck = "git rev-parse --is-inside-work-tree";

GitStageResponse StageIn(const std::string& workdir, std::vector<std::string> paths, bool stage, bool leased = true) {
  runnerproto::GitStageRequest req;
  req.project.workdir_hint = workdir;
  req.paths = std::move(paths);
  req.stage = stage;
  if (leased) req.lease = WriteLease();
  auto resp = New()->Stage(Bg(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  return resp.value_or(GitStageResponse());
}

// The two lists go into separate request fields; a path placed in the wrong one is refused, as the
// restore test shows.
runnerproto::GitRestoreResponse RestoreIn(const std::string& workdir, std::vector<std::string> tracked,
                                          std::vector<std::string> untracked, bool leased = true) {
  runnerproto::GitRestoreRequest req;
  req.project.workdir_hint = workdir;
  req.paths = std::move(tracked);
  req.untracked_paths = std::move(untracked);
  if (leased) req.lease = WriteLease();
  auto resp = New()->Restore(Bg(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  return resp.value_or(runnerproto::GitRestoreResponse());
}

runnerproto::GitBranchesResponse BranchesIn(const std::string& workdir, bool leased = true) {
  runnerproto::GitBranchesRequest req;
  req.project.workdir_hint = workdir;
  if (leased) req.lease = WriteLease();
  auto resp = New()->Branches(Bg(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  // Keeps the test running with a default response if the call failed, since the expectation above
  // is not fatal.
  return resp.value_or(runnerproto::GitBranchesResponse());
}

TEST(StageTest, PathsAreCheckedBeforeTheLease) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  // An empty list, a path that leaves the repository and a list with one empty entry among valid
  // ones are all refused alike.
  for (const auto& paths : std::vector<std::vector<std::string>>{{}, {"../outside.txt"}, {"a.txt", ""}}) {
    // The same answer with and without a lease shows that the paths are judged first.
    for (bool leased : {false, true}) {
      EXPECT_EQ(*base::Encode(StageIn(repo.path(), paths, true, leased).status.result),
                R"({"ok":false,"error":"at least one path is required","error_code":"invalid_path"})")
          << paths.size() << leased;
    }
  }
  const GitStageResponse refused = StageIn(repo.path(), {"a.txt"}, true, false);
  EXPECT_EQ(refused.status.result.error_code, "capability_denied");
  // The whole response is compared: a denied stage request has no commands field at all, and its
  // file lists are null, not empty.
  EXPECT_EQ(*base::Encode(refused), R"({"ok":false,"error":"capability lease is required","error_code":)"
                                    R"("capability_denied","is_repo":false,"files_changed":0,"unique_files_changed":0,)"
                                    R"("insertions":0,"deletions":0,"staged":null,"unstaged":null,"untracked":null})");
  // Nothing reached the index.
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "");
}

TEST(StageTest, StagesOnceUnstagesAndListsItsCommands) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Commit("first");
  // One line more than the commit, hence the single insertion expected below.
  repo.Write("a.txt", "a\nb\n");

  // Two spellings of one file, which must reach git add as one path.
  const GitStageResponse staged = StageIn(repo.path(), {"a.txt", "./a.txt"}, true);
  EXPECT_TRUE(staged.status.result.ok) << staged.status.result.error;
  EXPECT_EQ(*base::Encode(staged.status.staged), R"([{"path":"a.txt","status":"M","insertions":1}])");
  EXPECT_EQ(*base::Encode(staged.status.unstaged), "[]");
  // Compares the complete list in order: the work tree check, the change, then the refresh.
  EXPECT_EQ(CommandLines(staged.commands),
            Then({std::string(kWorkTreeCheck), "git add -- a.txt"}, RefreshCommands(repo.path())));
  // The expected text stops where the commit hash begins, since that differs from run to run.
  EXPECT_THAT(*base::Encode(staged), HasSubstr(R"({"ok":true,"is_repo":true,"branch":"main","head":")"));

  const GitStageResponse unstaged = StageIn(repo.path(), {"a.txt"}, false);
  EXPECT_TRUE(unstaged.status.result.ok);
  EXPECT_EQ(*base::Encode(unstaged.status.staged), "[]");
  // The same one-line change has moved from the staged list back to the unstaged one.
  EXPECT_EQ(*base::Encode(unstaged.status.unstaged), R"([{"path":"a.txt","status":"M","insertions":1}])");
  // Entry 0 is the work tree check, so the unstaging command is entry 1.
  EXPECT_EQ(CommandLines(unstaged.commands)[1], "git restore --staged -- a.txt");
}

TEST(StageTest, OutsideARepositoryRunsOnlyTheCheck) {
  TempDir dir;
  // The file exists, so the refusal can only come from the missing repository.
  dir.Write("a.txt", "a\n");
  const GitStageResponse resp = StageIn(dir.path(), {"a.txt"}, true);
  EXPECT_EQ(*base::Encode(resp.status.result),
            R"({"ok":false,"error":"not a git repository","error_code":"not_git_repo"})");
  // Neither the add nor the refresh ran after the failed check.
  EXPECT_THAT(CommandLines(resp.commands), ElementsAre(kWorkTreeCheck));
  EXPECT_FALSE(resp.status.is_repo);
}

TEST(RestoreTest, DiscardsDeletesAndRefusesPathsOfTheOtherGroup) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Commit("first");
  repo.Write("a.txt", "changed\n");
  repo.Write("new.txt", "new\n");

  // new.txt is untracked but is passed as a tracked path, so it is refused and must survive.
  const runnerproto::GitRestoreResponse refused = RestoreIn(repo.path(), {"new.txt"}, {});
  EXPECT_EQ(refused.result.error, "invalid git path: new.txt is not a file in the selected group");
  EXPECT_EQ(refused.result.error_code, "invalid_path");
  EXPECT_EQ(*base::Encode(refused.status), kZeroStatus);
  // Unlike a denied lease, this refusal comes after git has run.
  EXPECT_FALSE(CommandLines(refused.commands).empty());
  EXPECT_TRUE(repo.Exists("new.txt"));

  // With both groups empty there is nothing to restore, which is refused rather than taken as
  // success.
  EXPECT_EQ(RestoreIn(repo.path(), {}, {}).result.error_code, "invalid_path");
  const runnerproto::GitRestoreResponse unleased = RestoreIn(repo.path(), {"a.txt"}, {"new.txt"}, false);
  EXPECT_EQ(unleased.result.error_code, "capability_denied");
  // The handler copies the records even when the lease is denied, so the list is present and
  // empty.
  EXPECT_THAT(*base::Encode(unleased), HasSubstr(R"("commands":[])"));

  const runnerproto::GitRestoreResponse done = RestoreIn(repo.path(), {"a.txt"}, {"new.txt"});
  EXPECT_TRUE(done.result.ok) << done.result.error;
  EXPECT_TRUE(done.status.result.ok);
  // No changed file is left, so a.txt is back to its committed content.
  EXPECT_EQ(done.status.files_changed, 0);
  EXPECT_FALSE(repo.Exists("new.txt"));
  // The discard left the commit itself alone.
  EXPECT_EQ(repo.Git({"show", "HEAD:a.txt"}), "a");
}

TEST(BranchesTest, NeedsTheLeaseAndListsEveryBranchOnADetachedHead) {
  TempDir remote_dir;
  workspacegit::Git(remote_dir.path(), {"init", "-q", "--bare", "-b", "main", remote_dir / "bare.git"});
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Commit("first");
  repo.Git({"remote", "add", "origin", remote_dir / "bare.git"});
  repo.Git({"push", "-q", "-u", "origin", "main"});
  // side is created locally and never pushed, so it has no upstream, while main got one from the
  // push with -u.
  repo.Git({"branch", "side"});
  const std::string head = repo.Git({"rev-parse", "HEAD"});

  // Without a lease the branches are null rather than an empty list, so a denial cannot be
  // mistaken for a repository without branches.
  EXPECT_EQ(*base::Encode(BranchesIn(repo.path(), false)),
            R"({"ok":false,"error":"capability lease is required","error_code":"capability_denied",)"
            R"("current":null,"branches":null,"commands":[]})");
  EXPECT_EQ(BranchesIn(repo.path()).current, "main");

  // Detaching leaves no current branch, yet both branches must still be listed.
  repo.Git({"switch", "-q", "--detach", "HEAD"});
  const runnerproto::GitBranchesResponse listed = BranchesIn(repo.path());
  // The expected beginning is 53 characters long and ends just before the head of main, which
  // changes with each run.
  EXPECT_EQ(base::Encode(listed)->substr(0, 53), R"({"ok":true,"current":null,"branches":[{"name":"main",)");
  EXPECT_EQ(*base::Encode(listed.branches), R"([{"name":"main","head":")" + head + R"(","upstream":"origin/main"},)"
                                            R"({"name":"side","head":")" + head + R"(","upstream":null}])");
  EXPECT_THAT(CommandLines(listed.commands), Not(IsEmpty()));

  TempDir outside;
  const runnerproto::GitBranchesResponse failed = BranchesIn(outside.path());
  // The listing does no work tree check of its own, so the code is git_failed where staging
  // reports not_git_repo.
  EXPECT_EQ(failed.result.error_code, "git_failed");
  EXPECT_EQ(failed.current, std::nullopt);
  EXPECT_EQ(failed.branches, std::nullopt);
}

}  // namespace
}  // namespace kelvara::gitops
