// The manager's construction, configuration and per-chat bookkeeping.
#include "providers/acp/manager.h"

#include "base/unicode.h"
#include "config/loader.h"

namespace kelvara::acp {

namespace {

// Tests for a handler because a logger object can exist without one. A logger that has one is
// returned as it came, so applying this twice, as NewManager and the constructor do, changes
// nothing.
logging::Logger OrDefault(logging::Logger logger) {
  return logger.handler() ? logger : logging::Default();
}

}  // namespace

// Members are set up in the order the class declares them, not the order written here. The idle
// timeout reads the member sys_config_, since the parameter of nearly the same name has been moved
// from by then; sys_config_ must therefore stay declared before idle_timeout_. The configured
// number counts seconds, so 600 becomes ten minutes.
Manager::Manager(logging::Logger logger, config::SystemConfig sys_config)
    : Catalog(logger),
      registry_(OrDefault(logger).With({{"component", "acp_registry"}})),
      logger_(OrDefault(logger).With({{"component", "acp_manager"}})),
      sys_config_(std::move(sys_config)),
      default_overrides_(DefaultOverrides()),
      idle_timeout_(sys_config_.acp.idle_timeout * base::kSecond) {}

// A configuration passed in is used as it is, and no file is loaded. The logger is settled first
// because the warning about a failed load needs it.
std::shared_ptr<Manager> Manager::NewManager(logging::Logger logger,
                                             std::optional<config::SystemConfig> sys_config) {
  logger = OrDefault(std::move(logger));
  if (!sys_config) {
    const config::ConfigLoader loader = config::NewSystemConfigLoader();
    base::Result<config::SystemConfig> loaded = loader.Load();
    if (loaded) {
      sys_config = std::move(*loaded);
    } else {
      // A failed load is not fatal: the error is logged and the loader's defaults take its place,
      // so sys_config holds a value in either case when it is dereferenced below.
      logger.Warn("failed to load system config, using defaults", {{"error", loaded.error()}});
      sys_config = loader.Defaults();
    }
  }
  // The constructor is private, so std::make_shared could not reach it. The shared_ptr must own
  // the object before the reaper starts, because shared_from_this works only on an object that is
  // already owned.
  std::shared_ptr<Manager> manager(new Manager(logger, std::move(*sys_config)));
  // A timeout of zero or less means that no idle reaper runs at all.
  if (manager->IdleTimeout() > base::Duration()) manager->StartIdleReaper();
  return manager;
}

// The reaper runs on the pool with this manager: it ends before the manager
// does, also without a shutdown.
Manager::~Manager() {
  // Without a started reaper there is nothing to wait for, and the wait below could block for
  // good.
  if (!reaper_started_.load()) return;
  // The signal to end must come before the wait; the other way round, the destructor would wait
  // for a reaper that had not been told to finish.
  reaper_done_.Fire();
  reaper_stopped_.Wait(base::Context::Background());
}

void Manager::SetTrustAllPaths(bool enabled) {
  trust_all_paths_.store(enabled);
  if (enabled) logger_.Info("ACP trust-all-paths enabled - agents can access any file");
}

// Providers add up in the order of registration. The list is not checked for duplicates, so
// registering one twice keeps it twice.
void Manager::RegisterMCPMountProvider(std::shared_ptr<MCPMountProvider> provider) {
  base::MutexLock lock(mcp_mu_);
  mcp_mount_providers_.push_back(std::move(provider));
}

// Holds one callback: a later call replaces the earlier one, and an empty function clears it.
void Manager::SetOnProcessStop(ProcessStopCallback callback) {
  base::WriterLock lock(on_process_stop_mu_);
  on_process_stop_ = std::move(callback);
}

void Manager::SetOnAgentLifecycle(AgentLifecycleCallback callback) {
  base::WriterLock lock(agent_lifecycle_mu_);
  agent_lifecycle_ = std::move(callback);
}

// The flag alone would not reach processes that are already registered, so each of those is
// switched as well. Turning debug off takes the same path but logs nothing.
void Manager::SetEnableDebug(bool enabled) {
  enable_debug_.store(enabled);
  for (const std::shared_ptr<Process>& p : registry_.List()) p->SetDebugEnabled(enabled, sys_config_);
  if (enabled) logger_.Info("ACP debug capture enabled for debug panel");
}

base::Duration Manager::IdleTimeout() const {
  base::ReaderLock lock(idle_timeout_mu_);
  return idle_timeout_;
}

// The map's lock covers just the lookup and insertion, and is released before the caller locks the
// returned mutex. This keeps the chat's mutex outermost, and a long start in one chat does not
// block lookups for others. Two callers with the same id get the same mutex.
std::shared_ptr<base::Mutex> Manager::GetChatMutex(std::string_view chat_id) {
  base::MutexLock lock(chat_mu_lock_);
  auto it = chat_mu_.find(chat_id);
  // The key string is built only when the chat is new; the map's transparent comparison lets the
  // lookup above use the string_view directly.
  if (it == chat_mu_.end()) it = chat_mu_.emplace(std::string(chat_id), std::make_shared<base::Mutex>()).first;
  return it->second;
}

void Manager::ReportAgentLifecycle(const AgentLifecycleEvent& event) const {
  // The callback is copied under the lock and called after its release, so a callback that itself
  // sets a new one does not deadlock. An event already past the copy may still reach the old
  // callback after a replacement.
  AgentLifecycleCallback cb;
  {
    base::ReaderLock lock(agent_lifecycle_mu_);
    cb = agent_lifecycle_;
  }
  if (cb) cb(event);
}

// A chat's process can be found in two places: in the runtime record while it starts, and in the
// registry. The two checks are independent, so both are marked when both exist, and nothing
// happens when neither does.
void Manager::MarkCurrentStopReason(std::string_view chat_id, std::string_view reason) {
  if (std::optional<ChatRuntimeRecord> r = RuntimeRecord(chat_id);
      r && r->phase == kPhaseStarting && r->startup) {
    r->startup->MarkStopReason(reason);
  }
  if (std::shared_ptr<Process> p = registry_.Get(chat_id)) p->MarkStopReason(reason);
}

// ---- resume records ----

std::vector<logging::Attr> Manager::ResumeLogArgs(const StartProcessRequest& request,
                                                  const Process* process) const {
  // These attributes are present in every resume record; those of the process and of the resume
  // decision are added only when the caller has them, so a missing group means there was none, not
  // that its values were empty.
  std::vector<logging::Attr> attrs = {logging::String("chat_id", request.chat_id),
                                      logging::String("requested_provider_name", request.provider_name),
                                      logging::String("requested_provider_type", "acp")};
  if (process != nullptr) {
    const std::optional<AgentCapabilities> caps = process->GetAgentCapabilities();
    attrs.push_back(logging::String("process_id", process->ID()));
    attrs.push_back(logging::String("session_id", process->SessionID()));
    // Capabilities that are not known are logged as false, the same as an agent that reports no
    // support.
    attrs.push_back(logging::Bool("agent_supports_load_session", caps && caps->load_session));
  }
  if (const std::optional<ResumeDecisionContext>& r = request.resume_decision) {
    attrs.push_back(logging::String("last_visible_message_id", r->last_visible_message_id));
    attrs.push_back(logging::String("last_completed_message_id", r->last_completed_message_id));
    attrs.push_back(logging::String("last_completed_provider_type", r->last_completed_provider_type));
    attrs.push_back(logging::String("last_completed_provider_name", r->last_completed_provider_name));
    attrs.push_back(logging::String("last_completed_provider_model", r->last_completed_provider_model));
    attrs.push_back(logging::String("last_completed_acp_session_id", r->last_completed_acp_session_id));
  }
  return attrs;
}

// The shared attributes come first and the extra ones after them. The extra list is taken by value
// so that its entries can be moved out.
void Manager::LogResume(logging::Level level, std::string_view message,
                        const StartProcessRequest& request, const Process* process,
                        std::vector<logging::Attr> extra) const {
  std::vector<logging::Attr> attrs = ResumeLogArgs(request, process);
  for (logging::Attr& a : extra) attrs.push_back(std::move(a));
  logger_.LogAttrs(level, message, std::move(attrs));
}

// Writes two records for one successful load: the first always names load_session as the decision,
// while the second gives the strategy held in the startup decision.
void Manager::LogResumeLoadSuccess(const Process& process, const LoadSessionOutcome& outcome,
                                   const StartProcessRequest& request,
                                   const StartupDecision& decision) const {
  // Builds a fresh list on each call, because the entries of the first are moved into the first
  // record. The history flag follows from the count: 3 messages give true, 0 gives false.
  auto tail = [&] {
    return std::vector<logging::Attr>{
        logging::Int64("loaded_visible_messages", outcome.loaded_visible_messages),
        logging::String("last_visible_role", outcome.last_visible_role),
        logging::Bool("visible_history_loaded", outcome.loaded_visible_messages > 0)};
  };
  std::vector<logging::Attr> first = {logging::String("decision", std::string(kResumeLoadSession)),
                                      logging::String("reason", decision.reason),
                                      logging::String("loaded_session_id", process.SessionID())};
  for (logging::Attr& a : tail()) first.push_back(std::move(a));
  LogResume(logging::Level::kInfo, "acp_resume_load_success", request, &process, std::move(first));
  std::vector<logging::Attr> second = {logging::String("final_strategy", decision.strategy),
                                       logging::String("reason", decision.reason),
                                       logging::String("loaded_session_id", process.SessionID())};
  for (logging::Attr& a : tail()) second.push_back(std::move(a));
  LogResume(logging::Level::kInfo, "acp_resume_decision_complete", request, &process, std::move(second));
}

// Works on a copy, so the caller's decision keeps its original strategy and reason. No decision in
// means none out; a new one is not made up for the retry.
std::optional<ResumeDecisionContext> FallbackResumeDecision(
    const std::optional<ResumeDecisionContext>& decision, std::string_view failure_reason) {
  if (!decision) return std::nullopt;
  ResumeDecisionContext out = *decision;
  out.initial_strategy = std::string(kResumeNewSessionWithHandover);
  out.load_attempted = true;
  // Trimming serves only to detect a blank reason: "  " becomes "load_session_failed", while "
  // timeout " is kept with its spaces.
  const std::string reason =
      base::TrimSpace(failure_reason).empty() ? "load_session_failed" : std::string(failure_reason);
  out.initial_reason = reason;
  out.load_failure_reason = reason;
  return out;
}

// ---- launch decorations ----

void Manager::WithSessionInstructions(SessionNewParams& params, const StartProcessRequest& request,
                                      const Provider& provider) const {
  // The namespace must be named, since the member function of the same name hides the free one.
  // The result replaces the caller's parameters.
  params = acp::WithSessionInstructions(params, &provider, request.session_instructions);
}

void Manager::WithClaudeRunningUsage(SessionNewParams& params, const StartProcessRequest&,
                                     const Provider& provider) const {
  params = ::kelvara::acp::WithClaudeRunningUsage(params, provider);
}

void Manager::WithCommitAttribution(SessionNewParams& params, const StartProcessRequest&,
                                    const Provider& provider) const {
  params = acp::WithCommitAttribution(params, &provider);
}

base::Result<std::vector<std::string>> Manager::WithCodexSessionInstructions(
    std::vector<std::string> env, const StartProcessRequest& request, const Provider& provider) const {
  // An error from the free function goes straight to the caller, which then gets no environment.
  return acp::WithCodexSessionInstructions(env, &provider, request.session_instructions);
}

std::vector<std::string> Manager::WithCommitAttributionEnv(std::vector<std::string> env,
                                                           const StartProcessRequest&,
                                                           const Provider&) const {
  // The request and provider are left unnamed because they have no influence here; the result is
  // built from the environment, with the manager's logger passed along.
  return acp::WithCommitAttributionEnv(env, &logger_);
}

}  // namespace kelvara::acp
