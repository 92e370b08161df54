// History pages and commit files against the real git, on temporary
// repositories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/test_util.h"
#include "resources/workspacegit/test_util.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {
namespace {

using runnerproto::GitCommitFilesRequest;
using runnerproto::GitCommitFilesResponse;
using runnerproto::GitHistoryCommit;
using runnerproto::GitHistoryRequest;
using runnerproto::GitHistoryResponse;
using ::testing::HasSubstr;
using workspacegit::Bg;
using workspacegit::TempDir;
using workspacegit::TempRepo;

// A failed call is recorded as a test failure and replaced by a default response, so the helper
// never aborts a test. An outcome reported inside the response, such as result.ok being false,
// passes through unchanged. The default limit of 0 asks for the service's own page size.
GitHistoryResponse HistoryOf(const std::string& workdir, int64_t cursor = 0, int64_t limit = 0) {
  GitHistoryRequest req;
  req.project.workdir_hint = workdir;
  req.cursor = cursor;
  req.limit = limit;
  auto resp = New()->History(Bg(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  return resp.value_or(GitHistoryResponse());
}

// A refused or unknown id still arrives as a value with result.ok false, so this helper serves the
// error cases too; only a failed Result trips the expectation.
GitCommitFilesResponse FilesOf(const std::string& workdir, const std::string& oid) {
  GitCommitFilesRequest req;
  req.project.workdir_hint = workdir;
  req.oid = oid;
  auto resp = New()->CommitFiles(Bg(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  return resp.value_or(GitCommitFilesResponse());
}

// Makes `n` empty commits "c1" ... "cn" on the unborn main, through one
// fast-import.
void AddCommits(const TempRepo& repo, int n) {
  // No commit in the stream names a parent: fast-import takes the branch's current tip, so the
  // commits form one line with "cn" newest.
  std::string stream;
  for (int i = 1; i <= n; ++i) {
    const std::string message = "c" + std::to_string(i);
    // The number after "data" must be the exact byte length of the message, e.g. "data 3" for
    // "c10", or fast-import misreads what follows.
    stream += "commit refs/heads/main\ncommitter T <t@example.com> 1700000000 +0000\ndata " +
              std::to_string(message.size()) + "\n" + message + "\n";
  }
  // Kept under .git so that the stream does not turn up as an untracked file in the work tree.
  repo.Write(".git/stream", stream);
  // ASSERT needs a void function, and it returns from this helper only; the calling test carries
  // on.
  ASSERT_TRUE(platform::RunShell("cd '" + repo.path() + "' && git fast-import --quiet < .git/stream"));
}

// Each summary is followed by a space, the last one too, so a page of c3 and c2 gives "c3 c2 ". A
// missing list reads as empty.
std::string Summaries(const GitHistoryResponse& page) {
  std::string out;
  for (const GitHistoryCommit& c : page.commits.value_or(std::vector<GitHistoryCommit>{})) out += c.summary + " ";
  return out;
}

TEST(HistoryTest, PagesOfTheDefaultLimit) {
  TempRepo repo;
  AddCommits(repo, 20);
  // Exactly one full page: a page that is merely full must not claim that more follows.
  GitHistoryResponse twenty = HistoryOf(repo.path());
  EXPECT_TRUE(twenty.result.ok);
  EXPECT_EQ(twenty.branch, "main");
  EXPECT_EQ(twenty.commits->size(), 20u);
  EXPECT_FALSE(twenty.has_more);
  EXPECT_EQ(twenty.next_cursor, "");

  // The 21st commit pushes c1 off the first page. Nothing is staged, so git needs --allow-empty.
  repo.Git({"commit", "-q", "--allow-empty", "-m", "c21"});
  GitHistoryResponse first = HistoryOf(repo.path());
  EXPECT_EQ(first.commits->size(), 20u);
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.next_cursor, "20");
  EXPECT_THAT(*base::Encode(first), HasSubstr(R"("has_more":true,"next_cursor":"20"})"));

  GitHistoryResponse rest = HistoryOf(repo.path(), 20);
  ASSERT_EQ(rest.commits->size(), 1u);
  EXPECT_FALSE(rest.has_more);
  GitHistoryResponse whole = HistoryOf(repo.path(), 0, 21);
  ASSERT_EQ(whole.commits->size(), 21u);
  // The last commit must look the same whether it opens the second page or closes one long page.
  // Its lane and colours therefore have to account for the 20 commits before the cursor, not start
  // afresh.
  EXPECT_EQ(*base::Encode(rest.commits->front()), *base::Encode(whole.commits->back()));
  EXPECT_EQ(rest.commits->front().summary, "c1");
  EXPECT_EQ(*base::Encode(rest.commits->front().input_swimlanes), R"([{"id":")" + rest.commits->front().oid +
                                                                       R"(","color":0}])");

  // Cursor 21 lies exactly at the end and 50 well past it. Both give an empty list rather than
  // null, and the empty next_cursor is left out of the JSON.
  for (int64_t cursor : {21, 50}) {
    EXPECT_EQ(*base::Encode(HistoryOf(repo.path(), cursor)), R"({"ok":true,"is_repo":true,"branch":"main",)"
                                                             R"("commits":[],"has_more":false})")
        << cursor;
  }
}

TEST(HistoryTest, LimitAboveAHundredGivesAHundred) {
  TempRepo repo;
  // One commit more than the cap, so that a capped page differs from a complete one.
  AddCommits(repo, 101);
  GitHistoryResponse page = HistoryOf(repo.path(), 0, 500);
  EXPECT_EQ(page.commits->size(), 100u);
  EXPECT_EQ(page.next_cursor, "100");
}

TEST(HistoryTest, CursorsOutsideTheContractNeverFail) {
  TempRepo repo;
  AddCommits(repo, 3);
  // A negative cursor counts as 0.
  EXPECT_EQ(Summaries(HistoryOf(repo.path(), -5, 2)), "c3 c2 ");
  // The cursor is raised to 0 before the page length is added: 0 + 2 gives "2", where -5 + 2 would
  // give -3.
  EXPECT_EQ(HistoryOf(repo.path(), -5, 2).next_cursor, "2");
  // Cursors whose page would end past any count git accepts.
  for (int64_t cursor : {int64_t{std::numeric_limits<int32_t>::max()} - 50, int64_t{std::numeric_limits<int32_t>::max()},
                         std::numeric_limits<int64_t>::max() - 10, std::numeric_limits<int64_t>::max()}) {
    // The limit of 100 matters: the first cursor is 2147483597, itself within 32 bits, but its
    // page would end at 2147483697. For the last two, adding 100 would overflow even 64 bits.
    GitHistoryResponse page = HistoryOf(repo.path(), cursor, 100);
    EXPECT_TRUE(page.result.ok) << cursor << " " << page.result.error;
    EXPECT_EQ(page.commits->size(), 0u) << cursor;
    EXPECT_FALSE(page.has_more) << cursor;
  }
}

TEST(HistoryTest, EmptyRepositoryAndPlainFolder) {
  TempRepo repo;
  // Before the first commit the answer is a success without a branch key, and it differs from the
  // plain folder's only in is_repo.
  EXPECT_EQ(*base::Encode(HistoryOf(repo.path())), R"({"ok":true,"is_repo":true,"commits":[],"has_more":false})");
  TempDir dir;
  EXPECT_EQ(*base::Encode(HistoryOf(dir.path())), R"({"ok":true,"is_repo":false,"commits":[],"has_more":false})");
  // The id has the full 40 hex digits, so its form cannot be what decides the answer.
  EXPECT_EQ(*base::Encode(FilesOf(dir.path(), std::string(40, 'a'))), R"({"ok":true,"is_repo":false,"files":[]})");
}

TEST(HistoryTest, RefsCountsAndAMerge) {
  TempDir remote_dir;
  const std::string bare = remote_dir / "bare.git";
  workspacegit::Git(remote_dir.path(), {"init", "-q", "--bare", "-b", "main", bare});
  TempRepo repo;
  repo.Write("a.txt", "1\n2\n");
  repo.Git({"add", "a.txt"});
  repo.Commit("first");
  // An annotated tag is an object of its own; it shows on the commit only if the tag is peeled.
  repo.Git({"tag", "-a", "v1", "-m", "release"});
  repo.Git({"remote", "add", "origin", bare});
  repo.Git({"push", "-q", "origin", "main"});
  // Creates the symbolic ref origin/HEAD, which the root's refs are expected to include.
  repo.Git({"remote", "set-head", "origin", "main"});
  repo.Git({"switch", "-q", "-c", "side"});
  repo.Write("b.txt", "b\n");
  repo.Git({"add", "b.txt"});
  repo.Commit("side");
  repo.Git({"switch", "-q", "main"});
  repo.Write("a.txt", "1\nthree\n");
  repo.Git({"commit", "-q", "-am", "second"});
  repo.Git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  // Changes a tracked file so that the stash has something to save.
  repo.Write("a.txt", "stashed\n");
  repo.Git({"stash", "-q"});
  const std::string stash = repo.Git({"rev-parse", "refs/stash"});

  GitHistoryResponse page = HistoryOf(repo.path());
  // first, side, second and the merge. The stash's commits are not reachable from HEAD and must
  // not be listed.
  ASSERT_EQ(page.commits->size(), 4u);
  std::map<std::string, const GitHistoryCommit*> by;
  for (const GitHistoryCommit& c : *page.commits) by[c.summary] = &c;
  // Guards the lookups below: by[...] on an absent summary would insert a null pointer. The
  // pointers refer into page, which must outlive them.
  ASSERT_EQ(by.size(), 4u) << Summaries(page);
  const GitHistoryCommit& merge = page.commits->front();
  const GitHistoryCommit& root = page.commits->back();
  EXPECT_EQ(merge.summary, "merge side");
  EXPECT_EQ(root.summary, "first");
  // The first parent continues in the merge's own lane 0; the second opens lane 1.
  EXPECT_EQ(*base::Encode(merge.parents), R"([{"oid":")" + by["second"]->oid + R"(","lane":0},{"oid":")" +
                                              by["side"]->oid + R"(","lane":1}])");
  EXPECT_EQ(by["side"]->lane, 1);
  EXPECT_EQ(root.lane, 0);
  EXPECT_EQ(root.input_swimlanes->size(), 2u);  // both lines end in the fork point
  EXPECT_EQ(*base::Encode(root.output_swimlanes), "[]");
  EXPECT_EQ(*base::Encode(root.parents), "[]");
  EXPECT_EQ(*base::Encode(root.parent_oids), "[]");
  // Git's order is by full ref name, so refs/remotes comes before refs/tags. Local main has moved
  // on to the merge, while origin/main stays where it was pushed.
  EXPECT_EQ(*base::Encode(root.refs),
            R"([{"name":"origin/HEAD","kind":"remote"},{"name":"origin/main","kind":"remote"},)"
            R"({"name":"v1","kind":"tag"}])");
  EXPECT_EQ(*base::Encode(merge.refs), R"([{"name":"main","kind":"local"}])");
  EXPECT_EQ(*base::Encode(by["side"]->refs), R"([{"name":"side","kind":"local"}])");
  // The commit replaced the line "2" by "three", which counts as one insertion and one deletion.
  EXPECT_EQ(by["second"]->files_changed, 1);
  EXPECT_EQ(by["second"]->insertions, 1);
  EXPECT_EQ(by["second"]->deletions, 1);
  EXPECT_EQ(root.insertions, 2);
  EXPECT_EQ(root.authored_at, "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(root.author_email, "test@example.com");
  // Git chooses the length of the abbreviation, so only its being a prefix is checked.
  EXPECT_EQ(root.short_oid, root.oid.substr(0, root.short_oid.size()));

  // The stash lies beside HEAD's history; from it, its ref shows.
  repo.Git({"checkout", "-q", "--detach", stash});
  GitHistoryResponse stashed = HistoryOf(repo.path());
  ASSERT_FALSE(stashed.commits->empty());
  EXPECT_EQ(*base::Encode(stashed.commits->front().refs), R"([{"name":"stash","kind":"other"}])");
}

TEST(CommitFilesTest, RenamesEmptyCommitsAndRefusedIds) {
  TempRepo repo;
  std::string lines;
  // Ten lines leave the file similar enough, after one more is appended, for git to still see a
  // rename.
  for (int i = 0; i < 10; ++i) lines += "line " + std::to_string(i) + "\n";
  repo.Write("old.txt", lines);
  repo.Write("keep.txt", "k\n");
  repo.Git({"add", "."});
  repo.Commit("first");
  repo.Git({"mv", "old.txt", "new.txt"});
  repo.Commit("rename");
  const std::string rename = repo.Git({"rev-parse", "HEAD"});
  repo.Git({"mv", "new.txt", "moved.txt"});
  repo.Write("moved.txt", lines + "eleven\n");
  repo.Git({"add", "moved.txt"});
  repo.Commit("rename and grow\n\nWith a body.");
  const std::string grown = repo.Git({"rev-parse", "HEAD"});
  // Git refuses an empty change and an empty message unless both flags are given.
  repo.Git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  const std::string empty = repo.Git({"rev-parse", "HEAD"});

  // A pure rename has no changed lines, and zero counts are left out of the JSON. The line feed is
  // the one git puts at the end of the message.
  EXPECT_EQ(*base::Encode(FilesOf(repo.path(), rename)),
            R"({"ok":true,"is_repo":true,"oid":")" + rename + R"(","files":[{"path":"new.txt","status":"R"}],)"
            R"("message":"rename\n"})");
  EXPECT_EQ(*base::Encode(FilesOf(repo.path(), grown).files),
            R"([{"path":"moved.txt","status":"R","insertions":1}])");
  EXPECT_EQ(*FilesOf(repo.path(), grown).message, "rename and grow\n\nWith a body.\n");
  // An empty file list and an empty message are still sent, as [] and "".
  EXPECT_EQ(*base::Encode(FilesOf(repo.path(), empty)),
            R"({"ok":true,"is_repo":true,"oid":")" + empty + R"(","files":[],"message":""})");

  // One digit short, a leading dash that git could take for an option, and a name git would
  // resolve: only a full hex id is accepted.
  for (const std::string& bad : {rename.substr(0, 39), std::string("-") + rename.substr(1), std::string("HEAD")}) {
    EXPECT_EQ(*base::Encode(FilesOf(repo.path(), bad)),
              R"({"ok":false,"error":"invalid git path","error_code":"invalid_path","is_repo":false,"files":null})")
        << bad;
  }
  // Well formed but absent from the repository, so it passes the id check and fails in git, with a
  // different error code.
  const GitCommitFilesResponse missing = FilesOf(repo.path(), std::string(40, 'e'));
  EXPECT_FALSE(missing.result.ok);
  EXPECT_EQ(missing.result.error_code, "git_failed");
}

}  // namespace
}  // namespace kelvara::gitops
