// The mutations and branch queries against the real git, on repositories
// made by each test (a local bare repository stands in for an upstream).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "resources/workspacegit/git_program.h"
#include "resources/workspacegit/repository.h"
#include "resources/workspacegit/test_util.h"

namespace kelvara::workspacegit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The refusal code of a failed result, or "" when it holds none.
template <typename T>
std::string RefusalCode(const base::Result<T>& result) {
  // Success gives "(ok)" and an error without a Refusal gives its text in parentheses, so a failed
  // expectation shows what really came back.
  if (result) return "(ok)";
  const Refusal* refusal = base::As<Refusal>(result.error());
  return refusal ? refusal->code : "(" + result.error().Text() + ")";
}

// A repository with one commit of "a.txt", and a bare upstream it can push
// to.
class RepoWithUpstream : public TempRepo {
 public:
  RepoWithUpstream() {
    // Qualified because the member TempRepo::Git hides the free function inside this class.
    workspacegit::Git(upstream_.path(), {"init", "-q", "--bare", "-b", "main"});
    Write("a.txt", "one\n");
    TempRepo::Git({"add", "a.txt"});
    Commit("first");
    // Adding the remote does not give main an upstream; that happens only when PushUpstream()
    // pushes with -u. Tests can thus start from the state without one.
    TempRepo::Git({"remote", "add", "origin", upstream_.path()});
  }
  void PushUpstream() const { TempRepo::Git({"push", "-q", "-u", "origin", "main"}); }
  const TempDir& upstream() const { return upstream_; }
  std::string Head() const { return TempRepo::Git({"rev-parse", "HEAD"}); }

 private:
  TempDir upstream_;
};

// Walks through the refusals in the order Commit() checks them, each call passing the earlier
// checks and failing the next. The flags after the message are amend, sign_off and stage_all.
TEST(CommitTest, RefusesWhatTheUserMustChangeFirst) {
  TempRepo unborn;
  unborn.Write("a.txt", "x\n");
  unborn.Git({"add", "a.txt"});
  RepoWithUpstream repo;
  const std::string head = repo.Head();
  const std::optional<std::string> none;

  auto recorder = std::make_shared<CommandRecorder>();
  Repository r = repo.Open({WithCommandRecorder(recorder)});
  EXPECT_EQ(RefusalCode(r.Commit(Bg(), " \t\n", false, false, false, head)), "message_required");
  EXPECT_THAT(recorder->Records(), IsEmpty());  // refused before any command

  Repository u = unborn.Open();
  // The head of another repository is given for a branch without commits, so the expected and the
  // actual head differ.
  EXPECT_EQ(RefusalCode(u.Commit(Bg(), "m", false, false, false, head)), "head_changed");
  // With no expected head the head check passes on the unborn branch, which lets the amend check
  // answer.
  EXPECT_EQ(RefusalCode(u.Commit(Bg(), "m", true, false, false, none)), "amend_unborn");
  EXPECT_EQ(RefusalCode(r.Commit(Bg(), "m", false, false, false, none)), "head_changed");
  // Twelve digits of the right commit are still refused, since heads are compared in full.
  EXPECT_EQ(RefusalCode(r.Commit(Bg(), "m", false, false, false, head.substr(0, 12))), "head_changed");
  // Message and head are both right here, but a.txt is already committed and nothing else is
  // staged.
  EXPECT_EQ(RefusalCode(r.Commit(Bg(), "m", false, false, false, head)), "nothing_to_commit");
  auto refused = r.Commit(Bg(), "m", false, false, false, none);
  EXPECT_EQ(refused.error().Text(), "HEAD changed. Refresh the Git panel before committing.");

  // Naming no head on a branch without commits goes ahead.
  auto first = u.Commit(Bg(), "first\n", false, false, false, none);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, unborn.Git({"rev-parse", "HEAD"}));
  EXPECT_EQ(*u.CommitMessage(Bg(), *first), "first\n");
}

TEST(CommitTest, AmendsUnlessTheCommitIsPublished) {
  RepoWithUpstream repo;
  Repository r = repo.Open();
  // No upstream yet: an amend with nothing staged rewrites the message.
  auto amended = r.Commit(Bg(), "reworded", true, true, false, repo.Head());
  ASSERT_TRUE(amended.has_value()) << amended.error().Text();
  EXPECT_EQ(*amended, repo.Head());
  // Sign-off adds its trailer after a blank line, and the message ends in one newline.
  EXPECT_EQ(*r.CommitMessage(Bg(), *amended), "reworded\n\nSigned-off-by: Test User <test@example.com>\n");

  repo.PushUpstream();
  // After the push HEAD and the upstream are the same commit, and a commit counts as its own
  // ancestor, so it is published.
  EXPECT_EQ(RefusalCode(r.Commit(Bg(), "again", true, false, false, repo.Head())), "amend_published");

  // A new commit on top is not on the upstream yet; nor is a detached HEAD.
  repo.Write("b.txt", "b\n");
  // b.txt is untracked and only stage_all brings it into the commit; without it this would be
  // nothing_to_commit.
  auto added = r.Commit(Bg(), "add b", false, false, true, repo.Head());
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  EXPECT_EQ(repo.Git({"show", "--name-only", "--format=", "HEAD"}), "b.txt");
  EXPECT_EQ(RefusalCode(r.Commit(Bg(), "add b!", true, false, false, repo.Head())), "(ok)");
  // This commit is on the upstream, yet the amend goes ahead: a detached HEAD has no branch and
  // therefore no upstream to compare with.
  repo.Git({"checkout", "-q", "--detach", "origin/main"});
  EXPECT_EQ(RefusalCode(r.Commit(Bg(), "detached", true, false, false, repo.Head())), "(ok)");
}

TEST(CommitTest, AFailingHookIsHookFailed) {
  RepoWithUpstream repo;
  // The mode matters, as git skips a hook that is not executable. The hook prints a password to
  // show that the refusal's text is redacted.
  repo.Write(".git/hooks/pre-commit", "#!/bin/sh\necho 'lint: password=hunter2 failed' >&2\nexit 1\n", 0755);
  repo.Write("b.txt", "b\n");
  Repository r = repo.Open();
  auto refused = r.Commit(Bg(), "m", false, false, true, repo.Head());
  ASSERT_EQ(RefusalCode(refused), "hook_failed");
  EXPECT_EQ(refused.error().Text(), "git commit: lint: password=[REDACTED] failed");
  EXPECT_EQ(base::As<Refusal>(refused.error())->message, refused.error().Text());
}

// Each name here would mean something else as a pathspec: "*.txt" would match a.txt too, and ":!x"
// would exclude x.
TEST(StageTest, PathsAreLiteralAndTheRecordUnchanged) {
  TempRepo repo;
  repo.Git({"commit", "-q", "--allow-empty", "-m", "start"});  // restore --staged needs a HEAD
  repo.Write("*.txt", "star\n");
  repo.Write("a.txt", "a\n");
  repo.Write(":!x", "magic\n");
  auto recorder = std::make_shared<CommandRecorder>();
  Repository r = repo.Open({WithCommandRecorder(recorder)});
  // "./:!x" also shows the normalizing: it is staged and recorded as ":!x".
  ASSERT_TRUE(r.Stage(Bg(), {"*.txt", "./:!x"}, true));
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "*.txt\n:!x");

  repo.Git({"add", "a.txt"});
  auto unstaged = r.Stage(Bg(), {"*.txt"}, false);
  ASSERT_TRUE(unstaged) << unstaged.error().Text();
  // Only the file named "*.txt" left the index; as a glob it would have taken a.txt with it.
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), ":!x\na.txt");
  auto records = recorder->Records();
  ASSERT_EQ(records.size(), 2u);
  // Literal pathspecs are asked for through the environment, so the recorded arguments show no
  // extra option.
  EXPECT_THAT(*records[0].argv, ElementsAre("git", "add", "--", "*.txt", ":!x"));
  EXPECT_THAT(*records[1].argv, ElementsAre("git", "restore", "--staged", "--", "*.txt"));

  EXPECT_TRUE(r.Stage(Bg(), {"../x"}, true).error().SameAs(ErrInvalidGitPath()));
}

TEST(RestoreTest, ChecksEachGroupFromTheTopFolder) {
  RepoWithUpstream repo;
  repo.Write(".gitignore", "*.log\n");
  repo.Write("sub/t.txt", "t\n");
  repo.Git({"add", "."});
  repo.Commit("more");
  repo.Write("a.txt", "changed\n");
  repo.Write("sub/t.txt", "changed\n");
  repo.Write("new.txt", "new\n");
  repo.Write("x.log", "ignored\n");

  auto recorder = std::make_shared<CommandRecorder>();
  // Opened in a subfolder on purpose, while the paths given to Restore() count from the top.
  auto sub = NewRepository(repo / "sub", {WithCommandRecorder(recorder)});
  struct Case {
    std::vector<std::string> tracked, untracked;
    std::string refused;
  };
  // x.log is ignored, so it is not among the untracked files; a.txt and new.txt are each named in
  // the wrong group; t.txt exists only as sub/t.txt. In the last case a.txt is valid but must not
  // be restored either.
  const Case refusals[] = {
      {{}, {"x.log"}, "x.log"},
      {{}, {"a.txt"}, "a.txt"},
      {{"new.txt"}, {}, "new.txt"},
      {{"a.txt", "t.txt"}, {}, "t.txt"},  // paths are from the top folder
  };
  for (const Case& c : refusals) {
    auto refused = sub->Restore(Bg(), c.tracked, c.untracked);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "invalid git path: " + c.refused + " is not a file in the selected group");
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalidGitPath()));
  }
  // All the edits are still there after four refusals, so the checks ran before any change.
  EXPECT_EQ(repo.Git({"status", "--porcelain"}), " M a.txt\n M sub/t.txt\n?? new.txt");
  EXPECT_TRUE(sub->Restore(Bg(), {}, {}).error().SameAs(ErrInvalidGitPath()));

  // A recorder only grows and the first one already holds the commands of the refused calls, so a
  // new one is needed to see this call alone.
  recorder = std::make_shared<CommandRecorder>();
  sub = NewRepository(repo / "sub", {WithCommandRecorder(recorder)});
  ASSERT_TRUE(sub->Restore(Bg(), {"a.txt", "sub/t.txt"}, {"new.txt"}));
  EXPECT_EQ(repo.Git({"status", "--porcelain"}), "");
  // The ignored file was not named and survives the clean.
  EXPECT_TRUE(repo.Exists("x.log"));
  std::vector<std::string> commands;
  // Element 0 is "git", so elements 1 and 2 are enough to tell the commands and their order.
  for (const auto& record : recorder->Records()) commands.push_back((*record.argv)[1] + " " + (*record.argv)[2]);
  EXPECT_THAT(commands, ElementsAre("rev-parse --show-toplevel", "ls-files -z", "ls-files -z",
                                    "--literal-pathspecs restore", "--literal-pathspecs clean"));
}

TEST(ApplyPatchTest, AStalePatchChangesNothing) {
  RepoWithUpstream repo;
  repo.Write("a.txt", "two\n");
  // Git() returns the output without its last newline, and a patch needs that newline to be
  // complete.
  const std::string patch = repo.Git({"diff"}) + "\n";
  Repository r = *NewRepository(repo.path());
  // The worktree already says "two"; with cached set the patch goes to the index alone.
  ASSERT_TRUE(r.ApplyPatch(Bg(), patch, true, false));
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "a.txt");
  // The same patch in reverse takes the change out of the index again.
  ASSERT_TRUE(r.ApplyPatch(Bg(), patch, true, true));
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "");

  repo.Write("a.txt", "three\n");
  // The index now says "three" while the patch expects to replace "one", so the hunk no longer
  // fits.
  repo.Git({"add", "a.txt"});
  auto refused = r.ApplyPatch(Bg(), patch, true, false);
  EXPECT_EQ(RefusalCode(refused), "hunk_changed");
  EXPECT_EQ(refused.error().Text(), "This hunk no longer applies. Refresh the diff before trying again.");
  EXPECT_EQ(repo.Git({"show", ":a.txt"}), "three");

  auto broken = r.ApplyPatch(Bg(), "not a patch", false, false);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Text(), HasSubstr("git apply: "));
  // A broken patch is not a stale one: the caller gets git's error and no refusal that would
  // advise a refresh.
  EXPECT_EQ(base::As<Refusal>(broken.error()), nullptr);
}

TEST(SwitchTest, ListsTheFilesThatWouldBeOverwritten) {
  RepoWithUpstream repo;
  repo.Write("b.txt", "b\n");
  repo.Write("\xc3\xa9t\xc3\xa9.txt", "e\n");
  repo.Git({"add", "."});
  repo.Commit("on main");
  repo.Git({"switch", "-q", "-c", "other"});
  repo.Write("b.txt", "other b\n");
  repo.Write("\xc3\xa9t\xc3\xa9.txt", "other e\n");
  repo.Git({"commit", "-q", "-am", "on other"});
  // Both files differ between the branches and now hold a third content, so switching to main
  // would lose it and git refuses.
  repo.Write("b.txt", "local b\n");
  repo.Write("\xc3\xa9t\xc3\xa9.txt", "local e\n");

  Repository r = repo.Open();
  auto refused = r.Switch(Bg(), "main", false, std::nullopt);
  ASSERT_EQ(RefusalCode(refused), "would_overwrite");
  EXPECT_EQ(refused.error().Text(), "Switching branches would overwrite local changes. Commit or discard them first.");
  EXPECT_THAT(base::As<Refusal>(refused.error())->paths, ElementsAre("b.txt", "\xc3\xa9t\xc3\xa9.txt"));

  // Drops the local edits, since they would block the next switch as well.
  repo.Git({"checkout", "--", "."});
  ASSERT_TRUE(r.Switch(Bg(), "topic", true, std::optional<std::string>("main~1")));
  EXPECT_EQ(repo.Git({"rev-parse", "--abbrev-ref", "HEAD"}), "topic");
  // An unknown branch also makes git switch fail, but without the overwrite line, so git's error
  // passes through unchanged.
  auto missing = r.Switch(Bg(), "nowhere", false, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), HasSubstr("git switch: fatal: invalid reference: nowhere"));
}

// A fake git prints the listing, which fixes the quoting exactly whatever the installed git would
// do.
TEST(SwitchTest, UnquotesThePathsGitQuoted) {
  struct Case {
    std::string listed;
    std::vector<std::string> paths;  // empty: the failure comes back unchanged
  };
  // The first case mixes quoted and plain names: the octal escapes \303\251 become the bytes c3
  // a9. In the second, \q is no valid escape, so unquoting fails and the original error must come
  // back.
  const Case cases[] = {
      {"\t\"caf\\303\\251.txt\"\n\tplain\n\tthird", {"caf\xc3\xa9.txt", "plain", "third"}},
      {"\t\"bad\\q\"", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("git", "#!/bin/sh\ncat <<'EOF'\nerror: Your local changes to the following files would be "
                     "overwritten by checkout:\n" + c.listed + "\nPlease commit your changes.\nEOF\nexit 1\n",
              0755);
    // Declared after dir, so the override ends before the folder with the fake program goes away.
    ScopedGitProgram fake(dir / "git");
    auto refused = NewRepository(dir.path())->Switch(Bg(), "main", false, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    if (c.paths.empty()) {
      EXPECT_EQ(base::As<Refusal>(refused.error()), nullptr);
      EXPECT_THAT(refused.error().Text(), HasSubstr("git switch: error: Your local changes"));
    } else {
      ASSERT_EQ(RefusalCode(refused), "would_overwrite");
      EXPECT_EQ(base::As<Refusal>(refused.error())->paths, c.paths);
    }
  }
}

TEST(BranchesTest, ListsEveryBranchAndItsUpstream) {
  RepoWithUpstream repo;
  repo.PushUpstream();
  repo.Git({"branch", "topic"});
  const std::string head = repo.Head();
  Repository r = repo.Open();
  auto list = r.Branches(Bg());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->current, "main");
  std::vector<std::string> seen;
  for (const auto& b : list->branches) seen.push_back(b.name + " " + b.head + " " + b.upstream.value_or("(null)"));
  // Only main was pushed with -u; topic points to the same commit but has no upstream.
  EXPECT_THAT(seen, ElementsAre("main " + head + " origin/main", "topic " + head + " (null)"));

  repo.Git({"checkout", "-q", "--detach"});
  list = r.Branches(Bg());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->current, std::nullopt);
  // A detached HEAD is no branch: current is unset, and the list still holds main and topic only.
  EXPECT_EQ(list->branches.size(), 2u);
  EXPECT_EQ(*r.Upstream(Bg()), std::nullopt);
}

TEST(UpstreamTest, CountsAheadAndBehind) {
  RepoWithUpstream repo;
  Repository r = repo.Open();
  EXPECT_EQ(*r.Upstream(Bg()), std::nullopt);  // no upstream configured
  repo.PushUpstream();
  // One commit on the upstream only, two on the branch only.
  repo.Git({"commit", "-q", "--allow-empty", "-m", "theirs"});
  // The push also moves the local origin/main, so the counts need no fetch. After the reset,
  // "theirs" is on the upstream alone, which gives behind 1, and the two commits below give ahead
  // 2.
  repo.Git({"push", "-q", "origin", "main"});
  repo.Git({"reset", "-q", "--hard", "HEAD~1"});
  repo.Git({"commit", "-q", "--allow-empty", "-m", "mine 1"});
  repo.Git({"commit", "-q", "--allow-empty", "-m", "mine 2"});
  auto upstream = r.Upstream(Bg());
  ASSERT_TRUE(upstream.has_value()) << upstream.error().Text();
  ASSERT_TRUE(upstream->has_value());
  EXPECT_EQ((**upstream).name, "origin/main");
  EXPECT_EQ((**upstream).ahead, 2);
  EXPECT_EQ((**upstream).behind, 1);
}

TEST(MergeStateTest, NamesTheOperationInProgress) {
  RepoWithUpstream repo;
  Repository r = *NewRepository(repo.path());
  EXPECT_EQ(*r.MergeState(Bg()), "none");

  repo.Git({"switch", "-q", "-c", "other"});
  repo.Write("a.txt", "theirs\n");
  repo.Git({"commit", "-q", "-am", "theirs"});
  repo.Git({"switch", "-q", "main"});
  repo.Write("a.txt", "ours\n");
  repo.Git({"commit", "-q", "-am", "ours"});
  // Both branches changed the only line of a.txt, so the merge stops on a conflict with a failing
  // status and stays in progress.
  repo.Git({"merge", "-q", "other"}, /*may_fail=*/true);
  EXPECT_EQ(*r.MergeState(Bg()), "merge");
  repo.Git({"merge", "--abort"});
  EXPECT_EQ(*r.MergeState(Bg()), "none");

  // The editor command turns the first "pick" into "edit", so the rebase stops at that commit and
  // stays unfinished.
  repo.Git({"-c", "sequence.editor=sed -i 1s/^pick/edit/", "rebase", "-q", "-i", "HEAD~1"});
  EXPECT_EQ(*r.MergeState(Bg()), "rebase");
  // The state is also found when the repository is opened at its .git folder.
  EXPECT_EQ(*NewRepository(repo / ".git")->MergeState(Bg()), "rebase");
}

// A name without an e-mail is no identity: the result stays unset until both are configured.
TEST(CommitterIdentityTest, ConfiguredOnly) {
  TempDir bare;
  Git(bare.path(), {"init", "-q"});
  Repository r = *NewRepository(bare.path());
  EXPECT_EQ(*r.CommitterIdentity(Bg()), std::nullopt);
  Git(bare.path(), {"config", "user.name", "Ada King Lovelace"});
  EXPECT_EQ(*r.CommitterIdentity(Bg()), std::nullopt);  // no e-mail yet
  Git(bare.path(), {"config", "user.email", "ada@example.com"});
  EXPECT_EQ(*r.CommitterIdentity(Bg()), (runnerproto::GitCommitIdentity{"Ada King Lovelace", "ada@example.com"}));

  TempDir outside;
  auto failed = NewRepository(outside.path())->CommitterIdentity(Bg());
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();  // git var needs no repository
  EXPECT_EQ(*failed, std::nullopt);
}

TEST(CommitMessageTest, IsTheTextAfterTheHeaders) {
  RepoWithUpstream repo;
  repo.Git({"commit", "-q", "--allow-empty", "-m", "subject", "-m", "body line"});
  Repository r = repo.Open();
  // Two -m options make two paragraphs with a blank line between them.
  EXPECT_EQ(*r.CommitMessage(Bg(), repo.Head()), "subject\n\nbody line\n");
  // The name HEAD is refused although git could resolve it. The id of forty digits below has the
  // right form but names no object, so the error comes from git cat-file.
  EXPECT_TRUE(r.CommitMessage(Bg(), "HEAD").error().SameAs(ErrInvalidGitPath()));
  auto missing = r.CommitMessage(Bg(), std::string(40, 'a'));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), HasSubstr("git cat-file: "));
}

}  // namespace
}  // namespace kelvara::workspacegit
