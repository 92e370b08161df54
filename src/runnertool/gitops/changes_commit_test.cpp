// Committing and switching branches against the real git: each refusal,
// the commands in the order they ran and the status after the change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "runnertool/gitops/changes_test_util.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {
namespace {

using runnerproto::GitCommitRequest;
using runnerproto::GitCommitResponse;
using runnerproto::GitSwitchRequest;
using runnerproto::GitSwitchResponse;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using workspacegit::Bg;
using workspacegit::TempDir;
using workspacegit::TempRepo;

// Sends commit and switch requests to a new service, working on temporary repositories, and
// compares each response with what git itself reports afterwards. The helpers fill in the
// directory and, unless told otherwise, a valid lease; they expect a response even for a refusal,
// so the tests read the outcome from its result. The tables of refused requests reuse their
// repositories from case to case, which works because a refusal leaves the history as it was, and
// the check after each loop confirms that.
GitCommitResponse CommitIn(const std::string& workdir, GitCommitRequest req, bool leased = true) {
  req.project.workdir_hint = workdir;
  if (leased) req.lease = WriteLease();
  auto resp = New()->Commit(Bg(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  return resp.value_or(GitCommitResponse());
}

// An expected head of nullopt says that the caller knows of no commit yet. It fits a new
// repository and counts as stale once a commit exists.
GitCommitRequest Message(std::string message, std::optional<std::string> expected_head) {
  GitCommitRequest req;
  req.message = std::move(message);
  req.expected_head = std::move(expected_head);
  return req;
}

GitSwitchResponse SwitchIn(const std::string& workdir, std::string branch, bool create,
                           std::optional<std::string> start_point, bool leased = true) {
  GitSwitchRequest req;
  req.project.workdir_hint = workdir;
  req.branch = std::move(branch);
  req.create = create;
  req.start_point = std::move(start_point);
  if (leased) req.lease = WriteLease();
  auto resp = New()->Switch(Bg(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  // The expectation above does not stop the test, so a default response stands in when the call
  // returned an error.
  return resp.value_or(GitSwitchResponse());
}

// Joins code and text so that one comparison covers both.
std::string Outcome(const runnerproto::OperationResult& r) { return r.error_code + ": " + r.error; }

TEST(CommitTest, FirstCommitThenHeadChecks) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  EXPECT_EQ(CommitIn(repo.path(), Message("first", std::nullopt), false).result.error_code, "capability_denied");
  // No commit is reachable from any ref, so the denied request made none.
  EXPECT_EQ(repo.Git({"rev-list", "--all"}), "");

  const GitCommitResponse first = CommitIn(repo.path(), Message("first", std::nullopt));
  ASSERT_TRUE(first.result.ok) << first.result.error;
  const std::string head = repo.Git({"rev-parse", "HEAD"});
  EXPECT_EQ(first.head, head);
  EXPECT_EQ(first.status.head, head);
  EXPECT_TRUE(first.status.result.ok);
  const std::vector<std::string> lines = CommandLines(first.commands);
  EXPECT_THAT(lines, Contains("git commit -m first"));
  // The refresh comes last.
  const std::vector<std::string> refresh = RefreshCommands(repo.path());
  // Without this guard the iterator below could point before the start of the list. With 7 lines
  // and a refresh of 3, the comparison covers entries 4 to 6.
  ASSERT_GE(lines.size(), refresh.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(refresh.size()), lines.end()), refresh);

  repo.Write("a.txt", "b\n");
  repo.Git({"add", "a.txt"});
  // With a commit in place, both naming no head and naming a hash other than the current one are
  // stale.
  for (const auto& expected : std::vector<std::optional<std::string>>{std::nullopt, std::string(40, '0')}) {
    const GitCommitResponse stale = CommitIn(repo.path(), Message("second", expected));
    EXPECT_EQ(Outcome(stale.result), "head_changed: HEAD changed. Refresh the Git panel before committing.");
    // The refusal ends the steps before the refresh, so the status keeps its defaults.
    EXPECT_EQ(*base::Encode(stale.status), kZeroStatus);
    EXPECT_EQ(stale.head, "");
    // The commands that ran before the refusal are still listed.
    EXPECT_FALSE(CommandLines(stale.commands).empty());
  }
  EXPECT_EQ(repo.Git({"rev-parse", "HEAD"}), head);
}

TEST(CommitTest, RefusalsInTheirOrder) {
  TempRepo empty;
  // No expected head is correct here, since the repository has no commit; the refusal comes from
  // the amend alone.
  GitCommitRequest amend_unborn = Message("x", std::nullopt);
  amend_unborn.amend = true;
  TempDir remote_dir;
  workspacegit::Git(remote_dir.path(), {"init", "-q", "--bare", "-b", "main", remote_dir / "bare.git"});
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Commit("first");
  repo.Git({"remote", "add", "origin", remote_dir / "bare.git"});
  // The push with -u makes origin/main the upstream and puts the commit on it, which is what the
  // refusal of the amend depends on.
  repo.Git({"push", "-q", "-u", "origin", "main"});
  const std::string head = repo.Git({"rev-parse", "HEAD"});
  // Names the true head, so that the request is not refused as stale before the published check.
  GitCommitRequest amend_published = Message("x", head);
  amend_published.amend = true;
  GitCommitRequest stage_all_clean = Message("x", head);
  stage_all_clean.stage_all = true;

  struct Case {
    std::string name;
    const TempRepo* repo;
    GitCommitRequest req;
    std::string want;
  };
  // Each request is wrong in a single respect, so the expected code shows which check refused it.
  // A message of only spaces and newlines counts as blank.
  const std::vector<Case> cases = {
      {"blank message", &repo, Message(" \n", head), "message_required: Write a commit message."},
      {"amend without a commit", &empty, amend_unborn, "amend_unborn: There is no commit to amend."},
      {"amend of a pushed commit", &repo, amend_published,
       "amend_published: The last commit is already on the upstream. Make a new commit."},
      {"nothing staged", &repo, Message("x", head), "nothing_to_commit: There are no staged changes to commit."},
      {"stage_all on a clean tree", &repo, stage_all_clean,
       "nothing_to_commit: There are no staged changes to commit."},
  };
  for (const Case& c : cases) {
    const GitCommitResponse resp = CommitIn(c.repo->path(), c.req);
    EXPECT_EQ(Outcome(resp.result), c.want) << c.name;
    EXPECT_EQ(*base::Encode(resp.status), kZeroStatus) << c.name;
    // Whether anything is staged can only be judged after staging, so git add -A has run and is
    // listed even though the commit is refused.
    if (c.req.stage_all) {
      EXPECT_THAT(CommandLines(resp.commands), Contains("git add -A")) << c.name;
    }
  }
  EXPECT_EQ(repo.Git({"rev-parse", "HEAD"}), head);
}

TEST(CommitTest, FailingHookIsReportedWithGitsText) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  // The mode matters: git skips a hook that is not executable. This one writes to stderr and exits
  // with 1, which makes git commit fail.
  repo.Write(".git/hooks/pre-commit", "#!/bin/sh\necho 'lint refused the change' >&2\nexit 1\n", 0755);
  const GitCommitResponse resp = CommitIn(repo.path(), Message("first", std::nullopt));
  EXPECT_EQ(resp.result.error_code, "hook_failed");
  EXPECT_EQ(resp.result.error, "git commit: lint refused the change");
  EXPECT_EQ(resp.head, "");
  // The hook runs inside git commit, so that command was started and is recorded despite the
  // failure.
  EXPECT_THAT(CommandLines(resp.commands), Contains("git commit -m first"));
}

TEST(SwitchTest, ValidationComesBeforeAnyCommand) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Commit("first");
  struct Case {
    std::string branch;
    bool create;
    std::optional<std::string> start_point;
    std::string want;
  };
  // In the first row main is a valid name, so only the missing create flag is at fault. In the
  // last row the branch is valid and the start point is refused. HEAD is no branch name here,
  // though the next test uses it as a start point.
  const std::vector<Case> cases = {
      {"side", false, "main", "invalid_source_ref: A start point is only valid when creating a branch."},
      {"bad..name", true, std::nullopt, "invalid_source_ref: A valid branch name is required."},
      {"HEAD", false, std::nullopt, "invalid_source_ref: A valid branch name is required."},
      {"side", true, "-main", "invalid_source_ref: A valid branch name is required."},
  };
  for (const Case& c : cases) {
    const GitSwitchResponse resp = SwitchIn(repo.path(), c.branch, c.create, c.start_point);
    EXPECT_EQ(Outcome(resp.result), c.want) << c.branch;
    EXPECT_EQ(*base::Encode(resp.status), kZeroStatus) << c.branch;
    // An empty list, not null: the handler copies the records, but no git command had run.
    EXPECT_EQ(*base::Encode(resp.commands), "[]") << c.branch;
  }
  EXPECT_EQ(SwitchIn(repo.path(), "side", true, std::nullopt, false).result.error_code, "capability_denied");
  EXPECT_EQ(repo.Git({"branch", "--list"}), "* main");
}

TEST(SwitchTest, CreatesSwitchesAndReportsBlockingFiles) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Commit("first");

  const GitSwitchResponse created = SwitchIn(repo.path(), "side", true, "HEAD");
  ASSERT_TRUE(created.result.ok) << created.result.error;
  EXPECT_EQ(created.status.branch, "side");
  // The switch is the first command, with no work tree check before it.
  EXPECT_EQ(CommandLines(created.commands).front(), "git switch -c side HEAD");
  EXPECT_THAT(created.paths, IsEmpty());

  repo.Write("a.txt", "side\n");
  // From here a.txt differs between main and side, which the blocked switches below need.
  repo.Git({"commit", "-q", "-am", "on side"});
  const GitSwitchResponse back = SwitchIn(repo.path(), "main", false, std::nullopt);
  ASSERT_TRUE(back.result.ok) << back.result.error;
  EXPECT_EQ(back.status.branch, "main");

  // On main this edit is uncommitted, and moving to side would have to replace the same file.
  repo.Write("a.txt", "local change\n");
  const GitSwitchResponse blocked = SwitchIn(repo.path(), "side", false, std::nullopt);
  EXPECT_EQ(Outcome(blocked.result),
            "would_overwrite: Switching branches would overwrite local changes. Commit or discard them first.");
  EXPECT_THAT(blocked.paths, ElementsAre("a.txt"));
  EXPECT_EQ(*base::Encode(blocked.status), kZeroStatus);
  // The failed switch is the only command, as no refresh follows it.
  EXPECT_THAT(CommandLines(blocked.commands), ElementsAre("git switch side"));

  // Creating topic from side also has to bring in side's a.txt, so a new branch does not avoid the
  // conflict.
  const GitSwitchResponse from = SwitchIn(repo.path(), "topic", true, "side");
  EXPECT_FALSE(from.result.ok);  // the local change is in the way again
  EXPECT_THAT(CommandLines(from.commands), ElementsAre("git switch -c topic side"));

  TempDir outside;
  const GitSwitchResponse nowhere = SwitchIn(outside.path(), "side", false, std::nullopt);
  // Outside a repository git switch itself fails, which gives the general code rather than
  // not_git_repo.
  EXPECT_EQ(nowhere.result.error_code, "git_failed");
  EXPECT_THAT(CommandLines(nowhere.commands), ElementsAre("git switch side"));
}

}  // namespace
}  // namespace kelvara::gitops
