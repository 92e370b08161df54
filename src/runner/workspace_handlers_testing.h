// The fake workspace services shared by the workspace handlers' tests:
// each records what it was asked in one Seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "runnerservices/services.h"
#include "runner/runner_message.h"
#include "runner/scope_testing.h"
#include "runnerproto/capability_lease.h"

namespace kelvara::runner {

using runnerproto::CapabilityLease;
using runnerservices::CommandService;
using runnerservices::EmitFunc;
using runnerservices::FileService;
using runnerservices::GitService;
using runnerservices::ProjectMaterializationRecoveryService;
using runnerservices::ProjectService;
using runnerservices::SkillService;
using runnerservices::TerminalService;
using runnerservices::WatchService;

// Supplies fakes that answer at once from preset values, and the requests, leases and engine
// answers that go with them. The recording fakes hold a raw pointer to a Seen that the test owns
// and must keep alive longer than they live. A test sets a fake's public answer, runs a handler,
// and reads the calls and the last lease from Seen. Many methods just fail with a fixed text,
// which tests use to follow an error through the handlers. LeaseFor grants a single capability for
// an hour, so a test can also build a valid lease for the wrong operation.
inline CapabilityLease LeaseFor(std::string capability, const runnerproto::ExecutionScope& scope) {
  CapabilityLease lease;
  lease.lease_id = "lease-granted";
  lease.capabilities = std::vector<std::string>{std::move(capability)};
  lease.scope = scope;
  lease.expires_at = base::Time::Now().Add(std::chrono::hours(1));
  return lease;
}

// What the fakes were asked, shared by all of them.
struct Seen {
  // Needed because a handler may call a fake from another thread, as when a test runs a write
  // through std::async, while the test reads the record.
  base::Mutex mu;
  std::vector<std::string> calls KV_GUARDED_BY(mu);
  std::optional<CapabilityLease> lease KV_GUARDED_BY(mu);  // of the last call that carries one
  void Add(std::string call, const std::optional<CapabilityLease>& l = std::nullopt) {
    base::MutexLock lock(mu);
    calls.push_back(std::move(call));
    // Assigned on every Add, so a call recorded without a lease clears an earlier one: after a
    // write with a lease, "fs.list" leaves Lease() empty.
    lease = l;
  }
  // Returns a copy made under the lock, so the caller can compare it while further calls are being
  // recorded.
  std::vector<std::string> Calls() {
    base::MutexLock lock(mu);
    return calls;
  }
  std::optional<CapabilityLease> Lease() {
    base::MutexLock lock(mu);
    return lease;
  }
};

class FakeFiles final : public FileService {
 public:
  explicit FakeFiles(Seen* seen) : seen_(seen) {}
  // Copied into the result of every Write. It has no lock, so set it before the write starts.
  runnerproto::FSWriteResponse write_answer;

  base::Result<runnerproto::FSListResponse> List(const base::Context&, const runnerproto::FSListRequest&) override {
    seen_->Add("fs.list");
    return runnerproto::FSListResponse{};
  }
  base::Result<runnerproto::FSRawReadResponse> RawRead(const base::Context&,
                                                       const runnerproto::FSRawReadRequest&) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::FSReadResponse> Read(const base::Context&, const runnerproto::FSReadRequest&) override {
    // Has a text of its own, so a test can tell this failure from the "unused" of the other
    // methods.
    return base::Unexpected("read failed");
  }
  base::Result<runnerproto::FSSearchResponse> Search(const base::Context&, const runnerproto::FSSearchRequest&) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::FSStatResponse> Stat(const base::Context&, const runnerproto::FSStatRequest&) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::FSWriteResponse> Write(const base::Context&, const runnerproto::FSWriteRequest& req) override {
    // Records the lease as it arrived, which is how a test tells a granted lease from one the
    // request carried.
    seen_->Add("fs.write " + req.request.path, req.request.lease);
    return write_answer;
  }

 private:
  Seen* seen_;
};

class FakeCommands final : public CommandService {
 public:
  explicit FakeCommands(Seen* seen) : seen_(seen) {}
  runnerproto::CommandRunResponse answer;
  base::Result<runnerproto::CommandRunResponse> Run(const base::Context&, const runnerproto::CommandRunRequest& req) override {
    // Records the command unaltered, including any spaces around it.
    seen_->Add("command.run " + req.command, req.lease);
    return answer;
  }

 private:
  Seen* seen_;
};

class FakeGit final : public GitService {
 public:
  explicit FakeGit(Seen* seen) : seen_(seen) {}
// Defines an override that ignores its arguments, records nothing and fails. Because of override,
// a name or type that does not match GitService stops the build. The macro is undefined after the
// list so that it does not leak into the files that include this header.
#define KV_UNUSED_GIT(Op, Req, Resp)                                                               \
  base::Result<runnerproto::Resp> Op(const base::Context&, const runnerproto::Req&) override {    \
    return base::Unexpected("unused");                                                             \
  }
  KV_UNUSED_GIT(ApplyHunk, GitApplyHunkRequest, GitApplyHunkResponse)
  KV_UNUSED_GIT(Branches, GitBranchesRequest, GitBranchesResponse)
  KV_UNUSED_GIT(Commit, GitCommitRequest, GitCommitResponse)
  KV_UNUSED_GIT(CommitFiles, GitCommitFilesRequest, GitCommitFilesResponse)
  KV_UNUSED_GIT(Diffs, GitDiffsRequest, GitDiffsResponse)
  KV_UNUSED_GIT(Fetch, GitFetchRequest, GitFetchResponse)
  KV_UNUSED_GIT(History, GitHistoryRequest, GitHistoryResponse)
  KV_UNUSED_GIT(Publish, GitPublishRequest, GitPublishResponse)
  KV_UNUSED_GIT(Push, GitPushRequest, GitPushResponse)
  KV_UNUSED_GIT(Restore, GitRestoreRequest, GitRestoreResponse)
  KV_UNUSED_GIT(Status, GitStatusRequest, GitStatusResponse)
  KV_UNUSED_GIT(Switch, GitSwitchRequest, GitSwitchResponse)
  KV_UNUSED_GIT(Sync, GitSyncRequest, GitSyncResponse)
#undef KV_UNUSED_GIT
  base::Result<runnerproto::GitStageResponse> Stage(const base::Context&, const runnerproto::GitStageRequest& req) override {
    // The one git operation here that records its call and succeeds.
    seen_->Add("git.stage", req.lease);
    runnerproto::GitStageResponse resp;
    resp.status.result.ok = true;
    return resp;
  }

 private:
  Seen* seen_;
};

// Left open for FakeRecoverableProjects to derive from, which is also why seen_ is protected.
class FakeProjects : public ProjectService {
 public:
  explicit FakeProjects(Seen* seen) : seen_(seen) {}
  runnerproto::ProjectMaterializeResponse answer;
  // When set, Materialize returns this text as its error instead of answer.
  std::optional<std::string> fail;

  base::Result<runnerproto::EnvironmentCapabilitiesResponse> EnvironmentCapabilities(
      const base::Context&, const runnerproto::EnvironmentCapabilitiesRequest&) override {
    runnerproto::EnvironmentCapabilitiesResponse r;
    r.result.ok = true;
    return r;
  }
  base::Result<runnerproto::ProjectMaterializeResponse> Materialize(const base::Context&,
                                                                    const runnerproto::ProjectMaterializeRequest& req) override {
    // Recorded before fail is looked at, so a failed attempt still shows up in Seen.
    seen_->Add("project.materialize", req.lease);
    if (fail) return base::Unexpected(*fail);
    return answer;
  }
  base::Result<runnerproto::ProjectProbeResponse> Probe(const base::Context&, const runnerproto::ProjectProbeRequest&) override {
    return runnerproto::ProjectProbeResponse{};
  }

 protected:
  Seen* seen_;
};

// One object with both interfaces. FakeProjects lacks the recovery one, so choosing between the
// two decides whether a status request can be served.
class FakeRecoverableProjects final : public FakeProjects, public ProjectMaterializationRecoveryService {
 public:
  using FakeProjects::FakeProjects;
  base::Result<runnerproto::ProjectMaterializationStatusResponse> MaterializationStatus(
      const base::Context&, const runnerproto::ProjectMaterializationStatusRequest& req) override {
    runnerproto::ProjectMaterializationStatusResponse resp;
    // Copied from the request so that a test can see its own id come back.
    resp.operation_id = req.operation_id;
    resp.found = true;
    return resp;
  }
};

class FakeSkills final : public SkillService {
 public:
  explicit FakeSkills(Seen* seen) : seen_(seen) {}
  base::Result<runnerproto::SkillInstallResponse> Install(const base::Context&, const runnerproto::SkillInstallRequest& req) override {
    // Recorded before failing, so a test can tell a service failure from a refusal that never got
    // this far.
    seen_->Add("skill.install", req.lease);
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::SkillListResponse> List(const base::Context&, const runnerproto::SkillListRequest&) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::SkillResolveResponse> Resolve(const base::Context&, const runnerproto::SkillResolveRequest&) override {
    return base::Unexpected("unused");
  }

 private:
  Seen* seen_;
};

// Opening a terminal prints one line at once through the emit function.
class FakeTerminals final : public TerminalService {
 public:
  explicit FakeTerminals(Seen* seen) : seen_(seen) {}
  base::Result<runnerproto::TerminalCloseResponse> Close(const base::Context&, const runnerproto::TerminalCloseRequest&) override {
    // Reports success for any terminal, whether or not it was opened, and leaves no record.
    runnerproto::TerminalCloseResponse resp;
    resp.result.ok = true;
    resp.closed = true;
    return resp;
  }
  base::Status Input(const base::Context&, const runnerproto::TerminalInput& in) override {
    seen_->Add("terminal.input " + in.terminal_id);
    return base::Ok();
  }
  base::Result<runnerproto::TerminalOpenResponse> Open(const base::Context&, const runnerproto::TerminalOpenRequest& req,
                                                       EmitFunc emit) override {
    seen_->Add("terminal.open", req.lease);
    runnerproto::TerminalOutput out;
    out.terminal_id = req.terminal_id;
    out.data = std::vector<std::uint8_t>{'h', 'i'};
    // Sent before the response is built, so the output goes ahead of whatever the handler sends
    // once Open returns. If emit reports failure, the open fails as well.
    if (!emit(Message(out))) return base::Unexpected("emit failed");
    runnerproto::TerminalOpenResponse resp;
    resp.result.ok = true;
    resp.terminal_id = req.terminal_id;
    // Makes the answered directory differ from the requested one, "sub" becoming "/work/sub", so a
    // test can see which of the two was used.
    resp.cwd = "/work/" + req.cwd;
    resp.pid = 4242;
    return resp;
  }
  base::Status Resize(const base::Context&, const runnerproto::TerminalResize&) override { return base::Ok(); }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }

 private:
  Seen* seen_;
};

// Needs no Seen, since it records nothing; a test sees its effect through the emitted message and
// the answers. Start sends one change before it returns and fails if that cannot be emitted.
class FakeWatches final : public WatchService {
 public:
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  base::Result<runnerproto::WatchStartResponse> Start(const base::Context&, const runnerproto::WatchStartRequest& req,
                                                      EmitFunc emit) override {
    runnerproto::WorkspaceChanged changed;
    changed.watch_id = req.watch_id;
    changed.changes = {{.path = "a.txt", .kind = "updated"}};
    if (!emit(Message(changed))) return base::Unexpected("emit failed");
    return runnerproto::WatchStartResponse{.started = true, .error = ""};
  }
  base::Result<runnerproto::WatchStopResponse> Stop(const base::Context&, const runnerproto::WatchStopRequest&) override {
    return runnerproto::WatchStopResponse{.stopped = true};
  }
};

// A write that asks for permission first.
inline runnerproto::FSWriteRequest AskingWrite() {
  runnerproto::FSWriteRequest req;
  req.request.scope = CompleteScope();
  req.request.path = "src/a.txt";
  req.content = "x";
  // Together with the absent lease this makes a handler ask; a test that adds a lease or changes
  // the mode gets a write that does not.
  req.permission_mode = "ask";
  return req;
}

// The engine's answers to a permission request.
inline std::string Grant(const CapabilityLease& lease) {
  // The encoded lease is already JSON, so it is inserted without quotes. The option id is one of
  // the two that the permission request offers.
  return R"({"outcome":"selected","option_id":"allow_once","lease":)" + base::Encode(lease).value() + "}";
}
// A rejection also has the outcome "selected"; it differs from a grant by its option id and by
// carrying no lease.
inline constexpr std::string_view kReject = R"({"outcome":"selected","option_id":"reject_once"})";

}  // namespace kelvara::runner
