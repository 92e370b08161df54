// The agent manager: at most one agent process per chat, made ready on
// demand (reused, replaced, resumed from the chat's saved session or
// started on a new one), with the chat's runtime record and the lifecycle
// handle through which a turn stops an exact process.
//
// Lock order: a chat's mutex is outermost and is held across start,
// initialize and session set-up; every other lock here is a leaf.
#pragma once

#include <atomic>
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
#include "config/system_config.h"
#include "logging/logger.h"
#include "providers/acp/capability_handler.h"
#include "providers/acp/command_environment.h"
#include "providers/acp/debug_buffer.h"
#include "providers/acp/mcp_mounts.h"
#include "providers/acp/process.h"
#include "providers/acp/provider_catalog.h"
#include "providers/acp/provider_launch.h"
#include "providers/acp/registry.h"
#include "providers/acp/runtime_status.h"
#include "providers/acp/turn_binding.h"
#include "providers/acp/types.h"

namespace kelvara::acp {

inline constexpr std::string_view kResumeLoadSession = "load_session";
inline constexpr std::string_view kResumeNewSessionWithHandover = "new_session_with_handover";

// Stop reasons the manager marks.
inline constexpr std::string_view kStopReasonReplaced = "replaced";
inline constexpr std::string_view kStopReasonIdleTimeout = "idle_timeout";
inline constexpr std::string_view kStopReasonRunnerShutdown = "runner_shutdown";

// What the engine knows about resuming a chat; never changed in place.
struct ResumeDecisionContext {
  std::string requested_provider_type;
  std::string requested_provider_name;
  std::string last_visible_message_id;
  std::string last_visible_message_role;
  std::string last_visible_message_content;
  std::string last_completed_message_id;
  std::string last_completed_provider_type;
  std::string last_completed_provider_name;
  std::string last_completed_provider_model;
  std::string last_completed_acp_session_id;  // the saved session to load
  std::string initial_strategy;               // kResumeLoadSession or ...WithHandover
  std::string initial_reason;
  bool load_attempted = false;
  std::string load_failure_reason;
};

// The manager's start function as an AgentEnvironment receives it: the
// environment to use, arguments appended to the plan's, and a report
// called once after the attempt with the child's pid (0 when it failed).
using AgentStartFunc = std::function<base::Status(
    std::vector<std::string> env, std::vector<std::string> extra_args,
    const std::function<base::Status(std::int64_t pid)>& report)>;

// Wraps the start of the agent program (the agent's home and sign-in files).
class AgentEnvironment {
 public:
  virtual ~AgentEnvironment() = default;
  virtual base::Status WithAgentEnvironment(const std::vector<std::string>& env,
                                            const AgentStartFunc& start) = 0;
};

// One earlier chat message handed to a new session; carried, not read here.
struct HistoryMessage {
  std::string role;
  std::string content;
};

struct StartProcessRequest {
  bool require_exact_resume = false;
  std::string chat_id;
  std::string workspace_id;
  std::string user_id;
  std::string database_path;
  std::string provider_name;
  std::optional<Provider> provider_override;
  std::string session_instructions;
  std::string work_dir;
  std::optional<SessionNewParams> session_params;
  std::optional<ResumeDecisionContext> resume_decision;
  std::vector<DebugMessage> startup_debug_carryover;
  std::vector<HistoryMessage> history;
  std::shared_ptr<CapabilityHandler> handler;
  TurnBinding turn_binding;
  std::vector<std::string> observed_copilot_event_types;
  std::shared_ptr<AgentEnvironment> agent_environment;
  CommandEnvironment command_environment;
  bool continue_only_named_session = false;
};

class Manager;

// The chat lifecycle handle: valid only while the operation it was given to
// runs, since only then is the chat's mutex held.
class ChatProcessLifecycle {
 public:
  ChatProcessLifecycle(Manager* manager, std::string chat_id)
      : manager_(manager), chat_id_(std::move(chat_id)) {}
  // Stops the registered process when its id is `process_id`; a process
  // still starting is never stopped this way.
  struct StopIfCurrentResult {
    std::optional<ProcessStatus> status;
    bool found = false;
  };
  base::Result<StopIfCurrentResult> StopProcessIfCurrent(std::string_view process_id);
  // Stops whatever runs for the chat, starting or registered.
  base::Status StopCurrentProcess();
  const std::string& ChatID() const { return chat_id_; }

 private:
  Manager* manager_;
  std::string chat_id_;
};

using ProcessStopCallback = std::function<void(const std::shared_ptr<Process>&)>;
using AgentLifecycleCallback = std::function<void(const AgentLifecycleEvent&)>;

// Held through a shared_ptr (NewManager). Thread-safe.
class Manager : public Catalog, public std::enable_shared_from_this<Manager> {
 public:
  // A logger without a handler means the process-wide one; no configuration
  // means the system configuration loaded from its files (defaults when
  // that fails).
  static std::shared_ptr<Manager> NewManager(logging::Logger logger,
                                             std::optional<config::SystemConfig> sys_config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Configuration, called right after construction.
  void SetTrustAllPaths(bool enabled);
  void RegisterMCPMountProvider(std::shared_ptr<MCPMountProvider> provider);
  void SetOnProcessStop(ProcessStopCallback callback);
  void SetOnAgentLifecycle(AgentLifecycleCallback callback);
  void SetEnableDebug(bool enabled);
  base::Duration IdleTimeout() const;

  // Makes the chat's process ready under the chat's mutex.
  base::Result<std::shared_ptr<Process>> StartProcess(const base::Context& ctx,
                                                      const StartProcessRequest& request);

  // Status of the chat's agent runtime and of its current process.
  ChatRuntimeStatus GetChatRuntimeStatus(std::string_view chat_id) const;
  std::optional<ProcessStatus> GetSessionProcessStatus(std::string_view chat_id) const;

  // Runs `operation` under the chat's mutex with a lifecycle handle.
  base::Status WithChatProcessLifecycle(
      std::string_view chat_id, const std::function<base::Status(ChatProcessLifecycle&)>& operation);

  Registry& GetRegistry() { return registry_; }
  const config::SystemConfig& SystemConfig() const { return sys_config_; }
  const ClientInfo& GetClientInfo() const { return client_info_; }

 private:
  friend class ChatProcessLifecycle;
  Manager(logging::Logger logger, config::SystemConfig sys_config);

  // The chat's mutex, made on first use and never removed.
  std::shared_ptr<base::Mutex> GetChatMutex(std::string_view chat_id);

  // The readiness decision and the start sequence (manager_start.cpp); the
  // chat's mutex is held.
  base::Result<std::shared_ptr<Process>> EnsureReadyLocked(const base::Context& ctx,
                                                           bool explicit_start,
                                                           const StartProcessRequest& request);
  base::Result<std::shared_ptr<Process>> StartNewProcessLocked(const base::Context& ctx,
                                                               bool explicit_start,
                                                               const StartProcessRequest& request);
  base::Result<Provider> ResolveProviderForStart(const StartProcessRequest& request) const;
  struct SessionStepResult {
    StartupDecision decision;
    bool restart = false;
  };
  base::Result<SessionStepResult> InitializeProcessSession(const base::Context& ctx,
                                                           const std::shared_ptr<Process>& process,
                                                           SessionNewParams& params,
                                                           const StartProcessRequest& request);
  // The turn binding of a start bound to the live process; 0 when the
  // request carries none.
  base::Result<BindingToken> BindTurnCapabilityContext(const std::shared_ptr<Process>& process,
                                                       const StartProcessRequest& request);
  void MarkCurrentStopReason(std::string_view chat_id, std::string_view reason);
  void ReportAgentLifecycle(const AgentLifecycleEvent& event) const;
  std::vector<logging::Attr> ResumeLogArgs(const StartProcessRequest& request,
                                           const Process* process) const;
  void LogResume(logging::Level level, std::string_view message, const StartProcessRequest& request,
                 const Process* process, std::vector<logging::Attr> extra) const;
  void LogResumeLoadSuccess(const Process& process, const LoadSessionOutcome& outcome,
                            const StartProcessRequest& request, const StartupDecision& decision) const;
  void RecordFailure(std::string_view chat_id, std::string_view provider,
                     const std::optional<ClassifiedError>& classified, base::Time started_at);

  // Launch decorations of later stages; each passes its input through until
  // that stage exists (manager_hooks.cpp).
  void WithSessionInstructions(SessionNewParams& params, const StartProcessRequest& request,
                               const Provider& provider) const;
  void WithClaudeRunningUsage(SessionNewParams& params, const StartProcessRequest& request,
                              const Provider& provider) const;
  void WithCommitAttribution(SessionNewParams& params, const StartProcessRequest& request,
                             const Provider& provider) const;
  base::Result<std::vector<std::string>> WithCodexSessionInstructions(
      std::vector<std::string> env, const StartProcessRequest& request, const Provider& provider) const;
  std::vector<std::string> WithCommitAttributionEnv(std::vector<std::string> env,
                                                    const StartProcessRequest& request,
                                                    const Provider& provider) const;

  // Chat runtime records (runtime_status.cpp); an empty chat id makes every
  // writer do nothing.
  void SetRuntimeStarting(std::string_view chat_id, std::string_view provider,
                          const std::shared_ptr<Process>& process);
  void SetRuntimeReady(std::string_view chat_id, const std::shared_ptr<Process>& process);
  void SetRuntimeFailure(std::string_view chat_id, std::string_view provider,
                         std::optional<ClassifiedError> classified, base::Time started_at);
  void SetRuntimeIdle(std::string_view chat_id);
  void ClearRuntimeIfStartupMatches(std::string_view chat_id, const std::shared_ptr<Process>& process);
  std::optional<ChatRuntimeRecord> RuntimeRecord(std::string_view chat_id) const;
  std::optional<ClassifiedError> RuntimeShortCircuitError(std::string_view chat_id,
                                                          std::string_view provider) const;
  std::shared_ptr<Process> CurrentSessionProcess(std::string_view chat_id) const;

  // Stopping (runtime_status.cpp).
  base::Status StopCurrentSessionProcessWith(
      std::string_view chat_id, const std::function<base::Status(const std::shared_ptr<Process>&)>& stop);
  base::Status StopDetachedSessionProcess(const std::shared_ptr<Process>& process);
  base::Result<ChatProcessLifecycle::StopIfCurrentResult> StopProcessIfCurrentLocked(
      std::string_view chat_id, std::string_view process_id);
  void CallOnProcessStop(const std::shared_ptr<Process>& process) const;

  // MCP mounts and exact resume (mcp_mounts.cpp).
  base::Status ApplyMCPMountsForCapabilities(const base::Context& ctx,
                                             const std::optional<AgentCapabilities>& caps,
                                             SessionNewParams* params,
                                             const StartProcessRequest& request);
  base::Error ExactResumeFailure(Process* process, std::string_view reason,
                                 const std::optional<base::Error>& err,
                                 const StartProcessRequest& request, const StartupDecision& decision);

  base::Duration InitializeTimeout() const;

  Registry registry_;
  const logging::Logger logger_;
  const config::SystemConfig sys_config_;
  const ClientInfo client_info_{"kelvara", "kelvara", "dev"};
  std::atomic<std::int64_t> next_process_id_{0};
  std::atomic<bool> enable_debug_{false};
  std::atomic<bool> trust_all_paths_{false};
  const OverridePolicyChain default_overrides_;
  base::Mutex mcp_mu_;
  std::vector<std::shared_ptr<MCPMountProvider>> mcp_mount_providers_ KV_GUARDED_BY(mcp_mu_);
  mutable base::SharedMutex idle_timeout_mu_;
  base::Duration idle_timeout_ KV_GUARDED_BY(idle_timeout_mu_);
  mutable base::SharedMutex on_process_stop_mu_;
  ProcessStopCallback on_process_stop_ KV_GUARDED_BY(on_process_stop_mu_);
  mutable base::SharedMutex agent_lifecycle_mu_;
  AgentLifecycleCallback agent_lifecycle_ KV_GUARDED_BY(agent_lifecycle_mu_);
  base::Mutex chat_mu_lock_;
  std::map<std::string, std::shared_ptr<base::Mutex>, std::less<>> chat_mu_
      KV_GUARDED_BY(chat_mu_lock_);
  mutable base::SharedMutex runtime_mu_;
  std::map<std::string, ChatRuntimeRecord, std::less<>> chat_runtime_ KV_GUARDED_BY(runtime_mu_);
  // The idle reaper's and shutdown's state.
  base::DoneSignal reaper_done_;
  base::DoneSignal reaper_stopped_;
  std::once_flag reaper_once_;
  std::atomic<bool> reaper_started_{false};
  std::once_flag shutdown_once_;
  std::optional<base::Error> shutdown_err_;
};

// Reads and checks the work folder of a start; "ACP workdir is required", ...
base::Result<std::string> ResolveWorkDir(std::string_view work_dir);
// The binding a start request carries; nullopt for none.
base::Result<std::optional<TurnBinding>> TurnBindingFromStartRequest(
    const StartProcessRequest& request);
// The decision of the retry after a failed load.
std::optional<ResumeDecisionContext> FallbackResumeDecision(
    const std::optional<ResumeDecisionContext>& decision, std::string_view failure_reason);

}  // namespace kelvara::acp
