// The git service: answers the engine's "git/" requests for one workdir
// each (the request's project's workdir hint), through the repository layer
// and, for the network requests, the isolated network layer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runnerproto/capability_lease.h"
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
// outcome is empty). Holds no state between requests and no lock: any
// number of requests may run at once.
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

  const gitnetwork::Network* network() const { return network_ ? &*network_ : nullptr; }

 private:
  friend std::shared_ptr<Service> New(std::vector<Option> options);
  Service() = default;

  std::optional<capabilityguard::Guard> guard_;
  std::optional<gitnetwork::Network> network_;
};

// The service with a guard over "git.write" and the network layer's default
// limits, then the options.
std::shared_ptr<Service> New(std::vector<Option> options = {});

}  // namespace kelvara::gitops
