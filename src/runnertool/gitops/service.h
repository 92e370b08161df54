// The git service: answers the engine's "git/" requests for one workdir
// each (the request's project's workdir hint), through the repository layer
// and, for the network requests, the isolated network layer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/time.h"

#include "runnerproto/capability_lease.h"
#include "runnerproto/git_network_messages.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnertool/capabilityguard/guard.h"
#include "runnerservices/services.h"
#include "sourcecontrol/gitnetwork/network.h"

namespace kelvara::gitops {

class Service;
// Applied to a new service by New, in order.
using Option = std::function<void(Service&)>;

// Every failure is answered in the response's outcome; a method returns an
// error of its own only when the request's context has ended (then the
// outcome is empty). Any number of requests may run at once; the only state
// kept between them is the network operations' used nonces, under
// network_mu_, which is never held while git runs.
class Service final : public runnerservices::GitService {
 public:
  base::Result<runnerproto::GitApplyHunkResponse> ApplyHunk(const base::Context&, const runnerproto::GitApplyHunkRequest&) override;
  base::Result<runnerproto::GitBranchesResponse> Branches(const base::Context&, const runnerproto::GitBranchesRequest&) override;
  base::Result<runnerproto::GitCommitResponse> Commit(const base::Context&, const runnerproto::GitCommitRequest&) override;
  base::Result<runnerproto::GitCommitFilesResponse> CommitFiles(const base::Context&, const runnerproto::GitCommitFilesRequest&) override;
  base::Result<runnerproto::GitDiffsResponse> Diffs(const base::Context&, const runnerproto::GitDiffsRequest&) override;
  base::Result<runnerproto::GitFetchResponse> Fetch(const base::Context&, const runnerproto::GitFetchRequest&) override;
  base::Result<runnerproto::GitHistoryResponse> History(const base::Context&, const runnerproto::GitHistoryRequest&) override;
  base::Result<runnerproto::GitPublishResponse> Publish(const base::Context&, const runnerproto::GitPublishRequest&) override;
  base::Result<runnerproto::GitPushResponse> Push(const base::Context&, const runnerproto::GitPushRequest&) override;
  base::Result<runnerproto::GitRestoreResponse> Restore(const base::Context&, const runnerproto::GitRestoreRequest&) override;
  base::Result<runnerproto::GitStageResponse> Stage(const base::Context&, const runnerproto::GitStageRequest&) override;
  // The workdir's status snapshot; with "include_identity" the committer
  // identity too (null outside a repository or when none is configured).
  // Needs no lease.
  base::Result<runnerproto::GitStatusResponse> Status(const base::Context&, const runnerproto::GitStatusRequest&) override;
  base::Result<runnerproto::GitSwitchResponse> Switch(const base::Context&, const runnerproto::GitSwitchRequest&) override;
  base::Result<runnerproto::GitSyncResponse> Sync(const base::Context&, const runnerproto::GitSyncRequest&) override;

  // The "git.write" decision for a mutation: OK, or the refusal that is
  // the response's outcome.
  runnerproto::OperationResult AuthorizeWrite(const runnerproto::CapabilityLease* lease,
                                              const runnerproto::ExecutionScope& scope) const;

  // The decision whether a network operation may start: the "git.write"
  // lease, the captured target, the URL and the nonce, in this order. An
  // allowed request uses its nonce up for 300 s, whatever the operation
  // then does; a refused one leaves it unused.
  runnerproto::OperationResult AuthorizeNetwork(const runnerproto::GitNetworkRequest& req);

  const gitnetwork::Network* network() const { return network_ ? &*network_ : nullptr; }

 private:
  friend std::shared_ptr<Service> New(std::vector<Option> options);
  friend Option WithNetwork(gitnetwork::Network network);
  friend Option WithClock(std::function<base::Time()> now);
  Service() = default;

  std::optional<capabilityguard::Guard> guard_;
  std::optional<gitnetwork::Network> network_;
  std::function<base::Time()> now_;  // the nonce window's clock

  base::Mutex network_mu_;
  // Operation nonce -> the time until which it stays used; made at first
  // use, expired entries pruned at the next authorisation.
  std::optional<std::map<std::string, base::Time>> network_nonces_ KV_GUARDED_BY(network_mu_);
};

// Replaces the network layer built by Default (tests: a policy admitting
// local repositories).
Option WithNetwork(gitnetwork::Network network);
// Replaces the clock of the nonce window (tests).
Option WithClock(std::function<base::Time()> now);

// The service with a guard over "git.write" and the network layer's default
// limits, then the options.
std::shared_ptr<Service> New(std::vector<Option> options = {});

}  // namespace kelvara::gitops
