// The decision before a network operation: lease, captured target, URL and
// the one-time nonce.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "runnertool/gitops/network_test_util.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {
namespace {

using runnerproto::GitNetworkRequest;

constexpr std::string_view kTargetRequired = "A complete captured repository and execution target is required.";
constexpr std::string_view kAccepted =
    "This Git operation has already been accepted. Check the remote outcome before retrying.";

std::string Outcome(const runnerproto::OperationResult& r) {
  return r.ok ? "ok" : r.error_code + ": " + r.error;
}

GitNetworkRequest Target() { return CapturedTarget("/work/project", "https://github.com/acme/app.git"); }

// A service whose nonce window runs on a clock the test moves.
struct ClockedService {
  std::shared_ptr<base::Time> now = std::make_shared<base::Time>(base::Time::Now());
  std::shared_ptr<Service> service = New({WithClock([now = now] { return *now; })});
};

TEST(AuthorizeNetwork, RefusesAnIncompleteOrMismatchedTarget) {
  struct Case {
    const char* name;
    std::function<void(GitNetworkRequest&)> change;
    std::string want;
  };
  const std::string target = "source_configuration_conflict: " + std::string(kTargetRequired);
  const std::vector<Case> cases = {
      {"complete", [](GitNetworkRequest&) {}, "ok"},
      {"no lease", [](GitNetworkRequest& r) { r.lease.reset(); }, "capability_denied"},
      {"no account", [](GitNetworkRequest& r) { r.scope.account_id.clear(); }, target},
      {"no workspace", [](GitNetworkRequest& r) { r.scope.workspace_id.clear(); }, target},
      {"no workspace project",
       [](GitNetworkRequest& r) {
         r.scope.workspace_project_id.clear();
         r.project.workspace_project_id.clear();
       },
       target},
      {"no runner", [](GitNetworkRequest& r) { r.scope.runner_id.clear(); }, target},
      {"no chat",
       [](GitNetworkRequest& r) {
         r.scope.chat_id.clear();
         r.project.chat_id.clear();
       },
       target},
      {"no session",
       [](GitNetworkRequest& r) {
         r.scope.session_id.clear();
         r.project.session_id.clear();
       },
       target},
      {"no generation", [](GitNetworkRequest& r) { r.generation_id.clear(); }, target},
      {"another session", [](GitNetworkRequest& r) { r.project.session_id = "sess2"; }, target},
      {"another chat", [](GitNetworkRequest& r) { r.project.chat_id = "Chat"; }, target},
      {"another project", [](GitNetworkRequest& r) { r.project.workspace_project_id = "wp "; }, target},
      {"relative workdir", [](GitNetworkRequest& r) { r.project.workdir_hint = "work/project"; }, target},
      {"no workdir", [](GitNetworkRequest& r) { r.project.workdir_hint.clear(); }, target},
      {"repository id 0", [](GitNetworkRequest& r) { r.repository_id = "0"; }, target},
      {"repository id 01", [](GitNetworkRequest& r) { r.repository_id = "01"; }, target},
      {"repository id of 21 digits", [](GitNetworkRequest& r) { r.repository_id = std::string(21, '9'); }, target},
      {"repository id of 20 digits", [](GitNetworkRequest& r) { r.repository_id = std::string(20, '9'); }, "ok"},
      {"nonce of 15", [](GitNetworkRequest& r) { r.operation_nonce = std::string(15, 'a'); }, target},
      {"nonce of 16", [](GitNetworkRequest& r) { r.operation_nonce = std::string(16, 'a'); }, "ok"},
      {"nonce of 128", [](GitNetworkRequest& r) { r.operation_nonce = std::string(128, '_'); }, "ok"},
      {"nonce of 129", [](GitNetworkRequest& r) { r.operation_nonce = std::string(129, 'a'); }, target},
      {"nonce with a dot", [](GitNetworkRequest& r) { r.operation_nonce = "nonce.0123456789"; }, target},
      {"nonce with a line end", [](GitNetworkRequest& r) { r.operation_nonce = "nonce-0123456789\n"; }, target},
      {"plain http URL",
       [](GitNetworkRequest& r) { r.repository_url = "http://github.com/acme/app.git"; },
       "invalid_repo_url: A credential-free HTTPS repository URL on a supported Git host is required."},
      {"URL with credentials",
       [](GitNetworkRequest& r) { r.repository_url = "https://me:secret@github.com/acme/app.git"; },
       "invalid_repo_url: A credential-free HTTPS repository URL on a supported Git host is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitNetworkRequest req = Target();
    c.change(req);
    if (req.lease) req.lease->scope = req.scope;  // the lease is the scope's own
    // A fresh service each time: the allowed cases use their nonce up.
    std::string got = Outcome(New()->AuthorizeNetwork(req));
    if (c.want == "capability_denied") {
      EXPECT_TRUE(got.starts_with("capability_denied: ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(AuthorizeNetwork, ARefusedRequestKeepsItsNonce) {
  ClockedService s;
  const std::vector<std::function<void(GitNetworkRequest&)>> refusals = {
      [](GitNetworkRequest& r) { r.lease.reset(); },
      [](GitNetworkRequest& r) { r.scope.runner_id.clear(); },
      [](GitNetworkRequest& r) { r.repository_url = "http://github.com/acme/app.git"; },
  };
  for (const auto& refuse : refusals) {
    GitNetworkRequest req = Target();
    refuse(req);
    EXPECT_FALSE(s.service->AuthorizeNetwork(req).ok);
  }
  EXPECT_EQ(Outcome(s.service->AuthorizeNetwork(Target())), "ok");
}

TEST(AuthorizeNetwork, AnAllowedNonceStaysUsedForFiveMinutes) {
  ClockedService s;
  const std::string again = "source_operation_outcome_unknown: " + std::string(kAccepted);
  EXPECT_EQ(Outcome(s.service->AuthorizeNetwork(Target())), "ok");
  EXPECT_EQ(Outcome(s.service->AuthorizeNetwork(Target())), again);
  // Another nonce is judged on its own.
  EXPECT_EQ(Outcome(s.service->AuthorizeNetwork(CapturedTarget("/w", "https://github.com/a/b", "other-nonce-0001"))),
            "ok");
  *s.now = s.now->Add(300 * base::kSecond - base::kNanosecond);
  EXPECT_EQ(Outcome(s.service->AuthorizeNetwork(Target())), again);
  *s.now = s.now->Add(base::kNanosecond);
  EXPECT_EQ(Outcome(s.service->AuthorizeNetwork(Target())), "ok");
  EXPECT_EQ(Outcome(s.service->AuthorizeNetwork(Target())), again);
}

TEST(AuthorizeNetwork, OneNonceSentTogetherIsAllowedOnce) {
  const std::shared_ptr<Service> service = New();
  constexpr int kRequests = 8;
  std::atomic<int> allowed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      if (service->AuthorizeNetwork(Target()).ok) ++allowed;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1);
}

}  // namespace
}  // namespace kelvara::gitops
