// Making a chat's process ready: the readiness decision (reuse, replace),
// the start sequence and the session step (load the saved session or
// open a new one).
#include <filesystem>

#include "base/filepath.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "platform/environment.h"
#include "platform/working_dir.h"
#include "processrun/child_environment.h"
#include "providers/acp/default_capability_handler.h"
#include "providers/acp/manager.h"

namespace kelvara::acp {

using base::Error;
using base::Status;

namespace {

// Applies when the configured number of seconds is zero or negative.
constexpr base::Duration kDefaultInitializeTimeout = 60 * base::kSecond;

bool IsCancellation(const Error& err) { return base::Is(err, base::ErrContextCanceled()); }
bool IsCancellationOrDeadline(const Error& err) {
  return IsCancellation(err) || base::Is(err, base::ErrContextDeadlineExceeded());
}

// The classification already in the chain, else one at `stage`.
std::optional<ClassifiedError> ClassificationOf(const Error& err, std::string_view stage) {
  // An existing classification wins; classifying the error again could replace its stage with the
  // one given here.
  if (const ClassifiedError* c = base::As<ClassifiedError>(err)) return *c;
  return ClassifyError(err, stage, std::nullopt, "");
}

// Copies the fields that CanReuseProcessForRequest is given about the running process. The
// replaced session id is set only when a new session was opened after a load had ended in
// "load_session_not_found".
LiveProcessView ViewOf(const Process& p) {
  LiveProcessView v;
  v.state = p.State();
  v.work_dir = p.WorkDir();
  v.launch_identity = p.LaunchIdentity();
  v.has_conversation_context = p.HasConversationContext();
  v.session_id = p.SessionID();
  v.replaced_session_id = p.GetStartupDecision().replaced_session_id;
  v.provider_name = p.ProviderName();
  return v;
}

ReuseRequest ReuseRequestOf(const StartProcessRequest& r) {
  ReuseRequest out;
  out.work_dir = r.work_dir;
  // This pointer refers into the request, so the result must not outlive it.
  out.provider_override = r.provider_override ? &*r.provider_override : nullptr;
  out.continue_only_named_session = r.continue_only_named_session;
  out.require_exact_resume = r.require_exact_resume;
  if (r.resume_decision) out.last_completed_session_id = r.resume_decision->last_completed_acp_session_id;
  out.provider_name = r.provider_name;
  return out;
}

// Tells whether this start brings session instructions to the agent. Two providers count in any
// case, two more only with a managed runtime, and others do not. Empty instructions give false
// whatever the provider. The answer is stored on the process before it starts.
bool DeliversSessionInstructions(const StartProcessRequest& r, const Provider& provider) {
  if (r.session_instructions.empty()) return false;
  const std::string& name = provider.name;
  if (name == "codex-acp" || name == "claude-acp") return true;
  return (name == "grok-build" || name == "github-copilot-cli") && provider.managed_runtime.has_value();
}

}  // namespace

// Returns the absolute path of an existing directory, with surrounding white space removed. A
// relative path is joined to the current directory: "work" under "/srv" becomes "/srv/work". The
// status call follows symbolic links, so a link to a directory is accepted, and the returned path
// still names the link.
base::Result<std::string> ResolveWorkDir(std::string_view work_dir) {
  const std::string trimmed(base::TrimSpace(work_dir));
  if (trimmed.empty()) return base::Unexpected("ACP workdir is required");
  base::Result<std::string> abs = base::filepath::Clean(trimmed);
  if (!base::filepath::IsAbs(trimmed)) {
    abs = platform::Getwd();
    if (abs) abs = base::filepath::Join({*abs, trimmed});
  }
  if (!abs) {
    return base::Unexpected(Error::Wrapped(
        "resolve ACP workdir path " + base::Quote(trimmed) + ": " + abs.error().Text(), {abs.error()}));
  }
  std::error_code ec;
  const auto status = std::filesystem::status(*abs, ec);
  // The missing path is tested before the error code. The code may be set in that case too, and
  // would otherwise lead to the general stat message.
  if (status.type() == std::filesystem::file_type::not_found) {
    return base::Unexpected("ACP workdir does not exist: " + *abs);
  }
  if (ec) {
    const Error cause(ec.message());
    return base::Unexpected(
        Error::Wrapped("stat ACP workdir " + base::Quote(*abs) + ": " + cause.Text(), {cause}));
  }
  if (status.type() != std::filesystem::file_type::directory) {
    return base::Unexpected("ACP workdir is not a directory: " + *abs);
  }
  return *abs;
}

// Gives no binding when the request has neither a binding handler nor a scope, an error when the
// binding cannot be completed, and otherwise a validated binding. A binding with only a scope
// takes the request's general handler; one with only a handler still has to pass the scope check.
base::Result<std::optional<TurnBinding>> TurnBindingFromStartRequest(const StartProcessRequest& request) {
  TurnBinding binding = request.turn_binding;
  if (!binding.handler && binding.scope.Empty()) return std::optional<TurnBinding>();
  if (!binding.handler) binding.handler = request.handler;
  if (!binding.handler) return base::Unexpected("acp manager: turn binding handler is required");
  if (Status st = binding.scope.Validate(); !st) {
    return base::Unexpected(base::Wrap(st.error(), "acp manager: invalid turn binding scope"));
  }
  return std::optional<TurnBinding>(std::move(binding));
}

base::Result<BindingToken> Manager::BindTurnCapabilityContext(const std::shared_ptr<Process>& process,
                                                              const StartProcessRequest& request) {
  // Token 0 is a successful answer meaning that nothing was bound, here for lack of a process and
  // below for lack of a binding in the request.
  if (!process) return BindingToken{0};
  KV_ASSIGN_OR_RETURN(std::optional<TurnBinding> binding, TurnBindingFromStartRequest(request));
  if (!binding) return BindingToken{0};
  return process->BindTurnBinding(std::move(*binding));
}

// Limits initialize and the MCP mounts separately, each with a fresh allowance: with a setting of
// 30, initialize may take 30 seconds and the mounts another 30.
base::Duration Manager::InitializeTimeout() const {
  return sys_config_.acp.initialize_timeout > 0 ? sys_config_.acp.initialize_timeout * base::kSecond
                                                : kDefaultInitializeTimeout;
}

base::Result<std::shared_ptr<Process>> Manager::StartProcess(const base::Context& ctx,
                                                             const StartProcessRequest& request) {
  // The chat's mutex is held for the whole start, handshake included, so a second start for the
  // same chat waits and then finds the process the first one registered. The local shared pointer
  // keeps the mutex alive until the lock is released.
  std::shared_ptr<base::Mutex> mu = GetChatMutex(request.chat_id);
  base::MutexLock lock(*mu);
  return EnsureReadyLocked(ctx, true, request);
}

base::Result<Provider> Manager::ResolveProviderForStart(const StartProcessRequest& request) const {
  std::optional<Provider> provider = request.provider_override;
  if (!provider) {
    // Only a request without an override can fail as unknown; an override need not be in the
    // catalog.
    provider = Lookup(request.provider_name);
    if (!provider) return base::Unexpected("unknown provider: " + request.provider_name);
    if (std::optional<std::string> channel = RuntimePreference(request.provider_name)) {
      provider = provider->WithChannel(*channel);
    }
  }
  if (std::optional<std::string> channel = RuntimePreference(request.provider_name)) {
    provider = provider->WithChannel(*channel);
  }
  return *provider;
}

void Manager::RecordFailure(std::string_view chat_id, std::string_view provider,
                            const std::optional<ClassifiedError>& classified, base::Time started_at) {
  SetRuntimeFailure(chat_id, provider, classified, started_at);
}

// Decides whether the chat's process can serve the request or a new one is needed. The caller must
// hold the chat mutex. With explicit_start false, a recorded failure that still applies ends the
// attempt at once; an explicit start skips that check and tries again.
base::Result<std::shared_ptr<Process>> Manager::EnsureReadyLocked(const base::Context& ctx,
                                                                  bool explicit_start,
                                                                  const StartProcessRequest& request) {
  const std::string& chat = request.chat_id;
  if (!explicit_start) {
    if (std::optional<ClassifiedError> c = RuntimeShortCircuitError(chat, request.provider_name)) {
      return base::Unexpected(c->ToError());
    }
  }
  std::shared_ptr<Process> existing = registry_.Get(chat);
  if (existing) {
    auto stop_current = [&]() -> Status {
      // The reason has to be in place before the stop, so that the exit can be reported as a
      // replacement.
      MarkCurrentStopReason(chat, kStopReasonReplaced);
      Status st = StopCurrentSessionProcessWith(chat, [](const std::shared_ptr<Process>& p) { return p->Stop(); });
      if (!st) return base::Unexpected(base::Wrap(st.error(), "stop existing process"));
      return base::Ok();
    };
    if (existing->ProviderName() == request.provider_name) {
      const LiveProcessView view = ViewOf(*existing);
      // WaitReady is tried only for a process that suits the request. If it fails, its error is
      // not returned; control goes on to the replacement below.
      if (CanReuseProcessForRequest(&view, ReuseRequestOf(request)) && existing->WaitReady(ctx)) {
        existing->UpdateActivity();
        LogResume(logging::Level::kInfo, "acp_resume_decision_complete", request, existing.get(),
                  {logging::String("final_strategy", "reuse_live_process"),
                   logging::String("reason", "reused_running_process")});
        SetRuntimeReady(chat, existing);
        return existing;
      }
      // Both values are read before the stop, so that stopping cannot change what gets recorded.
      const std::optional<ClassifiedError> classified = existing->CurrentClassifiedError();
      const base::Time started = existing->StartedAt();
      KV_RETURN_IF_ERROR(stop_current());
      if (classified) {
        // An implicit start ends with the old process's error. An explicit one continues, and the
        // new process's status then takes the place of this record.
        RecordFailure(chat, request.provider_name, classified, started);
        if (!explicit_start) return base::Unexpected(classified->ToError());
      } else {
        SetRuntimeIdle(chat);
      }
    } else {
      // An error of another provider's process says nothing about the requested one, so it is not
      // carried over and the chat becomes idle.
      KV_RETURN_IF_ERROR(stop_current());
      SetRuntimeIdle(chat);
    }
  }
  return StartNewProcessLocked(ctx, explicit_start, request);
}

// Resolves the inputs, builds the command and environment, launches the child, initializes it,
// opens or loads the session and then registers the process. Because registration comes last, each
// error path after the launch has to stop the child itself. The caller must hold the chat mutex.
base::Result<std::shared_ptr<Process>> Manager::StartNewProcessLocked(
    const base::Context& ctx, bool explicit_start, const StartProcessRequest& request) {
  const std::string& chat = request.chat_id;
  const std::string& name = request.provider_name;
  // Steps before the child exists record a failure without a start time.
  auto fail_early = [&](const Error& err, std::string prefix) -> Error {
    std::optional<ClassifiedError> c = ClassifyError(err, kStageInitialize, std::nullopt, "");
    RecordFailure(chat, name, c, base::Time());
    return base::Wrap(c->ToError(), prefix);
  };

  // Errors from these two are returned as they are and leave the chat's runtime status untouched,
  // unlike those that pass through fail_early.
  KV_ASSIGN_OR_RETURN(const std::string work_dir, ResolveWorkDir(request.work_dir));
  KV_ASSIGN_OR_RETURN(const Provider provider, ResolveProviderForStart(request));

  // Works on a copy: the directory, the instructions and later the MCP mounts are added for this
  // attempt alone, and a retry begins again from the request.
  SessionNewParams params =
      CloneSessionNewParams(request.session_params ? &*request.session_params : nullptr);
  params.cwd = work_dir;
  WithSessionInstructions(params, request, provider);
  WithClaudeRunningUsage(params, request, provider);
  WithCommitAttribution(params, request, provider);

  auto agent = BuildACPAgent(provider);
  if (!agent) return base::Unexpected(fail_early(agent.error(), "build agent for " + name));
  if (Status st = (*agent)->EnsureProvisioned(); !st) {
    return base::Unexpected(fail_early(st.error(), "provision " + name));
  }
  auto planned = (*agent)->BuildLaunchPlan();
  if (!planned) return base::Unexpected(fail_early(planned.error(), "launch plan for " + name));
  LaunchPlan plan = std::move(*planned);
  plan.work_dir = work_dir;

  // The environment: the runner's own, filtered, then the plan's, the
  // command environment and the launch decorations.
  LaunchPlan filtered;
  filtered.env = processrun::ChildEnvironment(platform::ProcessEnvironment().List());
  for (const std::shared_ptr<const OverridePolicy>& policy : default_overrides_.Policies()) {
    filtered = policy->Apply(std::move(filtered), provider);
  }
  // Keeps the plan's variables and the configured overrides apart from the inherited ones. What
  // the command environment, the session instructions and the commit attribution add goes only
  // into env.
  std::map<std::string, std::string> custom_env = EnvSliceToMap(plan.env);
  std::vector<std::string> env = std::move(filtered.env);
  env.insert(env.end(), plan.env.begin(), plan.env.end());
  env = request.command_environment.Apply(env);
  auto codex = WithCodexSessionInstructions(std::move(env), request, provider);
  if (!codex) return base::Unexpected(fail_early(codex.error(), "session instructions for " + name));
  env = std::move(*codex);
  // The overrides are applied after the plan and the command environment, so they act on top of
  // both. Only the commit attribution comes later.
  for (const auto& [key, value] : EnvOverrides(name)) {
    env = SetEnv(std::move(env), key, value);
    custom_env[key] = value;
  }
  env = WithCommitAttributionEnv(std::move(env), request, provider);

  // fetch_add returns the old value, so a counter at 0 gives "acp_1". The number is taken only
  // here: a start that fails while building or provisioning uses none, while one that fails at the
  // launch or later has used its number.
  const std::string id = "acp_" + std::to_string(next_process_id_.fetch_add(1) + 1);

  std::shared_ptr<CapabilityHandler> handler = request.handler;
  if (!handler) {
    handler = std::make_shared<DefaultCapabilityHandler>(
        work_dir, trust_all_paths_.load(), logger_, nullptr, sys_config_.acp.terminal_output_max_bytes, nullptr);
  }
  KV_ASSIGN_OR_RETURN(std::optional<TurnBinding> binding, TurnBindingFromStartRequest(request));
  if (binding) {
    // With a binding, the process gets the router alone. A binding that named no handler has
    // already taken request.handler, so the default handler made above plays no part in this case.
    auto router = std::make_shared<CapabilityRouter>();
    router->Bind(std::move(*binding));
    handler = router;
  }

  ProcessConfig config;
  config.full_env = true;
  config.id = id;
  config.provider_name = name;
  config.chat_id = chat;
  // The callback holds a weak pointer, so a process does not keep the manager alive, and an exit
  // after the manager is gone is simply not reported. This needs the manager to be owned by a
  // shared_ptr.
  std::weak_ptr<Manager> weak = weak_from_this();
  config.on_exit = [weak](const AgentLifecycleEvent& ev) {
    if (std::shared_ptr<Manager> m = weak.lock()) m->ReportAgentLifecycle(ev);
  };
  config.command = plan.command;
  config.env = env;
  config.work_dir = plan.work_dir;
  config.logger = logger_;
  config.handler = handler;
  config.managed_runtime = provider.managed_runtime.has_value();
  config.managed_cli_executable = provider.managed_cli_executable;
  config.managed_programs_root = provider.managed_programs_root;
  config.enable_debug = enable_debug_.load();
  config.system_config = sys_config_;
  config.observed_copilot_event_types = request.observed_copilot_event_types;
  std::shared_ptr<Process> process = Process::NewProcess(config);
  // The identity comes from the override alone; for a catalog provider null is passed. ViewOf
  // hands it to the reuse check of later starts.
  process->SetLaunchIdentity(
      ProviderLaunchIdentity(request.provider_override ? &*request.provider_override : nullptr));
  process->SetCustomEnv(custom_env);
  process->SetSessionInstructionsDelivered(DeliversSessionInstructions(request, provider));
  process->SetStartupDebugCarryover(request.startup_debug_carryover);

  // Start. An agent environment must call the start function; one that
  // returns success without doing so would leave a process with no child.
  Status started;
  if (request.agent_environment) {
    bool ran = false;
    const AgentStartFunc start = [&](std::vector<std::string> given_env, std::vector<std::string> extra,
                                     const std::function<Status(std::int64_t)>& report) -> Status {
      ran = true;
      // The environment may change the variables and add arguments, so the launch uses what it
      // passes in. Its arguments go after those of the plan.
      config.env = std::move(given_env);
      config.args = plan.args;
      config.args.insert(config.args.end(), extra.begin(), extra.end());
      if (Status st = process->Start(config); !st) {
        std::vector<Error> errs = {st.error()};
        // Pid 0 tells the environment that the launch failed. If the report fails as well, both
        // errors are joined so that neither is lost.
        if (Status rep = report(0); !rep) errs.push_back(rep.error());
        return base::Unexpected(base::Join(std::move(errs)));
      }
      // At this point the child is running, so when the environment refuses the pid the child must
      // be stopped before the error is returned.
      if (Status rep = report(process->GetStatus().pid); !rep) {
        std::vector<Error> errs = {rep.error()};
        if (Status stop = process->StopAfterFailedStart(); !stop) errs.push_back(stop.error());
        return base::Unexpected(base::Join(std::move(errs)));
      }
      return base::Ok();
    };
    started = request.agent_environment->WithAgentEnvironment(env, start);
    if (started && !ran) started = base::Unexpected("agent environment did not start the agent");
  } else {
    config.args = plan.args;
    started = process->Start(config);
  }
  if (!started) {
    // The error is classified before the cleanup, so that stopping cannot affect the result. The
    // failure is recorded without a start time, like those of the earlier steps.
    std::optional<ClassifiedError> c = process->ClassifyProcessError(started.error(), kStageProcessStart, "");
    (void)process->StopAfterFailedStart();
    RecordFailure(chat, name, c, base::Time());
    return base::Unexpected(base::Wrap(c->ToError(), "start process"));
  }

  // From here on status queries show the chat as starting, although the process is not in the
  // registry yet.
  SetRuntimeStarting(chat, name, process);

  auto cancelled = [&]() -> Error {
    (void)process->StopAfterFailedStart();
    // The process is passed along so that only the entry of this start is cleared, and no failure
    // takes its place.
    ClearRuntimeIfStartupMatches(chat, process);
    return base::ErrContextCanceled();
  };

  {
    auto [init_ctx, init_cancel] = base::WithTimeout(ctx, InitializeTimeout().ToChrono());
    Status st = process->Initialize(init_ctx, client_info_);
    init_cancel();
    if (!st) {
      // Only cancellation counts as a withdrawn start. When the time limit set above expires, the
      // error goes on to StartupFailure and is recorded with the process's start time.
      if (IsCancellation(st.error())) return base::Unexpected(cancelled());
      (void)process->StopAfterFailedStart();
      const Error failure = StartupFailure(st.error(), kStageInitialize);
      RecordFailure(chat, name, ClassificationOf(failure, kStageInitialize), process->StartedAt());
      return base::Unexpected(base::Wrap(failure, "initialize"));
    }
  }

  base::Result<SessionStepResult> session = InitializeProcessSession(ctx, process, params, request);
  // After a recoverable load failure the whole process is replaced instead of opening a session in
  // it. Its debug messages are added to those already carried, so the trace of the failed load
  // survives. The chat mutex is still held, so the retry calls EnsureReadyLocked and not
  // StartProcess, which would lock it again.
  if (session && session->restart) {
    std::vector<DebugMessage> carry = request.startup_debug_carryover;
    for (DebugMessage& m : process->GetDebugMessages()) carry.push_back(std::move(m));
    // This process was never registered, so it is marked and stopped directly and not through the
    // chat.
    process->MarkStopReason(kStopReasonReplaced);
    (void)process->Stop();
    ClearRuntimeIfStartupMatches(chat, process);
    StartProcessRequest retry = request;
    // When exact resume was demanded, only "load_session_not_found" leads here. The flag is
    // dropped because the retry no longer insists on the saved session.
    retry.require_exact_resume = false;
    retry.resume_decision =
        FallbackResumeDecision(request.resume_decision, session->decision.load_failure_reason);
    retry.startup_debug_carryover = std::move(carry);
    return EnsureReadyLocked(ctx, explicit_start, retry);
  }
  if (session) {
    // Registration precedes the ready status and the event, so whoever sees either of them can
    // already find the process in the registry.
    if (Status st = registry_.Register(process); !st) {
      (void)process->StopAfterFailedStart();
      std::optional<ClassifiedError> c = ClassifyError(st.error(), kStageInitialize, std::nullopt, "");
      RecordFailure(chat, name, c, process->StartedAt());
      return base::Unexpected(base::Wrap(c->ToError(), "register process"));
    }
    SetRuntimeReady(chat, process);
    AgentLifecycleEvent ev;
    ev.kind = "started";
    ev.chat_id = chat;
    ev.provider_name = name;
    ev.handle = process->ID();
    ev.os_pid = process->GetStatus().pid;
    ev.acp_session_id = process->SessionID();
    // True only when the saved session was loaded; a new session opened after a failed load gives
    // false.
    ev.resumed_saved_session = session->decision.strategy == kResumeLoadSession;
    ReportAgentLifecycle(ev);
    logger_.Info("started ACP process", {{"process_id", process->ID()},
                                         {"provider", name},
                                         {"chat_id", chat},
                                         {"session_id", process->SessionID()},
                                         {"work_dir", request.work_dir}});
    return process;
  }
  const Error err = session.error();
  if (IsCancellation(err)) return base::Unexpected(cancelled());
  (void)process->StopAfterFailedStart();
  // Unlike the earlier steps, this one passes the agent's authentication methods to the
  // classification, since they are available once initialize has succeeded.
  std::optional<ClassifiedError> c = ClassifyError(err, kStageSessionNew, process->AuthMethods(), "");
  RecordFailure(chat, name, c, process->StartedAt());
  return base::Unexpected(base::Wrap(c->ToError(), "initialize session"));
}

// Mounts the MCP servers, then loads the saved session or opens a new one. A result with restart
// set means that this process has no usable session and must be replaced. On errors the process is
// left running; stopping it and recording the failure is up to StartNewProcessLocked.
base::Result<Manager::SessionStepResult> Manager::InitializeProcessSession(
    const base::Context& ctx, const std::shared_ptr<Process>& process, SessionNewParams& params,
    const StartProcessRequest& request) {
  {
    auto [mount_ctx, mount_cancel] = base::WithTimeout(ctx, InitializeTimeout().ToChrono());
    Status st = ApplyMCPMountsForCapabilities(mount_ctx, process->GetAgentCapabilities(), &params, request);
    mount_cancel();
    if (!st) {
      // Cancellation and expiry are sorted out first, so that even under exact resume they are not
      // reported as a failed resume.
      if (IsCancellationOrDeadline(st.error())) {
        return base::Unexpected(StartupFailure(st.error(), kStageMCPMount));
      }
      if (request.require_exact_resume) {
        return base::Unexpected(
            ExactResumeFailure(process.get(), "mcp_mount_failed", st.error(), request, StartupDecision{}));
      }
      return base::Unexpected(st.error());
    }
  }

  StartupDecision decision;
  decision.strategy = std::string(kResumeNewSessionWithHandover);
  decision.reason = "no_resume_context";
  const std::optional<ResumeDecisionContext>& r = request.resume_decision;
  // Exact resume needs a decision to load and a session id that is not blank. Without this check
  // the code below could end up opening a new session in silence.
  if (request.require_exact_resume &&
      (!r || r->initial_strategy != kResumeLoadSession ||
       base::TrimSpace(r->last_completed_acp_session_id).empty())) {
    return base::Unexpected(
        ExactResumeFailure(process.get(), "resume_target_missing", std::nullopt, request, decision));
  }
  auto log_info = [&](std::string_view message, std::vector<logging::Attr> extra) {
    LogResume(logging::Level::kInfo, message, request, process.get(), std::move(extra));
  };
  auto decision_attrs = [](std::string_view d, std::string_view reason) {
    return std::vector<logging::Attr>{logging::String("decision", std::string(d)),
                                      logging::String("reason", std::string(reason))};
  };
  if (r) {
    // These values may stem from an earlier attempt of the same start: after a restart the retry
    // brings them in, and the failure reason decides below whether a replaced session is noted.
    decision.reason = std::string(base::TrimSpace(r->initial_reason));
    decision.load_attempted = r->load_attempted;
    decision.load_failure_reason = std::string(base::TrimSpace(r->load_failure_reason));
    if (r->initial_strategy != kResumeLoadSession) {
      log_info("acp_resume_decision_start", {});
      log_info("acp_resume_decision_check", decision_attrs(kResumeNewSessionWithHandover, decision.reason));
      log_info("acp_resume_new_session", decision_attrs(kResumeNewSessionWithHandover, decision.reason));
    } else {
      log_info("acp_resume_decision_start", {});
      log_info("acp_resume_decision_check", decision_attrs(kResumeLoadSession, r->initial_reason));
      const std::optional<AgentCapabilities> caps = process->GetAgentCapabilities();
      const std::string target(base::TrimSpace(r->last_completed_acp_session_id));
      if (caps && caps->load_session) {
        // Set before the call, so that a failed attempt is recorded as well.
        decision.load_attempted = true;
        std::vector<logging::Attr> attempt = decision_attrs(kResumeLoadSession, r->initial_reason);
        attempt.push_back(logging::String("target_session_id", target));
        log_info("acp_resume_load_attempt", std::move(attempt));
        base::Result<LoadSessionOutcome> loaded = process->LoadSessionWithParams(
            ctx, target, params.cwd, params.mcp_servers.items, params.meta);
        if (loaded) {
          decision.strategy = std::string(kResumeLoadSession);
          decision.reason = "load_session_succeeded";
          process->SetHasConversationContext(true);
          process->SetStartupDecision(decision);
          LogResumeLoadSuccess(*process, *loaded, request, decision);
          return SessionStepResult{decision, false};
        }
        const Error& err = loaded.error();
        if (IsCancellationOrDeadline(err)) return base::Unexpected(StartupFailure(err, kStageSessionLoad));
        const LoadSessionRecoveryError* rec = base::As<LoadSessionRecoveryError>(err);
        // Under exact resume a load failure ends the start, with one exception:
        // "load_session_not_found" passes through to the restart below.
        if (request.require_exact_resume && !(rec && rec->reason == "load_session_not_found")) {
          return base::Unexpected(ExactResumeFailure(process.get(), rec ? rec->reason : "load_session_failed",
                                                     err, request, decision));
        }
        // Only a recovery error allows another try in a new process; other errors end the start.
        if (!rec) return base::Unexpected(err);
        decision.load_failure_reason = rec->reason;
        process->SetStartupDecision(decision);
        std::vector<logging::Attr> failed = decision_attrs(kResumeLoadSession, rec->reason);
        failed.push_back(logging::String("target_session_id", target));
        failed.push_back(logging::Bool("exact_resume_required", request.require_exact_resume));
        failed.push_back(logging::String("error", err.Text()));
        LogResume(logging::Level::kWarn, "acp_resume_load_failed", request, process.get(), std::move(failed));
        return SessionStepResult{decision, true};
      }
      if (request.require_exact_resume) {
        return base::Unexpected(
            ExactResumeFailure(process.get(), "load_session_unsupported", std::nullopt, request, decision));
      }
      // No load has been tried on this process, so it can be kept, and the new session is opened
      // in it without a restart.
      decision.reason = "agent_does_not_support_load_session";
      process->SetStartupDecision(decision);
      log_info("acp_resume_new_session", decision_attrs(kResumeNewSessionWithHandover, decision.reason));
    }
  }

  KV_RETURN_IF_ERROR(process->NewSessionWithParams(ctx, params.cwd, params.mcp_servers.items, params.meta));
  // For example, loading "sess-7" fails as not found and the process is replaced. If the retry's
  // decision carries that id and reason, the new session notes "sess-7" as the one it replaced,
  // and ViewOf shows it to later reuse checks. With other reasons nothing is noted.
  if (r && decision.load_failure_reason == "load_session_not_found") {
    decision.replaced_session_id = std::string(base::TrimSpace(r->last_completed_acp_session_id));
  }
  // A new session has no earlier conversation behind it, whereas a loaded one sets this flag to
  // true; the reuse check receives it through ViewOf.
  process->SetHasConversationContext(false);
  process->SetStartupDecision(decision);
  log_info("acp_resume_decision_complete",
           {logging::String("final_strategy", decision.strategy), logging::String("reason", decision.reason),
            logging::String("new_session_id", process->SessionID())});
  return SessionStepResult{decision, false};
}

}  // namespace kelvara::acp
