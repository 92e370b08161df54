// The interfaces through which the runner client reaches the services,
// turn runners and factories of the other subsystems. Each is installed on
// the Client before its first connection and read without a lock after.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "resources/processes/lister.h"
#include "runner/callback_port.h"
#include "runner/runner_message.h"
#include "runner/turn_selection_journal.h"
#include "runnerproto/command_messages.h"
#include "runnerproto/environment_messages.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/fs_messages.h"
#include "runnerproto/git_identity_messages.h"
#include "runnerproto/git_messages.h"
#include "runnerproto/git_mutation_messages.h"
#include "runnerproto/git_network_messages.h"
#include "runnerproto/kelvara_tools.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/preview_messages.h"
#include "runnerproto/project_messages.h"
#include "runnerproto/remote_mcp_bundle.h"
#include "runnerproto/runtime_inventory.h"
#include "runnerproto/sandbox_processes.h"
#include "runnerproto/session_control.h"
#include "runnerproto/session_state.h"
#include "runnerproto/skill_messages.h"
#include "runnerproto/terminal_messages.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_selection.h"
#include "runnerproto/turn_steering.h"
#include "runnerproto/watch_messages.h"

namespace kelvara::runner {

class LLMAdapter;  // the model adapter of a direct-model turn
class AttachmentStore;

// Hands one runner message to the link (the notification method comes from
// the record's type); fails when it could not be sent.
using EmitFunc = std::function<base::Status(const Message&)>;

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

class GitIdentityService {
 public:
  virtual ~GitIdentityService() = default;
  virtual base::Result<runnerproto::OperationResult> Configure(const base::Context&, const runnerproto::RuntimeGitIdentityConfigureRequest&) = 0;
};

class CommandService {
 public:
  virtual ~CommandService() = default;
  virtual base::Result<runnerproto::CommandRunResponse> Run(const base::Context&, const runnerproto::CommandRunRequest&) = 0;
};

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

class SkillService {
 public:
  virtual ~SkillService() = default;
  virtual base::Result<runnerproto::SkillInstallResponse> Install(const base::Context&, const runnerproto::SkillInstallRequest&) = 0;
  virtual base::Result<runnerproto::SkillListResponse> List(const base::Context&, const runnerproto::SkillListRequest&) = 0;
  virtual base::Result<runnerproto::SkillResolveResponse> Resolve(const base::Context&, const runnerproto::SkillResolveRequest&) = 0;
};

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

class WatchService {
 public:
  virtual ~WatchService() = default;
  // Stops every watch.
  virtual base::Status Shutdown(const base::Context&) = 0;
  virtual base::Result<runnerproto::WatchStartResponse> Start(const base::Context&, const runnerproto::WatchStartRequest&, EmitFunc emit) = 0;
  virtual base::Result<runnerproto::WatchStopResponse> Stop(const base::Context&, const runnerproto::WatchStopRequest&) = 0;
};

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

// The agent turn runner. Its optional companions below are looked for on
// the same object (dynamic_cast) at the moment of use.
class ACPTurnRunner {
 public:
  virtual ~ACPTurnRunner() = default;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> ConnectSession(
      const base::Context&, const runnerproto::ConnectACPSessionRequest&, CallbackPort& callback, EmitFunc emit) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> GetSessionState(const base::Context&, std::string_view chat_id) = 0;
  virtual bool HandlesProvider(std::string_view provider) = 0;
  virtual base::Status RunTurn(const base::Context&, const runnerproto::DispatchTurn&, CallbackPort& callback, EmitFunc emit) = 0;
  virtual base::Status SetDebugEnabled(const base::Context&, bool enabled, EmitFunc emit) = 0;
  virtual base::Status SetRuntimeConfig(const base::Context&, const runnerproto::SetACPRuntimeConfigRequest&, EmitFunc emit) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionConfigOption(
      const base::Context&, std::string_view chat_id, std::string_view config_id, std::string_view value) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionMode(
      const base::Context&, std::string_view chat_id, std::string_view mode_id) = 0;
  virtual base::Result<runnerproto::StopACPProcessResponse> StopProcess(const base::Context&, const runnerproto::StopACPProcessRequest&) = 0;
};

class ACPTurnSteering {
 public:
  virtual ~ACPTurnSteering() = default;
  virtual base::Status AcknowledgeSteering(std::string_view turn_id, std::string_view dispatch_digest) = 0;
  virtual base::Result<runnerproto::TurnSteerReceipt> SteerTurn(const base::Context&, const runnerproto::TurnSteerRequest&) = 0;
  virtual base::Result<runnerproto::TurnSteerStatusResponse> SteeringStatus(
      const runnerproto::TurnSteerStatusRequest&, std::string_view runner_process_instance_id) = 0;
  virtual base::Status ValidateSteeringAcknowledgement(std::string_view turn_id, std::string_view dispatch_digest) = 0;
};

class ACPTurnRelease {
 public:
  virtual ~ACPTurnRelease() = default;
  // Returns when the agent process has released the turn.
  virtual base::Status AwaitTurnRelease(const base::Context&, std::string_view turn_id, std::string_view dispatch_digest) = 0;
};

class ACPTurnSelectionApplier {
 public:
  virtual ~ACPTurnSelectionApplier() = default;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> ApplyTurnSelection(
      const base::Context&, const runnerproto::TurnSelectionApplyRequest&, TurnSelectionApplyProgress& progress) = 0;
};

class RuntimeWorkObserver {
 public:
  virtual ~RuntimeWorkObserver() = default;
  virtual base::Result<base::RawJSON> RuntimeWorkCensus() = 0;
};

class ManagedLoginRunner {
 public:
  virtual ~ManagedLoginRunner() = default;
  virtual bool WritesManagedLogins() = 0;
};

class SavedSessionsRunner {
 public:
  virtual ~SavedSessionsRunner() = default;
  virtual bool KeepsSavedSessions() = 0;
};

// Whether agents get the native product tools.
class NativeKelvaraToolsSwitch {
 public:
  virtual ~NativeKelvaraToolsSwitch() = default;
  virtual bool NativeKelvaraToolsEnabled() = 0;
};

// Ends steering of a turn that is being cancelled.
class SteeringCanceller {
 public:
  virtual ~SteeringCanceller() = default;
  virtual void CancelSteeringTurn(std::string_view turn_id) = 0;
};

// One reserved place in a chat's ordered session delivery; the first of
// Discard and Publish takes effect, once.
class ACPSessionEventCapture {
 public:
  virtual ~ACPSessionEventCapture() = default;
  virtual void Discard() = 0;
  virtual base::Status Publish(std::vector<Message> messages) = 0;
};
using ACPSessionEventCaptureFactory = std::function<std::shared_ptr<ACPSessionEventCapture>(std::string_view chat_id)>;

class ACPSessionEventCaptureConfigurer {
 public:
  virtual ~ACPSessionEventCaptureConfigurer() = default;
  virtual void SetSessionEventCaptureFactory(ACPSessionEventCaptureFactory factory) = 0;
};

// An LLM tool offered to a direct-model turn.
struct LLMTool {
  std::string name;
  std::string description;
  base::RawJSON input_schema;
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  virtual base::Result<std::string> Execute(const base::Context&, std::string_view tool_call_id,
                                            std::string_view tool_name, const base::RawJSON& arguments) = 0;
  virtual std::vector<LLMTool> Tools() = 0;
};

// Offers no tools and returns an empty result.
class EmptyToolExecutor final : public ToolExecutor {
 public:
  base::Result<std::string> Execute(const base::Context&, std::string_view, std::string_view,
                                    const base::RawJSON&) override {
    return std::string();
  }
  std::vector<LLMTool> Tools() override { return {}; }
};

// What a direct-model turn's tool executor is built from.
struct ToolExecutorRequest {
  std::shared_ptr<AttachmentStore> attachment_store;
  std::string working_dir;
  CallbackPort* callback = nullptr;
  std::string turn_id;
  std::string chat_id;
  std::optional<runnerproto::RemoteMCPBundle> remote_mcp;
  std::optional<runnerproto::KelvaraTools> kelvara_tools;
  std::optional<runnerproto::SorvelEvaluation> sorvel_evaluation;
  runnerproto::ExecutionScope scope;
};

using AdapterFactory = std::function<base::Result<std::shared_ptr<LLMAdapter>>(const runnerproto::DispatchTurn&)>;
using ToolExecutorFactory = std::function<base::Result<std::shared_ptr<ToolExecutor>>(const ToolExecutorRequest&)>;

// The errors of requests whose service is not configured.
const base::Error& ErrFileServiceNotConfigured();
const base::Error& ErrGitServiceNotConfigured();
const base::Error& ErrCommandServiceNotConfigured();
const base::Error& ErrProjectServiceNotConfigured();
const base::Error& ErrSkillServiceNotConfigured();
const base::Error& ErrTerminalServiceNotConfigured();
const base::Error& ErrWatchServiceNotConfigured();
const base::Error& ErrPreviewServiceNotConfigured();
const base::Error& ErrProcessListerNotConfigured();
const base::Error& ErrACPRunnerNotConfigured();

}  // namespace kelvara::runner
