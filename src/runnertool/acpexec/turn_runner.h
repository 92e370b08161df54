// The runner's ACP turn runner: it owns the agent manager (one agent
// process per chat) and the per-chat bookkeeping that turns and the
// session controls share, and runs a dispatched turn from its prompt to
// the turn's messages.
//
// Lock order: a chat's process-resource lifecycle mutex is taken before the
// agent manager's chat mutex. Every other mutex here is a leaf: each table
// is read and written only under its own lock, and function values taken
// from a table are called after the lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "config/system_config.h"
#include "logging/logger.h"
#include "platform/environment.h"
#include "providers/acp/manager.h"
#include "runner/callback_port.h"
#include "runner/client_services.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/runtime_work_admission.h"
#include "runnerproto/session_state.h"
#include "runnerproto/turn_dispatch.h"
#include "runnertool/acpexec/provider_convergence.h"
#include "runnertool/acpexec/turn_hooks.h"
#include "runnertool/acpexec/turn_steering.h"

namespace kelvara::acpexec {

// The sandbox MCP gateway: MCP mounts then use gateway addresses. The
// token is a secret and is never logged.
struct SandboxGateway {
  std::string url;
  std::string mcp_token;
};

// What New is built from. Plain data; every field may be left empty.
struct RunnerOptions {
  // Empty: the process-wide logger.
  logging::Logger logger;
  // Empty: the system configuration loaded from its files.
  std::optional<config::SystemConfig> system_config;
  // Agents may reach any file, not only the turn's work folder.
  bool trust_all_paths = false;
  // The private native state root (empty: the user's default root).
  std::string session_state_root;
  // The folder of materialised turn attachments (empty: below the state root).
  std::string attachment_root;
  std::vector<std::string> sandbox_skills;
  // A device runner uses the machine's own agents and opens no chat homes.
  bool device_runner = false;
  std::optional<SandboxGateway> sandbox_gateway;
  // The agent-program and bridge layers; while absent, what needs them
  // answers "not configured".
  std::shared_ptr<AgentStarts> agent_starts;
  std::shared_ptr<ChatBridges> chat_bridges;
};

// "acpexec: agent starts are not configured" / "... MCP bridges ...".
const base::Error& ErrAgentStartsNotConfigured();
const base::Error& ErrChatBridgesNotConfigured();
// The shared refusal of a private state root that is not absolute.
const base::Error& ErrNativeStateUnavailable();

// The ACP turn runner. Every method may be called from several tasks at
// once; held through a shared_ptr (New).
class Runner final : public runner::ACPTurnRunner,
                     public runner::ManagedLoginRunner,
                     public runner::SavedSessionsRunner,
                     public runner::NativeKelvaraToolsSwitch,
                     public runner::ProcessRootReporter,
                     public runner::RuntimeWorkObserver,
                     public runner::ACPTurnSelectionApplier,
                     public runner::ACPSessionEventCaptureConfigurer,
                     public runner::ACPTurnSteering,
                     public runner::SteeringCanceller,
                     public runner::ACPTurnRelease,
                     public std::enable_shared_from_this<Runner> {
 public:
  // Never fails: chat homes that cannot be opened are logged and leave
  // managed agents unable to start.
  static std::shared_ptr<Runner> New(RunnerOptions options);
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // True when the turn of that provider belongs to this runner rather than
  // to a direct-model turn.
  bool HandlesProvider(std::string_view provider) override;
  // Replaces the provider predicate (the default asks the catalogue).
  void SetProviderPredicate(std::function<bool(std::string_view)> handles);

  base::Status RunTurn(const base::Context& ctx, const runnerproto::DispatchTurn& dispatch,
                       runner::CallbackPort& callback, runner::EmitFunc emit) override;
  // RunTurn with a callback port that may be absent (no engine callbacks:
  // no history provider, permission requests denied, no checkpoint).
  base::Status RunTurnWith(const base::Context& ctx, const runnerproto::DispatchTurn& dispatch,
                           runner::CallbackPort* callback, runner::EmitFunc emit);

  // The session controls: connect, state, debug, mode, config and stop.
  base::Result<runnerproto::ACPSessionStateSnapshot> ConnectSession(
      const base::Context&, const runnerproto::ConnectACPSessionRequest&, runner::CallbackPort&,
      runner::EmitFunc) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> GetSessionState(const base::Context&,
                                                                     std::string_view) override;
  base::Status SetDebugEnabled(const base::Context&, bool, runner::EmitFunc) override;
  base::Status SetRuntimeConfig(const base::Context&, const runnerproto::SetACPRuntimeConfigRequest&,
                                runner::EmitFunc) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionConfigOption(
      const base::Context&, std::string_view, std::string_view, std::string_view) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionMode(const base::Context&,
                                                                    std::string_view,
                                                                    std::string_view) override;
  base::Result<runnerproto::StopACPProcessResponse> StopProcess(
      const base::Context&, const runnerproto::StopACPProcessRequest&) override;

  bool WritesManagedLogins() override;
  bool KeepsSavedSessions() override;
  bool NativeKelvaraToolsEnabled() override;

  // Stops every agent process and releases the chat homes and bridges; runs
  // once, and every call returns the first call's result.
  base::Status ShutdownAndWait();

  const std::shared_ptr<acp::Manager>& GetManager() const { return manager_; }
  // The sandbox skill folders that passed their check, in the given order.
  const std::vector<std::string>& SandboxSkills() const { return sandbox_skills_; }
  bool AgentHomesAvailable() const { return agent_homes_open_; }
  // The folder below which turn attachments are materialised; may be empty.
  std::string AttachmentStoreRoot() const;

  // Checkpoint reports in flight, for the work census: chat → sequence.
  std::uint64_t BeginCheckpointReport(std::string_view chat_id, std::string_view session_id);
  void CompleteCheckpointReport(std::string_view chat_id, std::uint64_t seq);
  std::map<std::string, std::uint64_t, std::less<>> CheckpointReportsInFlight() const;

  // Starts the checkpoint report of a sent prompt; `handed_off` blocks until
  // the prompt's handoff settled and answers whether the agent got it. The
  // returned function blocks until the report is over.
  std::function<void()> ReportCheckpoint(const base::Context& ctx, runner::CallbackPort* callback,
                                         std::string_view acp_session_id,
                                         std::function<bool()> handed_off,
                                         const runnerproto::DispatchTurn& dispatch);

  // Agent terminals running; a negative count makes the census unavailable.
  void ObserveNativeTerminalWork(std::int64_t delta);

  // Process observation (lifecycle_log.cpp).
  // The live agents' and their terminals' processes, by chat id.
  std::vector<processes::Root> ProcessRoots() override;
  // The ACP side's running work as an encoded RuntimeWorkCensus.
  base::Result<base::RawJSON> RuntimeWorkCensus() override;
  base::Result<runnerproto::RuntimeWorkCensus> CountRuntimeWork();
  // The source of the chat's terminal PIDs, replacing the previous turn's;
  // a source that reports none is forgotten.
  void RememberTurnTerminals(std::string_view chat_id, std::function<std::vector<int>()> source);
  // One log record per agent start or stop, with the chat's scope.
  void LogAgentLifecycle(const acp::AgentLifecycleEvent& event) const;

  // Session state (session_state.cpp).
  base::Result<runnerproto::ACPSessionStateSnapshot> ApplyTurnSelection(
      const base::Context& ctx, const runnerproto::TurnSelectionApplyRequest& req,
      runner::TurnSelectionApplyProgress& progress) override;
  void SetSessionEventCaptureFactory(runner::ACPSessionEventCaptureFactory factory) override;
  // Listens to the process's session events; a new process of the chat
  // raises the chat's generation.
  void EnsureSessionStateSubscription(std::string_view chat_id, std::string_view workspace_id,
                                      const std::shared_ptr<acp::Process>& process, const runner::EmitFunc& emit);
  runnerproto::ACPSessionStateSnapshot NextSessionStateSnapshot(std::string_view chat_id,
                                                                std::string_view workspace_id);
  runnerproto::ACPSessionStateSnapshot CurrentSessionStateSnapshot(std::string_view chat_id,
                                                                   std::string_view workspace_id);
  std::uint64_t CurrentSessionStateGeneration(std::string_view chat_id);
  void ReportConfigCacheSnapshot(std::string_view chat_id, std::string_view workspace_id,
                                 const runner::EmitFunc& emit);
  // Stores a trimmed copy unless it says nothing; a blank user id is the given one.
  void RememberConfigCacheProvenance(std::string_view chat_id, std::string_view user_id,
                                     const std::optional<runnerproto::ACPConfigCacheProvenance>& provenance);
  std::optional<runnerproto::ACPConfigCacheProvenance> ConfigCacheProvenanceForChat(std::string_view chat_id) const;

  // Stops the chat's live process when it runs another provider and records
  // it as the chat's pending replacement. The caller holds the chat's
  // process-resource lifecycle lock.
  base::Status ConvergeLiveACPProcessToProvider(std::string_view chat_id, std::string_view provider_name);

  // The chat's temporary work folder (session_connect.cpp).
  base::Result<std::string> RunnerTemporaryWorkdir(std::string_view chat_id);
  void MarkTemporaryWorkdirStart(std::string_view chat_id);
  void BindTemporaryWorkdir(std::string_view chat_id, std::string_view process_id);
  base::Status SettleTemporaryWorkdirStartFailure(std::string_view chat_id);
  void CleanupTemporaryWorkdir(std::string_view chat_id);
  void CleanupTemporaryWorkdirForProcess(std::string_view chat_id, std::string_view process_id);
  void CleanupAllTemporaryWorkdirs();

  // Debug capture (debug_capture.cpp).
  // Subscribes the chat's debug forwarding to the process when it captures;
  // true when a new subscription was made.
  bool EnsureDebugSubscription(std::string_view workspace_id, std::string_view chat_id,
                               const std::shared_ptr<acp::Process>& process, const runner::EmitFunc& emit);
  // The process's held debug messages, oldest first.
  void EmitBufferedDebug(std::string_view workspace_id, const std::shared_ptr<acp::Process>& process,
                         const runner::EmitFunc& emit) const;
  void EmitACPProcessState(std::string_view workspace_id, std::string_view account_id,
                           const std::shared_ptr<acp::Process>& process, const runner::EmitFunc& emit) const;
  // The agent manager's process-stop hook.
  void HandleProcessStopped(const std::shared_ptr<acp::Process>& process);
  std::string WorkspaceIDForChat(std::string_view chat_id) const;
  std::string AccountIDForChat(std::string_view chat_id) const;
  // Steering a running turn (turn_steering.cpp).
  // Records the turn as steerable on the process that took its prompt,
  // replacing an earlier record of the same turn.
  std::shared_ptr<SteeringExecution> CaptureSteeringExecution(const base::Context& ctx,
                                                              const std::shared_ptr<acp::Process>& process,
                                                              const runnerproto::DispatchTurn& dispatch);
  // Delivers the message into the running prompt once per attempt; every
  // failure after the attempt is recorded is an outcome of the receipt.
  base::Result<runnerproto::TurnSteerReceipt> SteerTurn(const base::Context& ctx,
                                                        const runnerproto::TurnSteerRequest& req) override;
  base::Result<runnerproto::TurnSteerStatusResponse> SteeringStatus(
      const runnerproto::TurnSteerStatusRequest& req, std::string_view runner_process_instance_id) override;
  // A running turn with steering attempts loses its process: quarantined
  // now, stopped in the background once its prompt ended (at most 5 s
  // later). Turns without attempts, and ended turns, are left alone.
  void CancelSteeringTurn(std::string_view turn_id) override;
  // Marks the turn ended, gives attempts in flight their last grace and,
  // when the turn was fenced, stops its process: the error the turn then
  // fails with.
  std::optional<runnerproto::WireError> FinishSteeringExecution(const std::shared_ptr<SteeringExecution>& record);
  base::Status AwaitTurnRelease(const base::Context& ctx, std::string_view turn_id,
                                std::string_view dispatch_digest) override;
  // Passes when the turn has ended, every attempt settled and the process
  // released the turn; AcknowledgeSteering then forgets the record.
  base::Status ValidateSteeringAcknowledgement(std::string_view turn_id, std::string_view dispatch_digest) override;
  base::Status AcknowledgeSteering(std::string_view turn_id, std::string_view dispatch_digest) override;

  void RememberTurnScopeForTesting(std::string_view chat_id, std::string_view workspace_id,
                                   std::string_view account_id) {
    RememberScope(chat_id, workspace_id, account_id);
  }

 private:
  struct ProcessResourceLifecycle {
    base::Mutex mu;
    using Replaced = ReplacedACPProcess;
    std::optional<Replaced> provider_replacement KV_GUARDED_BY(mu);
  };
  struct Subscription {
    std::string process_id;
    std::function<void()> unsubscribe;
  };
  struct AgentScope {
    std::string workspace_id, account_id, user_id, project_id, session_id, root_chat_id;
  };
  struct TemporaryWorkdir {
    std::string path;
    std::string process_id;
    bool start_in_flight = false;
  };

  explicit Runner(RunnerOptions& options);

  void SettleSteeringLocked(SteeringExecution& record, SteeringAttempt& attempt, std::string_view outcome,
                            std::string_view reason) KV_REQUIRES(steering_mu_);
  std::optional<runnerproto::WireError> SteeringFailure(const SteeringExecution& record);
  base::Status ValidateSteeringAcknowledgementLocked(std::string_view turn_id, std::string_view dispatch_digest)
      KV_REQUIRES(steering_mu_);
  // The attachments written and the message turned into content blocks.
  base::Result<std::vector<base::RawJSON>> SteeringPrompt(const runnerproto::TurnSteerRequest& req,
                                                          const SteeringExecution& snapshot) const;

  std::shared_ptr<ProcessResourceLifecycle> ProcessResourceLifecycleFor(std::string_view chat_id);
  void RememberAgentScope(std::string_view chat_id, AgentScope scope);
  AgentScope AgentScopeForChat(std::string_view chat_id) const;
  std::map<std::string, std::vector<int>, std::less<>> TurnTerminalPIDs();
  // An empty account id keeps the chat's earlier one.
  void RememberScope(std::string_view chat_id, std::string_view workspace_id, std::string_view account_id);
  void RememberDebugEmitter(runner::EmitFunc emit);
  void EmitDebugMessage(const runner::Message& message) const;
  void RemoveDebugSubscription(std::string_view chat_id);
  void ClearDebugSubscriptions();
  runnerproto::ACPSessionStateSnapshot SessionStateSnapshot(std::string_view chat_id, std::string_view workspace_id,
                                                            std::int64_t seq, std::uint64_t generation) const;
  void HandleSessionStateEvent(const std::string& chat_id, const std::string& workspace_id,
                               const std::shared_ptr<acp::Process>& process, const runner::EmitFunc& emit,
                               const acp::ACPEvent& ev);
  void ClearSessionStateSubscriptions();

  base::Result<std::shared_ptr<acp::Process>> StartACPProcessForConnect(
      const base::Context& ctx, const runnerproto::ConnectACPSessionRequest& req,
      const std::optional<acp::Provider>& provider);

  // The chat's bookkeeping of a turn: its terminals, scope, agent scope,
  // config provenance and the emitter of debug messages.
  void RememberTurn(const runnerproto::DispatchTurn& dispatch,
                    const std::shared_ptr<acp::CapabilityHandler>& handler, const runner::EmitFunc& emit);

  const std::optional<SandboxGateway> sandbox_gateway_;

  base::Mutex steering_mu_;
  // Turn id → the steering record of the turn.
  std::map<std::string, std::shared_ptr<SteeringExecution>, std::less<>> steering_executions_
      KV_GUARDED_BY(steering_mu_);

  mutable base::Mutex work_census_mu_;
  std::int64_t native_terminal_work_ KV_GUARDED_BY(work_census_mu_) = 0;
  std::uint64_t checkpoint_report_sequence_ KV_GUARDED_BY(work_census_mu_) = 0;
  std::map<std::string, std::uint64_t, std::less<>> checkpoint_reports_
      KV_GUARDED_BY(work_census_mu_);

  std::shared_ptr<acp::Manager> manager_;
  const logging::Logger logger_;
  const std::string session_state_root_;
  const std::string attachment_root_;
  const bool device_runner_;
  std::vector<std::string> sandbox_skills_;
  const bool trust_all_paths_;
  const std::shared_ptr<AgentStarts> agent_starts_;
  const std::shared_ptr<ChatBridges> chat_bridges_;
  bool agent_homes_open_ = false;  // set by New only

  mutable base::Mutex handles_mu_;
  std::function<bool(std::string_view)> handles_ KV_GUARDED_BY(handles_mu_);

  base::Mutex session_state_mu_;
  std::map<std::string, Subscription, std::less<>> session_state_subscriptions_
      KV_GUARDED_BY(session_state_mu_);
  std::map<std::string, std::int64_t, std::less<>> session_state_seq_ KV_GUARDED_BY(session_state_mu_);
  std::map<std::string, std::uint64_t, std::less<>> session_state_generation_ KV_GUARDED_BY(session_state_mu_);
  std::map<std::string, int, std::less<>> session_state_suppressed_ KV_GUARDED_BY(session_state_mu_);

  mutable base::SharedMutex session_event_capture_mu_;
  runner::ACPSessionEventCaptureFactory session_event_capture_ KV_GUARDED_BY(session_event_capture_mu_);

  base::Mutex debug_mu_;
  std::map<std::string, Subscription, std::less<>> debug_subscriptions_ KV_GUARDED_BY(debug_mu_);

  mutable base::SharedMutex workspace_mu_;
  std::map<std::string, std::string, std::less<>> workspaces_ KV_GUARDED_BY(workspace_mu_);
  std::map<std::string, std::string, std::less<>> accounts_ KV_GUARDED_BY(workspace_mu_);
  std::map<std::string, AgentScope, std::less<>> agent_scopes_ KV_GUARDED_BY(workspace_mu_);
  std::map<std::string, runnerproto::ACPConfigCacheProvenance, std::less<>> config_cache_provenance_
      KV_GUARDED_BY(workspace_mu_);

  base::Mutex process_resource_lifecycle_mu_;
  std::map<std::string, std::shared_ptr<ProcessResourceLifecycle>, std::less<>>
      process_resource_lifecycles_ KV_GUARDED_BY(process_resource_lifecycle_mu_);

  base::Mutex temporary_workdir_mu_;
  std::map<std::string, TemporaryWorkdir, std::less<>> temporary_workdirs_
      KV_GUARDED_BY(temporary_workdir_mu_);

  mutable base::SharedMutex debug_emit_mu_;
  runner::EmitFunc debug_emit_ KV_GUARDED_BY(debug_emit_mu_);

  base::Mutex turn_terminals_mu_;
  std::map<std::string, std::function<std::vector<int>()>, std::less<>> turn_terminals_
      KV_GUARDED_BY(turn_terminals_mu_);

  std::once_flag shutdown_once_;
  std::optional<base::Error> shutdown_err_;

  // The stoppers of cancelled turns' processes; waited for when the runner goes.
  base::TaskGroup steering_stoppers_;
};

// The agent's config options as the engine sees them; absent stays absent.
std::optional<std::vector<runnerproto::ACPConfigOption>> ConvertConfigOptions(
    const std::optional<std::vector<acp::ConfigOption>>& options);
// A copy with its text fields trimmed.
runnerproto::ACPConfigCacheProvenance CloneACPConfigCacheProvenance(const runnerproto::ACPConfigCacheProvenance& p);

// The private native state root: a non-empty absolute root as it is; a
// relative one fails with "native_state_unavailable"; an empty one is the
// home folder's ".local/share/kelvara" ("resolve private native state
// root: %w" without a home folder).
base::Result<std::string> ResolveRunnerStateRoot(
    std::string_view root, const platform::Environment& env = platform::ProcessEnvironment());

// The sandbox skill folders, trimmed, blank ones dropped, those failing
// CheckSandboxSkill dropped with one warning each; input order kept.
std::vector<std::string> AvailableSandboxSkills(const logging::Logger& logger,
                                                const std::vector<std::string>& folders);
// "SKILL.md" inside the folder must be a regular file: the stat error, or
// "SKILL.md is not a file".
base::Status CheckSandboxSkill(std::string_view folder);

}  // namespace kelvara::acpexec
