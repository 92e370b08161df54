#include "resources/workspacegit/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/json.h"
#include "base/task.h"
#include "platform/working_dir.h"
#include "resources/workspacegit/git_program.h"
#include "resources/workspacegit/test_util.h"

namespace kelvara::workspacegit {

// Reaches the mutation mode, whose commands come with the mutations.
class RepositoryTestPeer {
 public:
  static base::Result<std::string> Run(const Repository& repo, std::vector<std::string> args) {
    return repo.Run(Bg(), std::move(args));
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fake git: a shell script that GitProgram() answers while it lives.
class FakeGit {
 public:
  explicit FakeGit(const std::string& body) {
    dir_.Write("git", "#!/bin/sh\n" + body + "\n", 0755);
    program_ = std::make_unique<ScopedGitProgram>(dir_ / "git");
  }
  const TempDir& dir() const { return dir_; }
  Repository Open(std::vector<RepositoryOption> options = {}) const {
    auto repo = NewRepository(dir_.path(), std::move(options));
    EXPECT_TRUE(repo.has_value());
    return repo.value_or(Repository());
  }

 private:
  TempDir dir_;
  std::unique_ptr<ScopedGitProgram> program_;
};

TEST(NewRepositoryTest, RootIsTrimmedMadeAbsoluteAndCleaned) {
  EXPECT_TRUE(NewRepository(" \t\n").error().SameAs(ErrGitRepositoryRootRequired()));
  EXPECT_EQ(NewRepository("  /a/b/../c/  ")->Root(), "/a/c");
  EXPECT_EQ(NewRepository("x/./y")->Root(), *platform::Getwd() + "/x/y");
  EXPECT_EQ(NewRepository("/r")->Timeout(), 5 * base::kSecond);
  EXPECT_EQ(NewRepository("/r", {WithCommandTimeout(base::Duration())})->Timeout(), 5 * base::kSecond);
  EXPECT_EQ(NewRepository("/r", {WithCommandTimeout(20 * base::kSecond)})->Timeout(), 20 * base::kSecond);

  // A Repository built without the constructor has no root: nothing runs.
  Repository bare;
  auto got = bare.StatusPorcelain(Bg());
  EXPECT_TRUE(base::Is(got.error(), ErrGitRepositoryRootRequired()));
  EXPECT_EQ(got.error().Text(), "git status: git repository root is required");
}

TEST(ValidationTest, NormalizeMutationPaths) {
  EXPECT_THAT(*NormalizeMutationPaths({"a/b/", "a/b", "./a//b"}), ElementsAre("a/b"));
  EXPECT_THAT(*NormalizeMutationPaths({"a\\b", "c/../d", "-x"}), ElementsAre("a/b", "d", "-x"));
  const std::vector<std::vector<std::string>> refused = {
      {"../x"}, {"a/../.."}, {"/etc/passwd"}, {""}, {std::string("a\0b", 3)}, {},
      {"."},    {"a/.."},    {"..\\x"},      {"\\x"}, {"ok", "../x"},
  };
  for (const auto& paths : refused) {
    auto got = NormalizeMutationPaths(paths);
    ASSERT_FALSE(got.has_value()) << (paths.empty() ? "<empty>" : paths.back());
    EXPECT_TRUE(got.error().SameAs(ErrInvalidGitPath()));
  }
}

TEST(ValidationTest, EntryPathsAndObjectIDs) {
  EXPECT_TRUE(ValidateEntryPath("../x"));  // looked up as given, never normalised
  EXPECT_TRUE(ValidateEntryPath("a/-x"));
  for (std::string_view bad : {std::string_view("-x"), std::string_view("--all"), std::string_view(),
                               std::string_view("a\0b", 3)}) {
    EXPECT_TRUE(ValidateEntryPath(bad).error().SameAs(ErrInvalidGitPath())) << bad;
  }

  const std::string sha1(40, 'a');
  EXPECT_TRUE(ValidateGitObjectID(sha1));
  EXPECT_TRUE(ValidateGitObjectID(std::string(40, 'F')));
  EXPECT_TRUE(ValidateGitObjectID(std::string(64, '0')));
  EXPECT_TRUE(ValidateGitObjectID(" " + sha1 + "\n"));
  for (const std::string& bad :
       {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g", std::string(63, '1'),
        std::string("--all"), std::string()}) {
    EXPECT_TRUE(ValidateGitObjectID(bad).error().SameAs(ErrInvalidGitPath())) << bad;
  }
}

TEST(FailureMessageTest, RedactsTrimsAndCutsOnACharacterBoundary) {
  std::string euros;
  while (euros.size() < 3000) euros += "\u20ac";  // three bytes each
  struct Case {
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {"  fatal: bad\n\n", "fatal: bad"},
      {"fatal: password=hunter2 refused", "fatal: password=[REDACTED] refused"},
      {std::string(1024, 'x'), std::string(1024, 'x')},
      {std::string(1025, 'x'), std::string(1024, 'x') + "\u2026"},
      // 1023 is the last boundary at or before byte 1024.
      {euros, euros.substr(0, 1023) + "\u2026"},
      {std::string(1023, 'x') + "  yy", std::string(1023, 'x') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureMessage(c.output), c.message) << c.output.substr(0, 40);
}

TEST(RecorderTest, RecordsRedactedStepArgumentsWithATimeStamp) {
  auto recorder = std::make_shared<CommandRecorder>();
  EXPECT_EQ(*base::Encode(recorder->Records()), "[]");

  TempRepo repo;
  Repository r = repo.Open({WithCommandRecorder(recorder)});
  auto url = r.RemoteURL(Bg(), "https://bob:ghp_0123456789abcdefghij0123456789abcdef@github.com/o/r.git");
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  EXPECT_FALSE(url->has_value());
  ASSERT_TRUE(r.StatusPorcelain(Bg()));

  auto records = recorder->Records();
  ASSERT_EQ(records.size(), 2u);
  // The mode's leading arguments are not recorded.
  EXPECT_THAT(*records[0].argv,
              ElementsAre("git", "remote", "get-url", "--", "https://[REDACTED]@github.com/o/r.git"));
  EXPECT_THAT(*records[1].argv, ElementsAre("git", "status", "--porcelain=v2", "-z", "-uall"));
  EXPECT_TRUE(RE2::FullMatch(records[0].started_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))
      << records[0].started_at;
}

TEST(ExecuteTest, ModesSetTheirLeadingArgumentsAndEnvironment) {
  FakeGit git(
      R"sh(printf '%s|' "$@"; echo "LC_ALL=$LC_ALL LOCKS=${GIT_OPTIONAL_LOCKS-unset} PWD=$(pwd)"; echo err >&2)sh");
  Repository r = git.Open();
  const std::string where = " PWD=" + git.dir().path() + "\n";
  EXPECT_EQ(*r.StatusPorcelain(Bg()),
            "-c|core.fsmonitor=false|--literal-pathspecs|-c|diff.autoRefreshIndex=false|"
            "status|--porcelain=v2|-z|-uall|LC_ALL=C LOCKS=0" + where);
  // Mutation mode: no optional-locks setting; both streams in one text.
  EXPECT_EQ(*RepositoryTestPeer::Run(r, {"add", "--", "x"}),
            "-c|core.fsmonitor=false|add|--|x|LC_ALL=C LOCKS=unset" + where + "err\n");
}

TEST(ExecuteTest, FailuresCarryTheCommandAndItsMessage) {
  struct Case {
    std::string script;
    std::string read_text;
    std::string mutation_text;
    int status;
  };
  const Case cases[] = {
      {"echo out; echo 'fatal: no' >&2; exit 3", "git status: fatal: no", "git status: out\nfatal: no", 3},
      {"echo out; exit 1", "git status: exit status 1", "git status: out", 1},
      {"kill -KILL $$", "git status: signal: killed", "git status: signal: killed", -1},
  };
  for (const Case& c : cases) {
    FakeGit git(c.script);
    Repository r = git.Open();
    auto read = r.StatusPorcelain(Bg());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Text(), c.read_text);
    const CommandError* failure = base::As<CommandError>(read.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->command, "status");
    EXPECT_EQ(failure->status, c.status);
    EXPECT_EQ(ExitStatus(read.error()), c.status);
    auto mutation = RepositoryTestPeer::Run(r, {"status"});
    ASSERT_FALSE(mutation.has_value());
    EXPECT_EQ(mutation.error().Text(), c.mutation_text);
  }

  std::string long_error;
  while (long_error.size() < 3000) long_error += "\u00e9";
  FakeGit verbose("printf '" + long_error + "' >&2; exit 1");
  auto cut = verbose.Open().StatusPorcelain(Bg());
  EXPECT_EQ(cut.error().Text(), "git status: " + long_error.substr(0, 1024) + "\u2026");
}

TEST(ExecuteTest, StartFailuresAreWrapped) {
  TempDir dir;
  ScopedGitProgram missing(dir / "no-git");
  Repository r = *NewRepository(dir.path());
  auto got = r.StatusPorcelain(Bg());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "git status: fork/exec " + (dir / "no-git") + ": no such file or directory");
  EXPECT_EQ(ExitStatus(got.error()), -1);
  EXPECT_EQ(base::As<CommandError>(got.error()), nullptr);
}

TEST(ExecuteTest, NulInAnArgumentFailsTheStart) {
  TempRepo repo;
  auto got = repo.Open().RemoteURL(Bg(), std::string("orig\0in", 7));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("git remote: fork/exec "));
  EXPECT_THAT(got.error().Text(), HasSubstr(": invalid argument"));
}

TEST(ExecuteTest, TimeOutStopsTheCommand) {
  FakeGit git("exec sleep 30");
  auto got = git.Open({WithCommandTimeout(200 * base::kMillisecond)}).StatusPorcelain(Bg());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "git status did not finish within 200ms");
  EXPECT_TRUE(base::Is(got.error(), ErrGitCommandStopped()));
  // Mutation mode passes the stop through unchanged.
  auto run = RepositoryTestPeer::Run(git.Open({WithCommandTimeout(200 * base::kMillisecond)}), {"commit"});
  EXPECT_EQ(run.error().Text(), "git commit did not finish within 200ms");
}

TEST(ExecuteTest, CallerCancellationStopsTheCommandWithItsCause) {
  TempDir sync;
  Git(sync.path(), {"--version"});  // git is there
  processrun::Command mkfifo("mkfifo", {sync / "started"});
  ASSERT_TRUE(mkfifo.Start());
  ASSERT_TRUE(mkfifo.Wait());
  FakeGit git("echo up > " + (sync / "started") + "; exec sleep 30");

  auto [ctx, cancel] = base::WithCancel(Bg());
  const base::Error cause("the engine cancelled the request");
  base::TaskGroup tasks;
  tasks.Go([&, cancel = cancel] {
    // Opening the fifo waits for the fake git to open its end.
    auto file = platform::DefaultFileSystem().OpenFile(sync / "started", platform::kReadOnly, 0);
    ASSERT_TRUE(file.has_value());
    // Read to the end, so the script's echo never meets a closed fifo.
    char buf[16];
    while (true) {
      auto n = (*file)->Read(buf);
      if (!n || *n == 0) break;
    }
    cancel(cause);
  });
  auto got = git.Open().StatusPorcelain(ctx);
  tasks.Wait();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "git status stopped: the engine cancelled the request");
  EXPECT_TRUE(base::Is(got.error(), ErrGitCommandStopped()));
  EXPECT_TRUE(base::Is(got.error(), cause));
}

TEST(ExecuteTest, AnEndedContextStopsBeforeTheStart) {
  FakeGit git("echo never");
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  auto got = git.Open().StatusPorcelain(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "git status stopped: context canceled");
  EXPECT_TRUE(base::Is(got.error(), ErrGitCommandStopped()));
  EXPECT_TRUE(base::Is(got.error(), base::ErrContextCanceled()));
}

TEST(ExecuteTest, ExitZeroSucceedsWhileADescendantHoldsTheOutput) {
  // The background child outlives the 1 s wait delay with the streams open.
  FakeGit git("(sleep 4) & echo answer; exit 0");
  auto got = git.Open().StatusPorcelain(Bg());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "answer\n");
}

}  // namespace
}  // namespace kelvara::workspacegit
