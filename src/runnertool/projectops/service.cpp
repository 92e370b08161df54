/*
 * Serves project requests: listing capabilities, probing a folder, materialising one and reporting
 * on earlier materialisations. Materialize checks the lease and the request identity first. An
 * untracked request then goes straight to Run, while a tracked one passes through Tracked, which
 * wraps the same Run in journal records. Tracked runs and status reads share materialization_mu_,
 * so they take turns within one Service. Refusals from Materialize come back inside the response,
 * not as an error Result.
 */
#include "runnertool/projectops/service.h"

#include <string>
#include <utility>

#include "base/unicode.h"
#include "resources/workspacegit/repository.h"
#include "runnerproto/capability_lease.h"
#include "runnertool/projectops/internal.h"

namespace kelvara::projectops {

using base::Result;
using runnerproto::OperationResult;
using runnerproto::ProjectMaterializeRequest;
using runnerproto::ProjectMaterializeResponse;

namespace {

class NetworkClones final : public Cloner {
 public:
  explicit NetworkClones(gitnetwork::Network network) : network_(std::move(network)) {}
  std::pair<gitnetwork::CloneStats, base::Status> Clone(const base::Context& ctx, std::string_view url,
                                                        std::string_view ref, const std::string& target) const override {
    return network_.Clone(ctx, url, ref, target);
  }
  base::Status CloneEmpty(const base::Context& ctx, std::string_view url, std::string_view branch,
                          const std::string& target) const override {
    return network_.CloneEmpty(ctx, url, branch, target);
  }

 private:
  gitnetwork::Network network_;
};

capabilityguard::Guard MaterializeGuard() {
  return capabilityguard::New({std::string(runnerproto::kCapabilityProjectMaterialize)});
}

int64_t MillisSince(base::Time start) { return base::Time::Now().Sub(start).Milliseconds(); }

// The public methods take start on entry, so the duration covers the request up to this call,
// refusals included.
ProjectMaterializeResponse Answer(OperationResult result, base::Time start) {
  ProjectMaterializeResponse resp;
  resp.result = std::move(result);
  resp.result.duration_ms = MillisSince(start);
  return resp;
}

// Steps 5 to 8 of a materialisation: the folder, its probe and its HEAD.
ProjectMaterializeResponse Run(const base::Context& ctx, const Cloner& cloner, std::string_view managed_root,
                               const ProjectMaterializeRequest& req, base::Time start) {
  Materialized made = MaterializeSource(ctx, cloner, managed_root, req);
  if (made.failure) return Answer(*made.failure, start);

  runnerproto::ProjectProbeResponse probe = ProbeFolder(ctx, req.scope.workspace_project_id, made.workdir);
  if (!probe.result.ok) {
    ProjectMaterializeResponse resp = Answer(probe.result, start);
    // Nothing here removes the folder already settled on, so the refusal still names it.
    resp.workdir = made.workdir;
    return resp;
  }
  std::string head;
  if (probe.project.is_repo) {
    // The lambda is called at once. It gives KV_ASSIGN_OR_RETURN a Result to return errors
    // through, which Run's own return type is not.
    Result<std::string> read = [&]() -> Result<std::string> {
      KV_ASSIGN_OR_RETURN(workspacegit::Repository repo,
                          workspacegit::NewRepository(probe.project.workdir,
                                                      {workspacegit::WithCommandTimeout(20 * base::kSecond)}));
      return repo.CurrentHead(ctx);
    }();
    if (!read) {
      ProjectMaterializeResponse resp = Answer(Refusal(read.error().Text(), "git_failed"), start);
      resp.workdir = made.workdir;
      return resp;
    }
    head = std::move(*read);
  }
  OperationResult ok;
  ok.ok = true;
  ProjectMaterializeResponse resp = Answer(ok, start);
  resp.workspace_project_id = req.scope.workspace_project_id;
  resp.workdir = probe.project.workdir;
  resp.repo.is_repo = probe.project.is_repo;
  resp.repo.branch = probe.project.branch;
  resp.repo.head = std::move(head);
  resp.project = std::move(probe.project);
  resp.completed_at = base::Time::Now().UTC();
  // An existing path, a reused folder or a branch started unborn has no clone statistics, so these
  // fields keep their defaults.
  if (made.cloned) {
    resp.clone_duration_ms = made.stats.duration.Milliseconds();
    resp.clone_received_bytes = made.stats.received_bytes;
  }
  return resp;
}

}  // namespace

std::shared_ptr<const Cloner> NetworkCloner(gitnetwork::Network network) {
  return std::make_shared<NetworkClones>(std::move(network));
}

// A root that is empty after trimming turns managed clones off: CloneTarget then insists on a
// target workdir.
Option WithManagedCloneRoot(std::string_view root) {
  return [root = std::string(base::TrimSpace(root))](Service& s) { s.managed_clone_root_ = root; };
}

// The cloner must not be null, since Materialize dereferences it without a test.
Option WithCloner(std::shared_ptr<const Cloner> cloner) {
  return [cloner = std::move(cloner)](Service& s) { s.cloner_ = cloner; };
}

// The place is copied into the Service, but fs is kept as a bare pointer, so the file system has
// to outlive the Service.
Option WithJournal(JournalPlace place, platform::FileSystem* fs) {
  return [place = std::move(place), fs](Service& s) {
    s.journal_place_ = place;
    s.fs_ = fs;
  };
}

std::shared_ptr<Service> New(std::vector<Option> options) {
  std::shared_ptr<Service> service(new Service());
  service->journal_place_ = DefaultJournalPlace();
  service->cloner_ = NetworkCloner(gitnetwork::Default());
  service->guard_ = MaterializeGuard();
  // Options run after the defaults so that they can override them. If one option is given twice
  // the later one wins, and empty functions are skipped.
  for (const Option& option : options) {
    if (option) option(*service);
  }
  return service;
}

Result<runnerproto::EnvironmentCapabilitiesResponse> Service::EnvironmentCapabilities(
    const base::Context&, const runnerproto::EnvironmentCapabilitiesRequest&) {
  runnerproto::EnvironmentCapabilitiesResponse resp;
  resp.result.ok = true;
  resp.protocol = {1, 0};
  resp.capabilities = {"project.probe", "project.materialize", "project.materialization_recovery.v1",
                       "git.read",      "git.write",           "fs.read",
                       "fs.search",     "fs.write",            "command.run",
                       "diagnostics.read", "terminal.open",    "terminal.input"};
  resp.runner_bootstrap_ready = true;
  resp.environment_ready = true;
  return resp;
}

Result<runnerproto::ProjectProbeResponse> Service::Probe(const base::Context& ctx,
                                                         const runnerproto::ProjectProbeRequest& req) {
  const base::Time start = base::Time::Now();
  runnerproto::ProjectProbeResponse resp = ProbeFolder(ctx, req.project.workspace_project_id, req.project.workdir_hint);
  resp.result.duration_ms = MillisSince(start);
  return resp;
}

Result<runnerproto::ProjectMaterializationStatusResponse> Service::MaterializationStatus(
    const base::Context&, const runnerproto::ProjectMaterializationStatusRequest& req) {
  // Waits for a running tracked materialisation, because Materialize holds the same mutex for the
  // whole of Tracked. The read therefore cannot fall between that run's started and final records.
  base::MutexLock lock(materialization_mu_);
  return Journal(journal_place_, *fs_).Read(req.scope, req.operation_id, req.request_digest);
}

Result<ProjectMaterializeResponse> Service::Materialize(const base::Context& ctx, const ProjectMaterializeRequest& req) {
  const base::Time start = base::Time::Now();
  const capabilityguard::CheckRequest check{std::string(runnerproto::kCapabilityProjectMaterialize), req.scope,
                                            req.lease ? &*req.lease : nullptr, true};
  OperationResult allowed = guard_ ? guard_->Check(check) : MaterializeGuard().Check(check);
  if (!allowed.ok) return Answer(std::move(allowed), start);

  const Identity id = CheckIdentity(req.operation_id, req.request_digest);
  if (id.refusal) return Answer(*id.refusal, start);
  // Untracked requests take no lock and leave no journal record, so they may overlap, and a repeat
  // goes through the work again.
  if (!id.tracked) return Run(ctx, *cloner_, managed_clone_root_, req, start);

  if (!IsLowerHex64(base::TrimSpace(req.source_fingerprint)) || base::TrimSpace(req.setup_policy_version).empty()) {
    return Answer(Refusal("tracked materialization requires source_fingerprint and setup_policy_version",
                          "materialization_identity_invalid"),
                  start);
  }
  // The digest is recomputed from the request itself, so changed contents under an old digest are
  // refused before the journal is consulted. A failed computation is answered like a mismatch.
  Result<std::string> digest = runnerproto::ProjectMaterializationRequestDigest(req);
  if (!digest || *digest != id.request_digest) {
    return Answer(Refusal("materialization request does not match request_digest", "materialization_digest_mismatch"),
                  start);
  }
  base::MutexLock lock(materialization_mu_);
  return Tracked(ctx, req, start);
}

// The caller must hold materialization_mu_. Reading the journal, writing the started record and
// running have to be one step, or two equal requests could both find no record and both run.
ProjectMaterializeResponse Service::Tracked(const base::Context& ctx, const ProjectMaterializeRequest& req,
                                            base::Time start) {
  const Journal journal(journal_place_, *fs_);
  runnerproto::ProjectMaterializationStatusResponse status = journal.Read(req.scope, req.operation_id, req.request_digest);
  if (!status.result.ok) return Answer(std::move(status.result), start);
  if (status.found) {
    // The stored response goes out without passing through Answer, so its duration is not
    // recomputed and no folder work is repeated.
    if (status.state == runnerproto::kMaterializationSucceeded) return std::move(*status.materialized);
    if (status.state == runnerproto::kMaterializationFailed) {
      return Answer(Refusal(status.failure_message, status.failure_code), start);
    }
    // A started record is refused, not rerun, even if the process that wrote it ended before
    // recording an outcome.
    return Answer(Refusal("materialization operation has already started", "materialization_in_progress"), start);
  }
  // Written before any folder work, so a journal that cannot be written stops the request with the
  // project folder untouched.
  if (base::Status started = journal.Write(req, runnerproto::kMaterializationStarted, nullptr, "", ""); !started) {
    return Answer(Refusal(started.error().Text(), "materialization_journal_write_failed"), start);
  }

  ProjectMaterializeResponse resp = Run(ctx, *cloner_, managed_clone_root_, req, start);
  if (!resp.result.ok) {
    // The failed answer goes out whether or not its record could be written.
    (void)journal.Write(req, runnerproto::kMaterializationFailed, nullptr, resp.result.error_code, resp.result.error);
    return resp;
  }
  // Success is reported only once it is recorded. If this write fails, the folder is in place but
  // the caller gets a refusal.
  if (base::Status recorded = journal.Write(req, runnerproto::kMaterializationSucceeded, &resp, "", ""); !recorded) {
    return Answer(Refusal("write materialization completion marker: " + recorded.error().Text(),
                          "materialization_marker_write_failed"),
                  start);
  }
  return resp;
}

}  // namespace kelvara::projectops
