// The git identity service on a temporary home and repository with the real
// git. New sets GIT_CONFIG_GLOBAL for the whole process, so these tests
// have an executable of their own.
#include "runnertool/gitidentity/service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/capturing_handler_testing.h"
#include "logging/logger.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/signals.h"
#include "platform/test_util.h"
#include "runnertool/gitidentity/internal.h"

namespace kelvara::gitidentity {
namespace {

using platform::DefaultFileSystem;
using platform::RunShell;
using platform::ScopedVariable;
using platform::TempFolder;
using runnerproto::GitIdentity;
using runnerproto::OperationResult;

constexpr std::string_view kSandboxDefaults =
    "git_identity_configuration_failed: The sandbox Git defaults could not be installed. Retry sandbox "
    "preparation.";

std::string Outcome(const OperationResult& r) { return r.ok ? "ok" : r.error_code + ": " + r.error; }

// Drives ValidIdentity through a table in which each refused case breaks one rule while the other
// field stays valid, so a wrong result points at a single check.
TEST(ValidIdentity, NameAndAddressRules) {
  std::string name256;
  for (int i = 0; i < 256; ++i) name256 += "\xC3\xA9";  // é, two bytes, one code point
  // Builds the longest address allowed: 64 letters and "@" make 65 bytes, 185 letters and ".com"
  // make 189, together 254. One more letter in front gives the refused 255.
  const std::string local = std::string(64, 'a') + "@";
  std::string email254 = local + std::string(185, 'b') + ".com";
  ASSERT_EQ(email254.size(), 254u);
  struct Case {
    const char* what;
    std::string name;
    std::string email;
    bool valid;
  };
  // Limits come in pairs, one case on the limit and one just past it. The 256 code points take 512
  // bytes, which shows that names are not measured in bytes.
  const std::vector<Case> cases = {
      {"plain", "Ada Lovelace", "ada@example.com", true},
      {"256 code points", name256, "ada@example.com", true},
      {"257 code points", name256 + "x", "ada@example.com", false},
      {"non-ASCII name", "Jürgen Ødegård 李", "j@example.com", true},
      {"name beginning with a dash", "-n Name", "n@example.com", true},
      {"empty name", "", "ada@example.com", false},
      {"blank at the end", "Ada ", "ada@example.com", false},
      {"no-break space at the start", "\xC2\xA0" "Ada", "ada@example.com", false},
      {"angle bracket", "Ada <x>", "ada@example.com", false},
      {"tab inside", "Ada\tL", "ada@example.com", false},
      {"C1 control", "Ada\xC2\x85L", "ada@example.com", false},
      {"invalid UTF-8", "Ada\xFF", "ada@example.com", false},
      {"254 bytes", "Ada", email254, true},
      {"255 bytes", "Ada", "a" + email254, false},
      {"every local character", "Ada", "a.!#$%&'*+/=?^_`{|}~-@mail.example.org", true},
      {"domain without a dot", "Ada", "ada@localhost", false},
      {"non-ASCII address", "Ada", "ad\xC3\xA4@example.com", false},
      {"empty address", "Ada", "", false},
      {"two dots", "Ada", "a..b@example.com", false},
      {"hyphen ending a label", "Ada", "ada@example-.com", false},
      {"hyphen inside a label", "Ada", "ada@ex-ample.com", true},
      {"blank", "Ada", "ada @example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidIdentity(GitIdentity{c.name, c.email}), c.valid) << c.what;
  }
}

// Checks that the code follows the kind of error and not the step: ENOSPC and EDQUOT replace the
// step's message, while another errno or a plain error keeps it.
TEST(ConfigurationFailure, AFullDiskHasItsOwnCode) {
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  const logging::Logger previous = logging::SetDefault(logging::Logger(capture));
  struct Case {
    base::Error err;
    std::string want;
  };
  const std::string full =
      "sandbox_storage_exhausted: The sandbox's disk is full, so Git defaults could not be written. Free space "
      "in the sandbox, then retry.";
  // The EDQUOT case is wrapped once more, so it passes only if the errno is searched for inside
  // the error.
  const std::vector<Case> cases = {
      {base::PathErrnoError("write", "/home/.gitconfig.lock", ENOSPC), full},
      {base::Wrap(base::PathErrnoError("open", "/home/x", EDQUOT), "copy"), full},
      {base::PathErrnoError("open", "/home/x", EACCES), "git_identity_configuration_failed: the step's message"},
      {base::Error("git configuration must be a regular file"),
       "git_identity_configuration_failed: the step's message"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(ConfigurationFailure("sandbox defaults", c.err, "the step's message")), c.want)
        << c.err.Text();
  }
  // Restored before the assertions below, because a failing ASSERT returns at once and would leave
  // the capturing logger installed for later tests.
  logging::SetDefault(previous);
  // Each call must leave exactly one record, so the counts are equal.
  ASSERT_EQ(capture->Records().size(), cases.size());
  EXPECT_EQ(capture->Records()[0].message, "git identity preparation refused");
  EXPECT_EQ(capture->Records()[0].level, logging::Level::kWarn);
}

TEST(New, NeedsAnAbsoluteHome) {
  // Holds the variable for this test, since the successful New at the end changes it for the whole
  // process.
  ScopedVariable keep("GIT_CONFIG_GLOBAL", platform::ProcessEnvironment().Lookup("GIT_CONFIG_GLOBAL"));
  {
    ScopedVariable home("HOME", "relative/home");
    auto service = New();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().Text(), "managed Git configuration requires an absolute runtime home");
  }
  {
    // An unset home fails in UserHomeDir itself, hence the different, wrapped message; the
    // relative one above was found but then refused.
    ScopedVariable home("HOME", std::nullopt);
    auto service = New();
    ASSERT_FALSE(service);
    EXPECT_TRUE(service.error().Text().starts_with("resolve managed Git configuration home: "))
        << service.error().Text();
  }
  TempFolder dir;
  ScopedVariable home("HOME", dir.path());
  auto service = New();
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_EQ((*service)->global_path(), dir / ".gitconfig");
  // Git processes started later depend on this side effect of New, so it is checked next to the
  // service's own path.
  EXPECT_EQ(platform::ProcessEnvironment().Get("GIT_CONFIG_GLOBAL"), dir / ".gitconfig");
}

// A temporary home with the service over it, a repository "repo" and a
// logger that keeps the service's warnings.
class ConfigureTest : public ::testing::Test {
 protected:
  // The logger is swapped first so that it sees everything the service logs. The home folder must
  // exist before a Configure, because the lock file is created in it next to .gitconfig.
  void SetUp() override {
    platform::IgnoreSigpipe();
    previous_logger_ = logging::SetDefault(logging::Logger(capture_));
    ASSERT_TRUE(DefaultFileSystem().Mkdir(home(), 0700));
    ASSERT_TRUE(RunShell("git init -q '" + repo() + "'"));
    Make();
  }
  void TearDown() override { logging::SetDefault(previous_logger_); }

  // Tests call this again to get a service with other options; the files in the temporary home
  // stay as they are.
  void Make(std::vector<Option> options = {}) {
    auto made = New(std::move(options));
    ASSERT_TRUE(made) << made.error().Text();
    service_ = *made;
  }

  std::string home() const { return dir_ / "home"; }
  std::string repo() const { return dir_ / "repo"; }
  std::string global() const { return home() + "/.gitconfig"; }

  OperationResult Configure(std::string workdir, GitIdentity id = {"Sandbox User", "sandbox@example.com"}) {
    runnerproto::RuntimeGitIdentityConfigureRequest req;
    req.workdir = std::move(workdir);
    req.identity = std::move(id);
    // Refusals arrive inside the outcome, so an error in the Result itself is a test failure
    // whatever the test expects.
    auto result = service_->Configure(base::Context::Background(), req);
    EXPECT_TRUE(result) << result.error().Text();
    return result.value_or(OperationResult{});
  }

  // git's answer for `key` in the file.
  std::string ConfigValue(const std::string& file, const std::string& key) const {
    const std::string out = dir_ / "value";
    // git exits with an error when the key or file is missing; the closing "true" hides that, and
    // the caller gets an empty string instead.
    EXPECT_TRUE(RunShell("git config --file '" + file + "' --get '" + key + "' > '" + out + "'; true"));
    std::string value = DefaultFileSystem().ReadFile(out).value_or("");
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  // A lock file of the global configuration last changed at `epoch`.
  void PlantLock(int64_t epoch) const {
    // Sets the modification time, from which RemoveStaleLock works out the age. The "@seconds"
    // form is understood by GNU touch.
    ASSERT_TRUE(RunShell("touch -d @" + std::to_string(epoch) + " '" + global() + ".lock'"));
  }

  // Must stay ahead of home_, whose initializer uses it: members are built in the order of their
  // declaration.
  TempFolder dir_;
  ScopedVariable home_{"HOME", dir_ / "home"};
  ScopedVariable global_{"GIT_CONFIG_GLOBAL", platform::ProcessEnvironment().Lookup("GIT_CONFIG_GLOBAL")};
  // Keeps the machine's own git configuration out of the proof, which runs in the full
  // environment. The editing commands lose this variable in SetupEnvironment and get
  // GIT_CONFIG_SYSTEM on the null device instead.
  ScopedVariable no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  std::shared_ptr<logging::logtest::CapturingHandler> capture_ =
      std::make_shared<logging::logtest::CapturingHandler>();
  logging::Logger previous_logger_;
  std::shared_ptr<Service> service_;
};

// Follows the whole successful path: an "ok" already means that git reported the identity for
// author and committer in both folders, and the file checks then show where it was stored.
TEST_F(ConfigureTest, WritesBothConfigurationsAndGitAgrees) {
  EXPECT_EQ(Outcome(Configure(repo())), "ok");
  for (const std::string& file : {global(), repo() + "/.git/config"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ConfigValue(file, "user.name"), "Sandbox User");
    EXPECT_EQ(ConfigValue(file, "user.email"), "sandbox@example.com");
    EXPECT_EQ(ConfigValue(file, "user.useConfigOnly"), "true");
  }
  // The global file did not exist, so it gets the default that ReadRegular gives for a missing
  // one.
  EXPECT_EQ(DefaultFileSystem().Stat(global())->Perm(), 0644u);
  // The lock file became the configuration through the rename, so nothing of that name remains.
  EXPECT_FALSE(DefaultFileSystem().Lstat(global() + ".lock"));

  // A second identity replaces the first, and a value beginning with "-"
  // is stored as given.
  EXPECT_EQ(Outcome(Configure(repo(), {"-c Other", "other@example.com"})), "ok");
  EXPECT_EQ(ConfigValue(global(), "user.name"), "-c Other");
  EXPECT_EQ(ConfigValue(repo() + "/.git/config", "user.email"), "other@example.com");
}

TEST_F(ConfigureTest, OutsideARepositoryOnlyTheGlobalFileIsWritten) {
  ASSERT_TRUE(DefaultFileSystem().Mkdir(dir_ / "plain", 0700));
  // Stops the search for a repository at the temporary folder. It reaches only the git var runs of
  // the proof, since SetupEnvironment drops GIT_* variables for the other commands.
  ScopedVariable ceiling("GIT_CEILING_DIRECTORIES", dir_.path());
  EXPECT_EQ(Outcome(Configure(dir_ / "plain")), "ok");
  EXPECT_EQ(ConfigValue(global(), "user.name"), "Sandbox User");
  // Configure must not create a repository in a folder that has none.
  EXPECT_FALSE(DefaultFileSystem().Lstat(dir_ / "plain/.git"));
}

// A repeated Configure edits its private copy, finds it equal to the file and returns before
// taking the lock.
TEST_F(ConfigureTest, AnUnchangedConfigurationIsLeftUntouched) {
  ASSERT_EQ(Outcome(Configure(repo())), "ok");
  auto before = DefaultFileSystem().Stat(global());
  auto repo_before = DefaultFileSystem().Stat(repo() + "/.git/config");
  // A permission other than the default 0644 would reveal a file that had been made anew.
  ASSERT_TRUE(DefaultFileSystem().Chmod(global(), 0600));
  // A lock that would refuse any write proves that none is tried.
  PlantLock(base::Time::Now().Unix());
  EXPECT_EQ(Outcome(Configure(repo())), "ok");
  // A replacement by rename would bring a new inode, so equal numbers show that the same file is
  // still there.
  EXPECT_EQ(DefaultFileSystem().Stat(global())->ino, before->ino);
  EXPECT_EQ(DefaultFileSystem().Stat(global())->Perm(), 0600u);
  EXPECT_EQ(DefaultFileSystem().Stat(repo() + "/.git/config")->ino, repo_before->ino);
}

TEST_F(ConfigureTest, ALockIsStaleFromSixtySeconds) {
  // Far enough in the past that the real clock would call the lock stale; the refusal at 59
  // seconds therefore proves that the injected clock is the one used.
  const int64_t planted = base::Time::Now().Unix() - 1000;
  // Shared with the lambda, so the test can move the time after the service was made.
  auto clock = std::make_shared<base::Time>();
  Make({WithLockClock([clock] { return *clock; })});

  PlantLock(planted);
  *clock = base::Time::FromUnix(planted + 59, 0);
  // The age is 59 s, below the limit of 60 s: the lock stays and the global file is never created.
  EXPECT_EQ(Outcome(Configure(repo())), kSandboxDefaults);
  EXPECT_TRUE(DefaultFileSystem().Lstat(global() + ".lock"));
  EXPECT_FALSE(DefaultFileSystem().Lstat(global()));

  *clock = base::Time::FromUnix(planted + 60, 0);
  // At exactly 60 s the age is no longer below the limit, so the lock is removed and creating it
  // is tried a second time.
  EXPECT_EQ(Outcome(Configure(repo())), "ok");
  EXPECT_FALSE(DefaultFileSystem().Lstat(global() + ".lock"));
  EXPECT_EQ(ConfigValue(global(), "user.name"), "Sandbox User");
  // Searched for among all messages, because the refused first call has left its own warning in
  // the same capture.
  const std::vector<std::string> messages = capture_->Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "removed a stale Git configuration lock"), messages.end());
}

// ReadRegular uses Lstat and so sees the link itself, which is not a regular file. Replacing it by
// rename would have turned the link into a file.
TEST_F(ConfigureTest, ALinkedConfigurationIsRefusedAsItsStepsFailure) {
  ASSERT_TRUE(DefaultFileSystem().WriteFile(dir_ / "elsewhere", "", 0644));
  ASSERT_TRUE(DefaultFileSystem().Symlink(dir_ / "elsewhere", global()));
  EXPECT_EQ(Outcome(Configure(repo())), kSandboxDefaults);
  // The fallback "x" differs from the expected empty text, so an unreadable target cannot pass for
  // an untouched one.
  EXPECT_EQ(DefaultFileSystem().ReadFile(dir_ / "elsewhere").value_or("x"), "");
  ASSERT_FALSE(capture_->Records().empty());
  EXPECT_EQ(capture_->Records().back().message, "git identity preparation refused");

}

// The global file is edited before the project's, and a failure in the second edit does not undo
// the first.
TEST_F(ConfigureTest, AProjectFailureLeavesTheGlobalFileWritten) {
  // git writes the project's configuration through a link itself (it
  // answers the link's target), so a fresh lock of git's is what stops it.
  ASSERT_TRUE(DefaultFileSystem().WriteFile(repo() + "/.git/config.lock", "", 0644));
  // The planted file has the name ReplaceConfig needs for its own lock, and it is only moments
  // old, so it is not removed as stale.
  EXPECT_EQ(Outcome(Configure(repo())),
            "git_identity_configuration_failed: The project Git defaults could not be installed. Retry sandbox "
            "preparation.");
  EXPECT_EQ(ConfigValue(global(), "user.name"), "Sandbox User");
  EXPECT_EQ(ConfigValue(repo() + "/.git/config", "user.name"), "");
}

// The variable changes the author only in the proof: the author line starts with "Someone Else",
// not "Sandbox User", and the first comparison fails. The editing commands never see it.
TEST_F(ConfigureTest, AnIdentityFromTheEnvironmentIsAConflict) {
  ScopedVariable author("GIT_AUTHOR_NAME", "Someone Else");
  EXPECT_EQ(Outcome(Configure(repo())),
            "git_identity_conflict: Git resolves a conflicting author or committer. Remove conflicting Git "
            "identity environment variables or author/committer configuration, then retry.");
  // The configuration was still written: only the proof failed.
  EXPECT_EQ(ConfigValue(global(), "user.name"), "Sandbox User");
}

TEST_F(ConfigureTest, AGitThatDoesNotAnswerMakesTheIdentityUnavailable) {
  // A git that keeps its output open in a child after it was killed: the
  // answer comes after the deadline and the 1 s output wait, not never.
  ASSERT_TRUE(DefaultFileSystem().Mkdir(dir_ / "bin", 0700));
  // The background sleep inherits the output and holds it open for 3 s. exec makes the 30 s sleep
  // take over the shell's process, so the kill ends that one and leaves the other running.
  ASSERT_TRUE(DefaultFileSystem().WriteFile(dir_ / "bin/git", "#!/bin/sh\n/bin/sleep 3 &\nexec /bin/sleep 30\n", 0755));
  ScopedVariable path("PATH", dir_ / "bin");
  // The first git command, the search for the repository's configuration, already runs into these
  // 100 ms, so no file is edited.
  Make({WithGitDeadline(100 * base::kMillisecond)});
  EXPECT_EQ(Outcome(Configure(repo())),
            "git_identity_unavailable: Git did not report the commit identity in time. Retry sandbox preparation.");
}

// Covers two kinds of refusal: requests turned away by validation before any git runs, and
// well-formed paths that turn out not to be folders.
TEST_F(ConfigureTest, RefusesABadRequestOrFolder) {
  const std::string invalid =
      "git_identity_invalid: Choose a valid Git commit name and email, and an absolute project directory.";
  // A relative path, a path with a blank at its end and a domain without a dot all share one
  // answer, which does not say which field was wrong.
  EXPECT_EQ(Outcome(Configure("repo")), invalid);
  EXPECT_EQ(Outcome(Configure(repo() + " ")), invalid);
  EXPECT_EQ(Outcome(Configure(repo(), {"Ada", "ada@localhost"})), invalid);
  EXPECT_FALSE(DefaultFileSystem().Lstat(global()));

  const std::string inspect =
      "git_identity_configuration_failed: The project's Git configuration could not be inspected.";
  // These paths are absolute and pass validation; RepositoryConfig refuses them, one because Stat
  // fails and the other because it is not a directory.
  EXPECT_EQ(Outcome(Configure(dir_ / "missing")), inspect);
  ASSERT_TRUE(DefaultFileSystem().WriteFile(dir_ / "file", "", 0644));
  EXPECT_EQ(Outcome(Configure(dir_ / "file")), inspect);
  // Inspecting the project comes before the first edit, so the global file still does not exist.
  EXPECT_FALSE(DefaultFileSystem().Lstat(global()));
}

}  // namespace
}  // namespace kelvara::gitidentity
