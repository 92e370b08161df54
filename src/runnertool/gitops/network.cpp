// The network requests of the git panel: fetch, push, sync and publish.
// Each is authorised once (lease, captured target, URL, one-time nonce)
// before any git command runs, and lists every git command it ran, whatever
// its outcome.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "resources/workspacegit/command_recorder.h"
#include "runnertool/gitops/internal.h"
#include "runnertool/gitops/service.h"
#include "sourcecontrol/gitnetwork/network.h"

namespace kelvara::gitops {

using base::Result;
using runnerproto::OperationResult;

namespace {

// Runs the network operations of a working copy behind one shared gate. Fetch, Push, Sync and
// Publish first call AuthorizeNetwork, go on to the network layer only if it allows them, and then
// copy the recorded commands into the response. Sync and Publish also take a status snapshot after
// a success, through the same recorder. The accepted nonces are the state that requests share;
// they live in the service under network_mu_, each for the length of this window.
constexpr base::Duration kNonceWindow = 300 * base::kSecond;

OperationResult Allowed() {
  OperationResult result;
  result.ok = true;
  return result;
}

// Whether the request names the complete target the engine captured: the
// run, the project of that run, an absolute working copy and well-formed
// ids.
bool CompleteTarget(const runnerproto::GitNetworkRequest& req) {
  const runnerproto::ExecutionScope& s = req.scope;
  const runnerproto::ProjectRef& p = req.project;
  // Pointers spare a copy of each id; a single empty one makes the target incomplete.
  for (const std::string* field : {&s.account_id, &s.workspace_id, &s.workspace_project_id,
                                   &s.runner_id, &s.chat_id, &s.session_id, &req.generation_id}) {
    if (field->empty()) return false;
  }
  // The ids occur in both the project and the scope and must agree, so a working copy of one
  // session cannot be paired with the scope of another.
  return p.session_id == s.session_id && p.chat_id == s.chat_id &&
         p.workspace_project_id == s.workspace_project_id &&
         base::filepath::IsAbs(p.workdir_hint) &&
         RE2::FullMatch(req.repository_id, RepositoryIDPattern()) &&
         RE2::FullMatch(req.operation_nonce, NoncePattern());
}

// The one recorder of a network request, for the network operation and
// the status snapshot after it.
struct Recorded {
  // Shared ownership lets the network options and the snapshot options hold the same recorder, so
  // the commands of both end up in one list. A const Recorded can still record, as only the
  // pointer is const.
  std::shared_ptr<workspacegit::CommandRecorder> recorder =
      std::make_shared<workspacegit::CommandRecorder>();

  std::vector<gitnetwork::Option> NetworkOptions() const {
    return {gitnetwork::WithCommandRecorder(recorder)};
  }
  Result<runnerproto::GitStatusResponse> Snapshot(const base::Context& ctx,
                                                  const std::string& workdir) const {
    return GitStatusWithRevisions(ctx, workdir, false,
                                  {workspacegit::WithCommandRecorder(recorder)});
  }
};

// The outcome after a successful sync or publish: the status snapshot, or
// its failure (the context's error once the request has ended).
template <typename Response>
base::Status ConcludeWithSnapshot(const base::Context& ctx, const Recorded& rec,
                                  const std::string& workdir, Response& resp) {
  // A failed snapshot is an answer, not an error: the reason goes into resp.result and the status
  // returned is Ok. Only the context's own error, passed on by the macro, makes the caller drop
  // its response.
  Result<runnerproto::GitStatusResponse> snapshot = rec.Snapshot(ctx, workdir);
  if (!snapshot) {
    KV_ASSIGN_OR_RETURN(resp.result, GitFailure(ctx, snapshot.error()));
    return base::Ok();
  }
  resp.status = std::move(*snapshot);
  resp.result = Allowed();
  return base::Ok();
}

}  // namespace

OperationResult NetworkFailure(const base::Error& err) {
  OperationResult result;
  result.ok = false;
  // The text comes from SafeError and not from err itself, so the response carries the network
  // layer's fixed sentence.
  result.error = gitnetwork::SafeError(err).Text();
  result.error_code = gitnetwork::Code(err);
  return result;
}

Option WithNetwork(gitnetwork::Network network) {
  // The option keeps its own copy and assigns from it, so it can be applied to more than one
  // service.
  return [network = std::move(network)](Service& s) { s.network_ = network; };
}

Option WithClock(std::function<base::Time()> now) {
  // Sets the time source for the expiry of nonces; AuthorizeNetwork uses the system time without
  // it.
  return [now = std::move(now)](Service& s) { s.now_ = now; };
}

// The nonce comes last, so a request refused for its lease, target or URL does not use it up and
// may be sent again with the same one once corrected.
OperationResult Service::AuthorizeNetwork(const runnerproto::GitNetworkRequest& req) {
  OperationResult lease = AuthorizeWrite(req.lease ? &*req.lease : nullptr, req.scope);
  if (!lease.ok) return lease;
  if (!CompleteTarget(req)) {
    return Refused("A complete captured repository and execution target is required.",
                   "source_configuration_conflict");
  }
  const gitnetwork::TargetPolicy policy =
      network_ ? network_->policy() : gitnetwork::ProductionTargetPolicy();
  if (base::Status valid = policy.validate(req.repository_url); !valid) {
    return NetworkFailure(valid.error());
  }

  // Held until the return, which makes the lookup and the insertion one step: of two simultaneous
  // requests with the same nonce only one is accepted.
  base::MutexLock lock(network_mu_);
  if (!network_nonces_) network_nonces_.emplace();
  const base::Time now = now_ ? now_() : base::Time::Now();
  // A nonce accepted at second 0 is stored with the time 300, refused at second 299 and dropped by
  // the first request to get here at 300 or later. Clearing on each pass also keeps the map from
  // growing without end.
  std::erase_if(*network_nonces_, [&](const auto& entry) { return entry.second <= now; });
  if (network_nonces_->contains(req.operation_nonce)) {
    return Refused(
        "This Git operation has already been accepted. Check the remote outcome before retrying.",
        "source_operation_outcome_unknown");
  }
  // Stored before the operation starts and not taken back if it fails, so a retry within the
  // window needs a new nonce. This is why a repeated one is answered with an unknown outcome.
  network_nonces_->emplace(req.operation_nonce, now.Add(kNonceWindow));
  return Allowed();
}

Result<runnerproto::GitFetchResponse> Service::Fetch(const base::Context& ctx,
                                                     const runnerproto::GitFetchRequest& req) {
  runnerproto::GitFetchResponse resp;
  const Recorded rec;
  resp.result = AuthorizeNetwork(req.request);
  if (resp.result.ok) {
    base::Status done = network_->Fetch(ctx, req.request.project.workdir_hint,
                                        req.request.repository_url, rec.NetworkOptions());
    resp.result = done ? Allowed() : NetworkFailure(done.error());
  }
  // Reached after a refusal as well, where no git command ran and the list is empty.
  resp.commands = rec.recorder->Records();
  return resp;
}

Result<runnerproto::GitPushResponse> Service::Push(const base::Context& ctx,
                                                   const runnerproto::GitPushRequest& req) {
  runnerproto::GitPushResponse resp;
  const Recorded rec;
  resp.result = AuthorizeNetwork(req.request);
  if (resp.result.ok) {
    base::Status done =
        network_->Push(ctx, req.request.project.workdir_hint, req.request.repository_url,
                       req.branch, req.expected_head, rec.NetworkOptions());
    if (done) {
      // Branch and head are filled in only on success, and the head is the one the request
      // expected, not one read back from the remote.
      resp.branch = req.branch;
      resp.head = req.expected_head;
      resp.result = Allowed();
    } else {
      resp.result = NetworkFailure(done.error());
    }
  }
  resp.commands = rec.recorder->Records();
  return resp;
}

Result<runnerproto::GitSyncResponse> Service::Sync(const base::Context& ctx,
                                                   const runnerproto::GitSyncRequest& req) {
  runnerproto::GitSyncResponse resp;
  const Recorded rec;
  // Kept apart from resp.result: this carries only an error that replaces the whole response.
  base::Status answered = base::Ok();
  resp.result = AuthorizeNetwork(req.request);
  if (resp.result.ok) {
    const std::string& workdir = req.request.project.workdir_hint;
    gitnetwork::SyncResult synced = network_->Sync(ctx, workdir, req.request.repository_url,
                                                   req.branch, req.expected_head,
                                                   rec.NetworkOptions());
    // Taken over before the status is looked at, so a sync that stopped on conflicts still names
    // their paths next to the failure.
    resp.head = std::move(synced.head);
    resp.paths = std::move(synced.conflicts);
    if (synced.status) {
      answered = ConcludeWithSnapshot(ctx, rec, workdir, resp);
    } else {
      resp.result = NetworkFailure(synced.status.error());
    }
  }
  resp.commands = rec.recorder->Records();
  // The error of an ended context goes out alone, without the commands gathered above.
  if (!answered) return base::Unexpected(answered.error());
  return resp;
}

Result<runnerproto::GitPublishResponse> Service::Publish(const base::Context& ctx,
                                                         const runnerproto::GitPublishRequest& req) {
  runnerproto::GitPublishResponse resp;
  const Recorded rec;
  base::Status answered = base::Ok();
  resp.result = AuthorizeNetwork(req.request);
  if (resp.result.ok) {
    const std::string& workdir = req.request.project.workdir_hint;
    base::Status done = network_->Publish(ctx, workdir, req.request.repository_url, req.branch,
                                          req.expected_head, rec.NetworkOptions());
    if (done) {
      // The push side has succeeded by now, so a snapshot that fails here says nothing against the
      // publish itself; resp.result then tells of the snapshot.
      answered = ConcludeWithSnapshot(ctx, rec, workdir, resp);
    } else {
      resp.result = NetworkFailure(done.error());
    }
  }
  resp.commands = rec.recorder->Records();
  if (!answered) return base::Unexpected(answered.error());
  return resp;
}

}  // namespace kelvara::gitops
