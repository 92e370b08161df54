/*
 * Runs one agent as a child process and keeps the state that the rest of the program reads about
 * it. Start composes the environment, starts the child on pipes, hands standard input and output
 * to the JSON-RPC client and then launches four background tasks, which the destructor waits for.
 * State changes and agent events reach subscribers directly; agent events also go into a bounded
 * queue. Fields are guarded by several small mutexes, and subscriber callbacks run with the state
 * and subscriber locks released, so they may call back into the process. Command lines and
 * environment values are redacted before they are logged or reported.
 */
#include "providers/acp/process.h"

#include <algorithm>
#include <exception>

#include "base/filepath.h"
#include "base/unicode.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/user_dirs.h"
#include "processrun/child_environment.h"
#include "providers/acp/process_internal.h"
#include "secrets/redact.h"

namespace kelvara::acp {

using base::Error;
using base::Status;

namespace {

constexpr std::int64_t kDefaultEventQueue = 2048;

// The streaming setting wins, then the acp one, and a value below 1 counts as unset: 0 and 512
// give 512, 0 and 0 give 2048.
std::size_t EventQueueCapacity(const std::optional<config::SystemConfig>& sys) {
  if (!sys) return kDefaultEventQueue;
  if (sys->streaming.acp_event_buffer_size >= 1) {
    return static_cast<std::size_t>(sys->streaming.acp_event_buffer_size);
  }
  if (sys->acp.event_buffer_size >= 1) return static_cast<std::size_t>(sys->acp.event_buffer_size);
  return kDefaultEventQueue;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The "=" is part of the comparison, so "Path=/bin" matches PATH but "PATHEXT=.EXE" does not. An
// entry shorter than the prefix cannot match.
bool HasNamePrefix(std::string_view entry, std::string_view name) {
  const std::string prefix = Upper(name) + "=";
  return Upper(entry.substr(0, std::min(entry.size(), prefix.size()))) == prefix;
}

// Replaces the first entry of `name` (compared upper-cased), else appends.
void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& e : env) {
    if (HasNamePrefix(e, name)) {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

std::vector<std::string> ComposeEnvironment(const ProcessConfig& config) {
  // With full_env the configured entries are the whole input, and nothing is taken from the
  // runner's own environment.
  if (config.full_env) return processrun::ChildEnvironment({}, config.env);
  std::vector<std::string> base;
  for (std::string& e : processrun::RunnerEnvironment()) {
    // Drops the variable of exactly this name; longer names such as CLAUDE_CODE_EXECUTABLE are
    // kept.
    if (!HasNamePrefix(e, "CLAUDECODE")) base.push_back(std::move(e));
  }
  return processrun::ChildEnvironment(base, config.env);
}

// The variable through which an adapter is told which native program to run. An empty result means
// there is none, and Start then refuses a managed launcher.
std::string_view NativeHook(std::string_view provider) {
  if (provider == "claude-acp") return "CLAUDE_CODE_EXECUTABLE";
  if (provider == "codex-acp") return "CODEX_PATH";
  return {};
}

}  // namespace

// The child has its own copies of the write ends. While the parent keeps its copies open, reading
// the output never reaches the end, even after the child is gone.
void Process::Pipes::CloseParentWriters() {
  out_writer.Reset();
  err_writer.Reset();
}

void Process::Pipes::CloseAll() {
  CloseParentWriters();
  in.Reset();
  out.Reset();
  err.Reset();
}

void PromptHandoff::Settle(bool handed_off) {
  // The first call decides and later ones change nothing. The value is stored before the signal
  // fires, so whoever wakes reads the final answer.
  std::call_once(once_, [&] {
    handed_off_.store(handed_off);
    settled_.Fire();
  });
}

Process::Process(const ProcessConfig& config)
    : id_(config.id),
      provider_name_(config.provider_name),
      chat_id_(config.chat_id),
      work_dir_(base::TrimSpace(config.work_dir)),
      logger_(config.logger.With({{"runner_agent_handle", config.id},
                                  {"agent_provider_id", config.provider_name}})),
      handler_(config.handler),
      sys_config_(config.system_config),
      state_(kStateStarting),
      on_exit_(config.on_exit),
      started_at_(base::Time::Now()),
      last_activity_at_(started_at_),
      events_(std::make_unique<base::BoundedQueue<ACPEvent>>(EventQueueCapacity(config.system_config))),
      observed_copilot_event_types_(config.observed_copilot_event_types) {
  // Both contexts start from the background one, so the end of a caller's context does not end the
  // process. Standard error has its own, which can be cancelled apart from the rest.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  std::tie(stderr_ctx_, stderr_cancel_) = base::WithCancel(base::Context::Background());
  // A router handed in may already be bound to the turn that owns us.
  if (auto router = std::dynamic_pointer_cast<CapabilityRouter>(config.handler)) {
    if (auto scope = router->CurrentScope()) {
      base::MutexLock lock(turn_release_mu_);
      bound_turn_id_ = scope->turn_id;
    }
  }
}

// The process has to be owned by a shared_ptr, because SubscribeEvents relies on weak_from_this.
std::shared_ptr<Process> Process::NewProcess(const ProcessConfig& config) {
  return std::shared_ptr<Process>(new Process(config));
}

Process::~Process() {
  (void)StopContext(base::Context::Background());
  // The tasks use this object through a plain pointer, so they must end before its members are
  // destroyed. The stop comes first, since the tasks follow the running child.
  aux_.Wait();
  wg_.Wait();
}

// ---- start ----

Status Process::Start(const ProcessConfig& config) {
  SetState(kStateStarting);
  {
    base::WriterLock lock(stderr_mu_);
    stderr_logging_suppressed_ = config.suppress_operational_stderr;
  }
  auto cmd = std::make_shared<processrun::Command>(
      processrun::Command::WithContext(ctx_, config.command, config.args));
  cmd->dir = config.work_dir;
  cmd->env = ComposeEnvironment(config);
  // Every way out wipes the environment the child was given.
  struct Wipe {
    // The command lives on in cmd_ after Start, for its pid and exit state, so the environment
    // would otherwise stay in memory with it. The bytes are overwritten before the strings are
    // released.
    processrun::Command& c;
    ~Wipe() {
      if (c.env) {
        for (std::string& e : *c.env) std::fill(e.begin(), e.end(), '\0');
        c.env.reset();
      }
    }
  } wipe{*cmd};

  // These checks come before a directory, pipe or child is created, so returning here leaves only
  // the environment to wipe.
  if (!config.managed_cli_executable.empty()) {
    if (!base::filepath::IsAbs(config.managed_cli_executable) ||
        !base::filepath::IsAbs(config.managed_programs_root)) {
      return base::Unexpected("managed_native_cli_invalid: absolute launcher and program root required");
    }
    const std::string_view hook = NativeHook(base::TrimSpace(config.provider_name));
    if (hook.empty()) {
      return base::Unexpected("managed_native_cli_unsupported: adapter executable hook unavailable");
    }
    SetupNativeObservation(config, *cmd->env, hook);
  }
  // Must be set before StartChild, which passes cmd_ on to prepare a managed command.
  cmd_ = cmd;
  Status started = StartChild(config, *cmd);
  if (!started) {
    // Ends the observation set up above, because no child will run to make use of it.
    FinishNativeObservation();
    return started;
  }
  LogProcessStarted(config, cmd->Pid());

  // A streaming size of at least 1 wins; otherwise the acp.jsonrpc value is passed as it is.
  // Streaming 0 with jsonrpc 64 gives 64, and without a system configuration both sizes stay 0.
  int incoming = 0, errors = 0;
  if (sys_config_) {
    incoming = static_cast<int>(sys_config_->streaming.jsonrpc_incoming_buffer >= 1
                                    ? sys_config_->streaming.jsonrpc_incoming_buffer
                                    : sys_config_->acp.jsonrpc.incoming_buffer);
    errors = static_cast<int>(sys_config_->streaming.jsonrpc_error_buffer >= 1
                                  ? sys_config_->streaming.jsonrpc_error_buffer
                                  : sys_config_->acp.jsonrpc.error_buffer);
  }
  // The client takes over the child's input and output here; pipes_ keeps only the read end of
  // standard error.
  client_ = Client::NewClientWithConfig(std::make_unique<FdOutputStream>(std::move(pipes_->in)),
                                        std::make_unique<FdInputStream>(std::move(pipes_->out)),
                                        logger_, incoming, errors);
  // Switched on before the client starts, so that debugging also covers the first messages.
  if (config.enable_debug) {
    base::WriterLock lock(debug_mu_);
    SetDebugEnabledLocked(true, config.system_config);
  }
  client_->Start();
  StartTasks();
  return base::Ok();
}

// A failure to create the directory does not stop the launch: it is recorded in
// native_observation_failed_, and the child gets an empty directory path.
void Process::SetupNativeObservation(const ProcessConfig& config, std::vector<std::string>& env,
                                     std::string_view hook) {
  auto dir = platform::DefaultFileSystem().MkdirTemp(platform::TempDir(),
                                                      "kelvara-native-observation-*");
  std::string path = dir ? *dir : std::string();
  {
    base::WriterLock lock(wait_mu_);
    native_observation_directory_ = path;
    native_observation_failed_ = !dir;
  }
  // SetEnv replaces an existing entry, so a value already configured for the hook gives way to the
  // managed program.
  SetEnv(env, hook, config.managed_cli_executable);
  SetEnv(env, "KELVARA_NATIVE_PROVIDER", config.provider_name);
  SetEnv(env, "KELVARA_NATIVE_OBSERVATION_DIRECTORY", path);
  SetEnv(env, "KELVARA_NATIVE_PROGRAMS_ROOT", config.managed_programs_root);
  SetEnv(env, "KELVARA_NATIVE_RUNNER_PID", std::to_string(platform::ProcessID()));
}

// Each failure path closes the pipes and handles opened so far. The members read by the waiting
// side are set only after the child has started.
Status Process::StartChild(const ProcessConfig& config, processrun::Command& cmd) {
  if (config.managed_runtime) {
    auto managed = processrun::PrepareManagedCommand(cmd_);
    if (!managed) return base::Unexpected(base::Wrap(managed.error(), "prepare managed process"));
    managed_process_ = std::move(*managed);
  }
  // The pipes: standard input through the command, standard output and
  // error as OS pipes the child writes into directly.
  auto pipes = std::make_unique<Pipes>();
  cmd.stdin_stream = processrun::CommandStream::Pipe();
  auto out = platform::MakePipe();
  // The second pipe is tried only if the first exists; otherwise the first error is passed along,
  // so the check below reports the pipe that really failed.
  auto err = out ? platform::MakePipe() : base::Result<platform::Pipe>(base::Unexpected(out.error()));
  if (!out || !err) {
    if (managed_process_) (void)managed_process_->Close();
    return base::Unexpected(
        base::Wrap(out ? err.error() : out.error(), out ? "create stderr pipe" : "create stdout pipe"));
  }
  pipes->out = std::move(out->read);
  pipes->out_writer = std::move(out->write);
  pipes->err = std::move(err->read);
  pipes->err_writer = std::move(err->write);
  // The command is given bare descriptors and not ownership, so the writers in pipes must stay
  // open until the child has started.
  cmd.stdout_stream = processrun::CommandStream::Descriptor(pipes->out_writer.Get());
  cmd.stderr_stream = processrun::CommandStream::Descriptor(pipes->err_writer.Get());

  Status started;
  if (managed_process_) {
    started = managed_process_->Start();
  } else {
    // A plain child leads a process group of its own, so that ending it
    // also ends what it started (an agent behind npx is a grandchild).
    auto group = platform::ProcessTree::Create({platform::TreeMechanism::kProcessGroup});
    if (!group) {
      started = base::Unexpected(group.error());
    } else {
      group_ = std::move(*group);
      started = cmd.StartIn(group_);
    }
  }
  if (!started) {
    pipes->CloseAll();
    if (managed_process_) (void)managed_process_->Close();
    if (group_) (void)group_->Close();
    return base::Unexpected(base::Wrap(started.error(), "start process"));
  }
  // From here the child holds the write ends, and the parent drops its own so that the readers see
  // the end of output when the child side closes.
  pipes->in = cmd.TakeStdinPipe();
  pipes->CloseParentWriters();
  pipes_ = std::move(pipes);
  // Replaces the exit record as a whole under its mutex, so that nobody sees the new pid together
  // with an old exit result.
  base::WriterLock lock(wait_mu_);
  wait_done_ = std::make_shared<base::DoneSignal>();
  wait_err_.reset();
  wait_observed_ = false;
  observed_pid_ = cmd.Pid();
  observed_process_state_.reset();
  return base::Ok();
}

void Process::LogProcessStarted(const ProcessConfig& config, int pid) const {
  // First pass: values are hidden by the name of their argument.
  std::vector<std::string> args = RedactCommandArgs(config.args);
  // Names the list misses are still caught by their shape.
  std::string joined;
  for (std::string& a : args) {
    a = secrets::RedactOperational(a);
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  std::vector<logging::Attr> attrs = {
      logging::Int64("agent_os_pid", pid),
      logging::String("command", config.command),
      logging::String("command_path", ResolvedCommandPath(config.command)),
      logging::String("args", "[" + joined + "]"),
      logging::String("work_dir", config.work_dir),
  };
  const std::string base_name = base::filepath::Base(config.command);
  // These commands depend on the node found on the search path, so its location is logged too.
  if (!config.command.empty() && (base_name == "npx" || base_name == "npm" || base_name == "node")) {
    attrs.push_back(logging::String("node_path", ResolvedCommandPath("node")));
  }
  logger_.LogAttrs(logging::Level::kInfo, "process started", std::move(attrs));
}

void Process::StartTasks() {
  // The tasks hold a plain pointer to this object; wg_ is what lets the destructor wait for them.
  wg_.Go([this] { HandleRequests(); });
  wg_.Go([this] { HandleErrors(); });
  wg_.Go([this] { WaitForProcessExit(); });
  wg_.Go([this] { CaptureStderr(); });
}

// ---- state ----

std::string Process::State() const {
  base::ReaderLock lock(state_mu_);
  return state_;
}

void Process::SetState(std::string_view s) {
  bool changed = false;
  {
    base::WriterLock lock(state_mu_);
    // Once the process is retired it can only move to stopping or stopped. A late "ready" is
    // dropped without an event and without waking those who wait for startup.
    if (retired_ && s != kStateStopping && s != kStateStopped) return;
    changed = state_ != s;
    state_ = std::string(s);
  }
  // Error and stopped count as well, or WaitReady would block until its context ended after a
  // failed startup.
  if (s == kStateReady || s == kStateError || s == kStateStopped) CloseInitDone();
  // Sent after the lock is released, because a subscriber may ask for State(). Setting the same
  // state again sends nothing.
  if (changed) {
    ACPEvent ev;
    ev.type = ACPEventType::kProcessState;
    ev.timestamp = base::Time::Now();
    ev.process_state = ProcessStateEvent{std::string(s)};
    NotifyEventSubscribers(ev);
  }
}

void Process::SetError(Error err) {
  bool notify = false;
  {
    base::WriterLock lock(state_mu_);
    // A second error replaces the stored one without another event. A retired process keeps its
    // state but still records the error.
    notify = state_ != kStateError && !retired_;
    if (!retired_) state_ = std::string(kStateError);
    state_err_ = std::move(err);
  }
  CloseInitDone();
  if (notify) {
    ACPEvent ev;
    ev.type = ACPEventType::kProcessState;
    ev.timestamp = base::Time::Now();
    ev.process_state = ProcessStateEvent{std::string(kStateError)};
    NotifyEventSubscribers(ev);
  }
}

void Process::CloseInitDone() { init_done_.Fire(); }

Status Process::WaitReady(const base::Context& ctx) {
  if (!init_done_.Wait(ctx)) return base::Unexpected(*ctx.Err());
  // The signal says only that startup is over, not how it ended, so the state decides. Prompting
  // is accepted because a prompt may have begun before the waiter woke.
  const std::string s = State();
  if (s == kStateReady || s == kStatePrompting) return base::Ok();
  return base::Unexpected("process initialization failed: " + s);
}

std::optional<ClassifiedError> Process::CurrentClassifiedError() const {
  base::ReaderLock lock(state_mu_);
  if (!state_err_) return std::nullopt;
  // Returned as a copy, since the stored error may be replaced once the lock is released.
  if (const ClassifiedError* c = base::As<ClassifiedError>(*state_err_)) return *c;
  return std::nullopt;
}

void Process::EmitClassifiedError(const std::optional<ClassifiedError>& c) {
  if (!c) return;
  EmitEvent(NewStructuredErrorEvent(provider_name_, c->MessageForUser(), &*c));
}

bool Process::HasConversationContext() const {
  base::ReaderLock lock(state_mu_);
  return has_conversation_context_;
}

void Process::SetHasConversationContext(bool v) {
  base::WriterLock lock(state_mu_);
  has_conversation_context_ = v;
}

void Process::SetCustomEnv(std::map<std::string, std::string> env) {
  base::WriterLock lock(state_mu_);
  custom_env_ = std::move(env);
}

std::string Process::SessionID() const {
  base::ReaderLock lock(session_mu_);
  return session_id_;
}

void Process::SetSessionID(std::string id) {
  base::WriterLock lock(session_mu_);
  session_id_ = std::move(id);
}

// ---- events ----

void Process::EmitEvent(ACPEvent ev) {
  const std::string s = State();
  // Nothing is sent after the stop. While stopping, events pass only if a prompt is pending, so
  // that its last output still arrives.
  if (s == kStateStopped) return;
  if (s == kStateStopping && !HasPendingPrompt()) return;
  NotifyEventSubscribers(ev);
  // Taken now because the event is moved into the queue, and the log line below still needs its
  // type.
  const std::string type(ACPEventTypeText(ev.type));
  // Subscribers were told already, so a refused offer loses only the queued copy.
  if (!events_->Offer(ctx_, std::move(ev))) {
    logger_.Debug("event dropped during shutdown", {{"type", type}});
  }
}

void Process::NotifyEventSubscribers(const ACPEvent& ev) {
  std::vector<std::function<void(const ACPEvent&)>> callbacks;
  {
    // The callbacks are copied so that they run without the lock; a callback that unsubscribes
    // would otherwise wait for itself. One removed during this call may therefore still run once.
    base::ReaderLock lock(event_subscribers_mu_);
    for (const auto& [id, cb] : event_subscribers_) callbacks.push_back(cb);
  }
  for (const auto& cb : callbacks) {
    // An exception is logged and kept here, so the remaining callbacks run and the caller goes on.
    try {
      cb(ev);
    } catch (const std::exception& e) {
      logger_.Warn("ACP event subscriber panicked", {{"panic", e.what()}});
    } catch (...) {
      logger_.Warn("ACP event subscriber panicked", {{"panic", "unknown exception"}});
    }
  }
}

std::function<void()> Process::SubscribeEvents(std::function<void(const ACPEvent&)> cb) {
  if (!cb) return [] {};
  std::int64_t id;
  {
    base::WriterLock lock(event_subscribers_mu_);
    id = next_subscriber_id_++;
    event_subscribers_.emplace(id, std::move(cb));
  }
  // Holds a weak reference, so it may be called after the process is gone, and calling it twice
  // does nothing more.
  return [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) {
      base::WriterLock lock(self->event_subscribers_mu_);
      self->event_subscribers_.erase(id);
    }
  };
}

// ---- status and bookkeeping ----

ProcessStatus Process::GetStatus() const {
  // Put together under several locks in turn, so the parts may come from slightly different
  // moments.
  ProcessStatus st;
  std::map<std::string, std::string> env;
  {
    base::ReaderLock lock(state_mu_);
    st.state = state_;
    if (state_err_) st.error = state_err_->Text();
    env = custom_env_;
  }
  st.process_id = id_;
  st.provider_name = provider_name_;
  st.chat_id = chat_id_;
  st.session_id = SessionID();
  st.started_at = started_at_;
  // Read again right before the pid is filled in. A process that is stopping, stopped or failed
  // reports no pid, even if st.state was taken earlier.
  const std::string again = State();
  if (cmd_ && cmd_->Pid() > 0 && again != kStateStopping && again != kStateStopped &&
      again != kStateError) {
    st.pid = cmd_->Pid();
  }
  {
    base::ReaderLock lock(auth_methods_mu_);
    if (agent_info_) {
      st.agent_name = agent_info_->name;
      st.agent_version = agent_info_->version;
    }
  }
  if (!env.empty()) {
    // The values may be keys of engine-given providers.
    std::map<std::string, std::string> safe;
    for (const auto& [k, v] : env) {
      // Name and value are redacted together, because the name can be what shows that the value is
      // secret. The cut is at the first "=", so an untouched "A=b=c" gives "b=c"; if no "=" is
      // left, the whole redacted text is used.
      const std::string redacted = secrets::RedactOperational(k + "=" + v);
      const std::size_t eq = redacted.find('=');
      safe[k] = eq == std::string::npos ? redacted : redacted.substr(eq + 1);
    }
    st.env = std::move(safe);
  }
  return st;
}

base::Time Process::StartedAt() const { return started_at_; }

base::Time Process::LastActivityAt() const {
  base::ReaderLock lock(activity_mu_);
  return last_activity_at_;
}

void Process::UpdateActivity() {
  base::WriterLock lock(activity_mu_);
  last_activity_at_ = base::Time::Now();
}

std::optional<std::vector<AuthMethod>> Process::AuthMethods() const {
  base::ReaderLock lock(auth_methods_mu_);
  return auth_methods_;
}

void Process::SetStartupDecision(StartupDecision d) {
  base::WriterLock lock(startup_decision_mu_);
  startup_decision_ = std::move(d);
}

StartupDecision Process::GetStartupDecision() const {
  base::ReaderLock lock(startup_decision_mu_);
  return startup_decision_;
}

void Process::MarkStopReason(std::string_view reason) {
  base::MutexLock lock(stop_reason_mu_);
  // The first reason stays, so a general stop later on cannot replace the specific one.
  if (stop_reason_.empty()) stop_reason_ = std::string(reason);
}

Status Process::StopAfterFailedStart() {
  // Marked before Stop, so that the exit report already finds it.
  MarkStopReason(kStopReasonStartFailed);
  return Stop();
}

int Process::OSPidForTesting() const { return cmd_ ? cmd_->Pid() : 0; }

void Process::ReportExit() {
  // Without a callback, or when no child ever got a pid, there is no exit to report.
  if (!on_exit_ || !cmd_ || cmd_->Pid() <= 0) return;
  std::string reason;
  {
    base::MutexLock lock(stop_reason_mu_);
    reason = stop_reason_;
  }
  AgentLifecycleEvent ev;
  ev.kind = "stopped";
  ev.chat_id = chat_id_;
  ev.provider_name = provider_name_;
  ev.handle = id_;
  ev.os_pid = cmd_->Pid();
  ev.acp_session_id = SessionID();
  // No marked reason means that nobody here asked for the stop.
  ev.stop_reason = reason.empty() ? std::string(kStopReasonExitedOnItsOwn) : reason;
  if (auto state = cmd_->ExitState()) {
    ev.exit_code = state->code;
    // A signal is named only if the child did not exit normally.
    if (!state->exited && state->signal != 0) ev.signal = platform::SignalName(state->signal);
  }
  // One reading serves both durations, so they can be compared with each other.
  const base::Time now = base::Time::Now();
  ev.lived = now.Sub(StartedAt());
  ev.idle = now.Sub(LastActivityAt());
  on_exit_(ev);
}

// ---- command line ----

namespace {

// Written in lower case and without leading dashes; callers bring the argument into that form
// first.
constexpr std::string_view kSensitiveArgNames[] = {
    "token",        "apikey",       "secret",        "api-key",       "password",
    "auth-token",   "credential",   "access-token",  "refresh-token",
};

bool IsSensitiveArgName(std::string_view name) {
  // The whole name has to match: "--token" is found as "token", but "max-tokens" is not.
  return std::find(std::begin(kSensitiveArgNames), std::end(kSensitiveArgNames), name) !=
         std::end(kSensitiveArgNames);
}

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Expects lower-case text. "--api-key=abc" is true; "--api-key" alone is false and is handled by
// the caller as a name whose value follows.
bool HasSensitiveCommandAssignment(std::string_view lowered) {
  const std::size_t eq = lowered.find('=');
  return eq != std::string_view::npos && IsSensitiveArgName(TrimDashes(lowered.substr(0, eq)));
}

// Keeps the name in its original spelling and replaces what follows the first "=". Text without
// "=" is replaced entirely.
std::string RedactCommandAssignment(std::string_view arg) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return std::string(secrets::kRedacted);
  return std::string(arg.substr(0, eq)) + "=" + std::string(secrets::kRedacted);
}

// For {"--token", "abc", "--Api-Key=xyz", "run"}, the first entry stays and marks the next, "abc"
// is replaced, the third keeps only "--Api-Key=" before the replacement, and "run" stays.
std::vector<std::string> RedactCommandArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool redact_next = false;
  for (const std::string& arg : args) {
    // Comes before the other checks, so the value after a sensitive name is hidden whatever it
    // looks like, even if it is itself an option.
    if (redact_next) {
      out.emplace_back(secrets::kRedacted);
      redact_next = false;
      continue;
    }
    const std::string lowered = Lower(arg);
    if (IsSensitiveArgName(TrimDashes(lowered))) {
      out.push_back(arg);
      redact_next = true;
    } else if (HasSensitiveCommandAssignment(lowered)) {
      out.push_back(RedactCommandAssignment(arg));
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

std::string ResolvedCommandPath(std::string_view command) {
  if (command.empty()) return {};
  auto path = platform::LookPath(command);
  // A command that is not found gives an empty path, so logging it never makes a start fail.
  return path ? *path : std::string();
}

}  // namespace kelvara::acp

namespace kelvara::acp {

std::string Process::LaunchIdentity() const {
  // Returned as a copy made under the lock, since SetLaunchIdentity may replace the string at any
  // moment.
  base::MutexLock lock(launch_identity_mu_);
  return provider_launch_identity_;
}

void Process::SetLaunchIdentity(std::string identity) {
  base::MutexLock lock(launch_identity_mu_);
  provider_launch_identity_ = std::move(identity);
}

std::optional<Implementation> Process::AgentInfo() const {
  // The agent's name and version share the mutex of the authentication methods, so whoever writes
  // agent_info_ must hold that one.
  base::ReaderLock lock(auth_methods_mu_);
  return agent_info_;
}

}  // namespace kelvara::acp
