// One running agent program: the child, the JSON-RPC connection over its
// standard streams, its state, its events, its end and its stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "base/wait_first.h"
#include "config/system_config.h"
#include "logging/logger.h"
#include "platform/process_tree.h"
#include "processrun/command.h"
#include "processrun/managed_process.h"
#include "processrun/process_observation.h"
#include "providers/acp/capability_handler.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/client.h"
#include "providers/acp/copilot_events.h"
#include "providers/acp/debug_buffer.h"
#include "providers/acp/events.h"
#include "providers/acp/subagents.h"
#include "providers/acp/tool_tracker.h"
#include "providers/acp/turn_binding.h"
#include "providers/acp/turn_selection.h"
#include "providers/acp/types.h"
#include "providers/acp/usage.h"
#include "providers/acp/vendor_types.h"

namespace kelvara::acp {

// Process states.
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateInitializing = "initializing";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStatePrompting = "prompting";
inline constexpr std::string_view kStateStopping = "stopping";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateError = "error";

// Stop reasons recorded here; the manager records the others.
inline constexpr std::string_view kStopReasonStartFailed = "start_failed";
inline constexpr std::string_view kStopReasonExitedOnItsOwn = "exited_on_its_own";

struct AgentLifecycleEvent {
  std::string kind;  // "started" or "stopped"
  std::string chat_id;
  std::string provider_name;
  std::string handle;
  std::int64_t os_pid = 0;
  std::string acp_session_id;
  bool resumed_saved_session = false;
  std::string stop_reason;
  std::int64_t exit_code = -1;
  std::string signal;  // "SIGKILL" for a child ended by that signal
  base::Duration lived;
  base::Duration idle;
};

// What the creator passes to NewProcess and again to Start.
struct ProcessConfig {
  std::string managed_cli_executable;
  std::string managed_programs_root;
  std::string id;
  std::string provider_name;
  std::string chat_id;
  std::function<void(const AgentLifecycleEvent&)> on_exit;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string work_dir;
  logging::Logger logger;
  std::shared_ptr<CapabilityHandler> handler;
  bool managed_runtime = false;
  bool full_env = false;
  bool enable_debug = false;
  bool suppress_operational_stderr = false;
  std::optional<config::SystemConfig> system_config;
  // Copilot session event types seen before; added to the initialize list.
  std::vector<std::string> observed_copilot_event_types;
};

struct ProcessStatus {
  std::string process_id;
  std::string provider_name;
  std::string chat_id;
  std::string session_id;
  std::string state;
  base::Time started_at;
  std::string agent_name;
  std::string agent_version;
  std::string error;
  std::int64_t pid = 0;
  std::optional<std::map<std::string, std::string>> env;

  static constexpr auto JsonFields() {
    using T = ProcessStatus;
    return base::JsonRecord(
        "acp.ProcessStatus", base::JsonField("process_id", &T::process_id),
        base::JsonField("provider_name", &T::provider_name), base::JsonField("chat_id", &T::chat_id),
        base::JsonField("session_id", &T::session_id), base::JsonField("state", &T::state),
        base::JsonField("started_at", &T::started_at),
        base::JsonField("agent_name", &T::agent_name, base::kOmitEmpty),
        base::JsonField("agent_version", &T::agent_version, base::kOmitEmpty),
        base::JsonField("error", &T::error, base::kOmitEmpty),
        base::JsonField("pid", &T::pid, base::kOmitEmpty),
        base::JsonField("env", &T::env, base::kOmitEmpty));
  }
};

struct StartupDecision {
  std::string strategy;
  std::string reason;
  bool load_attempted = false;
  std::string load_failure_reason;
  std::string replaced_session_id;
};

// The command-line redaction of the "process started" log.
std::vector<std::string> RedactCommandArgs(const std::vector<std::string>& args);
bool HasSensitiveCommandAssignment(std::string_view lowered);
std::string RedactCommandAssignment(std::string_view arg);
// `command` through the search path; "" for "" or a failed look-up.
std::string ResolvedCommandPath(std::string_view command);

// A start-up time-out (an error that is or wraps "context deadline
// exceeded") as a classified error with its fixed message; any other error
// unchanged.
base::Error StartupFailure(const base::Error& err, std::string_view stage);

// Whether one ACP content block, or a tool update of a loading session,
// shows that the load is progressing.
bool NativeHistoryContent(std::string_view block);
bool ToolHistoryProgress(const ACPEvent& ev);

// What a successful session load learned from the agent's replay.
struct LoadSessionOutcome {
  std::int64_t loaded_visible_messages = 0;
  std::string last_visible_role;
  std::string last_visible_content;
};

// Why a session load failed: "load_session_unsupported",
// "missing_session_id", "load_session_not_found", "load_session_rpc_failed"
// or "load_session_parse_failed". The error's text is the reason, or
// "<reason>: <cause>"; it wraps the cause.
struct LoadSessionRecoveryError {
  std::string reason;
  std::optional<base::Error> err;
};
base::Error MakeLoadSessionRecoveryError(std::string reason, std::optional<base::Error> cause);

// Whether the agent's answer to "session/load" says the session is gone.
bool AgentReportedSessionMissing(std::string_view provider, const std::optional<Implementation>& agent,
                                 std::string_view session_id, const base::Error& err);
// The trimmed "sessionId" of an error's data object; "" otherwise.
std::string NotFoundSessionID(const base::RawJSON& data);

// Bounds a session load by the agent's silence: the watched context ends
// with the cause "deadline exceeded" once no progress was reported for the
// idle time. Thread-safe.
class SessionStartupWatch {
 public:
  ~SessionStartupWatch();
  // Records one progress event; nothing once closed.
  void Progress();
  // Progress events so far and the time since the last (or the start).
  std::pair<std::int64_t, base::Duration> Evidence() const;
  // Ends the watch; the watched context ends with "canceled".
  void Close();
  const base::Context& Context() const { return ctx_; }

 private:
  friend std::shared_ptr<SessionStartupWatch> WatchSessionStartup(const base::Context& ctx,
                                                                  base::Duration idle);
  SessionStartupWatch() = default;
  void Run();

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Duration idle_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::chrono::steady_clock::time_point last_progress_ KV_GUARDED_BY(mu_);
  std::int64_t progress_events_ KV_GUARDED_BY(mu_) = 0;
  bool closed_ KV_GUARDED_BY(mu_) = false;
  base::TaskGroup timer_;
};
std::shared_ptr<SessionStartupWatch> WatchSessionStartup(const base::Context& ctx,
                                                         base::Duration idle);

// The cancellation settle window and the retirement deadline.
inline constexpr base::Duration kCancelSettleWindow = 5 * base::kSecond;
inline constexpr base::Duration kRetirementDeadline = 12 * base::kSecond;

// "ACP turn release does not match the process execution owner".
const base::Error& ErrTurnReleaseOwnerMismatch();
// "ACP turn execution has not finished releasing its resources".
const base::Error& ErrTurnReleaseUnfinished();

// One prompt's hand-off record: whether "session/prompt" reached the agent.
class PromptHandoff {
 public:
  // The first call decides; later calls do nothing.
  void Settle(bool handed_off);
  const base::DoneSignal& Settled() const { return settled_; }
  // Meaningful once Settled() fired.
  bool HandedOff() const { return handed_off_.load(); }

 private:
  std::once_flag once_;
  std::atomic<bool> handed_off_{false};
  base::DoneSignal settled_;
};

// What the prompt write task delivers.
struct PromptWriteResult {
  std::int64_t id = 0;
  std::shared_ptr<ResponseQueue> responses;
  std::int64_t sequence = 0;
  std::optional<base::Error> err;
};
using PromptWriteQueue = base::BoundedQueue<PromptWriteResult>;

// One prompt as the manager's prompt task hands it over.
struct PromptRequest {
  std::vector<base::RawJSON> blocks;
  // The verified turn selection's check, run just before the write; empty
  // when the prompt carries no selection.
  std::function<base::Status()> verify_selection = nullptr;
  bool mark_conversation = true;
  bool carries_instructions = false;
};

// Held through a shared_ptr (NewProcess). Thread-safe.
//
// Lock order: stop_mu_ before state_mu_; session_route_mu_ before the
// event-subscriber lock, handler_mu_ and the router's lock (the bound turn
// is read under it); turn_release_mu_ before capability_context_mu_
// before the router's lock.
// debug_mu_ before a debug buffer's own lock. Every other lock here is a
// leaf. No lock is held while subscribers, on_exit or a handler's Cleanup
// run, nor while an event waits for room in the queue.
class Process : public std::enable_shared_from_this<Process> {
 public:
  static std::shared_ptr<Process> NewProcess(const ProcessConfig& config);
  // Stops the process if nobody did and waits for its tasks.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child and the process's tasks. On failure the state stays
  // "starting" and nothing keeps running; the creator then stops it.
  base::Status Start(const ProcessConfig& config);

  const std::string& ID() const { return id_; }
  const std::string& ProviderName() const { return provider_name_; }
  const std::string& ChatID() const { return chat_id_; }
  const std::string& WorkDir() const { return work_dir_; }
  std::string LaunchIdentity() const;
  void SetLaunchIdentity(std::string identity);
  void SetSessionInstructionsDelivered(bool v) { session_instructions_delivered_.store(v); }
  bool SessionInstructionsDelivered() const { return session_instructions_delivered_.load(); }
  std::optional<Implementation> AgentInfo() const;
  // The classification of the process's error, if any.
  std::optional<ClassifiedError> CurrentClassifiedError() const;
  std::string SessionID() const;
  void SetSessionID(std::string id);

  // State.
  std::string State() const;
  base::Status WaitReady(const base::Context& ctx);
  bool HasConversationContext() const;
  void SetHasConversationContext(bool v);
  void SetCustomEnv(std::map<std::string, std::string> env);

  // Events: the queue the manager reads and the subscribers.
  base::BoundedQueue<ACPEvent>& Events() { return *events_; }
  void EmitEvent(ACPEvent ev);
  std::function<void()> SubscribeEvents(std::function<void(const ACPEvent&)> cb);

  ProcessStatus GetStatus() const;
  base::Time StartedAt() const;
  base::Time LastActivityAt() const;
  void UpdateActivity();
  std::optional<std::vector<AuthMethod>> AuthMethods() const;
  void SetStartupDecision(StartupDecision d);
  StartupDecision GetStartupDecision() const;
  void MarkStopReason(std::string_view reason);
  base::Status StopAfterFailedStart();

  // Diagnostics.
  processrun::ProcessObservation NativeObservationForTesting() const;
  runnerproto::WireProcessDiagnostics DiagnosticEvidence() const;
  std::string StderrTailString() const;
  void LogSessionStartupFailure(std::string_view message, base::Time start,
                                std::vector<logging::Attr> extra) const;
  std::optional<ClassifiedError> ClassifyProcessError(const std::optional<base::Error>& err,
                                                      std::string_view stage,
                                                      std::string_view user_message) const;

  // Debug capture.
  void SetDebugEnabled(bool on, const std::optional<config::SystemConfig>& sys);
  bool DebugEnabled() const;
  std::function<void()> SubscribeDebugMessages(DebugSubscriber cb);
  void SetStartupDebugCarryover(const std::vector<DebugMessage>& messages);
  std::vector<DebugMessage> GetDebugMessages() const;
  std::int64_t DebugMessageCount() const;
  std::int64_t DebugBufferBytes() const;

  // Prompt window.
  base::Status WaitPromptDone(const base::Context& ctx);
  void ResetPromptDone();
  void SetPromptCancel(std::function<void()> cancel);
  std::shared_ptr<PromptHandoff> CurrentPromptHandoff() const;
  bool HasPendingPrompt() const;
  std::shared_ptr<base::DoneSignal> PromptDone() const;
  void CancelPromptContext();
  void SignalPromptDone();
  std::pair<base::Duration, base::Duration> PromptTimeouts() const;
  // The progress queue of the running prompt and its remover.
  std::pair<std::shared_ptr<base::BoundedQueue<bool>>, std::function<void()>>
  InstallPromptProgressChannel();
  void SignalPromptProgress();
  // The prompt's context, bounded by the idle and absolute time-outs, and
  // its release function.
  std::pair<base::Context, std::function<void()>> BoundPromptContext(
      const base::Context& ctx, std::shared_ptr<base::BoundedQueue<bool>> progress,
      base::Duration idle, base::Duration absolute);
  void OpenPromptCapabilities();
  void ClosePromptCapabilities();
  // Admits one capability request into the window (opened on first use
  // before any prompt): the window's context and the request's done
  // function, which acts once. nullopt once the window closed.
  struct CapabilityAdmission {
    base::Context ctx;
    std::function<void()> done;
  };
  std::optional<CapabilityAdmission> BeginCapabilityRequest();
  std::shared_ptr<base::DoneSignal> CapabilityCallsDone() const;
  // The settlement of a prompt whose context ended before its response was
  // handled; never success. `handle_response` stands for the prompt
  // response handling of the session operations.
  base::Status SettleCancelledPrompt(
      const base::Context& prompt_ctx, std::shared_ptr<ResponseQueue> responses,
      std::shared_ptr<PromptWriteQueue> write_results, std::int64_t sequence,
      const std::function<base::Status(const Response&)>& handle_response);

  // Session operations.
  base::Status Initialize(const base::Context& ctx, const ClientInfo& info);
  base::Status NewSessionWithParams(const base::Context& ctx, const std::string& cwd,
                                    const std::vector<MCPServerConfig>& servers,
                                    const std::optional<SessionMeta>& meta);
  // One prompt on the current session; the manager runs one at a time.
  base::Status SendPrompt(const base::Context& ctx, const PromptRequest& prompt);
  // Resumes a saved session; every failure is a LoadSessionRecoveryError
  // except the caller's cancellation.
  base::Result<LoadSessionOutcome> LoadSessionWithParams(const base::Context& ctx,
                                                         const std::string& session_id,
                                                         const std::string& cwd,
                                                         const std::vector<MCPServerConfig>& servers,
                                                         const std::optional<SessionMeta>& meta);
  std::optional<AgentCapabilities> GetAgentCapabilities() const;
  std::uint64_t SelectionSessionEpoch() const;
  bool SessionInstructionsPrompted() const { return session_instructions_prompted_.load(); }

  // Session modes, commands and options: copies of what the agent reported.
  bool SupportsModes() const;
  std::optional<SessionModes> GetModeState() const;
  std::optional<std::vector<AvailableCommand>> GetCommands() const;
  bool SupportsConfigOptions() const;
  std::optional<std::vector<ConfigOption>> GetConfigOptions() const;
  base::Status SetMode(const base::Context& ctx, std::string_view mode_id);
  base::Status SetConfigOption(const base::Context& ctx, std::string_view config_id,
                               std::string_view value);

  // The verified turn selection (turn_selection.cpp): opened for an apply,
  // recorded once every step was confirmed, verified before each prompt.
  base::Status BeginTurnSelection(const TurnSelectionApplyProgress& progress,
                                  const TurnSelection& selection);
  base::Status RecordVerifiedTurnSelection(const TurnSelection& selection);
  base::Status VerifyTurnSelection(const TurnSelection& selection);
  // The mode is advertised and current; "ACP mode did not confirm requested
  // value %q" otherwise.
  base::Status VerifySessionMode(std::string_view mode_id) const;
  // The option is advertised once, offers `value` and reports it as current.
  base::Status VerifyConfigSelection(std::string_view option_id, std::string_view value) const;

  // Model aliases and discovery (model_aliases.cpp, model_discovery.cpp).
  bool ModelAliasApplies(std::string_view value) const;
  base::Result<ConfigOption> AvailableModelOption(const std::vector<ConfigOption>& options,
                                                  std::string_view option_id,
                                                  std::string_view value) const;
  base::Status ApplyModelAlias(const base::Context& ctx, std::string_view option_id,
                               std::string_view value, int index, TurnSelectionApplyProgress& progress);
  std::string CanonicalSelectionValue(std::string_view option_id, std::string_view value);
  // Makes `value` advertised by the option, opening discovery sessions when
  // needed; every refusal is a TurnSelectionFailure for `option_id`.
  base::Status EnsureModelAvailable(const base::Context& ctx, std::string_view option_id,
                                    std::string_view value);

  // The prompt envelope's view of the process.
  bool IsAdvertisedCommand(std::string_view text) const;
  // Turn binding, ownership, release and steering.
  // Makes the binding's turn the owner of the process: installs the
  // capability router on first use and binds it.
  BindingToken BindTurnBinding(TurnBinding binding);
  bool OwnsTurn(std::string_view turn_id) const;
  // Waits until the turn let go of the process: its prompt ended, its
  // capability calls were answered, its handler cleaned up (or, retired,
  // the process stopped).
  base::Status ReleaseTurn(const base::Context& ctx, std::string_view turn_id);
  // Whether that release finished cleanly; never waits.
  base::Status ValidateTurnRelease(std::string_view turn_id) const;
  // Sends extra content into the agent's running turn.
  base::Result<SteeringResult> SendSteering(const base::Context& ctx,
                                            const std::vector<base::RawJSON>& blocks);
  // The turn of the router's current binding, when there is one.
  std::optional<std::string> BoundTurn() const;
  ToolCallTracker& ToolCalls() { return tool_tracker_; }

  // Retirement and stop.
  std::chrono::steady_clock::time_point CancellationDeadline();
  void ClearSettledCancellationDeadline();
  void Quarantine();
  base::Status StopContext(const base::Context& ctx);
  base::Status Stop();

  Client* client() const { return client_.get(); }
  const base::Context& Context() const { return ctx_; }
  // Counts a task of a later operation (prompt write, terminal wait,
  // steering) so that the stop waits for it.
  void Go(std::function<void()> fn) { wg_.Go(std::move(fn)); }

  // For tests: the state setters of the session operations.
  void SetStateForTesting(std::string_view s) { SetState(s); }
  void SetErrorForTesting(base::Error e) { SetError(std::move(e)); }
  int OSPidForTesting() const;
  std::string StderrTailForTesting() const;

 private:
  explicit Process(const ProcessConfig& config);

  struct Pipes;

  // Start steps.
  base::Status StartChild(const ProcessConfig& config, processrun::Command& cmd_template);
  void SetupNativeObservation(const ProcessConfig& config, std::vector<std::string>& env,
                              std::string_view hook);
  void LogProcessStarted(const ProcessConfig& config, int pid) const;
  void StartTasks();

  void SetState(std::string_view s);
  void SetError(base::Error err);
  void CloseInitDone();
  void EmitClassifiedError(const std::optional<ClassifiedError>& c);
  void NotifyEventSubscribers(const ACPEvent& ev);
  void ReportExit();

  // End of the child.
  void HandleRequests();
  void HandleErrors();
  void WaitForProcessExit();
  void CaptureStderr();
  bool RecordStderrLine(std::string_view line);
  void RecordWaitResult(std::optional<base::Error> err);
  std::pair<std::optional<base::Error>, bool> AwaitProcessExit(base::Duration timeout);
  bool ProcessExited() const;
  void HandleProcessEnd(const std::function<std::optional<ClassifiedError>()>& classifier);
  base::Status JoinProcessOutput(const base::Context& ctx);
  std::optional<ClassifiedError> ClassifyProcessIOError(const base::Error& err) const;
  std::optional<ClassifiedError> ClassifyProcessExitError(const std::optional<base::Error>& err) const;
  void FinishNativeObservation();
  base::Status StopSequence();
  void CloseReaders();
  std::shared_ptr<CapabilityHandler> RevokeCapabilities();
  void ClosePromptCapabilitiesLocked() KV_REQUIRES(capability_context_mu_);
  void SetDebugEnabledLocked(bool on, const std::optional<config::SystemConfig>& sys)
      KV_REQUIRES(debug_mu_);
  void ClearPromptCancel();
  base::Status Retire(const base::Context& prompt_ctx, std::chrono::steady_clock::time_point deadline,
                      std::shared_ptr<base::BoundedQueue<std::optional<base::Error>>>& cancel_writes);
  std::optional<ClassifiedError> ClassifyWithAuth(const std::optional<base::Error>& err,
                                                  std::string_view stage, bool with_auth,
                                                  std::string_view user_message = "") const;

  // Session operations (session_ops.cpp).
  struct NewSessionReply {
    std::string session_id;
    std::optional<SessionModes> modes;
    std::optional<ConfigOptions> config_options;
    std::optional<std::vector<AvailableCommand>> commands;
  };
  base::Status NewSessionInner(const base::Context& ctx, const std::string& cwd,
                               const std::vector<MCPServerConfig>& servers,
                               const std::optional<SessionMeta>& meta);
  base::Result<NewSessionReply> RequestNewSession(const base::Context& ctx, const std::string& cwd,
                                                  const std::vector<MCPServerConfig>& servers,
                                                  const std::optional<SessionMeta>& meta);
  base::Status AdoptNewSession(const std::string& cwd, const std::vector<MCPServerConfig>& servers,
                               const std::optional<SessionMeta>& meta, NewSessionReply reply);
  base::Status BeginSessionTransition();
  void AbortSessionTransition();
  base::Status SetTransitionSessionID(std::string_view id);
  base::Status CommitSessionTransition(std::string_view id);
  void SetActiveSessionID(std::string_view id);
  void SetSessionIDLocked(std::string id) KV_REQUIRES(session_route_mu_);
  void ResetSessionStateLocked() KV_REQUIRES(session_route_mu_);
  base::Status HandlePromptResponse(const Response& resp, base::Time start);
  bool TurnSelectionBoundLocked() const KV_REQUIRES(turn_selection_mu_, session_route_mu_);
  base::Result<NewSessionReply> RequestResumeSession(const base::Context& ctx, const std::string& session_id,
                                                     const std::string& cwd,
                                                     const std::vector<MCPServerConfig>& servers,
                                                     const std::optional<SessionMeta>& meta);
  base::Status CloseSession(const base::Context& ctx, const std::string& session_id);

  // Modes, commands and options (session_state.cpp).
  void AdoptModeSnapshot(const std::optional<SessionModes>& modes);
  void UpdateCurrentMode(std::string_view mode_id, std::int64_t read_seq);
  void UpdateCommands(const std::optional<std::vector<AvailableCommand>>& commands);
  void UpdateConfigOptions(const std::vector<ConfigOption>& options, std::int64_t read_seq);
  bool AdoptConfigOptionsFromResponse(const std::vector<ConfigOption>& options, std::int64_t read_seq);
  void RaiseAgentStateSeq(std::int64_t read_seq);
  std::string AntigravityCompactCommand(const std::vector<base::RawJSON>& blocks) const;
  std::optional<CompactionEvent> AntigravityCompaction(std::string_view stop_reason, base::Time start);

  // The incoming loop and session-update routing (incoming.cpp).
  void HandleNotification(const Request& req);
  void RouteSessionUpdate(std::string_view params, std::int64_t read_seq);
  void ProcessSessionUpdate(const std::string& session_id, std::string_view params,
                            std::int64_t read_seq) KV_REQUIRES(session_route_mu_);

  // Hooks of the tool-call, sub-agent, usage, session-load and Copilot
  // handling; each does nothing until that handling exists.
  struct BootstrapOutcome {
    bool taken = false;
    std::optional<base::Error> err;
  };
  BootstrapOutcome HandleBootstrapSessionUpdate(std::string_view params);
  void HandleClaudeSDKMessage(const Request& req);
  void HandleGrokSessionNotification(const Request& req);
  void HandleCopilotSessionEvent(const Request& req);
  std::optional<TurnUsageEvent> TurnUsage(std::string_view stop_reason,
                                          const std::optional<PromptUsage>& usage,
                                          const base::RawJSON& meta);
  void ReportGrokTurnEnd(std::string_view stop_reason, const std::optional<PromptUsage>& usage,
                         const base::RawJSON& meta);

  // Usage accounting (usage.cpp).
  void LogUsageIssues(const UsageIssues& issues, std::string_view turn_id) const;
  std::pair<std::string, std::optional<CopilotTotals>> CopilotPromptBaselineLocked(bool first_prompt)
      KV_REQUIRES(session_route_mu_);
  void KeepCopilotCall(const CopilotSessionEvent& ev);
  void ReportCopilotRunningUsage(const CopilotSessionEvent& ev);
  void EmitRunningUsage(const RunningUsage& running);

  // Sub-agents (subagents.cpp).
  std::string ActiveSessionLocked() const KV_REQUIRES(session_route_mu_);
  void PublishSubagentEvent(const NativeSubagentSession& s, ACPEvent ev) KV_REQUIRES(session_route_mu_);
  void ProcessNativeSubagentSpawned(const std::string& parent_id,
                                    const std::optional<SubagentSpawnedUpdate>& spawn)
      KV_REQUIRES(session_route_mu_);
  void ProcessNativeSubagentState(const std::string& parent_id,
                                  const std::optional<SubagentStateUpdate>& update)
      KV_REQUIRES(session_route_mu_);
  void ProcessNativeSubagentEvent(NativeSubagentSession& s, ACPEvent ev) KV_REQUIRES(session_route_mu_);
  void ReportNativeSubagentModel(NativeSubagentSession* s, std::string_view model)
      KV_REQUIRES(session_route_mu_);
  void ReportNativeSubagentUsage(NativeSubagentSession* s, const SubagentUsage& usage)
      KV_REQUIRES(session_route_mu_);
  // In which sub-agent session a capability request of `session_id` may
  // act: none for the main session, and whether the request is allowed.
  struct NativeSubagentCheck {
    std::optional<NativeSubagentSession> subagent;
    bool allowed = false;
  };
  NativeSubagentCheck NativeSubagentForCapability(std::string_view session_id);
  void ObserveClaudeSubagentModel(ACPEvent& ev) KV_REQUIRES(session_route_mu_);
  // Empties the sub-agent and Copilot task tables: at every turn binding
  // and session switch.
  void ForgetTurnSubagentsLocked() KV_REQUIRES(session_route_mu_);

  // Copilot CLI session events and tasks (copilot_events.cpp).
  void ReportCopilotTurnModel(const CopilotSessionEvent& ev);
  void ReportCopilotSubagentUsage(const CopilotSessionEvent& ev);
  void ReportCopilotSessionCredits(const CopilotSessionEvent& ev);
  void ObserveCopilotSubagentEvent(const CopilotSessionEvent& ev);
  bool RouteCopilotSubagentUpdate(const std::string& session_id, std::string_view params, ACPEvent& ev)
      KV_REQUIRES(session_route_mu_);
  void OpenCopilotTask(const std::string& parent, const std::string& turn_id, const std::string& call_id,
                       const CopilotTaskInput& input) KV_REQUIRES(session_route_mu_);
  void FinishCopilotTaskCall(const std::string& call_id, const ACPEvent& ev) KV_REQUIRES(session_route_mu_);
  CopilotTask* CopilotTaskForAgent(const std::string& agent_id, const std::string& turn_id)
      KV_REQUIRES(session_route_mu_);
  NativeSubagentSession* OpenSubagentOf(const CopilotTask& task) KV_REQUIRES(session_route_mu_);

  // Session load (session_load.cpp).
  struct SessionLoadBootstrap {
    std::string session_id;
    std::shared_ptr<SessionStartupWatch> watch;
    // Written by the incoming loop alone; read by the load after its barrier.
    std::int64_t loaded_visible_count = 0;
    std::string last_visible_role;
    std::string last_visible_content;
    void AppendVisible(std::string_view role, std::string_view text);
  };
  void ApplyLoadSessionResult(const std::optional<LoadSessionResult>& result);
  mutable base::SharedMutex bootstrap_mu_;
  std::shared_ptr<SessionLoadBootstrap> session_load_bootstrap_ KV_GUARDED_BY(bootstrap_mu_);

  // Set by the manager.
  mutable base::Mutex launch_identity_mu_;
  std::string provider_launch_identity_ KV_GUARDED_BY(launch_identity_mu_);
  std::atomic<bool> session_instructions_delivered_{false};

  // Capability requests (capability_requests.cpp).
  void HandleCapabilityRequest(const Request& req);
  std::shared_ptr<CapabilityHandler> CurrentCapabilityHandler() const;
  std::shared_ptr<CapabilityRouter> EnsureCapabilityRouter();
  std::pair<base::RawJSON, std::optional<RPCError>> DispatchCapability(const base::Context& ctx,
                                                                      const Request& req);
  std::pair<base::RawJSON, std::optional<RPCError>> HandlePermissionRequest(
      const base::Context& ctx, const base::RawJSON& params);
  std::pair<base::RawJSON, std::optional<RPCError>> HandleTerminalWaitRequest(
      const base::Context& ctx, const base::RawJSON& params);
  void RespondToCapability(const Request& req, const base::RawJSON& result,
                           const std::optional<RPCError>& err, std::string_view failure_message);
  void ObserveToolOrigin(const std::string& session_id, ACPEvent& ev);

  // Turn release (turn_release.cpp).
  struct ProcessTurnRelease {
    std::string turn_id;
    base::DoneSignal done;
    std::optional<base::Error> err;  // read once done fired
  };
  base::Status JoinTurnRelease(const std::string& turn_id,
                               const std::shared_ptr<base::DoneSignal>& prompt_done);
  base::Status ValidateRetirementRelease() const;
  bool Retired() const;

  mutable base::Mutex turn_release_mu_;
  std::string bound_turn_id_ KV_GUARDED_BY(turn_release_mu_);
  std::shared_ptr<ProcessTurnRelease> turn_release_ KV_GUARDED_BY(turn_release_mu_);

  // Tool calls: the merged record per call, and the turn that first saw it.
  ToolCallTracker tool_tracker_;
  ToolOrigins tool_origins_;

  // Retirement and stop (stop_mu_ before state_mu_).
  mutable base::Mutex stop_mu_;
  bool retired_ = false;  // written under stop_mu_ and state_mu_
  std::once_flag stop_once_;
  std::shared_ptr<base::DoneSignal> stop_done_ KV_GUARDED_BY(stop_mu_);
  std::optional<base::Error> stop_err_ KV_GUARDED_BY(stop_mu_);
  std::optional<std::chrono::steady_clock::time_point> cancellation_deadline_
      KV_GUARDED_BY(stop_mu_);

  // The capability window.
  mutable base::Mutex capability_context_mu_;
  base::CancelFunc capability_cancel_ KV_GUARDED_BY(capability_context_mu_);
  std::optional<base::Context> capability_context_ KV_GUARDED_BY(capability_context_mu_);
  struct CapabilityCallGroup {
    int calls = 0;
    bool closed = false;
    std::shared_ptr<base::DoneSignal> done = std::make_shared<base::DoneSignal>();
  };
  // Shared with the done functions of the calls it counts.
  std::shared_ptr<CapabilityCallGroup> capability_calls_ KV_GUARDED_BY(capability_context_mu_);

  const std::string id_;
  const std::string provider_name_;
  const std::string chat_id_;
  mutable base::SharedMutex session_mu_;
  std::string session_id_ KV_GUARDED_BY(session_mu_);
  const std::string work_dir_;

  std::shared_ptr<processrun::Command> cmd_;
  std::unique_ptr<processrun::ManagedProcess> managed_process_;
  std::shared_ptr<platform::ProcessTree> group_;  // a plain child's process group
  std::unique_ptr<Client> client_;
  std::unique_ptr<Pipes> pipes_;
  const logging::Logger logger_;
  mutable base::SharedMutex handler_mu_;
  std::shared_ptr<CapabilityHandler> handler_ KV_GUARDED_BY(handler_mu_);
  const std::optional<config::SystemConfig> sys_config_;

  mutable base::SharedMutex state_mu_;
  std::string state_ KV_GUARDED_BY(state_mu_);
  std::optional<base::Error> state_err_ KV_GUARDED_BY(state_mu_);
  bool has_conversation_context_ KV_GUARDED_BY(state_mu_) = false;

  std::once_flag process_end_once_;

  base::Mutex stop_reason_mu_;
  std::string stop_reason_ KV_GUARDED_BY(stop_reason_mu_);
  const std::function<void(const AgentLifecycleEvent&)> on_exit_;
  const base::Time started_at_;
  mutable base::SharedMutex activity_mu_;
  base::Time last_activity_at_ KV_GUARDED_BY(activity_mu_);

  mutable base::SharedMutex auth_methods_mu_;
  std::optional<Implementation> agent_info_ KV_GUARDED_BY(auth_methods_mu_);
  std::optional<std::vector<AuthMethod>> auth_methods_ KV_GUARDED_BY(auth_methods_mu_);

  std::map<std::string, std::string> custom_env_ KV_GUARDED_BY(state_mu_);
  mutable base::SharedMutex startup_decision_mu_;
  StartupDecision startup_decision_ KV_GUARDED_BY(startup_decision_mu_);

  std::unique_ptr<base::BoundedQueue<ACPEvent>> events_;
  std::once_flag close_once_;
  mutable base::SharedMutex event_subscribers_mu_;
  std::map<std::int64_t, std::function<void(const ACPEvent&)>> event_subscribers_
      KV_GUARDED_BY(event_subscribers_mu_);
  std::int64_t next_subscriber_id_ KV_GUARDED_BY(event_subscribers_mu_) = 0;

  mutable base::SharedMutex debug_mu_;
  std::shared_ptr<DebugBuffer> debug_buffer_ KV_GUARDED_BY(debug_mu_);
  std::vector<DebugMessage> startup_debug_carryover_ KV_GUARDED_BY(debug_mu_);
  std::int64_t startup_debug_carryover_bytes_ KV_GUARDED_BY(debug_mu_) = 0;

  mutable base::SharedMutex stderr_mu_;
  std::string stderr_tail_ KV_GUARDED_BY(stderr_mu_);
  bool stderr_tail_truncated_ KV_GUARDED_BY(stderr_mu_) = false;
  bool stderr_capture_failed_ KV_GUARDED_BY(stderr_mu_) = false;
  bool stderr_logging_suppressed_ KV_GUARDED_BY(stderr_mu_) = false;

  mutable base::SharedMutex wait_mu_;
  std::shared_ptr<base::DoneSignal> wait_done_ KV_GUARDED_BY(wait_mu_);
  std::optional<base::Error> wait_err_ KV_GUARDED_BY(wait_mu_);
  bool wait_observed_ KV_GUARDED_BY(wait_mu_) = false;
  std::int64_t observed_pid_ KV_GUARDED_BY(wait_mu_) = 0;
  std::optional<platform::ExitStatus> observed_process_state_ KV_GUARDED_BY(wait_mu_);
  std::string native_observation_directory_ KV_GUARDED_BY(wait_mu_);
  std::optional<processrun::ProcessObservation> native_observation_final_ KV_GUARDED_BY(wait_mu_);
  bool native_observation_failed_ KV_GUARDED_BY(wait_mu_) = false;

  base::DoneSignal init_done_;

  // Session identity and routing (lock order: session_route_mu_ before
  // session_mu_, the mode, command and option locks and the subscribers').
  struct PendingSessionUpdate {
    std::string params;
    std::int64_t read_seq = 0;
  };
  struct SessionTransition {
    std::string previous_session_id;
    std::vector<PendingSessionUpdate> pending;
  };
  base::Mutex session_route_mu_;
  std::string active_session_id_ KV_GUARDED_BY(session_route_mu_);
  std::optional<SessionTransition> session_transition_ KV_GUARDED_BY(session_route_mu_);
  std::atomic<std::uint64_t> selection_session_epoch_{0};  // raised under session_route_mu_
  std::optional<SessionNewParams> new_session_params_ KV_GUARDED_BY(session_route_mu_);
  bool session_prompted_ KV_GUARDED_BY(session_route_mu_) = false;
  std::map<std::string, NativeSubagentSession> native_subagents_ KV_GUARDED_BY(session_route_mu_);
  PromptUsageState prompt_usage_ KV_GUARDED_BY(session_route_mu_);
  std::optional<CopilotSessionTotal> copilot_total_ KV_GUARDED_BY(session_route_mu_);
  std::set<std::string> claude_launch_models_ KV_GUARDED_BY(session_route_mu_);
  std::map<std::string, CopilotTask> copilot_tasks_ KV_GUARDED_BY(session_route_mu_);
  std::map<std::string, std::string> copilot_agents_ KV_GUARDED_BY(session_route_mu_);
  std::optional<CopilotTurnModel> copilot_turn_model_ KV_GUARDED_BY(session_route_mu_);
  std::optional<AgentCapabilities> agent_capabilities_ KV_GUARDED_BY(auth_methods_mu_);
  const std::vector<std::string> observed_copilot_event_types_;
  std::atomic<bool> session_instructions_prompted_{false};

  // The verified turn selection (lock order: turn_selection_mu_ before
  // session_route_mu_ and the mode and option locks).
  struct VerifiedTurnSelection {
    TurnSelection selection;
    const Client* client = nullptr;
    std::string session_id;
    std::uint64_t session_epoch = 0;
    bool confirmed = false;
    std::string resolved_model;
  };
  mutable base::Mutex turn_selection_mu_;
  std::optional<VerifiedTurnSelection> verified_turn_selection_ KV_GUARDED_BY(turn_selection_mu_);

  // Agent-reported session state.
  mutable base::SharedMutex mode_mu_;
  std::optional<SessionModes> mode_state_ KV_GUARDED_BY(mode_mu_);
  mutable base::SharedMutex commands_mu_;
  std::optional<std::vector<AvailableCommand>> commands_state_ KV_GUARDED_BY(commands_mu_);
  mutable base::SharedMutex config_options_mu_;
  std::vector<ConfigOption> config_options_state_ KV_GUARDED_BY(config_options_mu_);
  std::atomic<std::int64_t> agent_session_state_gen_{0};
  std::atomic<std::int64_t> last_agent_session_state_seq_{0};

  mutable base::Mutex prompt_done_mu_;
  std::shared_ptr<base::DoneSignal> prompt_done_ KV_GUARDED_BY(prompt_done_mu_);
  std::shared_ptr<PromptHandoff> prompt_handoff_ KV_GUARDED_BY(prompt_done_mu_);
  base::Mutex prompt_cancel_mu_;
  std::function<void()> prompt_cancel_fn_ KV_GUARDED_BY(prompt_cancel_mu_);
  base::Mutex prompt_timeout_mu_;
  std::shared_ptr<base::BoundedQueue<bool>> prompt_progress_ch_ KV_GUARDED_BY(prompt_timeout_mu_);

  base::Context ctx_;
  base::CancelFunc cancel_;
  // The stderr reader's own context: ended by the stop's closing of the
  // readers, so that no descriptor is closed while it is read.
  base::Context stderr_ctx_;
  base::CancelFunc stderr_cancel_;

  // Tasks outside the count the stop waits for: the stop itself, the
  // clean-up, the cancel writers, the prompt watchers. Waited for by the
  // destructor.
  base::TaskGroup aux_;
  base::TaskGroup wg_;
};

}  // namespace kelvara::acp
