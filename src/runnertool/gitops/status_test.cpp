// The status snapshot against the real git, one repository state per case,
// and its parsers on literal git output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/file_system.h"
#include "resources/workspacegit/test_util.h"
#include "runnertool/gitops/internal.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {
namespace {

using runnerproto::GitFileEntry;
using runnerproto::GitStatusRequest;
using runnerproto::GitStatusResponse;
using ::testing::ElementsAre;
using workspacegit::Bg;
using workspacegit::TempDir;
using workspacegit::TempRepo;

// Runs a request through a default service and expects a response, but not that its outcome is ok,
// so it also serves the tests of failed outcomes. Should an error come back, the test is marked
// failed and goes on with an empty response.
GitStatusResponse StatusOf(const std::string& workdir, bool identity = false, bool revisions = false,
                           const base::Context& ctx = Bg()) {
  GitStatusRequest req;
  req.project.workdir_hint = workdir;
  req.include_identity = identity;
  req.include_content_revision = revisions;
  auto resp = New()->Status(ctx, req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  return resp.value_or(GitStatusResponse());
}

// "path status +ins -del" of each entry.
std::vector<std::string> Lines(const std::optional<std::vector<GitFileEntry>>& entries) {
  std::vector<std::string> out;
  // An unset list reads as an empty one here, so the tests that care about null against [] compare
  // the encoded JSON.
  for (const GitFileEntry& e : entries.value_or(std::vector<GitFileEntry>{})) {
    out.push_back(e.path + " " + e.status + " +" + std::to_string(e.insertions) + " -" +
                  std::to_string(e.deletions));
  }
  return out;
}

// A requested identity is null outside a repository, and one not requested has no key at all. The
// lists are [] because they are set before the work tree test.
TEST(StatusTest, OutsideARepositoryIsOkWithEmptyListsAndANullIdentity) {
  TempDir dir;
  EXPECT_EQ(*base::Encode(StatusOf(dir.path(), true)),
            R"({"ok":true,"is_repo":false,"identity":null,"files_changed":0,"unique_files_changed":0,)"
            R"("insertions":0,"deletions":0,"staged":[],"unstaged":[],"untracked":[]})");
  EXPECT_EQ(base::Encode(StatusOf(dir.path()))->find("identity"), std::string::npos);
}

// Each block has its own repository, so no state carries over from one case to the next.
TEST(StatusTest, RepositoryStates) {
  {  // no commits: its staged files, no head, branch or unpushed count
    TempRepo repo;
    repo.Write("a.txt", "1\n2\n");
    repo.Git({"add", "a.txt"});
    GitStatusResponse s = StatusOf(repo.path(), true);
    EXPECT_TRUE(s.is_repo);
    EXPECT_EQ(s.head, "");
    EXPECT_EQ(s.branch, "");
    EXPECT_EQ(s.unpushed_commits, std::nullopt);
    EXPECT_EQ(s.merge_state, "none");
    EXPECT_THAT(Lines(s.staged), ElementsAre("a.txt A +2 -0"));
    ASSERT_NE(s.identity.Value(), nullptr);
    EXPECT_EQ(s.identity.Value()->name, "Test User");
    EXPECT_EQ(*base::Encode(s.unstaged), "[]");
  }
  {  // staged, then changed again; a rename in brace form; octal-quoted names
    TempRepo repo;
    repo.Write("a.txt", "1\n");
    repo.Write("docs/old/notes.txt", "n1\nn2\nn3\n");
    repo.Write("caf\xc3\xa9.txt", "c\n");
    repo.Git({"add", "."});
    repo.Commit("first");
    repo.Write("a.txt", "1\n2\n");
    repo.Git({"add", "a.txt"});
    // Now HEAD has one line, the index two and the working tree four. That gives +1 staged and +2
    // unstaged for the same path.
    repo.Write("a.txt", "1\n2\n3\n4\n");
    repo.Git({"mv", "docs/old", "docs/new"});
    // Three of the four lines stay the same, so git still reports a rename. Its numstat path
    // "docs/{old => new}/notes.txt" has to be normalised to find the porcelain entry, else the +1
    // would be missing.
    repo.Write("docs/new/notes.txt", "n1\nn2\nn3\nn4\n");
    repo.Git({"add", "docs"});
    // The NUL-separated status gives this name as raw bytes and numstat gives it in quoted octal,
    // so the counts show up only if the quoting is undone.
    repo.Write("caf\xc3\xa9.txt", "d\n");
    GitStatusResponse s = StatusOf(repo.path());
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.head, repo.Git({"rev-parse", "HEAD"}));
    EXPECT_THAT(Lines(s.staged), ElementsAre("a.txt M +1 -0", "docs/new/notes.txt R +1 -0"));
    EXPECT_THAT(Lines(s.unstaged), ElementsAre("a.txt M +2 -0", "caf\xc3\xa9.txt M +1 -1"));
    // Two staged and two unstaged entries make 4, but a.txt is in both lists, which leaves 3
    // paths. The insertions are 1 + 1 + 2 + 1 = 5.
    EXPECT_EQ(s.files_changed, 4);
    EXPECT_EQ(s.unique_files_changed, 3);
    EXPECT_EQ(s.insertions, 5);
    EXPECT_EQ(s.deletions, 1);
  }
  {  // an unmerged file is in both lists as U
    TempRepo repo;
    repo.Write("a.txt", "base\n");
    repo.Git({"add", "a.txt"});
    repo.Commit("base");
    repo.Git({"switch", "-q", "-c", "other"});
    repo.Write("a.txt", "theirs\n");
    repo.Git({"commit", "-q", "-am", "theirs"});
    repo.Git({"switch", "-q", "main"});
    repo.Write("a.txt", "ours\n");
    repo.Git({"commit", "-q", "-am", "ours"});
    // Both branches changed the same line, so the merge stops with a conflict and git exits with a
    // failure, which the helper has to accept.
    repo.Git({"merge", "-q", "other"}, /*may_fail=*/true);
    GitStatusResponse s = StatusOf(repo.path());
    EXPECT_EQ(s.merge_state, "merge");
    ASSERT_EQ(s.staged->size(), 1u);
    EXPECT_EQ((*s.staged)[0].status, "U");
    ASSERT_EQ(s.unstaged->size(), 1u);
    EXPECT_EQ((*s.unstaged)[0].status, "U");
  }
}

// Covers the edges of the line count: a missing last newline, an empty file, a NUL inside and just
// past the sniffed bytes, and a link.
TEST(StatusTest, UntrackedFilesCountTheirLines) {
  TempRepo repo;
  repo.Git({"commit", "-q", "--allow-empty", "-m", "start"});
  repo.Write("lf.txt", "a\nb\nc\n");
  repo.Write("nolf.txt", "a\nb\nc");
  repo.Write("empty.txt", "");
  repo.Write("nul.bin", "a\nb\n" + std::string(1, '\0') + "\n");
  // The newlines fill the 8192 sniffed bytes exactly, so the NUL after them goes unnoticed and the
  // file counts as text: 1 + 8192 - 0 = 8193 lines.
  repo.Write("late-nul.txt", std::string(8192, '\n') + std::string(1, '\0'));
  repo.Write("sub/u.txt", "x\ny\n");
  // The target text "lf.txt" has no newline and counts as one line, though the file it names has
  // three.
  ASSERT_TRUE(platform::DefaultFileSystem().Symlink("lf.txt", repo / "link"));
  EXPECT_THAT(Lines(StatusOf(repo.path()).untracked),
              ElementsAre("empty.txt ? +0 -0", "late-nul.txt ? +8193 -0", "lf.txt ? +3 -0", "link ? +1 -0",
                          "nolf.txt ? +3 -0", "nul.bin ? +0 -0", "sub/u.txt ? +2 -0"));

  // From a subfolder git still names paths from the top; those outside the
  // workdir count nothing, those inside count their own file.
  GitStatusResponse sub = StatusOf(repo / "sub");
  EXPECT_EQ(sub.workdir_prefix, "sub/");
  EXPECT_THAT(Lines(sub.untracked),
              ElementsAre("empty.txt ? +0 -0", "late-nul.txt ? +0 -0", "lf.txt ? +0 -0", "link ? +0 -0",
                          "nolf.txt ? +0 -0", "nul.bin ? +0 -0", "sub/u.txt ? +2 -0"));
  // Files outside the subfolder are still listed but keep zero counts, so only the two lines of
  // sub/u.txt are summed.
  EXPECT_EQ(sub.insertions, 2);
}

TEST(StatusTest, FailuresAndCancellation) {
  // A blank workdir fails before the lists are set, hence the nulls. The failure is an outcome in
  // a valid response, unlike the cancelled request below.
  GitStatusResponse blank = StatusOf("  ");
  EXPECT_EQ(*base::Encode(blank),
            R"({"ok":false,"error":"git repository root is required","error_code":"path_required","is_repo":false,)"
            R"("files_changed":0,"unique_files_changed":0,"insertions":0,"deletions":0,)"
            R"("staged":null,"unstaged":null,"untracked":null})");

  TempRepo repo;
  // The context is cancelled before the call, so the first step that notices it fails, and Status
  // returns the context's error itself with no response.
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  GitStatusRequest req;
  req.project.workdir_hint = repo.path();
  auto resp = New()->Status(ctx, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().SameAs(base::ErrContextCanceled())) << resp.error().Text();
}

TEST(PorcelainTest, ReadsEachRecordKind) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, where a plain C string would end at the first one. Each
  // record is a literal of its own, since "\0" followed directly by "1" would be read as one octal
  // escape.
  const std::string out =
      "# branch.oid (initial)\0"
      "1 .M N... 100644 100644 100644 aaa aaa a b.txt\0"
      "2 R. N... 100644 100644 100644 aaa aaa R100 new name.txt\0old name.txt\0"
      "u UU N... 100644 100644 100644 100644 a b c conflict.txt\0"
      "? untracked dir/x\0"s;
  auto p = ParsePorcelainOutput(out);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // The paths with spaces show that only the leading parts of a record are split. Counts are all
  // zero because the parser alone does not run numstat.
  EXPECT_THAT(Lines(p->staged), ElementsAre("new name.txt R +0 -0", "conflict.txt U +0 -0"));
  EXPECT_THAT(Lines(p->unstaged), ElementsAre("a b.txt M +0 -0", "conflict.txt U +0 -0"));
  EXPECT_THAT(Lines(p->untracked), ElementsAre("untracked dir/x ? +0 -0"));
  // The raw record keeps the old path behind a NUL, although the entry itself shows only the new
  // one.
  EXPECT_EQ(p->records.at("new name.txt"), "2 R. N... 100644 100644 100644 aaa aaa R100 new name.txt\0old name.txt"s);
  EXPECT_EQ(p->records.at("untracked dir/x"), "? untracked dir/x");

  struct Case {
    std::string out, error;
  };
  // In order: an unknown kind, too few parts, the right nine parts but a one-letter state, and a
  // rename whose old path is absent or empty.
  const Case failures[] = {
      {"! ignored\0"s, R"(unexpected git status record "! ignored")"},
      {"1 .M N... 100644\0"s, R"(invalid git status record "1 .M N... 100644")"},
      {"1 M N... 1 2 3 a b c\0"s, R"(invalid git status record "1 M N... 1 2 3 a b c")"},
      {"2 R. N... 1 2 3 a b R100 new\0"s, "missing git status rename origin"},
      {"2 R. N... 1 2 3 a b R100 new\0\0"s, "missing git status rename origin"},
  };
  for (const Case& c : failures) {
    auto failed = ParsePorcelainOutput(c.out);
    ASSERT_FALSE(failed.has_value()) << c.error;
    EXPECT_EQ(failed.error().Text(), c.error);
    // The parser's errors are plain text without a refusal or a known cause, so they fall through
    // to the general code.
    EXPECT_EQ(GitErrorCode(failed.error()), "git_failed");
  }
}

TEST(NumstatTest, PathsAndCounts) {
  struct Case {
    std::string path, want;
  };
  // Covers braces around a folder and around part of a name, a plain arrow, two arrows where the
  // last one counts, quoted names, a quote that never closes and is kept, and outer spaces.
  const Case paths[] = {
      {"docs/{a => b}/notes.txt", "docs/b/notes.txt"},
      {"{old => new}.txt", "new.txt"},
      {"old.txt => new.txt", "new.txt"},
      {"a => b => c", "c"},
      {"\"caf\\303\\251 => x.txt\"", "x.txt"},
      {"\"caf\\303\\251.txt\"", "caf\xc3\xa9.txt"},
      {"\"unterminated", "\"unterminated"},
      {"  plain.txt ", "plain.txt"},
  };
  for (const Case& c : paths) EXPECT_EQ(NormalizeNumstatPath(c.path), c.want) << c.path;

  // The blank lines and the line with two fields are dropped, and a.txt comes twice, which leaves
  // three paths. "-" and "x" both count as 0, but the 2 beside the "x" is kept.
  auto stats = ParseNumstatOutput("\n3\t1\ta.txt\n-\t-\tbin.dat\nx\t2\tb.txt\nshort\tline\n\n1\t1\ta.txt\n");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats["a.txt"].insertions, 1);  // the later line wins
  EXPECT_EQ(stats["bin.dat"].insertions, 0);
  EXPECT_EQ(stats["b.txt"].insertions, 0);
  EXPECT_EQ(stats["b.txt"].deletions, 2);
}

TEST(ServiceTest, CodesAndTheWriteCheck) {
  EXPECT_EQ(GitErrorCode(workspacegit::MakeRefusal("hook_failed", "git commit: no")), "hook_failed");
  // The wrapped errors show that the code is found through added context, not only on the bare
  // error.
  EXPECT_EQ(GitErrorCode(base::Wrap(ErrCannotBeRead(), "a.txt")), "read_failed");
  EXPECT_EQ(GitErrorCode(ErrUnresolvedMerge()), "unmerged_path");
  EXPECT_EQ(GitErrorCode(base::Wrap(workspacegit::ErrInvalidGitPath(), "x")), "invalid_path");
  EXPECT_EQ(GitErrorCode(workspacegit::ErrGitRepositoryRootRequired()), "path_required");
  EXPECT_EQ(GitErrorCode(base::Error("git status: fatal")), "git_failed");
  // A refusal wins over the invalid path it may wrap.
  EXPECT_EQ(GitErrorCode(base::Error::WithDetail("m", workspacegit::Refusal{"would_overwrite", "m", {}},
                                                 {workspacegit::ErrInvalidGitPath()})),
            "would_overwrite");

  // The context is still live, so the error becomes an outcome, with the password taken out of its
  // text.
  auto failure = GitFailure(Bg(), base::Error("git status: password=hunter2"));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error, "git status: password=[REDACTED]");

  // A mutation without a lease is refused: the lease is required.
  const runnerproto::OperationResult refused = New()->AuthorizeWrite(nullptr, {});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.error_code.empty());

  EXPECT_TRUE(RE2::FullMatch(std::string(16, 'a'), NoncePattern()));
  // 15 and 129 lie just outside the allowed 16 to 128. PartialMatch is enough for the refusals,
  // because the pattern is anchored at both ends.
  EXPECT_FALSE(RE2::PartialMatch(std::string(15, 'a'), NoncePattern()));
  EXPECT_FALSE(RE2::PartialMatch(std::string(129, 'a'), NoncePattern()));
  // An ID has 1 to 20 digits and no leading zero, so 20 nines pass, while "0123" and 21 nines do
  // not.
  EXPECT_TRUE(RE2::PartialMatch(std::string(20, '9'), RepositoryIDPattern()));
  EXPECT_FALSE(RE2::PartialMatch("0123", RepositoryIDPattern()));
  EXPECT_FALSE(RE2::PartialMatch(std::string(21, '9'), RepositoryIDPattern()));
  // The "+3" has no line count, which the pattern allows on either side of the header.
  EXPECT_TRUE(RE2::PartialMatch("@@ -1,2 +3 @@ fn", HunkHeaderPattern()));
  int files = 0, insertions = 0;
  // PartialMatch is needed because the line starts with a space. Only two numbers are asked for:
  // the deletions are absent here, and RE2 fails a match that has to store an absent group in an
  // int.
  EXPECT_TRUE(RE2::PartialMatch(" 2 files changed, 5 insertions(+)", ShortstatPattern(), &files, &insertions));
  // Checks both numbers at once: 2 * 10 + 5 = 25.
  EXPECT_EQ(files * 10 + insertions, 25);

  // A network request without a lease is refused before any git runs.
  runnerproto::GitFetchRequest fetch;
  auto refused_fetch = New()->Fetch(Bg(), fetch);
  // The refusal comes as an outcome in a valid response, and the empty command list shows that no
  // git command was recorded.
  ASSERT_TRUE(refused_fetch.has_value());
  EXPECT_FALSE(refused_fetch->result.ok);
  EXPECT_TRUE(refused_fetch->commands.empty());
}

TEST(ReadWorkingTreeFileTest, TextOrLinkTarget) {
  TempDir dir;
  dir.Write("a.txt", "text\n");
  // The target lies outside the view and does not exist, so reading the link can succeed only if
  // it is not followed.
  ASSERT_TRUE(platform::DefaultFileSystem().Symlink("../outside", dir / "link"));
  auto view = workspacefs::NewScopedFS(dir.path());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*ReadWorkingTreeFile(Bg(), **view, "a.txt"), "text\n");
  EXPECT_EQ(*ReadWorkingTreeFile(Bg(), **view, "link"), "../outside");
  // The error from Lstat comes through with its cause intact, so callers can tell a missing file
  // from other failures.
  EXPECT_TRUE(base::Is(ReadWorkingTreeFile(Bg(), **view, "missing").error(), base::ErrNotExist()));
}

}  // namespace
}  // namespace kelvara::gitops
