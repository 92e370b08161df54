// The services the runner client consumes to answer the engine's workspace
// and sandbox requests. Abstract so that each service lives in a component
// of its own (and a test hands in a fake) without depending on the runner.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "resources/processes/lister.h"
#include "runnerproto/command_messages.h"
#include "runnerproto/environment_messages.h"
#include "runnerproto/fs_messages.h"
#include "runnerproto/git_identity_messages.h"
#include "runnerproto/git_messages.h"
#include "runnerproto/git_mutation_messages.h"
#include "runnerproto/git_network_messages.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/preview_messages.h"
#include "runnerproto/project_messages.h"
#include "runnerproto/sandbox_processes.h"
#include "runnerproto/skill_messages.h"
#include "runnerproto/terminal_messages.h"
#include "runnerproto/watch_messages.h"
#include "runnerservices/runner_message.h"

namespace kelvara::runnerservices {

// The turn attachment store, defined with the turn attachments; the runner
// only hands it on.
class AttachmentStore;

// Hands one runner message to the link (the notification method comes from
// the record's type); fails when it could not be sent.
using EmitFunc = std::function<base::Status(const Message&)>;

// Lists, reads, searches, stats and writes files of the workspace.
class FileService {
 public:
  virtual ~FileService() = default;
  virtual base::Result<runnerproto::FSListResponse> List(const base::Context&, const runnerproto::FSListRequest&) = 0;
  virtual base::Result<runnerproto::FSRawReadResponse> RawRead(const base::Context&, const runnerproto::FSRawReadRequest&) = 0;
  virtual base::Result<runnerproto::FSReadResponse> Read(const base::Context&, const runnerproto::FSReadRequest&) = 0;
  virtual base::Result<runnerproto::FSSearchResponse> Search(const base::Context&, const runnerproto::FSSearchRequest&) = 0;
  virtual base::Result<runnerproto::FSStatResponse> Stat(const base::Context&, const runnerproto::FSStatRequest&) = 0;
  virtual base::Result<runnerproto::FSWriteResponse> Write(const base::Context&, const runnerproto::FSWriteRequest&) = 0;
};

// The git requests of the workspace: status, history, diffs, staging,
// commits, branches and the network operations.
class GitService {
 public:
  virtual ~GitService() = default;
  virtual base::Result<runnerproto::GitApplyHunkResponse> ApplyHunk(const base::Context&, const runnerproto::GitApplyHunkRequest&) = 0;
  virtual base::Result<runnerproto::GitBranchesResponse> Branches(const base::Context&, const runnerproto::GitBranchesRequest&) = 0;
  virtual base::Result<runnerproto::GitCommitResponse> Commit(const base::Context&, const runnerproto::GitCommitRequest&) = 0;
  virtual base::Result<runnerproto::GitCommitFilesResponse> CommitFiles(const base::Context&, const runnerproto::GitCommitFilesRequest&) = 0;
  virtual base::Result<runnerproto::GitDiffsResponse> Diffs(const base::Context&, const runnerproto::GitDiffsRequest&) = 0;
  virtual base::Result<runnerproto::GitFetchResponse> Fetch(const base::Context&, const runnerproto::GitFetchRequest&) = 0;
  virtual base::Result<runnerproto::GitHistoryResponse> History(const base::Context&, const runnerproto::GitHistoryRequest&) = 0;
  virtual base::Result<runnerproto::GitPublishResponse> Publish(const base::Context&, const runnerproto::GitPublishRequest&) = 0;
  virtual base::Result<runnerproto::GitPushResponse> Push(const base::Context&, const runnerproto::GitPushRequest&) = 0;
  virtual base::Result<runnerproto::GitRestoreResponse> Restore(const base::Context&, const runnerproto::GitRestoreRequest&) = 0;
  virtual base::Result<runnerproto::GitStageResponse> Stage(const base::Context&, const runnerproto::GitStageRequest&) = 0;
  virtual base::Result<runnerproto::GitStatusResponse> Status(const base::Context&, const runnerproto::GitStatusRequest&) = 0;
  virtual base::Result<runnerproto::GitSwitchResponse> Switch(const base::Context&, const runnerproto::GitSwitchRequest&) = 0;
  virtual base::Result<runnerproto::GitSyncResponse> Sync(const base::Context&, const runnerproto::GitSyncRequest&) = 0;
};

// Configures the git identity commits are made with.
class GitIdentityService {
 public:
  virtual ~GitIdentityService() = default;
  virtual base::Result<runnerproto::OperationResult> Configure(const base::Context&, const runnerproto::RuntimeGitIdentityConfigureRequest&) = 0;
};

// Runs one command to completion.
class CommandService {
 public:
  virtual ~CommandService() = default;
  virtual base::Result<runnerproto::CommandRunResponse> Run(const base::Context&, const runnerproto::CommandRunRequest&) = 0;
};

// Materializes and probes projects; reports the environment's capabilities.
class ProjectService {
 public:
  virtual ~ProjectService() = default;
  virtual base::Result<runnerproto::EnvironmentCapabilitiesResponse> EnvironmentCapabilities(
      const base::Context&, const runnerproto::EnvironmentCapabilitiesRequest&) = 0;
  virtual base::Result<runnerproto::ProjectMaterializeResponse> Materialize(const base::Context&, const runnerproto::ProjectMaterializeRequest&) = 0;
  virtual base::Result<runnerproto::ProjectProbeResponse> Probe(const base::Context&, const runnerproto::ProjectProbeRequest&) = 0;
};

// Optional; looked for on the configured ProjectService.
class ProjectMaterializationRecoveryService {
 public:
  virtual ~ProjectMaterializationRecoveryService() = default;
  virtual base::Result<runnerproto::ProjectMaterializationStatusResponse> MaterializationStatus(
      const base::Context&, const runnerproto::ProjectMaterializationStatusRequest&) = 0;
};

// Installs, lists and resolves skills.
class SkillService {
 public:
  virtual ~SkillService() = default;
  virtual base::Result<runnerproto::SkillInstallResponse> Install(const base::Context&, const runnerproto::SkillInstallRequest&) = 0;
  virtual base::Result<runnerproto::SkillListResponse> List(const base::Context&, const runnerproto::SkillListRequest&) = 0;
  virtual base::Result<runnerproto::SkillResolveResponse> Resolve(const base::Context&, const runnerproto::SkillResolveRequest&) = 0;
};

// Interactive terminals; their output is handed to `emit`.
class TerminalService {
 public:
  virtual ~TerminalService() = default;
  virtual base::Result<runnerproto::TerminalCloseResponse> Close(const base::Context&, const runnerproto::TerminalCloseRequest&) = 0;
  virtual base::Status Input(const base::Context&, const runnerproto::TerminalInput&) = 0;
  virtual base::Result<runnerproto::TerminalOpenResponse> Open(const base::Context&, const runnerproto::TerminalOpenRequest&, EmitFunc emit) = 0;
  virtual base::Status Resize(const base::Context&, const runnerproto::TerminalResize&) = 0;
  // Closes every terminal.
  virtual base::Status Shutdown(const base::Context&) = 0;
};

// Watches of workspace folders; their changes are handed to `emit`.
class WatchService {
 public:
  virtual ~WatchService() = default;
  // Stops every watch.
  virtual base::Status Shutdown(const base::Context&) = 0;
  virtual base::Result<runnerproto::WatchStartResponse> Start(const base::Context&, const runnerproto::WatchStartRequest&, EmitFunc emit) = 0;
  virtual base::Result<runnerproto::WatchStopResponse> Stop(const base::Context&, const runnerproto::WatchStopRequest&) = 0;
};

// The ports a preview can forward to.
class PreviewService {
 public:
  virtual ~PreviewService() = default;
  // Whether port forwarding works on this machine.
  virtual bool Available() = 0;
  virtual base::Result<runnerproto::PreviewPortsListResponse> ListPorts(const base::Context&) = 0;
  // Calls `report` whenever the ports change; returns when ctx ends.
  virtual base::Status ObservePorts(const base::Context&,
                                    std::function<void(const runnerproto::PreviewPortsListResponse&)> report) = 0;
};

// Lists the sandbox's processes below the given roots.
class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  virtual base::Result<runnerproto::SandboxProcessesListResponse> List(
      const base::Context&, const std::vector<processes::Root>& roots) = 0;
};

// Optional; looked for on the ACP turn runner, then on the terminal service.
class ProcessRootReporter {
 public:
  virtual ~ProcessRootReporter() = default;
  virtual std::vector<processes::Root> ProcessRoots() = 0;
};

// Optional; looked for on the ACP turn runner and on the terminal service,
// whose running work the census counts.
class RuntimeWorkObserver {
 public:
  virtual ~RuntimeWorkObserver() = default;
  virtual base::Result<base::RawJSON> RuntimeWorkCensus() = 0;
};

}  // namespace kelvara::runnerservices
