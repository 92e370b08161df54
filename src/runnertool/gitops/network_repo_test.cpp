// The four network requests through the service against local bare
// repositories with the real git: answers, the commands they list and the
// status after sync and publish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "runnertool/gitops/changes_test_util.h"
#include "runnertool/gitops/network_test_util.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using workspacegit::Bg;
using workspacegit::Git;
using workspacegit::TempDir;
using workspacegit::TempRepo;

constexpr std::string_view kAccepted =
    "This Git operation has already been accepted. Check the remote outcome before retrying.";

std::string Outcome(const runnerproto::OperationResult& r) {
  return r.ok ? "ok" : r.error_code + ": " + r.error;
}

// A bare remote on main with one commit, and a working copy cloned from it
// with a commit of its own.
class NetworkRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Git(root.path(), {"init", "-q", "--bare", "-b", "main", "remote.git"});
    author.Git({"remote", "add", "origin", bare()});
    AuthorPush("shared.txt", "base\n");
    Git(root.path(), {"clone", "-q", url(), "wc"});
    Git(wc(), {"config", "user.name", "Working Copy"});
    Git(wc(), {"config", "user.email", "wc@example.com"});
    head = Commit(wc(), "local.txt", "local\n");
  }

  std::string bare() const { return root / "remote.git"; }
  std::string url() const { return "file://" + bare(); }
  std::string wc() const { return root / "wc"; }

  static std::string Commit(const std::string& dir, const std::string& file, const std::string& text) {
    EXPECT_TRUE(platform::DefaultFileSystem().WriteFile(dir + "/" + file, text, 0644));
    Git(dir, {"add", "--", file});
    Git(dir, {"commit", "-q", "-m", "change " + file});
    return Git(dir, {"rev-parse", "HEAD"});
  }
  std::string AuthorPush(const std::string& file, const std::string& text) {
    const std::string pushed = Commit(author.path(), file, text);
    author.Git({"push", "-q", "origin", "HEAD:refs/heads/main"});
    return pushed;
  }
  std::string RemoteRef(const std::string& ref) const {
    return Git(bare(), {"rev-parse", "--verify", "-q", ref}, true);
  }

  template <typename Request>
  Request Make(std::string nonce = "nonce-0123456789", std::string branch = "main") const {
    Request req;
    req.request = CapturedTarget(wc(), url(), std::move(nonce));
    if constexpr (requires { req.branch; }) {
      req.branch = std::move(branch);
      req.expected_head = head;
    }
    return req;
  }

  TempDir root;
  TempRepo author;
  std::string head;
  std::shared_ptr<Service> service =
      New({WithNetwork(gitnetwork::Default({gitnetwork::WithTargetPolicy(LocalPolicy())}))});
};

// Every command is one of git's own, without the isolation settings the
// network layer adds.
void ExpectPlainGitCommands(const std::vector<std::string>& lines) {
  EXPECT_THAT(lines, ::testing::Not(IsEmpty()));
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("git ")) << line;
    for (const char* setting : {"credential.helper=", "protocol.allow=never", "core.hooksPath=", "gc.auto=0"}) {
      EXPECT_EQ(line.find(setting), std::string::npos) << line;
    }
  }
}

TEST_F(NetworkRequestTest, FetchCopiesTheRemoteBranches) {
  const std::string moved = AuthorPush("other.txt", "remote\n");
  auto resp = service->Fetch(Bg(), Make<runnerproto::GitFetchRequest>());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(Outcome(resp->result), "ok");
  EXPECT_EQ(Git(wc(), {"rev-parse", "refs/remotes/origin/main"}), moved);
  ExpectPlainGitCommands(CommandLines(resp->commands));
}

TEST_F(NetworkRequestTest, PushAnswersTheRequestsBranchAndHead) {
  auto resp = service->Push(Bg(), Make<runnerproto::GitPushRequest>("nonce-push-00001", "topic/new"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(Outcome(resp->result), "ok");
  EXPECT_EQ(resp->branch, "topic/new");
  EXPECT_EQ(resp->head, head);
  EXPECT_EQ(RemoteRef("refs/heads/topic/new"), head);
  ExpectPlainGitCommands(CommandLines(resp->commands));
}

TEST_F(NetworkRequestTest, AFailedOperationListsItsCommandsAndUsesItsNonceUp) {
  auto req = Make<runnerproto::GitPushRequest>();
  req.expected_head = Git(wc(), {"rev-parse", "HEAD~1"});
  auto stale = service->Push(Bg(), req);
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_EQ(Outcome(stale->result),
            "source_configuration_conflict: The local commit changed. Review the current commit before pushing.");
  EXPECT_EQ(stale->branch, "");
  EXPECT_EQ(stale->head, "");
  ExpectPlainGitCommands(CommandLines(stale->commands));
  EXPECT_EQ(RemoteRef("refs/heads/main"), Git(author.path(), {"rev-parse", "HEAD"}));

  // The corrected request with the same nonce is not run again.
  auto again = service->Push(Bg(), Make<runnerproto::GitPushRequest>());
  ASSERT_TRUE(again);
  EXPECT_EQ(Outcome(again->result), "source_operation_outcome_unknown: " + std::string(kAccepted));
  EXPECT_THAT(again->commands, IsEmpty());
  EXPECT_NE(RemoteRef("refs/heads/main"), head);
}

TEST_F(NetworkRequestTest, SyncAnswersTheSnapshotAfterItsCommands) {
  const std::string remote = AuthorPush("other.txt", "remote\n");
  auto resp = service->Sync(Bg(), Make<runnerproto::GitSyncRequest>());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(Outcome(resp->result), "ok");
  EXPECT_EQ(Git(wc(), {"rev-parse", "HEAD~1"}), remote);
  EXPECT_EQ(resp->head, Git(wc(), {"rev-parse", "HEAD"}));
  EXPECT_THAT(resp->paths, IsEmpty());
  EXPECT_TRUE(resp->status.is_repo);
  EXPECT_EQ(resp->status.head, resp->head);
  EXPECT_EQ(resp->status.branch, "main");
  const std::vector<std::string> lines = CommandLines(resp->commands);
  ExpectPlainGitCommands(lines);
  const std::vector<std::string> refresh = RefreshCommands(wc());
  ASSERT_GT(lines.size(), refresh.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - refresh.size(), lines.end()), refresh);
}

TEST_F(NetworkRequestTest, SyncConflictNamesThePathsWithoutASnapshot) {
  AuthorPush("local.txt", "remote side\n");
  auto resp = service->Sync(Bg(), Make<runnerproto::GitSyncRequest>());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->result.error_code, "rebase_conflict");
  EXPECT_FALSE(resp->result.ok);
  EXPECT_THAT(resp->paths, ElementsAre("local.txt"));
  EXPECT_EQ(resp->head, "");
  EXPECT_EQ(base::Encode(resp->status).value_or(""), kZeroStatus);
  const std::vector<std::string> lines = CommandLines(resp->commands);
  ExpectPlainGitCommands(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("rebase --abort") != std::string::npos; }))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(Git(wc(), {"rev-parse", "HEAD"}), head);
}

TEST_F(NetworkRequestTest, PublishMakesThePublishedBranchTheUpstream) {
  Git(wc(), {"switch", "-q", "-c", "topic"});
  auto resp = service->Publish(Bg(), Make<runnerproto::GitPublishRequest>("nonce-publish-01", "topic"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(Outcome(resp->result), "ok");
  EXPECT_EQ(RemoteRef("refs/heads/topic"), head);
  ASSERT_TRUE(resp->status.upstream.has_value());
  EXPECT_EQ(resp->status.upstream->name, "origin/topic");
  EXPECT_EQ(resp->status.branch, "topic");
  ExpectPlainGitCommands(CommandLines(resp->commands));
}

TEST_F(NetworkRequestTest, RefusalsRunNothingAndCarryAnEmptyStatus) {
  auto req = Make<runnerproto::GitPublishRequest>();
  req.request.lease.reset();
  auto publish = service->Publish(Bg(), req);
  ASSERT_TRUE(publish);
  EXPECT_EQ(publish->result.error_code, "capability_denied");
  EXPECT_EQ(base::Encode(publish->status).value_or(""), kZeroStatus);
  ASSERT_TRUE(publish->commands.has_value());
  EXPECT_THAT(*publish->commands, IsEmpty());
  EXPECT_EQ(base::Encode(*publish).value_or("").find("\"commands\":[]") != std::string::npos, true);

  auto sync_req = Make<runnerproto::GitSyncRequest>();
  sync_req.request.repository_url = "file://" + (root / "missing.git");
  sync_req.request.operation_nonce = "nonce-missing-01";
  auto sync = service->Sync(Bg(), sync_req);
  ASSERT_TRUE(sync);
  EXPECT_FALSE(sync->result.ok);
  EXPECT_EQ(base::Encode(sync->status).value_or(""), kZeroStatus);
}

}  // namespace
}  // namespace kelvara::gitops
