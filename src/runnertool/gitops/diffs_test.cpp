// Diffs of one repository in many states against the real git, and the
// refusals and budget of a whole request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "resources/workspacegit/test_util.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {
namespace {

using runnerproto::GitDiffFile;
using runnerproto::GitDiffsResponse;
using runnerproto::GitFileDiff;
using ::testing::HasSubstr;
using workspacegit::Bg;
using workspacegit::TempDir;
using workspacegit::TempRepo;

// Refusals are ordinary responses and pass the check here; only an error in place of a response
// fails it, and the caller then goes on with an empty one.
GitDiffsResponse DiffsOf(const std::string& workdir, std::vector<GitDiffFile> files) {
  runnerproto::GitDiffsRequest req;
  req.project.workdir_hint = workdir;
  req.files = std::move(files);
  auto resp = New()->Diffs(Bg(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  return resp.value_or(GitDiffsResponse());
}

// Numbered lines up to `bytes` long in total.
std::string Lines(std::size_t bytes, std::string_view tag = "line") {
  // The text is cut to the exact length and its last byte overwritten with a newline, so it ends a
  // line wherever the cut falls. `bytes` must be at least 1, as back() needs a character.
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += std::string(tag) + " " + std::to_string(i) + "\n";
  text.resize(bytes);
  text.back() = '\n';
  return text;
}

// The diff's outcome and sides in one line.
std::string Summary(const GitFileDiff& d) {
  // A failed diff starts with its code and message instead of "ok"; the patch length appears only
  // for large files.
  std::string s = d.result.ok ? "ok" : d.result.error_code + " " + d.result.error;
  if (d.is_binary) s += " binary";
  if (d.is_too_large) s += " too_large patch=" + std::to_string(d.patch_text.size());
  s += " old=" + std::to_string(d.old_text.size()) + " new=" + std::to_string(d.new_text.size()) +
       " hunks=" + std::to_string(d.hunks.size());
  return s;
}

TEST(DiffsTest, WholeRequestRefusals) {
  TempRepo repo;
  // One entry above the limit, all naming the same file: repeats count too.
  std::vector<GitDiffFile> many(33, GitDiffFile{"a.txt", false});
  EXPECT_EQ(*base::Encode(DiffsOf(repo.path(), {})),
            R"({"ok":false,"error":"at least one path is required","error_code":"invalid_path","diffs":[]})");
  EXPECT_EQ(*base::Encode(DiffsOf(repo.path(), many)),
            R"({"ok":false,"error":"a diff read names at most 32 files","error_code":"too_many_paths","diffs":[]})");
  // The valid first path does not help: a path leading out of the repository refuses everything,
  // and no diff is answered.
  EXPECT_EQ(*base::Encode(DiffsOf(repo.path(), {{"a.txt", false}, {"../x", false}})),
            R"({"ok":false,"error":"invalid git path","error_code":"invalid_path","diffs":[]})");
  EXPECT_EQ(*base::Encode(DiffsOf("", {{"a.txt", false}})),
            R"({"ok":false,"error":"git repository root is required","error_code":"path_required","diffs":[]})");
  // Down to exactly 32, which is accepted. The file does not exist, and still each repeated entry
  // gets its own answer.
  many.pop_back();
  EXPECT_EQ(DiffsOf(repo.path(), many).diffs->size(), 32u);
  // Only a path git would read as an option: that entry fails, the request
  // does not.
  EXPECT_EQ(*base::Encode(DiffsOf(repo.path(), {{"-x", false}})),
            R"({"ok":true,"diffs":[{"ok":false,"error":"-x: invalid git path","error_code":"invalid_path",)"
            R"("path":"-x","old_text":"","new_text":"","is_binary":false}]})");
}

// One repository holds all states at once, so a single request can show that a conflicted or
// invalid entry leaves its neighbours untouched.
TEST(DiffsTest, RepositoryStates) {
  TempRepo repo;
  // The content of b.dat is plain text, so the binary flag expected below can come only from this
  // attribute.
  repo.Write(".gitattributes", "b.dat binary\n");
  repo.Write("t.txt", "a\nb\n");
  repo.Write("s.txt", "head\n");
  repo.Write("d.txt", "gone\n");
  repo.Write("x.txt", "removed\n");
  repo.Write("b.dat", "text\n");
  repo.Write("big.txt", Lines(200 * 1024));
  repo.Write("c.txt", "base\n");
  repo.Git({"add", "."});
  repo.Commit("first");
  // Both branches change c.txt from the same base, so the merge further down stops and leaves the
  // file unmerged in the index.
  repo.Git({"switch", "-q", "-c", "side"});
  repo.Write("c.txt", "side\n");
  repo.Git({"commit", "-q", "-am", "side"});
  repo.Git({"switch", "-q", "main"});
  repo.Write("c.txt", "main\n");
  repo.Git({"commit", "-q", "-am", "main"});
  repo.Git({"merge", "-q", "side"}, true);

  repo.Write("t.txt", "a\nB\n");
  // Gives s.txt three different texts: "head" committed, "index" staged and "working" on disk. The
  // staged case must then show 5 to 6 bytes and the unstaged one 6 to 8.
  repo.Write("s.txt", "index\n");
  repo.Git({"add", "s.txt"});
  repo.Write("s.txt", "working\n");
  repo.Write("u.txt", "new\n");
  // d.txt vanishes from the working tree alone, while x.txt below is also removed from the index;
  // they cover the unstaged and the staged deletion.
  ASSERT_TRUE(platform::DefaultFileSystem().Remove(repo / "d.txt"));
  repo.Git({"rm", "-q", "x.txt"});
  repo.Write("b.dat", "changed\n");
  // The NUL sits at index 8191, the last byte the test looks at, and in the next file at index
  // 8192, the first one beyond it.
  repo.Write("nul8191.txt", std::string(8191, 'a') + std::string(1, '\0'));
  repo.Write("nul8192.txt", std::string(8192, 'a') + std::string(1, '\0'));
  // Keeps the first half of the same text, so the change is one removal at the end and yields a
  // single hunk.
  repo.Write("big.txt", Lines(200 * 1024).substr(0, 100 * 1024));

  struct Case {
    GitDiffFile file;
    std::string want;
    std::string old_text, new_text;  // checked when the sizes are small
  };
  const std::vector<Case> cases = {
      {{"t.txt", false}, "ok old=4 new=4 hunks=1", "a\nb\n", "a\nB\n"},
      {{"s.txt", true}, "ok old=5 new=6 hunks=1", "head\n", "index\n"},
      {{"s.txt", false}, "ok old=6 new=8 hunks=1", "index\n", "working\n"},
      {{"u.txt", false}, "ok old=0 new=4 hunks=0", "", "new\n"},
      {{"u.txt", true}, "ok old=0 new=0 hunks=0", "", ""},
      {{"d.txt", false}, "ok old=5 new=0 hunks=1", "gone\n", ""},
      {{"x.txt", true}, "ok old=8 new=0 hunks=1", "removed\n", ""},
      {{"b.dat", false}, "ok binary old=0 new=0 hunks=0", "", ""},
      {{"nul8191.txt", false}, "ok binary old=0 new=0 hunks=0", "", ""},
      {{"nul8192.txt", false}, "ok old=0 new=8193 hunks=0", "", ""},
      {{"c.txt", true}, "unmerged_path c.txt has an unresolved merge conflict and no staged copy to show old=0 new=0 hunks=0",
       "", ""},
      {{"-x.txt", false}, "invalid_path -x.txt: invalid git path old=0 new=0 hunks=0", "", ""},
      {{"./t.txt", false}, "ok old=4 new=4 hunks=1", "a\nb\n", "a\nB\n"},
  };
  std::vector<GitDiffFile> files;
  for (const Case& c : cases) files.push_back(c.file);
  const GitDiffsResponse resp = DiffsOf(repo.path(), files);
  ASSERT_TRUE(resp.result.ok) << resp.result.error;
  ASSERT_EQ(resp.diffs->size(), cases.size());
  EXPECT_FALSE(resp.truncated);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const GitFileDiff& d = (*resp.diffs)[i];
    EXPECT_EQ(Summary(d), cases[i].want) << cases[i].file.path;
    // The file with 8193 bytes is left out here; its case lists empty texts and is checked by size
    // alone.
    if (d.old_text.size() + d.new_text.size() < 100) {
      EXPECT_EQ(d.old_text, cases[i].old_text) << cases[i].file.path;
      EXPECT_EQ(d.new_text, cases[i].new_text) << cases[i].file.path;
    }
  }
  // The last case asked for "./t.txt" and is answered under its normalized name.
  EXPECT_EQ((*resp.diffs)[12].path, "t.txt");
  EXPECT_EQ((*resp.diffs)[0].hunks[0].header, "@@ -1,2 +1,2 @@");

  // The conflicted file unstaged: HEAD's text against the working file.
  const GitDiffsResponse conflict = DiffsOf(repo.path(), {{"c.txt", false}, {"big.txt", false}});
  const GitFileDiff& c = (*conflict.diffs)[0];
  EXPECT_TRUE(c.result.ok) << c.result.error;
  EXPECT_EQ(c.old_text, "main\n");
  EXPECT_THAT(c.new_text, HasSubstr("<<<<<<< HEAD\nmain\n=======\nside\n>>>>>>> side\n"));
  // 200 KiB before, 100 KiB after: git's patch instead of the texts.
  const GitFileDiff& big = (*conflict.diffs)[1];
  // These 18 characters stop before the patch length, which depends on how git writes the patch.
  EXPECT_EQ(Summary(big).substr(0, 18), "ok too_large patch");
  EXPECT_THAT(big.patch_text, HasSubstr("diff --git a/big.txt b/big.txt\n"));
  EXPECT_EQ(big.hunks.size(), 1u);
  EXPECT_EQ(big.old_text + big.new_text, "");
}

// Walks around the 262144 byte limit with files git does not track and then with a tracked one.
TEST(DiffsTest, TooLargeUntrackedFileGetsItsNewFilePatch) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Commit("first");
  // 204800 bytes against an empty side stay below the limit and come back as text; the next file
  // has 307200 and does not.
  repo.Write("large.txt", Lines(200 * 1024));
  repo.Write("huge.txt", Lines(300 * 1024));
  const GitDiffsResponse resp = DiffsOf(repo.path(), {{"large.txt", false}, {"huge.txt", false}});
  EXPECT_EQ(Summary((*resp.diffs)[0]), "ok old=0 new=204800 hunks=0");
  const GitFileDiff& huge = (*resp.diffs)[1];
  EXPECT_TRUE(huge.is_too_large);
  // The new-file patch of 300 KiB is longer than any answered patch.
  EXPECT_EQ(Summary(huge), "ok too_large patch=0 old=0 new=0 hunks=0");
  repo.Write("small.txt", "s\n");
  repo.Git({"add", "small.txt"});
  repo.Commit("small");
  // The file grows from 2 to 263170 bytes. Almost all of that is added lines, so the patch exceeds
  // the limit as well as the texts.
  repo.Write("small.txt", "s\n" + Lines(257 * 1024));
  // The diff is copied out because the response is a temporary that ends with this statement.
  const GitFileDiff small = (*DiffsOf(repo.path(), {{"small.txt", false}}).diffs)[0];
  EXPECT_TRUE(small.is_too_large);
  EXPECT_EQ(small.patch_text, "");  // the patch itself is above 256 KiB
  // An over-long patch arrives cut, so no hunks are taken from it.
  EXPECT_EQ(small.hunks.size(), 0u);
}

// Each untracked file has 256000 bytes, below the limit for one file, so it is the sum that runs
// out.
TEST(DiffsTest, BudgetOfTheAnswer) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Commit("first");
  std::vector<GitDiffFile> files;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    repo.Write(name, Lines(250 * 1024, name));
    files.push_back({name, false});
  }
  const GitDiffsResponse resp = DiffsOf(repo.path(), files);
  EXPECT_TRUE(resp.result.ok);
  // Sixteen files make 4096000 bytes and fit into 4194304; a seventeenth would bring the sum to
  // 4352000.
  EXPECT_EQ(resp.diffs->size(), 16u);
  EXPECT_TRUE(resp.truncated);
  // Thirty characters are just enough to reach the first entry's "ok" without printing megabytes
  // when the check fails.
  EXPECT_THAT(base::Encode(resp)->substr(0, 30), HasSubstr(R"({"ok":true,"diffs":[{"ok":true)"));
}

// On disk the submodule is a folder, so reading it as a file fails and the new side has to come
// from the submodule branch of WorkingTreeText.
TEST(DiffsTest, SubmoduleCheckedOutAtAnotherCommit) {
  TempRepo inner;
  inner.Write("i.txt", "1\n");
  inner.Git({"add", "i.txt"});
  inner.Commit("one");
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Commit("first");
  // By default git refuses to clone a submodule from a local path; the setting allows it for this
  // one command.
  repo.Git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path(), "sub"});
  repo.Commit("sub");
  const std::string recorded = repo.Git({"rev-parse", "HEAD:sub"});
  // The submodule is a repository of its own and needs an identity before it can commit.
  workspacegit::Git(repo / "sub", {"config", "user.name", "Test User"});
  workspacegit::Git(repo / "sub", {"config", "user.email", "test@example.com"});
  // An empty commit moves the submodule's HEAD away from the recorded commit without touching a
  // file.
  workspacegit::Git(repo / "sub", {"commit", "-q", "--allow-empty", "-m", "two"});
  const std::string moved = workspacegit::Git(repo / "sub", {"rev-parse", "HEAD"});

  const GitFileDiff d = (*DiffsOf(repo.path(), {{"sub", false}}).diffs)[0];
  EXPECT_TRUE(d.result.ok) << d.result.error;
  EXPECT_EQ(d.old_text, "Subproject commit " + recorded + "\n");
  EXPECT_EQ(d.new_text, "Subproject commit " + moved + "\n");
  EXPECT_TRUE(d.hunks.empty());
}

// The folder exists but has no repository, so the request fails with git_failed, unlike the
// path_required of an empty folder name.
TEST(DiffsTest, OutsideARepositoryFailsTheRequest) {
  TempDir dir;
  dir.Write("a.txt", "a\n");
  const GitDiffsResponse resp = DiffsOf(dir.path(), {{"a.txt", false}});
  EXPECT_FALSE(resp.result.ok);
  EXPECT_EQ(resp.result.error_code, "git_failed");
  EXPECT_EQ(*base::Encode(resp.diffs), "[]");
}

}  // namespace
}  // namespace kelvara::gitops
