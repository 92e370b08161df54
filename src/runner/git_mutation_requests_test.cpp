/*
 * Checks the git requests against a Client dialled to the engine emulator, with a recording fake
 * as its git service. The fixture's Dial chooses the runner's generation through the URL query and
 * decides whether a service is attached; Network then calls the four remote operations directly,
 * while CallRow goes through the method table. The fake's call list shows what got past the
 * checks, and the encoded responses show what the caller would see.
 */
#include "runner/git_mutation_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/client.h"
#include "runner/engine_emulator_testing.h"
#include "runner/runner_testing.h"

namespace kelvara::runner {
namespace {

// Answers every network operation ok and records what reached it.
class FakeGit final : public GitService {
 public:
  // Returns a copy made under the lock, so a test can go on using it while further calls are
  // recorded.
  std::vector<std::string> Calls() {
    base::MutexLock lock(mu_);
    return calls_;
  }

// Stubs for operations these tests don't expect. Each fails with "unused", so a request sent to
// the wrong operation shows up as that error instead of passing as a success.
#define KV_UNUSED_GIT(Op, Req, Resp)                                                            \
  base::Result<runnerproto::Resp> Op(const base::Context&, const runnerproto::Req&) override { \
    return base::Unexpected("unused");                                                          \
  }
  KV_UNUSED_GIT(ApplyHunk, GitApplyHunkRequest, GitApplyHunkResponse)
  KV_UNUSED_GIT(CommitFiles, GitCommitFilesRequest, GitCommitFilesResponse)
  KV_UNUSED_GIT(Diffs, GitDiffsRequest, GitDiffsResponse)
  KV_UNUSED_GIT(History, GitHistoryRequest, GitHistoryResponse)
  KV_UNUSED_GIT(Restore, GitRestoreRequest, GitRestoreResponse)
  KV_UNUSED_GIT(Stage, GitStageRequest, GitStageResponse)
  KV_UNUSED_GIT(Status, GitStatusRequest, GitStatusResponse)
  KV_UNUSED_GIT(Switch, GitSwitchRequest, GitSwitchResponse)
#undef KV_UNUSED_GIT

  base::Result<runnerproto::GitBranchesResponse> Branches(const base::Context&,
                                                          const runnerproto::GitBranchesRequest& req) override {
    // The encoded request becomes part of the record, which lets the forwarding test compare it
    // with what was sent.
    Add("branches " + base::Encode(req).value_or("?"));
    return runnerproto::GitBranchesResponse{};
  }
  base::Result<runnerproto::GitCommitResponse> Commit(const base::Context&, const runnerproto::GitCommitRequest&) override {
    Add("commit");
    // A distinctive failure, so the test can tell that the service's own error text came through.
    return base::Unexpected("nothing to commit");
  }
  base::Result<runnerproto::GitFetchResponse> Fetch(const base::Context&, const runnerproto::GitFetchRequest& req) override {
    Add("fetch " + req.request.generation_id);
    runnerproto::GitFetchResponse resp;
    resp.result.ok = true;
    return resp;
  }
  // Refuses through an ordinary response, not an error, and echoes the branch. This shows that a
  // not-ok result from the service is kept apart from the stale outcome.
  base::Result<runnerproto::GitPushResponse> Push(const base::Context&, const runnerproto::GitPushRequest& req) override {
    Add("push " + req.request.generation_id);
    runnerproto::GitPushResponse resp;
    resp.result.ok = false;
    resp.result.error_code = "push_rejected";
    resp.branch = req.branch;
    return resp;
  }
  base::Result<runnerproto::GitSyncResponse> Sync(const base::Context&, const runnerproto::GitSyncRequest& req) override {
    Add("sync " + req.request.generation_id);
    runnerproto::GitSyncResponse resp;
    resp.result.ok = true;
    return resp;
  }
  base::Result<runnerproto::GitPublishResponse> Publish(const base::Context&,
                                                        const runnerproto::GitPublishRequest& req) override {
    Add("publish " + req.request.generation_id);
    runnerproto::GitPublishResponse resp;
    resp.result.ok = true;
    return resp;
  }

 private:
  void Add(std::string call) {
    base::MutexLock lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Guards calls_, which Add writes and Calls reads.
  base::Mutex mu_;
  std::vector<std::string> calls_;
};

class GitMutationRequestsTest : public EngineEmulatorTest {
 protected:
  void TearDown() override {
    // client_ stays null when Dial failed, and then there is nothing to close.
    if (client_) {
      EXPECT_TRUE(client_->Close());
    }
  }
  // A query without sandbox_generation_id gives a runner whose generation is empty.
  void Dial(std::string_view query, bool with_git = true) {
    std::vector<DialOption> options;
    if (with_git) options.push_back(WithGitService(git_));
    auto dialled = Client::Dial(base::Context::Background(), engine_.URL(query), "runner", nullptr, std::move(options));
    ASSERT_TRUE(dialled) << dialled.error().Text();
    client_ = *dialled;
  }

  // Runs all four network requests for `generation`; returns their JSON
  // results (or error texts).
  std::vector<std::string> Network(const std::string& generation) {
    const base::Context ctx = base::Context::Background();
    // Turns success and failure alike into one string, with "error: " in front of failures, so the
    // tests can compare both kinds in the same list.
    auto text = [](const auto& r) { return r ? base::Encode(*r).value_or("?") : "error: " + r.error().Text(); };
    runnerproto::GitFetchRequest fetch;
    fetch.request.generation_id = generation;
    runnerproto::GitPushRequest push;
    push.request.generation_id = generation;
    push.branch = "main";
    runnerproto::GitSyncRequest sync;
    sync.request.generation_id = generation;
    runnerproto::GitPublishRequest publish;
    publish.request.generation_id = generation;
    // Elements of a braced list are evaluated from left to right, so the calls reach the service
    // as fetch, push, sync, publish, and results 0 to 3 follow that order.
    return {text(GitFetch(*client_, ctx, fetch)), text(GitPush(*client_, ctx, push)), text(GitSync(*client_, ctx, sync)),
            text(GitPublish(*client_, ctx, publish))};
  }

  std::shared_ptr<FakeGit> git_ = std::make_shared<FakeGit>();
  std::shared_ptr<Client> client_;
};

// Holds no outer braces, so that the expected sync and publish texts can append their further
// fields.
constexpr std::string_view kStaleResult = R"("ok":false,"error":"The admitted sandbox generation changed.",)"
                                          R"("error_code":"execution_target_stale")";

TEST(GitStaleOutcomeTest, Shapes) {
  // Encoded from a default response instead of being spelled out, so the expectation follows the
  // status type when its fields change.
  const std::string zero_status = base::Encode(runnerproto::GitStatusResponse{}).value();
  EXPECT_EQ(base::Encode(StaleGitFetchResponse()).value(), "{" + std::string(kStaleResult) + "}");
  EXPECT_EQ(base::Encode(StaleGitPushResponse()).value(), "{" + std::string(kStaleResult) + "}");
  EXPECT_EQ(base::Encode(StaleGitSyncResponse()).value(),
            "{" + std::string(kStaleResult) + R"(,"status":)" + zero_status + R"(,"head":"","commands":[]})");
  EXPECT_EQ(base::Encode(StaleGitPublishResponse()).value(),
            "{" + std::string(kStaleResult) + R"(,"status":)" + zero_status + R"(,"commands":[]})");
}

TEST_F(GitMutationRequestsTest, NetworkRequestsRunOnlyForTheAdmittedGeneration) {
  Dial("environment_id=env-1&sandbox_generation_id=gen-1");
  ASSERT_EQ(client_->sandbox_generation_id(), "gen-1");
  struct Case {
    std::string generation;
    bool reaches_service;
  };
  // The comparison is exact: neither surrounding spaces nor letter case are forgiven, and an empty
  // id doesn't count as a match.
  const Case cases[] = {
      {"gen-1", true}, {"gen-1 ", false}, {" gen-1", false}, {"GEN-1", false}, {"", false}, {"gen-2", false},
  };
  for (const Case& c : cases) {
    // The fake's list grows over all cases. The first case adds four calls, so the later ones
    // start with before at 4 and must leave it there.
    const size_t before = git_->Calls().size();
    std::vector<std::string> results = Network(c.generation);
    ASSERT_EQ(results.size(), 4u);
    if (c.reaches_service) {
      const std::vector<std::string> calls = git_->Calls();
      // Only the entries added by this case are compared.
      EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
                  ::testing::ElementsAre("fetch gen-1", "push gen-1", "sync gen-1", "publish gen-1"));
      // The service's refusal goes back as it is.
      EXPECT_THAT(results[1], ::testing::HasSubstr(R"("error_code":"push_rejected")"));
      EXPECT_THAT(results[1], ::testing::HasSubstr(R"("branch":"main")"));
    } else {
      EXPECT_EQ(git_->Calls().size(), before) << "[" << c.generation << "]";
      EXPECT_EQ(results[0], base::Encode(StaleGitFetchResponse()).value()) << "[" << c.generation << "]";
      EXPECT_EQ(results[1], base::Encode(StaleGitPushResponse()).value());
      EXPECT_EQ(results[2], base::Encode(StaleGitSyncResponse()).value());
      EXPECT_EQ(results[3], base::Encode(StaleGitPublishResponse()).value());
    }
  }
}

TEST_F(GitMutationRequestsTest, RunnerWithoutGenerationIsAlwaysStale) {
  Dial("environment_id=env-1");
  ASSERT_EQ(client_->sandbox_generation_id(), "");
  // Both sides are empty here and would compare equal, so this case fails if the check for an
  // empty runner generation is lost.
  std::vector<std::string> results = Network("");
  EXPECT_EQ(results[0], base::Encode(StaleGitFetchResponse()).value());
  EXPECT_EQ(results[2], base::Encode(StaleGitSyncResponse()).value());
  // Covers push and publish too, whose results are not compared above: none of the four reached
  // the service.
  EXPECT_TRUE(git_->Calls().empty());
}

TEST_F(GitMutationRequestsTest, MissingGitServiceComesBeforeTheGenerationRule) {
  // This runner has no generation and the requests name gen-x, so the stale rule would apply as
  // well. Getting the error shows that the service check runs first.
  Dial("environment_id=env-1", /*with_git=*/false);
  const std::string not_configured = "error: runner client: git service is not configured";
  EXPECT_THAT(Network("gen-x"), ::testing::Each(not_configured));
  // Commit is reached through the table, whose pass-through handler must report the same text as
  // the network functions.
  auto commit = CallRow(*client_, "git/commit");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().Text(), "runner client: git service is not configured");
}

TEST_F(GitMutationRequestsTest, BranchAndTreeRequestsAreForwardedUnchanged) {
  Dial("environment_id=env-1&sandbox_generation_id=gen-1");
  auto branches = CallRow(*client_, "git/branches");
  ASSERT_TRUE(branches);
  // CallRow is given no params, so the service must receive a request equal to a default one.
  EXPECT_EQ(git_->Calls(), std::vector<std::string>{"branches " + base::Encode(runnerproto::GitBranchesRequest{}).value()});
  auto commit = CallRow(*client_, "git/commit");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().Text(), "nothing to commit");
}

TEST(GitNetworkDecodeErrorTest, NamesTheMethodOnly) {
  EXPECT_EQ(InvalidGitNetworkRequestError("git/push").Text(), "runner client: invalid git/push request");
}

}  // namespace
}  // namespace kelvara::runner
