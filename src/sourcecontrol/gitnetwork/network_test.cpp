// The network operations against local bare repositories with the real git,
// through a policy that admits file:// (and, for the retry, a loopback HTTP
// server). Nothing here reaches the network.
#include "sourcecontrol/gitnetwork/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/capturing_handler_testing.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "platform/websocket_client_test_peer.h"
#include "resources/workspacegit/git_program.h"
#include "resources/workspacegit/test_util.h"
#include "sourcecontrol/gitnetwork/operation.h"

namespace kelvara::gitnetwork {
namespace {

using workspacegit::Bg;
using workspacegit::Git;
using workspacegit::TempDir;
using workspacegit::TempRepo;

TargetPolicy LocalPolicy() {
  return TargetPolicy{[](std::string_view url) -> base::Status {
                        if (url.starts_with("file:///")) return base::Ok();
                        return ValidateTarget(url);
                      },
                      "file"};
}

// Success gives "", so expecting a code also asserts that the call failed. An error without an
// Error in its chain reads as "source_unavailable".
std::string CodeOf(const base::Status& status) { return status ? "" : Code(status.error()); }
std::string TextOf(const base::Status& status) { return status ? "" : status.error().Text(); }

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }
// Looks at the entry itself, so a link whose target is gone still exists.
bool Exists(const std::string& path) { return Fs().Lstat(path).has_value(); }

// Tests call this on a private TMPDIR, where an empty list shows that an operation left no
// temporary folder behind.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  (void)Fs().ReadDirInto(dir, entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// A bare remote "remote.git" with filters allowed, and an author working
// copy pushing to it.
class NetworkTest : public ::testing::Test {
 protected:
  // Fixing the first branch to main keeps the tests independent of the machine's
  // init.defaultBranch. The filter must be allowed on the remote, or the server side would not
  // honour a blobless clone.
  void SetUp() override {
    Git(root.path(), {"init", "-q", "--bare", "-b", "main", "remote.git"});
    Git(bare(), {"config", "uploadpack.allowFilter", "true"});
    author.Git({"remote", "add", "origin", bare()});
  }
  std::string bare() const { return root / "remote.git"; }
  std::string url() const { return "file://" + bare(); }

  // Commits `text` to `file` in the repository at `dir`; the new head.
  static std::string CommitFile(const std::string& dir, const std::string& file, const std::string& text) {
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    EXPECT_TRUE(Fs().WriteFile(dir + "/" + file, text, 0644));
    Git(dir, {"add", "--", file});
    Git(dir, {"commit", "-q", "-m", "change " + file});
    return Git(dir, {"rev-parse", "HEAD"});
  }
  std::string AuthorPush(const std::string& file, const std::string& text,
                         const std::string& branch = "main") {
    const std::string head = CommitFile(author.path(), file, text);
    // Pushes the author's current HEAD to the named branch without switching to it. Successive
    // calls therefore stack: a second push to "feature/x" also contains the commit pushed to main
    // before it.
    author.Git({"push", "-q", "origin", "HEAD:refs/heads/" + branch});
    return head;
  }
  std::string RemoteRef(const std::string& ref) const {
    // A ref that does not exist makes this command fail with no output, so "" stands for an absent
    // ref.
    return Git(bare(), {"rev-parse", "--verify", "-q", ref}, true);
  }

  // A working copy cloned from the remote (blobless when `partial`), with
  // an identity of its own.
  std::string CloneWorkingCopy(const std::string& name, bool partial = false) const {
    // Uses git directly, so the working copies that Fetch, Push and Sync receive do not depend on
    // Network::Clone.
    std::vector<std::string> args = {"clone", "-q"};
    if (partial) args.push_back("--filter=blob:none");
    args.insert(args.end(), {url(), name});
    Git(root.path(), args);
    const std::string dir = root / name;
    // The identity must sit in the repository's own configuration: Network's commands ignore the
    // user and system files, yet a rebase has to name a committer.
    Git(dir, {"config", "user.name", "Working Copy"});
    Git(dir, {"config", "user.email", "wc@example.com"});
    return dir;
  }

  TempDir root;
  TempRepo author;
  // Only the target policy is replaced; the limits stay those of Default, which the settings test
  // below relies on for 1024 and 120.
  Network net = Default({WithTargetPolicy(LocalPolicy())});
};

TEST_F(NetworkTest, CloneIsBloblessAndHonoursTheRef) {
  AuthorPush("a.txt", "one\n");
  const std::string feature = AuthorPush("b.txt", "two\n", "feature/x");

  // An empty ref adds no --branch argument, so the clone follows the remote's HEAD, which SetUp
  // made main.
  auto [stats, status] = net.Clone(Bg(), url(), "", root / "c1");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_GT(stats.received_bytes, 0);
  EXPECT_GT(stats.duration, base::Duration());
  // These two entries are what git records for a partial clone; with them it knows that absent
  // blobs can be fetched later from origin.
  EXPECT_EQ(Git(root / "c1", {"config", "remote.origin.promisor"}), "true");
  EXPECT_EQ(Git(root / "c1", {"config", "remote.origin.partialclonefilter"}), "blob:none");
  EXPECT_EQ(Git(root / "c1", {"symbolic-ref", "HEAD"}), "refs/heads/main");

  auto [branch_stats, branch_status] = net.Clone(Bg(), url(), "feature/x", root / "c2");
  ASSERT_TRUE(branch_status) << branch_status.error().Text();
  EXPECT_EQ(Git(root / "c2", {"rev-parse", "HEAD"}), feature);

  // One value for each refused form: a leading dash, a line feed and a NUL. The length 3 is needed
  // because a std::string built from the bare literal would end at the NUL and become the valid
  // name "a".
  for (const std::string& ref : std::vector<std::string>{"-x", "a\nb", std::string("a\0b", 3)}) {
    auto [bad_stats, bad] = net.Clone(Bg(), url(), ref, root / "c3");
    EXPECT_EQ(TextOf(bad), "The repository reference is invalid.");
    EXPECT_EQ(CodeOf(bad), "invalid_source_ref");
  }
  // The ref is checked before any git command starts, so the target was never created.
  EXPECT_FALSE(Exists(root / "c3"));

  // The production rule stays in force without the test policy.
  auto [prod_stats, prod] = Default().Clone(Bg(), url(), "", root / "c4");
  EXPECT_EQ(CodeOf(prod), "invalid_repo_url");
}

TEST_F(NetworkTest, FailedCloneRemovesOnlyAFolderItCreated) {
  const std::string missing = "file://" + (root / "missing.git");
  // The target is absent beforehand, so whatever the failed clone leaves there is removed.
  auto [stats, status] = net.Clone(Bg(), missing, "", root / "new");
  EXPECT_EQ(CodeOf(status), "source_unavailable");
  EXPECT_EQ(stats.received_bytes, 0);
  EXPECT_FALSE(Exists(root / "new"));

  ASSERT_TRUE(Fs().MkdirAll(root / "empty", 0755));
  // The same failure with a folder that was already there: it is kept even though it is empty,
  // since only absence before the clone permits removal.
  auto [s2, empty] = net.Clone(Bg(), missing, "", root / "empty");
  EXPECT_FALSE(empty);
  EXPECT_TRUE(Exists(root / "empty"));

  AuthorPush("a.txt", "one\n");
  root.Write("full/keep.txt", "mine\n");
  // This time the remote is valid and the failure comes from the folder, which git refuses because
  // it is not empty. The user's file must survive with its content.
  auto [s3, full] = net.Clone(Bg(), url(), "", root / "full");
  EXPECT_FALSE(full);
  EXPECT_EQ(Fs().ReadFile(root / "full/keep.txt").value_or(""), "mine\n");
}

TEST_F(NetworkTest, CloneRetriesOnceAfterATransientFailure) {
  AuthorPush("a.txt", "one\n");
  // Writes the static listing of refs and packs that a plain file server needs in order to serve a
  // repository over HTTP.
  Git(bare(), {"update-server-info"});
  platform::TestPeer peer;
  const int port = peer.StartListening("git_http_peer.js", {root.path()});
  if (port == 0) GTEST_SKIP() << "node is not available";
  const std::string http = "http://127.0.0.1:" + std::to_string(port) + "/remote.git";
  // Admits exactly this one URL and lets git speak only "http"; other URLs still meet the
  // production rule.
  const Network loopback = Default({WithTargetPolicy(TargetPolicy{[http](std::string_view u) -> base::Status {
                                                                    if (u == http) return base::Ok();
                                                                    return ValidateTarget(u);
                                                                  },
                                                                  "http"})});

  auto handler = std::make_shared<logging::logtest::CapturingHandler>();
  const logging::Logger previous = logging::SetDefault(logging::Logger(handler));
  auto [stats, status] = loopback.Clone(Bg(), http, "", root / "c");
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // would leave the capturing handler installed for later tests.
  logging::SetDefault(previous);

  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(Git(root / "c", {"rev-parse", "HEAD"}), author.Git({"rev-parse", "HEAD"}));
  // The first request was answered with 500, so the successful clone above must be the work of the
  // second attempt.
  auto first = peer.WaitFor("REQUEST");
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::TestPeer::Field(*first, "status"), "500");
  int retries = 0;
  for (const auto& record : handler->Records()) {
    if (record.message != "git clone retried after a transient failure") continue;
    ++retries;
    // The warning carries the stable code and no other attribute, so neither the URL nor git's
    // output is logged with it.
    ASSERT_EQ(record.attrs.size(), 1u);
    EXPECT_EQ(record.attrs[0].value.string_value(), "source_unavailable");
  }
  EXPECT_EQ(retries, 1);
}

TEST_F(NetworkTest, CloneEmptyStartsAnUnbornBranch) {
  Git(root.path(), {"init", "-q", "--bare", "empty.git"});
  const std::string empty = "file://" + (root / "empty.git");
  // The remote was created without naming a branch, so "dev" below can only come from the
  // argument.
  ASSERT_TRUE(net.CloneEmpty(Bg(), empty, "dev", root / "e"));
  EXPECT_EQ(Git(root / "e", {"symbolic-ref", "HEAD"}), "refs/heads/dev");
  // HEAD names a branch but resolves to no commit, which is what unborn means.
  EXPECT_EQ(Git(root / "e", {"rev-parse", "--verify", "-q", "HEAD"}, true), "");

  // git gives "HEAD" a meaning of its own, so it is refused as a branch name before any command
  // contacts the remote.
  EXPECT_EQ(CodeOf(net.CloneEmpty(Bg(), empty, "HEAD", root / "e2")), "invalid_source_ref");
  AuthorPush("a.txt", "one\n");
  // The ref listing shows main and the call stops before the clone, so the target never appears.
  base::Status has_refs = net.CloneEmpty(Bg(), url(), "dev", root / "e3");
  EXPECT_EQ(CodeOf(has_refs), "source_ref_not_found");
  EXPECT_EQ(TextOf(has_refs), "The selected repository reference was not found.");
  EXPECT_FALSE(Exists(root / "e3"));
}

TEST_F(NetworkTest, FetchCopiesEveryBranchAndKeepsDeletedOnes) {
  AuthorPush("a.txt", "one\n");
  // Cloned before the next two pushes, so the new ids checked below can only have arrived through
  // Fetch.
  const std::string wc = CloneWorkingCopy("wc");
  const std::string main = AuthorPush("a.txt", "two\n");
  const std::string feature = AuthorPush("f.txt", "f\n", "feature/x");

  ASSERT_TRUE(net.Fetch(Bg(), wc, url()));
  EXPECT_EQ(Git(wc, {"rev-parse", "refs/remotes/origin/main"}), main);
  EXPECT_EQ(Git(wc, {"rev-parse", "refs/remotes/origin/feature/x"}), feature);
  // A ref alone would not prove the transfer; this shows that the commit object is in the working
  // copy's store.
  EXPECT_EQ(Git(wc, {"cat-file", "-t", feature}), "commit");

  // An empty source side in a refspec deletes the remote branch. The next Fetch does not prune, so
  // the tracking ref keeps its last commit.
  author.Git({"push", "-q", "origin", ":refs/heads/feature/x"});
  ASSERT_TRUE(net.Fetch(Bg(), wc, url()));
  EXPECT_EQ(Git(wc, {"rev-parse", "refs/remotes/origin/feature/x"}), feature);
  EXPECT_EQ(Git(wc, {"tag"}), "");
  // The fetch runs with --no-write-fetch-head, so the user's working copy gains no such file.
  EXPECT_FALSE(Exists(wc + "/.git/FETCH_HEAD"));
}

TEST_F(NetworkTest, RecorderListsOnlyTheCommandsOwnArguments) {
  AuthorPush("a.txt", "one\n");
  const std::string wc = CloneWorkingCopy("wc");
  auto recorder = std::make_shared<workspacegit::CommandRecorder>();
  ASSERT_TRUE(net.Fetch(Bg(), wc, url(), {gitnetwork::WithCommandRecorder(recorder)}));
  std::vector<std::vector<std::string>> argv;
  for (const auto& record : recorder->Records())
    argv.push_back(record.argv.value_or(std::vector<std::string>{}));
  ASSERT_GE(argv.size(), 6u);
  // The operation first asks where the repository's metadata lies, before it contacts the remote.
  EXPECT_EQ(argv.front(),
            (std::vector<std::string>{"git", "rev-parse", "--path-format=absolute", "--git-common-dir"}));
  // In a full clone "fetch" directly follows "git", because the isolation settings are not
  // recorded. A partial clone would have its own -c pairs in between.
  const auto fetch =
      std::find_if(argv.begin(), argv.end(), [](const auto& a) { return a.size() > 1 && a[1] == "fetch"; });
  ASSERT_NE(fetch, argv.end());
  EXPECT_EQ(fetch->back(), "+refs/heads/*:refs/remotes/origin/*");
  // The credential.helper setting is passed to every command, so its absence shows that the shared
  // settings are left out of the record.
  for (const auto& a : argv) EXPECT_EQ(std::find(a.begin(), a.end(), "credential.helper="), a.end());
}

TEST_F(NetworkTest, FetchStopsAtABranchNameItRefuses) {
  AuthorPush("a.txt", "one\n");
  const std::string wc = CloneWorkingCopy("wc");
  const std::string ok = AuthorPush("b.txt", "b\n", "a-ok");
  // git itself accepts a plus sign in a branch name, but ValidateBranch does not. The three names
  // sort as a-ok, b+bad, c-later, so refs stored in name order leave the first in place and never
  // reach the third.
  AuthorPush("c.txt", "c\n", "b+bad");
  AuthorPush("d.txt", "d\n", "c-later");

  base::Status fetched = net.Fetch(Bg(), wc, url());
  EXPECT_EQ(CodeOf(fetched), "invalid_source_ref");
  EXPECT_EQ(Git(wc, {"rev-parse", "refs/remotes/origin/a-ok"}), ok);
  EXPECT_EQ(Git(wc, {"rev-parse", "--verify", "-q", "refs/remotes/origin/b+bad"}, true), "");
  EXPECT_EQ(Git(wc, {"rev-parse", "--verify", "-q", "refs/remotes/origin/c-later"}, true), "");
}

TEST_F(NetworkTest, WorkingCopiesWhoseObjectsLieElsewhereAreRefused) {
  AuthorPush("a.txt", "one\n");
  const std::string wc = CloneWorkingCopy("wc");
  TempDir tmp;
  // Gives the operations a temporary root of their own, so that the listing at the end shows only
  // what they left.
  platform::ScopedVariable tmpdir("TMPDIR", tmp.path());

  // A linked worktree keeps its metadata in the main copy's .git, outside its own folder, and that
  // is what the refusal is about.
  Git(wc, {"worktree", "add", "-q", "-b", "side", root / "linked"});
  base::Status linked = net.Fetch(Bg(), root / "linked", url());
  EXPECT_EQ(CodeOf(linked), "invalid_path");
  EXPECT_EQ(TextOf(linked), "The repository metadata must belong to this working directory.");

  base::Status nowhere = net.Fetch(Bg(), root / "nowhere", url());
  EXPECT_EQ(CodeOf(nowhere), "not_git_repo");
  EXPECT_EQ(TextOf(nowhere), "A repository working directory is required.");

  const std::string alternates = wc + "/.git/objects/info/alternates";
  // An alternates file makes the copy borrow objects from another store; here it points at the
  // bare remote.
  ASSERT_TRUE(Fs().WriteFile(alternates, bare() + "/objects\n", 0644));
  const std::string before = Git(wc, {"for-each-ref"});
  // Gives the fetch something new to bring, so unchanged refs below prove that it was refused
  // before it wrote anything.
  AuthorPush("b.txt", "b\n");
  base::Status borrowed = net.Fetch(Bg(), wc, url());
  EXPECT_EQ(CodeOf(borrowed), "source_configuration_conflict");
  EXPECT_EQ(TextOf(borrowed), "Repositories with alternate object stores require an independent checkout.");
  EXPECT_EQ(Git(wc, {"for-each-ref"}), before);
  EXPECT_TRUE(Listing(tmp.path()).empty());
}

// A git that appends its folder, environment and arguments to a log, then
// runs the real git.
class RecordingGit {
 public:
  RecordingGit() {
    // Each call is logged as "=== folder", the environment, "--- args" and one argument a line.
    // Reading /proc/$$/environ gives the environment exactly as the caller passed it, without
    // variables the shell adds. The final exec keeps git's output and exit status, so the
    // operation behaves as usual.
    bin_.Write("git",
               "#!/bin/sh\n"
               "{ echo \"=== $(pwd)\"; tr '\\000' '\\n' < /proc/$$/environ; echo '--- args';"
               " for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                   (bin_ / "log") + "'\nexec /usr/bin/git \"$@\"\n",
               0755);
    fake_ = std::make_unique<workspacegit::ScopedGitProgram>(bin_ / "git");
  }

  struct Call {
    std::string dir;
    std::vector<std::string> env;
    std::vector<std::string> args;
  };
  // Parses the log with one state that says which part a line belongs to. For example "=== /d",
  // "A=1", "--- args", "fetch" becomes one Call with dir "/d", env {"A=1"} and args {"fetch"}. A
  // log that does not exist yet gives an empty list.
  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    const std::string log = Fs().ReadFile(bin_ / "log").value_or("");
    enum { kNone, kEnv, kArgs } part = kNone;
    std::size_t start = 0;
    while (start < log.size()) {
      // find returns npos for a last line without a line feed; the minimum turns that into the end
      // of the log.
      const std::size_t end = std::min(log.find('\n', start), log.size());
      const std::string line = log.substr(start, end - start);
      start = end + 1;
      if (line.starts_with("=== ")) {
        calls.push_back(Call{line.substr(4), {}, {}});
        part = kEnv;
      } else if (line == "--- args") {
        // Empty lines are skipped in the environment part but kept among the arguments, where they
        // stand for an empty argument.
        part = kArgs;
      } else if (part == kEnv && !line.empty()) {
        calls.back().env.push_back(line);
      } else if (part == kArgs) {
        calls.back().args.push_back(line);
      }
    }
    return calls;
  }
  // The result is dropped because the log may not exist yet.
  void Clear() const { (void)Fs().Remove(bin_ / "log"); }

 private:
  // Declared before fake_ and so destroyed after it: the override ends before the folder that
  // holds its script goes.
  TempDir bin_;
  std::unique_ptr<workspacegit::ScopedGitProgram> fake_;
};

TEST_F(NetworkTest, EveryCommandGetsTheIsolatedEnvironmentAndSettings) {
  AuthorPush("a.txt", "one\n");
  const std::string full = CloneWorkingCopy("full");
  const std::string partial = CloneWorkingCopy("partial", true);
  AuthorPush("a.txt", "two\n");
  RecordingGit git;
  TempDir tmp;
  platform::ScopedVariable tmpdir("TMPDIR", tmp.path());
  const std::string path = platform::ProcessEnvironment().Get("PATH");

  // Listed in the order the commands must carry them, because the comparison below is exact. Each
  // setting takes two arguments, "-c" and the value, so 17 settings give 34 entries.
  std::vector<std::string> settings;
  for (const char* s :
       {"credential.helper=", "credential.interactive=false", "http.extraHeader=",
        "http.followRedirects=false", "http.proxy=", "http.sslVerify=true", "core.hooksPath=/dev/null",
        "core.fsmonitor=false", "protocol.allow=never", "protocol.file.allow=always",
        "submodule.recurse=false", "fetch.recurseSubmodules=false", "fetch.unpackLimit=1", "gc.auto=0",
        "maintenance.auto=false", "http.lowSpeedLimit=1024", "http.lowSpeedTime=120"}) {
    settings.insert(settings.end(), {"-c", s});
  }
  // The slices below split each command at 34, so a changed list must stop the test here.
  ASSERT_EQ(settings.size(), 34u);
  const std::string refspec = "+refs/heads/*:refs/remotes/origin/*";
  // A full copy is fetched by URL. A partial one names "origin", with its URL and promisor flag
  // passed by -c because the fetch runs in the private repository and not in the working copy, and
  // it repeats the filter so that it stays blobless.
  const struct {
    std::string wc;
    std::vector<std::string> fetch;
  } cases[] = {
      {full,
       {"fetch", "--progress", "--no-tags", "--no-recurse-submodules", "--no-write-fetch-head", "--", url(),
        refspec}},
      {partial,
       {"-c", "remote.origin.url=" + url(), "-c", "remote.origin.promisor=true", "fetch", "--progress",
        "--no-tags", "--no-recurse-submodules", "--no-write-fetch-head", "--filter=blob:none", "--", "origin",
        refspec}},
  };
  for (const auto& c : cases) {
    // Keeps the calls of the previous case out of the checks for this one.
    git.Clear();
    {
      // None of the test's own git settings may reach the children.
      platform::ScopedVariable git_dir("GIT_DIR", bare());
      platform::ScopedVariable token("GITHUB_TOKEN", "ghp_secretsecretsecretsecret");
      platform::ScopedVariable global("GIT_CONFIG_GLOBAL", root / "global.gitconfig");
      base::Status fetched = net.Fetch(Bg(), c.wc, url());
      ASSERT_TRUE(fetched) << fetched.error().Text();
    }
    // The block has ended the overrides, so GIT_DIR no longer names the bare remote when these
    // commands run.
    EXPECT_EQ(Git(c.wc, {"rev-parse", "refs/remotes/origin/main"}), author.Git({"rev-parse", "HEAD"}));
    const auto calls = git.Calls();
    ASSERT_GE(calls.size(), 6u);
    std::string home;
    bool fetch_seen = false;
    for (const auto& call : calls) {
      // PATH and the 13 fixed variables make 14; the check also guards the use of back() on the
      // next line.
      ASSERT_GE(call.env.size(), 14u);
      // HOME is the last variable of the first call, and dropping the five characters of "HOME="
      // leaves the operation's folder. Later calls must show the same folder, since one operation
      // shares it.
      if (home.empty()) home = call.env.back().substr(5);
      EXPECT_TRUE(home.starts_with(tmp.path() + "/kelvara-git-operation-")) << home;
      std::vector<std::string> env;
      if (!path.empty()) env.push_back("PATH=" + path);
      // The whole list is compared, order included, so a leaked GITHUB_TOKEN or GIT_DIR would fail
      // the test as surely as an absent entry.
      env.insert(env.end(),
                 {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_SYSTEM=/dev/null", "GIT_CONFIG_GLOBAL=/dev/null",
                  "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=/dev/null", "SSH_ASKPASS=/dev/null",
                  "GIT_ALLOW_PROTOCOL=file", "GIT_PROTOCOL_FROM_USER=0", "GIT_LFS_SKIP_SMUDGE=1", "LC_ALL=C",
                  "XDG_CONFIG_HOME=" + home, "CURL_HOME=" + home, "HOME=" + home});
      // Only commands inside the private repository are pointed at the working copy's object
      // store. Fetched objects thus land there directly, while the fetch itself never runs in the
      // user's repository.
      if (call.dir == home + "/repository.git")
        env.push_back("GIT_OBJECT_DIRECTORY=" + c.wc + "/.git/objects");
      EXPECT_EQ(call.env, env) << call.dir;
      // Strictly more than 34, so there is at least one argument left for the command itself.
      ASSERT_GT(call.args.size(), 34u);
      EXPECT_EQ(std::vector<std::string>(call.args.begin(), call.args.begin() + 34), settings);
      const std::vector<std::string> own(call.args.begin() + 34, call.args.end());
      // Subcommand is needed because the partial case has further -c pairs ahead of "fetch".
      if (Subcommand(own) == "fetch") {
        fetch_seen = true;
        EXPECT_EQ(call.dir, home + "/repository.git");
        EXPECT_EQ(own, c.fetch);
      }
    }
    EXPECT_TRUE(fetch_seen);
    EXPECT_TRUE(Listing(tmp.path()).empty());
  }

  // The temporary folder must also go when git fails, and below when the context is already
  // cancelled before the call.
  base::Status failed = net.Fetch(Bg(), full, "file://" + (root / "missing.git"));
  EXPECT_EQ(CodeOf(failed), "source_unavailable");
  EXPECT_TRUE(Listing(tmp.path()).empty());

  auto [cancelled_ctx, cancel] = base::WithCancel(Bg());
  cancel();
  base::Status cancelled = net.Fetch(cancelled_ctx, full, url());
  EXPECT_EQ(CodeOf(cancelled), "source_clone_timeout");
  EXPECT_EQ(TextOf(cancelled), "The repository operation was stopped before it finished.");
  EXPECT_TRUE(Listing(tmp.path()).empty());
}

TEST_F(NetworkTest, PushCreatesAndFastForwardsButNeverForces) {
  AuthorPush("a.txt", "one\n");
  const std::string wc = CloneWorkingCopy("wc");
  const std::string head = CommitFile(wc, "a.txt", "local\n");

  ASSERT_TRUE(net.Push(Bg(), wc, url(), "main", head));
  EXPECT_EQ(RemoteRef("refs/heads/main"), head);
  EXPECT_EQ(Git(wc, {"rev-parse", "refs/remotes/origin/main"}), head);
  // The branch does not exist on the remote, so this push creates it and the tracking ref along
  // with it.
  ASSERT_TRUE(net.Push(Bg(), wc, url(), "topic/new", head));
  EXPECT_EQ(RemoteRef("refs/heads/topic/new"), head);
  EXPECT_EQ(Git(wc, {"rev-parse", "refs/remotes/origin/topic/new"}), head);

  // The author first takes over the pushed commit, so "moved" and "next" both become children of
  // head. Neither contains the other, and pushing "next" would need force.
  author.Git({"pull", "-q", "origin", "main"});
  const std::string moved = AuthorPush("b.txt", "remote\n");
  const std::string next = CommitFile(wc, "c.txt", "local again\n");
  base::Status refused = net.Push(Bg(), wc, url(), "main", next);
  EXPECT_EQ(CodeOf(refused), "source_remote_changed");
  EXPECT_EQ(RemoteRef("refs/heads/main"), moved);
  // A refused push leaves the tracking ref at the last commit known to be on the remote.
  EXPECT_EQ(Git(wc, {"rev-parse", "refs/remotes/origin/main"}), head);

  // HEAD is now "next", so the earlier id no longer matches what the caller claims to have
  // reviewed.
  base::Status stale = net.Push(Bg(), wc, url(), "main", head);
  EXPECT_EQ(TextOf(stale), "The local commit changed. Review the current commit before pushing.");
  std::string upper = next;
  // Upper case names the same commit in hexadecimal, but only the lower-case form is accepted. The
  // cast matters because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(TextOf(net.Push(Bg(), wc, url(), "main", upper)), "A reviewed commit identifier is required.");
  EXPECT_EQ(CodeOf(net.Push(Bg(), wc, url(), "bad..name", next)), "invalid_source_ref");
  EXPECT_EQ(RemoteRef("refs/heads/main"), moved);
}

// A working copy cloned from the remote on main, with its own commit.
class SyncTest : public NetworkTest {
 protected:
  // The order matters: main must exist before the clone so that the copy tracks it, and the local
  // commit comes last so that the copy is one commit ahead of origin.
  void SetUp() override {
    NetworkTest::SetUp();
    AuthorPush("shared.txt", "base\n");
    wc = CloneWorkingCopy("wc");
    head = CommitFile(wc, "local.txt", "local\n");
  }
  // git keeps the state of an unfinished rebase in one of these two folders, depending on the
  // backend it uses.
  bool RebaseInProgress() const {
    return Exists(wc + "/.git/rebase-merge") || Exists(wc + "/.git/rebase-apply");
  }
  std::string wc, head;
};

TEST_F(SyncTest, RefusesBeforeChangingAnything) {
  // An abbreviated id is refused even though git could resolve it.
  EXPECT_EQ(TextOf(net.Sync(Bg(), wc, url(), "main", head.substr(0, 12)).status),
            "A reviewed commit identifier is required.");
  EXPECT_EQ(TextOf(net.Sync(Bg(), wc, url(), "other", head).status),
            "The current branch changed. Refresh the Git panel before trying again.");
  // A full and existing id, but not the current HEAD, so it passes the format check and fails the
  // comparison.
  const std::string parent = Git(wc, {"rev-parse", "HEAD~1"});
  SyncResult changed = net.Sync(Bg(), wc, url(), "main", parent);
  EXPECT_EQ(CodeOf(changed.status), "head_changed");
  EXPECT_EQ(TextOf(changed.status), "HEAD changed. Refresh the Git panel before trying again.");

  Git(wc, {"switch", "-q", "-c", "topic"});
  SyncResult none = net.Sync(Bg(), wc, url(), "topic", head);
  EXPECT_EQ(CodeOf(none.status), "no_upstream");
  EXPECT_EQ(TextOf(none.status), "Publish this branch before syncing it.");
  // Now an upstream exists but under another name: topic tracks main, and pushing to it would move
  // the wrong branch.
  Git(wc, {"branch", "-q", "--set-upstream-to=origin/main"});
  SyncResult other = net.Sync(Bg(), wc, url(), "topic", head);
  EXPECT_EQ(CodeOf(other.status), "source_configuration_conflict");
  EXPECT_EQ(TextOf(other.status), "Sync requires this branch to track the same branch on origin.");

  // Back on the branch with a proper upstream, so the edited tracked file is the one remaining
  // reason to refuse.
  Git(wc, {"switch", "-q", "main"});
  ASSERT_TRUE(Fs().WriteFile(wc + "/shared.txt", "edited\n", 0644));
  SyncResult dirty = net.Sync(Bg(), wc, url(), "main", head);
  EXPECT_EQ(CodeOf(dirty.status), "would_overwrite");
  EXPECT_EQ(TextOf(dirty.status), "Commit or discard local changes before syncing.");
  // The remote is still at the author's commit, so none of the refused calls pushed.
  EXPECT_EQ(RemoteRef("refs/heads/main"), author.Git({"rev-parse", "HEAD"}));
}

TEST_F(SyncTest, UnchangedRemoteTakesTheReviewedHead) {
  // An untracked file does not count as a local change, unlike the edited tracked file in the test
  // above.
  ASSERT_TRUE(Fs().WriteFile(wc + "/untracked.txt", "new\n", 0644));
  SyncResult synced = net.Sync(Bg(), wc, url(), "main", head);
  ASSERT_TRUE(synced.status) << synced.status.error().Text();
  // With nothing new on the remote the rebase has no commit to rewrite, so the reviewed id itself
  // is pushed.
  EXPECT_EQ(synced.head, head);
  EXPECT_TRUE(synced.conflicts.empty());
  EXPECT_EQ(RemoteRef("refs/heads/main"), head);
  EXPECT_EQ(Git(wc, {"rev-parse", "refs/remotes/origin/main"}), head);
}

TEST_F(SyncTest, RebasesOntoAMovedRemote) {
  const std::string remote = AuthorPush("other.txt", "remote\n");
  SyncResult synced = net.Sync(Bg(), wc, url(), "main", head);
  ASSERT_TRUE(synced.status) << synced.status.error().Text();
  // Replaying the local commit on a new parent gives it a new id, so callers must go on with the
  // returned head.
  EXPECT_NE(synced.head, head);
  EXPECT_EQ(Git(wc, {"rev-parse", "HEAD~1"}), remote);
  EXPECT_EQ(RemoteRef("refs/heads/main"), synced.head);
}

TEST_F(SyncTest, ConflictAbortsTheRebaseAndNamesThePathOnce) {
  // Both sides now add local.txt with different content, which git cannot merge by itself.
  AuthorPush("local.txt", "remote side\n");
  SyncResult synced = net.Sync(Bg(), wc, url(), "main", head);
  EXPECT_EQ(CodeOf(synced.status), "rebase_conflict");
  EXPECT_EQ(
      TextOf(synced.status),
      "Sync conflicts with the upstream. The rebase was aborted; resolve the conflicting changes before "
      "trying again.");
  // git's index holds an entry for each side of a conflicted path, yet the path is reported once.
  EXPECT_EQ(synced.conflicts, std::vector<std::string>{"local.txt"});
  EXPECT_EQ(synced.head, "");
  EXPECT_FALSE(RebaseInProgress());
  // The abort brings back both the original commit and the checked-out branch, not a detached
  // HEAD.
  EXPECT_EQ(Git(wc, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(Git(wc, {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST_F(SyncTest, CancelledDuringAConflictingRebaseStillAborts) {
  AuthorPush("local.txt", "remote side\n");
  auto [ctx, cancel] = base::WithCancel(Bg());
  bool stopped = false;
  // Cancels at the moment the rebase has stopped on its conflict. Sync calls the hook before it
  // returns, so capturing the local flag by reference holds.
  const Option cancel_when_stopped = [&stopped, cancel = cancel](Operation& op) {
    op.after_rebase_stopped = [&stopped, cancel] {
      stopped = true;
      cancel();
    };
  };
  SyncResult synced = net.Sync(ctx, wc, url(), "main", head, {cancel_when_stopped});
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(ctx.Done());
  // The conflict is reported rather than the cancellation, and the abort has run although the
  // context was already done.
  EXPECT_EQ(CodeOf(synced.status), "rebase_conflict");
  EXPECT_EQ(synced.conflicts, std::vector<std::string>{"local.txt"});
  EXPECT_FALSE(RebaseInProgress());
  EXPECT_EQ(Git(wc, {"rev-parse", "HEAD"}), head);
}

TEST_F(SyncTest, PublishSetsTheUpstreamThatSyncRequires) {
  Git(wc, {"switch", "-q", "-c", "topic"});
  const std::string topic = CommitFile(wc, "topic.txt", "topic\n");
  // head is the parent of the new commit on topic, so Publish refuses it just as Sync does.
  EXPECT_EQ(CodeOf(net.Publish(Bg(), wc, url(), "topic", head)), "head_changed");
  ASSERT_TRUE(net.Publish(Bg(), wc, url(), "topic", topic));
  EXPECT_EQ(RemoteRef("refs/heads/topic"), topic);
  // These two entries make topic track the branch of the same name on origin, the condition Sync
  // checks below.
  EXPECT_EQ(Git(wc, {"config", "branch.topic.remote"}), "origin");
  EXPECT_EQ(Git(wc, {"config", "branch.topic.merge"}), "refs/heads/topic");

  SyncResult synced = net.Sync(Bg(), wc, url(), "topic", topic);
  ASSERT_TRUE(synced.status) << synced.status.error().Text();
  EXPECT_EQ(synced.head, topic);
}

}  // namespace
}  // namespace kelvara::gitnetwork
