#include <gtest/gtest.h>

#include <string>

#include "sourcecontrol/gitnetwork/network.h"

namespace kelvara::gitnetwork {
namespace {

std::string CodeOf(const base::Status& status) { return status ? "" : Code(status.error()); }

TEST(ValidateTargetTest, AcceptsOnlyPublicHTTPSRepositories) {
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://github.com/owner/repo", true},
      {"https://github.com/owner/repo.git", true},
      {"HTTPS://github.com/Owner_1/re.po-2", true},
      {"https://github.com/owner/repo/extra", false},
      {"https://github.com/owner", false},
      {"https://github.com:443/owner/repo", false},
      {"https://user@github.com/owner/repo", false},
      {"https://user:token@github.com/owner/repo", false},
      {"https://github.com/owner/repo?x=1", false},
      {"https://github.com/owner/repo?", false},
      {"https://github.com/owner/repo#main", false},
      {"https://github.com/owner/repo#", false},
      {"https://github.com/owner/re%70o", false},
      {"https://github.com/owner/..", true},  // one segment each: the pattern allows dots
      {"https://github.com/../repo", false},
      {"http://github.com/owner/repo", false},
      {"ssh://github.com/owner/repo", false},
      {"https:github.com/owner/repo", false},
      {"https://GitHub.com/owner/repo", false},
      {"https://www.github.com/owner/repo", false},
      {"https://github.com.evil.example/owner/repo", false},
      {"git@github.com:owner/repo.git", false},
      {"", false},
      {"https://gitlab.com/group/sub1/sub2/project.git", true},
      {"https://gitlab.com/group/project", true},
      {"https://gitlab.com/group/sub.git/project", false},
      {"https://gitlab.com/project", false},
      {"https://gitlab.com/group/project/", false},
      {"https://gitlab.com/group//project", false},
      {"https://gitlab.com/.group/project", false},
      {"https://gitlab.com/group/project.git.git", true},  // only the last ".git" is removed
  };
  for (const auto& c : cases) {
    base::Status status = ValidateTarget(c.url);
    EXPECT_EQ(status.has_value(), c.ok) << c.url;
    if (!status) {
      EXPECT_EQ(Code(status.error()), "invalid_repo_url") << c.url;
      EXPECT_EQ(status.error().Text(),
                "A credential-free HTTPS repository URL on a supported Git host is required.");
    }
  }
  std::string twenty = "https://gitlab.com";
  for (int i = 0; i < 20; ++i) twenty += "/s" + std::to_string(i);
  EXPECT_TRUE(ValidateTarget(twenty));
  EXPECT_EQ(CodeOf(ValidateTarget(twenty + "/s20")), "invalid_repo_url");
}

TEST(ValidateBranchTest, RefusesNamesGitOrTheHostsWouldNotTake) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"main", true},
      {"feature/x-1", true},
      {"v1.2_release", true},
      {"_private", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"HEAD", false},
      {"refs/heads/main", false},
      {"a..b", false},
      {"a//b", false},
      {"main.", false},
      {"main/", false},
      {".hidden", false},
      {"feature/.hidden", false},
      {"feature/x.lock", false},
      {"main.lock", false},
      {"feature/x.lockfile", true},
      {"-main", false},
      {"/main", false},
      {"a+b", false},
      {"caf\xc3\xa9", false},
      {"a b", false},
      {"a~1", false},
  };
  for (const auto& c : cases) {
    base::Status status = ValidateBranch(c.name);
    EXPECT_EQ(status.has_value(), c.ok) << c.name;
    if (!status) {
      EXPECT_EQ(status.error().Text(), "A valid branch name is required.") << c.name;
    }
  }
}

TEST(SafeErrorTest, KeepsNetworkErrorsAndHidesEverythingElse) {
  base::Status refused = ValidateBranch("HEAD");
  ASSERT_FALSE(refused);
  const base::Error wrapped = base::Wrap(refused.error(), "git service: switch");
  const base::Error safe = SafeError(wrapped);
  EXPECT_EQ(safe.Text(), "A valid branch name is required.");
  EXPECT_EQ(Code(safe), "invalid_source_ref");
  EXPECT_EQ(Code(wrapped), "invalid_source_ref");

  const base::Error internal("open /srv/secret/path: permission denied");
  EXPECT_EQ(SafeError(internal).Text(), "repository operation unavailable");
  EXPECT_EQ(Code(SafeError(internal)), "source_unavailable");
  EXPECT_EQ(Code(internal), "source_unavailable");
}

TEST(DefaultTest, HasTheFixedLimitsAndTheProductionPolicy) {
  const Network network = Default();
  EXPECT_EQ(network.limits().low_speed_bytes, 1024);
  EXPECT_EQ(network.limits().low_speed_time, 120 * base::kSecond);
  EXPECT_EQ(network.limits().ceiling, base::kHour);
  EXPECT_EQ(network.policy().protocol, "https");
  EXPECT_TRUE(network.policy().validate("https://github.com/o/r"));
  EXPECT_FALSE(network.policy().validate("file:///srv/r.git"));
}

}  // namespace
}  // namespace kelvara::gitnetwork
