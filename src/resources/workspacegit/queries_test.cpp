// The read queries against the real git on repositories made by each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "resources/workspacegit/git_program.h"
#include "resources/workspacegit/repository.h"
#include "resources/workspacegit/test_util.h"

namespace kelvara::workspacegit {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Drops the value type, so that results of different queries fit one table, and hands on the error
// itself for SameAs to compare.
template <typename T>
base::Status AsStatus(const base::Result<T>& result) {
  if (result) return base::Ok();
  return base::Unexpected(result.error());
}

TEST(QueriesTest, OutsideAnyRepository) {
  TempDir dir;
  Repository r = *NewRepository(dir.path());
  EXPECT_EQ(r.IsWorkTree(Bg()), false);
  // A missing repository is an answer for these two queries, but an error for status below.
  EXPECT_THAT(*r.IgnoredAmong(Bg(), {"a", "b"}), IsEmpty());
  auto status = r.StatusPorcelain(Bg());
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(), HasSubstr("git status: fatal: not a git repository"));
  EXPECT_EQ(base::As<CommandError>(status.error())->status, 128);
}

TEST(QueriesTest, RepositoryWithoutCommits) {
  TempRepo repo;
  // Written but never added, so the file is in neither a commit nor the index.
  repo.Write("a", "x\n");
  Repository r = repo.Open();
  EXPECT_EQ(r.IsWorkTree(Bg()), true);
  EXPECT_EQ(*r.CurrentHead(Bg()), "");
  EXPECT_EQ(*r.CurrentBranch(Bg()), "");
  EXPECT_EQ(r.HasCommits(Bg()), false);
  EXPECT_EQ(*r.UnpushedCommits(Bg()), std::nullopt);
  // ls-tree fails on HEAD here; the empty CurrentHead turns that failure into an empty map.
  EXPECT_THAT(*r.CommittedEntries(Bg(), {"a"}), IsEmpty());
  // Without a HEAD the index is compared with the files, and an untracked file does not show in
  // that.
  EXPECT_EQ(*r.DiffSubmoduleAgainstHead(Bg(), "a"), "");
}

TEST(QueriesTest, HeadBranchTopLevelPrefixAndRemotes) {
  TempRepo repo;
  repo.Write("sub/f", "x\n");
  repo.Git({"add", "."});
  repo.Commit("one");
  const std::string head = repo.Git({"rev-parse", "HEAD"});

  Repository r = repo.Open();
  EXPECT_EQ(*r.CurrentHead(Bg()), head);
  EXPECT_EQ(*r.CurrentBranch(Bg()), "main");
  EXPECT_EQ(r.HasCommits(Bg()), true);
  EXPECT_EQ(*r.TopLevel(Bg()), repo.path());
  EXPECT_EQ(*r.WorkdirPrefix(Bg()), "");
  // Opened from a folder below the top: the prefix changes, while TopLevel stays the same.
  EXPECT_EQ(*NewRepository(repo / "sub")->WorkdirPrefix(Bg()), "sub/");
  EXPECT_EQ(*NewRepository(repo / "sub")->TopLevel(Bg()), repo.path());

  EXPECT_EQ(*r.RemoteURL(Bg(), "origin"), std::nullopt);
  repo.Git({"remote", "add", "origin", "https://github.com/o/r.git"});
  EXPECT_EQ(*r.RemoteURL(Bg(), "origin"), "https://github.com/o/r.git");

  // Known only once a remote-tracking ref exists.
  EXPECT_EQ(*r.UnpushedCommits(Bg()), std::nullopt);
  // Sets the tracking ref by hand, with no fetch. It equals HEAD, so the answer moves from unknown
  // to 0.
  repo.Git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  EXPECT_EQ(*r.UnpushedCommits(Bg()), 0);
  // Empty commits are enough, because commits are counted and not changes.
  repo.Git({"commit", "-q", "--allow-empty", "-m", "two"});
  repo.Git({"commit", "-q", "--allow-empty", "-m", "three"});
  EXPECT_EQ(*r.UnpushedCommits(Bg()), 2);
}

TEST(QueriesTest, CommittedAndIndexEntries) {
  TempRepo repo;
  repo.Write("file", "x\n");
  repo.Write("tool", "#!/bin/sh\n", 0755);
  repo.Write("dir/inner", "y\n");
  // Git stores a link as a blob that holds the target's name, so its id differs from that of the
  // file it points to.
  ASSERT_TRUE(platform::DefaultFileSystem().Symlink("file", repo / "link"));
  repo.Git({"add", "."});
  // No such object exists in the repository. The index accepts it because a submodule's commit
  // belongs to another repository.
  const std::string gitlink(40, '1');
  // Writes the record straight into the index, so no folder mod is needed on disk.
  repo.Git({"update-index", "--add", "--cacheinfo", "160000," + gitlink + ",mod"});
  repo.Commit("one");
  const std::string file_oid = repo.Git({"rev-parse", "HEAD:file"});
  const std::string link_oid = repo.Git({"rev-parse", "HEAD:link"});

  Repository r = repo.Open();
  // One path for each way through EntryOf: modes 100644, 100755, 120000, 040000 and 160000, and
  // last a path for which git prints no record.
  const std::vector<std::string> paths = {"file", "tool", "link", "dir", "mod", "absent"};
  auto committed = r.CommittedEntries(Bg(), paths);
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_EQ(committed->size(), 4u);  // a folder and an absent path give none
  EXPECT_EQ((*committed)["file"], (Entry{EntryKind::kBlob, file_oid}));
  EXPECT_EQ((*committed)["link"], (Entry{EntryKind::kBlob, link_oid}));
  EXPECT_EQ((*committed)["tool"].kind, EntryKind::kBlob);
  EXPECT_EQ((*committed)["mod"], (Entry{EntryKind::kSubmodule, gitlink}));

  auto index = r.IndexEntries(Bg(), paths);
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  EXPECT_EQ(index->size(), 4u);  // ls-files lists dir/inner, which was not asked for
  EXPECT_EQ((*index)["file"], (Entry{EntryKind::kBlob, file_oid}));
  EXPECT_EQ((*index)["mod"], (Entry{EntryKind::kSubmodule, gitlink}));
  // An empty list must give an empty map. Git run without paths would list the whole index.
  EXPECT_THAT(*r.IndexEntries(Bg(), {}), IsEmpty());
}

TEST(QueriesTest, ConflictedPathIsUnmerged) {
  TempRepo repo;
  repo.Write("f", "base\n");
  repo.Git({"add", "f"});
  repo.Commit("base");
  // Both branches replace the same line of "base", so the merge cannot settle it.
  repo.Git({"checkout", "-q", "-b", "other"});
  repo.Write("f", "other\n");
  repo.Git({"commit", "-q", "-am", "other"});
  repo.Git({"checkout", "-q", "main"});
  repo.Write("f", "main\n");
  repo.Git({"commit", "-q", "-am", "main"});
  // The merge is expected to fail; it leaves f in the index at stages 1, 2 and 3.
  repo.Git({"merge", "-q", "other"}, /*may_fail=*/true);

  auto index = repo.Open().IndexEntries(Bg(), {"f"});
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  // Three records become one entry, with no id because none of the stages stands for the path.
  EXPECT_EQ((*index)["f"], (Entry{EntryKind::kUnmerged, ""}));
}

TEST(QueriesTest, Blobs) {
  TempRepo repo;
  std::string big;
  // Adds one byte at a time up to 307200, which is more than the 262144 passed as `keep` below, so
  // only a prefix of this blob is held.
  for (int i = 0; big.size() < 307200; ++i) big += static_cast<char>('a' + i % 26);
  repo.Write("big", big);
  repo.Write("small", "small text\n");
  repo.Write("empty", "");
  repo.Git({"add", "."});
  const std::string big_id = repo.Git({"hash-object", "big"});
  const std::string small_id = repo.Git({"hash-object", "small"});
  const std::string empty_id = repo.Git({"hash-object", "empty"});
  const std::string missing_id(40, 'e');

  auto recorder = std::make_shared<CommandRecorder>();
  Repository r = repo.Open({WithCommandRecorder(recorder)});
  // Five ids give three entries: the missing one has none, and the repeated one is asked for once.
  auto blobs = r.Blobs(Bg(), {big_id, missing_id, small_id, small_id, empty_id}, 262144, 8192);
  ASSERT_TRUE(blobs.has_value()) << blobs.error().Text();
  EXPECT_EQ(blobs->size(), 3u);
  // The size is that of the whole object, even though the text stops at the 8192 bytes of
  // `prefix`.
  EXPECT_EQ((*blobs)[big_id].size, 307200);
  EXPECT_EQ((*blobs)[big_id].text, big.substr(0, 8192));
  EXPECT_EQ((*blobs)[small_id].text, "small text\n");
  // Its 11 bytes are under both limits, so the text is complete.
  EXPECT_TRUE((*blobs)[small_id].Whole());
  EXPECT_EQ((*blobs)[empty_id].text, "");
  EXPECT_EQ((*blobs)[empty_id].size, 0);
  ASSERT_EQ(recorder->Records().size(), 1u);  // one batch for every id

  EXPECT_THAT(*r.Blobs(Bg(), {}, 1, 1), IsEmpty());
  // The first id is good, yet the batch is refused because of "HEAD", which is a name and no
  // object id. The count below stays at 1, so git was not started.
  EXPECT_TRUE(r.Blobs(Bg(), {small_id, "HEAD"}, 1, 1).error().SameAs(ErrInvalidGitPath()));
  EXPECT_EQ(recorder->Records().size(), 1u);
}

TEST(QueriesTest, BlobBatchThatStopsInsideABlob) {
  TempDir dir;
  dir.Write("git", "#!/bin/sh\ncat >/dev/null\nprintf '" + std::string(40, 'a') + " blob 10\\nabc'\n", 0755);
  // Must be in place before the query below runs, and holds for the rest of the test.
  ScopedGitProgram fake(dir / "git");
  auto got = NewRepository(dir.path())->Blobs(Bg(), {std::string(40, 'a')}, 100, 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "git cat-file: output ended inside an object");
}

TEST(QueriesTest, IgnoredAndBinaryPaths) {
  TempRepo repo;
  repo.Write(".gitignore", "*.log\nbuild/\n");
  repo.Write(".gitattributes", "*.bin binary\n");
  auto recorder = std::make_shared<CommandRecorder>();
  Repository r = repo.Open({WithCommandRecorder(recorder)});
  // None of these files exists; the patterns alone decide. "build/out" matches through its folder,
  // and "-rf" arrives by stdin as an ordinary name.
  EXPECT_THAT(*r.IgnoredAmong(Bg(), {"a.log", "src/x.c", "build/out", "-rf"}),
              UnorderedElementsAre("a.log", "build/out"));
  EXPECT_THAT(*r.IgnoredAmong(Bg(), {"src/x.c"}), IsEmpty());  // git exits 1
  EXPECT_THAT(*r.BinaryAttributes(Bg(), {"a.bin", "a.txt"}), UnorderedElementsAre("a.bin"));
  // Taken after the queries that do run git, so that the two empty lists can be shown to add
  // nothing.
  const std::size_t ran = recorder->Records().size();
  EXPECT_THAT(*r.IgnoredAmong(Bg(), {}), IsEmpty());
  EXPECT_THAT(*r.BinaryAttributes(Bg(), {}), IsEmpty());
  EXPECT_EQ(recorder->Records().size(), ran);  // nothing ran
}

TEST(QueriesTest, DiffPatchShowsAStagedPureRename) {
  TempRepo repo;
  repo.Write("old.txt", "one\ntwo\nthree\n");
  repo.Git({"add", "."});
  repo.Commit("one");
  // Moves the file and stages it with its content unchanged, which makes it the R100 record that
  // DiffPatchPrefix looks for.
  repo.Git({"mv", "old.txt", "new.txt"});
  Repository r = repo.Open();

  // Asking by either name must give the same patch, and "./new.txt" has to be normalised before it
  // can equal a name git prints.
  for (const std::string side : {"new.txt", "old.txt", "./new.txt"}) {
    auto staged = r.DiffPatch(Bg(), side, true);
    ASSERT_TRUE(staged.has_value()) << staged.error().Text();
    EXPECT_THAT(*staged, HasSubstr("rename from old.txt\nrename to new.txt\n")) << side;
  }
  EXPECT_EQ(*r.DiffPatch(Bg(), "new.txt", false), "");  // the index and the file agree

  // Changes the file but not the index: the unstaged side now has a patch, with one line added and
  // one removed.
  repo.Write("new.txt", "one\n2\nthree\n");
  EXPECT_THAT(*r.DiffPatch(Bg(), "new.txt", false), HasSubstr("--- a/new.txt\n+++ b/new.txt\n"));
  EXPECT_THAT(*r.DiffNumstat(Bg(), {}), HasSubstr("1\t1\tnew.txt"));
  EXPECT_THAT(*r.DiffNumstat(Bg(), {"--cached"}), HasSubstr("new.txt"));
}

TEST(QueriesTest, NewFilePatchDespiteExitStatusOne) {
  TempRepo repo;
  repo.Write("fresh.txt", "a\nb\n");
  auto patch = repo.Open().DiffNewFilePatch(Bg(), "fresh.txt");
  // Git exits 1 here because the sides differ, and the query must still succeed.
  ASSERT_TRUE(patch.has_value()) << patch.error().Text();
  EXPECT_THAT(*patch, HasSubstr("--- /dev/null\n+++ b/fresh.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n"));
}

TEST(QueriesTest, HistoryRefsAndCommitStats) {
  TempRepo repo;
  repo.Write("a", "1\n");
  repo.Git({"add", "."});
  repo.Commit("first");
  repo.Write("a", "1\n2\n");
  repo.Git({"commit", "-q", "-am", "second"});
  const std::string head = repo.Git({"rev-parse", "HEAD"});
  Repository r = repo.Open();

  // Skips the newest commit and takes one, which leaves "first".
  auto log = r.LogHistory(Bg(), 1, 1);
  ASSERT_TRUE(log.has_value()) << log.error().Text();
  // The length is given because a NUL in the literal would end the string early: five letters and
  // the NUL make 6.
  EXPECT_THAT(*log, HasSubstr(std::string("first\0", 6)));
  EXPECT_THAT(*log, ::testing::Not(HasSubstr("second")));
  // The 18 bytes are two NULs, the 15 letters of refs/heads/main and a closing NUL. The second NUL
  // closes the empty tag field of a branch.
  EXPECT_THAT(*r.AllRefs(Bg()), HasSubstr(head + std::string("\0\0refs/heads/main\0", 18)));
  EXPECT_THAT(*r.CommitShortstats(Bg(), {head}), HasSubstr("1 file changed, 1 insertion(+)"));
  EXPECT_EQ(*r.CommitShortstats(Bg(), {}), "");
  // One line added, none removed: three fields set apart by tabs, and a NUL after the path.
  EXPECT_EQ(*r.CommitNumstat(Bg(), head), std::string("1\t0\ta\0", 6));
  EXPECT_EQ(*r.CommitNameStatus(Bg(), head), std::string("M\0a\0", 4));
  EXPECT_EQ(*r.DiffDeletedNames(Bg(), "a", false), "");
}

// Values that look like options are refused before git runs, or reach git
// only after "--" (as paths or names).
TEST(QueriesTest, OptionLikeValues) {
  TempRepo repo;
  repo.Write("-x", "dash\n");
  repo.Git({"add", "--", "-x"});
  repo.Commit("dash");
  // Attached after the fixture's own commands, and read below to show that no refused call reached
  // git.
  auto recorder = std::make_shared<CommandRecorder>();
  Repository r = repo.Open({WithCommandRecorder(recorder)});

  struct Refused {
    const char* what;
    base::Status got;
  };
  // All calls run while this table is being built, before the loop looks at any result. The record
  // check after the loop therefore covers every row.
  const Refused refused[] = {
      {"entry path", AsStatus(r.CommittedEntries(Bg(), {"-x"}))},
      {"index path", AsStatus(r.IndexEntries(Bg(), {"--all"}))},
      {"attribute path", AsStatus(r.BinaryAttributes(Bg(), {"-a"}))},
      {"submodule path", AsStatus(r.DiffSubmoduleAgainstHead(Bg(), "--output=/tmp/x"))},
      {"object id", AsStatus(r.CommitNumstat(Bg(), "--all"))},
      {"object ids", AsStatus(r.CommitShortstats(Bg(), {"--all"}))},
      {"blob id", AsStatus(r.Blobs(Bg(), {"--batch-all-objects"}, 1, 1))},
      {"diff argument", AsStatus(r.DiffNumstat(Bg(), {"--output=/tmp/x"}))},
      {"padded diff argument", AsStatus(r.DiffNumstat(Bg(), {" -p"}))},
      {"blank diff argument", AsStatus(r.DiffNumstat(Bg(), {" "}))},
      {"page count", AsStatus(r.LogHistory(Bg(), 0, 0))},
      {"page skip", AsStatus(r.LogHistory(Bg(), 1, -1))},
  };
  for (const Refused& c : refused) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_TRUE(c.got.error().SameAs(ErrInvalidGitPath())) << c.what;
  }
  EXPECT_THAT(recorder->Records(), IsEmpty());

  // After "--" they are names.
  EXPECT_EQ(*r.RemoteURL(Bg(), "--upload-pack=touch pwned"), std::nullopt);
  EXPECT_EQ(*r.DiffDeletedNames(Bg(), "--cached", false), "");
  EXPECT_EQ(*r.DiffPatch(Bg(), "--stat", true), "");
  // Only a leading dash of the whole path is refused. This path passes the check and simply names
  // nothing.
  EXPECT_EQ(r.CommittedEntries(Bg(), {"a/-x"})->size(), 0u);
  repo.Write("-x", "dash\nmore\n");
  EXPECT_THAT(*r.DiffPatch(Bg(), "-x", false), HasSubstr("+more"));
  // An untracked file whose name looks like an option, to show that the "--" also holds with
  // --no-index.
  repo.Write("-n", "new\n");
  EXPECT_THAT(*r.DiffNewFilePatch(Bg(), "-n"), HasSubstr("+++ b/-n\n"));
  EXPECT_FALSE(repo.Exists("pwned"));
}

// The repository's configuration is the workspace's: programs it names for
// speed-ups or text conversion are not run by any query.
TEST(QueriesTest, NoQueryRunsProgramsTheRepositoryConfigures) {
  TempRepo repo;
  TempDir outside;
  const std::string marker = outside / "ran";
  // Each run leaves a line in the marker file, so its mere existence tells that a configured
  // program was started.
  outside.Write("hook", "#!/bin/sh\necho \"$0 $*\" >> " + marker + "\nexit 1\n", 0755);
  outside.Write("textconv", "#!/bin/sh\necho textconv >> " + marker + "\ncat \"$1\"\n", 0755);
  // Ties the .txt files to the conv driver, whose program is set by the config lines below.
  repo.Write(".gitattributes", "*.txt diff=conv\n");
  repo.Write("a.txt", "1\n");
  repo.Write("dir/b.txt", "1\n");
  repo.Git({"add", "."});
  repo.Commit("one");
  // Configured after the commit, so the setup commands above do not start the hook.
  repo.Git({"config", "core.fsmonitor", outside / "hook"});
  repo.Git({"config", "diff.conv.textconv", outside / "textconv"});
  // The files must differ from the index; a diff without changes would have no content to convert
  // and would prove nothing.
  repo.Write("a.txt", "2\n");
  repo.Write("dir/b.txt", "2\n");
  repo.Write("new.txt", "3\n");
  // The fixture's own status shows the hook is live.
  repo.Git({"status", "--porcelain"});
  // Without this proof that the hook can run, the missing marker at the end would say nothing.
  ASSERT_TRUE(outside.Exists("ran"));
  // Cleared, so that a marker found at the end can only come from the queries below.
  ASSERT_TRUE(platform::DefaultFileSystem().Remove(marker));

  Repository r = repo.Open();
  const std::string head = *r.CurrentHead(Bg());
  // From here on the tests are whether a query succeeded; what it answered is left to the other
  // tests.
  EXPECT_TRUE(r.IsWorkTree(Bg()));
  EXPECT_TRUE(r.StatusPorcelain(Bg()));
  EXPECT_TRUE(r.DiffNumstat(Bg(), {}));
  EXPECT_TRUE(r.DiffNumstat(Bg(), {"--cached"}));
  EXPECT_TRUE(r.DiffPatch(Bg(), "a.txt", false));
  EXPECT_TRUE(r.DiffPatch(Bg(), "a.txt", true));
  EXPECT_TRUE(r.DiffDeletedNames(Bg(), "a.txt", false));
  EXPECT_TRUE(r.DiffNewFilePatch(Bg(), "new.txt"));
  // dir is a plain folder, so git diffs dir/b.txt inside it, a changed file tied to the text
  // conversion.
  EXPECT_TRUE(r.DiffSubmoduleAgainstHead(Bg(), "dir"));
  EXPECT_TRUE(r.IndexEntries(Bg(), {"a.txt"}));
  EXPECT_TRUE(r.CommittedEntries(Bg(), {"a.txt"}));
  EXPECT_TRUE(r.IgnoredAmong(Bg(), {"a.txt"}));
  EXPECT_TRUE(r.BinaryAttributes(Bg(), {"a.txt"}));
  EXPECT_TRUE(r.CommitShortstats(Bg(), {head}));
  EXPECT_TRUE(r.CommitNumstat(Bg(), head));
  EXPECT_TRUE(r.UnpushedCommits(Bg()));
  // The marker is read only when the check fails, and its lines then tell which program ran.
  EXPECT_FALSE(outside.Exists("ran")) << *platform::DefaultFileSystem().ReadFile(marker);
}

}  // namespace
}  // namespace kelvara::workspacegit
