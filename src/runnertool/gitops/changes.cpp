// The local changes of the git panel: stage, commit, restore, list
// branches and switch. Each needs a "git.write" lease and lists every git
// command it ran, whatever its outcome.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "resources/workspacegit/command_recorder.h"
#include "runnertool/gitops/internal.h"
#include "runnertool/gitops/service.h"
#include "sourcecontrol/gitnetwork/network.h"

namespace kelvara::gitops {

using base::Error;
using base::Result;
using base::Status;
using base::Unexpected;
using runnerproto::OperationResult;

namespace {

// Answers git panel requests by checking the lease, opening the repository with the request's own
// recorder, running the git operation and, for all but the branch listing, taking a fresh status
// snapshot. The steps after the lease check sit in a lambda, so a failing step leaves only the
// lambda and the handler can still turn the error into the response's result and attach the
// commands recorded so far. Refusals and git failures thus travel inside a normal response. An
// error is returned in its place only when GitFailure itself yields one.
constexpr std::string_view kCodeInvalidPath = "invalid_path";
constexpr std::string_view kCodeInvalidSourceRef = "invalid_source_ref";

// The one recorder of a request, given to every Repository it opens.
class Recorded {
 public:
  // Opening records no git command and does not prove that the directory is a repository; the
  // first command run on the result finds that out.
  Result<workspacegit::Repository> Open(const std::string& workdir) const {
    return workspacegit::NewRepository(workdir, Options());
  }
  // The status snapshot after a change, without content revisions.
  Result<runnerproto::GitStatusResponse> Refresh(const base::Context& ctx, const std::string& workdir) const {
    return GitStatusWithRevisions(ctx, workdir, false, Options());
  }
  std::vector<runnerproto::GitCommandRecord> Records() const { return recorder_->Records(); }

 private:
  // Hands out the same shared recorder on each call, so the commands of the change and of the
  // refresh after it end up in one list, in the order they ran.
  std::vector<workspacegit::RepositoryOption> Options() const { return {workspacegit::WithCommandRecorder(recorder_)}; }

  // Each handler creates its own Recorded, so the commands of two requests never mix.
  std::shared_ptr<workspacegit::CommandRecorder> recorder_ = std::make_shared<workspacegit::CommandRecorder>();
};

// The outcome of the steps after the lease check: ok, or the failure's
// (the context's error once the request has ended).
Result<OperationResult> Conclude(const base::Context& ctx, const Status& done) {
  // GitFailure may itself yield an error, which then becomes the handler's return value, and the
  // response with its command list is dropped.
  if (!done) return GitFailure(ctx, done.error());
  OperationResult result;
  result.ok = true;
  return result;
}

// The pointer refers into the request and must not outlive it. A request without a lease gives
// nullptr, which AuthorizeWrite receives as a missing lease.
const runnerproto::CapabilityLease* LeaseOf(const std::optional<runnerproto::CapabilityLease>& lease) {
  return lease ? &*lease : nullptr;
}

// The branch and start point a switch may name.
Status ValidateSwitch(const runnerproto::GitSwitchRequest& req) {
  KV_RETURN_IF_ERROR(gitnetwork::ValidateBranch(req.branch));
  if (!req.start_point) return base::Ok();
  if (!req.create) return Unexpected("A start point is only valid when creating a branch.");
  // HEAD has to be let through here, because ValidateBranch refuses it as a branch name.
  if (*req.start_point == "HEAD") return base::Ok();
  // A start point follows the rules of branch names, so "-main" is refused before git could read
  // it as an option.
  return gitnetwork::ValidateBranch(*req.start_point);
}

}  // namespace

Result<runnerproto::GitStageResponse> Service::Stage(const base::Context& ctx,
                                                     const runnerproto::GitStageRequest& req) {
  runnerproto::GitStageResponse resp;
  const Recorded rec;
  // The paths come before the lease: a request naming none is refused as
  // such even without one.
  Result<std::vector<std::string>> paths =
      workspacegit::NormalizeMutationPaths(req.paths.value_or(std::vector<std::string>{}));
  if (!paths) {
    // Whatever made the normalization fail, the caller gets this one text and code.
    resp.status.result = Refused("at least one path is required", kCodeInvalidPath);
    return resp;
  }
  resp.status.result = AuthorizeWrite(LeaseOf(req.lease), req.scope);
  // Both early returns leave before the records are copied, so these responses have no command
  // list at all, while the other handlers answer a denied lease with an empty one.
  if (!resp.status.result.ok) return resp;
  const std::string& workdir = req.project.workdir_hint;
  const base::Status done = [&]() -> base::Status {
    KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, rec.Open(workdir));
    KV_ASSIGN_OR_RETURN(bool in_tree, repo.IsWorkTree(ctx));
    // The explicit check gives this case its own code, not_git_repo. The other handlers skip it
    // and report git's own failure as git_failed.
    if (!in_tree) return Unexpected(workspacegit::MakeRefusal("not_git_repo", "not a git repository"));
    // Takes the normalized paths, not those of the request: "a.txt" and "./a.txt" reach git as a
    // single a.txt.
    KV_RETURN_IF_ERROR(repo.Stage(ctx, *paths, req.stage));
    Result<runnerproto::GitStatusResponse> snapshot = rec.Refresh(ctx, workdir);
    if (!snapshot) {
      // By now the index has changed, so the text must say so; the error of the refresh is kept as
      // the cause.
      return Unexpected(Error::Wrapped("the index was updated, but " + snapshot.error().Text(), {snapshot.error()}));
    }
    // Replaces the whole status, including the result the lease check left there. It happens only
    // on success, so after a failure the snapshot fields keep their defaults.
    resp.status = std::move(*snapshot);
    return base::Ok();
  }();
  if (!done) {
    KV_ASSIGN_OR_RETURN(resp.status.result, GitFailure(ctx, done.error()));
  }
  resp.commands = rec.Records();
  return resp;
}

Result<runnerproto::GitCommitResponse> Service::Commit(const base::Context& ctx,
                                                       const runnerproto::GitCommitRequest& req) {
  runnerproto::GitCommitResponse resp;
  const Recorded rec;
  resp.result = AuthorizeWrite(LeaseOf(req.lease), req.scope);
  if (resp.result.ok) {
    const std::string& workdir = req.project.workdir_hint;
    const base::Status done = [&]() -> base::Status {
      KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, rec.Open(workdir));
      // Kept when only the refresh fails: the commit exists.
      KV_ASSIGN_OR_RETURN(resp.head, repo.Commit(ctx, req.message, req.amend, req.sign_off, req.stage_all,
                                                 req.expected_head));
      // If this fails, the result reports a failure while the head is already set: a failed
      // response with a head means that the commit was made.
      KV_ASSIGN_OR_RETURN(resp.status, rec.Refresh(ctx, workdir));
      return base::Ok();
    }();
    // Overwrites the result of the lease check with the outcome of the steps, ok or failed.
    KV_ASSIGN_OR_RETURN(resp.result, Conclude(ctx, done));
  }
  resp.commands = rec.Records();
  return resp;
}

Result<runnerproto::GitRestoreResponse> Service::Restore(const base::Context& ctx,
                                                         const runnerproto::GitRestoreRequest& req) {
  runnerproto::GitRestoreResponse resp;
  const Recorded rec;
  resp.result = AuthorizeWrite(LeaseOf(req.lease), req.scope);
  if (resp.result.ok) {
    const std::string& workdir = req.project.workdir_hint;
    const base::Status done = [&]() -> base::Status {
      KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, rec.Open(workdir));
      // A list missing from the request counts as empty. The two groups stay apart because tracked
      // paths get their content back while untracked files are deleted.
      KV_RETURN_IF_ERROR(repo.Restore(ctx, req.paths.value_or(std::vector<std::string>{}),
                                      req.untracked_paths.value_or(std::vector<std::string>{})));
      KV_ASSIGN_OR_RETURN(resp.status, rec.Refresh(ctx, workdir));
      return base::Ok();
    }();
    KV_ASSIGN_OR_RETURN(resp.result, Conclude(ctx, done));
  }
  resp.commands = rec.Records();
  return resp;
}

Result<runnerproto::GitBranchesResponse> Service::Branches(const base::Context& ctx,
                                                           const runnerproto::GitBranchesRequest& req) {
  runnerproto::GitBranchesResponse resp;
  const Recorded rec;
  // Listing branches needs the lease as the changes do.
  resp.result = AuthorizeWrite(LeaseOf(req.lease), req.scope);
  if (resp.result.ok) {
    const base::Status done = [&]() -> base::Status {
      KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, rec.Open(req.project.workdir_hint));
      KV_ASSIGN_OR_RETURN(workspacegit::Repository::BranchList list, repo.Branches(ctx));
      // Both fields are filled only after the listing succeeded, so a failure leaves them unset.
      // The current branch is also unset on a detached HEAD.
      resp.current = std::move(list.current);
      resp.branches = std::move(list.branches);
      return base::Ok();
    }();
    KV_ASSIGN_OR_RETURN(resp.result, Conclude(ctx, done));
  }
  resp.commands = rec.Records();
  return resp;
}

Result<runnerproto::GitSwitchResponse> Service::Switch(const base::Context& ctx,
                                                       const runnerproto::GitSwitchRequest& req) {
  runnerproto::GitSwitchResponse resp;
  const Recorded rec;
  resp.result = AuthorizeWrite(LeaseOf(req.lease), req.scope);
  if (resp.result.ok) {
    // Runs after the lease check but before the repository is opened, so a refused name or start
    // point comes with an empty command list.
    if (const base::Status valid = ValidateSwitch(req); !valid) {
      resp.result = Refused(valid.error().Text(), kCodeInvalidSourceRef);
    } else {
      const std::string& workdir = req.project.workdir_hint;
      const base::Status done = [&]() -> base::Status {
        KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, rec.Open(workdir));
        KV_RETURN_IF_ERROR(repo.Switch(ctx, req.branch, req.create, req.start_point));
        KV_ASSIGN_OR_RETURN(resp.status, rec.Refresh(ctx, workdir));
        return base::Ok();
      }();
      if (!done) {
        // A refusal can name the files that block the switch. They are copied here because
        // Conclude turns the error into an OperationResult alone.
        if (const auto* refusal = base::As<workspacegit::Refusal>(done.error())) resp.paths = refusal->paths;
      }
      KV_ASSIGN_OR_RETURN(resp.result, Conclude(ctx, done));
    }
  }
  resp.commands = rec.Records();
  return resp;
}

}  // namespace kelvara::gitops
