// Connecting a chat's agent session without a prompt, and the runner's
// temporary working folders, which live as long as the agent that uses them.
#include <utility>

#include "base/error.h"
#include "platform/file_system.h"
#include "base/unicode.h"
#include "kelvaratools/factory_agent_tools_error.h"
#include "kelvaratools/instructions.h"
#include "runnertool/acpexec/lifecycle_log.h"
#include "runnertool/acpexec/turn_run.h"
#include "runnertool/acpexec/turn_runner.h"
#include "runnertool/acpexec/turn_scope.h"

namespace kelvara::acpexec {

// Returns the chat's one folder, making it on first use. The lock is held across both the lookup
// and MkdirTemp, so two callers for the same chat can't each create a folder. The new entry has no
// process id and no start under way, which SettleTemporaryWorkdirStartFailure reads as unused. If
// creation fails, no entry is stored.
base::Result<std::string> Runner::RunnerTemporaryWorkdir(std::string_view chat_id) {
  base::MutexLock lock(temporary_workdir_mu_);
  if (auto it = temporary_workdirs_.find(chat_id); it != temporary_workdirs_.end()) return it->second.path;
  auto made = platform::DefaultFileSystem().MkdirTemp(platform::TempDir(), "kelvara-acp-*");
  if (!made) return base::Unexpected(base::Wrap(made.error(), "acpexec: create runner temporary workdir"));
  temporary_workdirs_[std::string(chat_id)] = {*made, "", false};
  return *made;
}

// Protects the folder while a new agent starts: until BindTemporaryWorkdir clears the flag,
// CleanupTemporaryWorkdirForProcess won't delete it. Does nothing for a chat that has no folder.
void Runner::MarkTemporaryWorkdirStart(std::string_view chat_id) {
  base::MutexLock lock(temporary_workdir_mu_);
  if (auto it = temporary_workdirs_.find(chat_id); it != temporary_workdirs_.end()) it->second.start_in_flight = true;
}

// Names the process that now owns the folder and ends the start under way. From here on, only that
// process id lets CleanupTemporaryWorkdirForProcess remove it.
void Runner::BindTemporaryWorkdir(std::string_view chat_id, std::string_view process_id) {
  base::MutexLock lock(temporary_workdir_mu_);
  if (auto it = temporary_workdirs_.find(chat_id); it != temporary_workdirs_.end()) {
    it->second.process_id = std::string(process_id);
    it->second.start_in_flight = false;
  }
}

// Decides what becomes of the folder after a failed connect. With no start marked, a folder bound
// to a process stays and an unbound one is deleted. With a start marked, the process registry
// decides. For example, a failure before the mark on a new folder finds an empty id and a false
// flag, so the folder goes.
base::Status Runner::SettleTemporaryWorkdirStartFailure(std::string_view chat_id) {
  if (manager_ == nullptr) return base::Unexpected("acpexec: ACP manager is not configured");
  std::string unused;
  {
    // The lock covers the decision alone. The lifecycle callback further down calls methods that
    // take this same mutex, so it has to be released first.
    base::MutexLock lock(temporary_workdir_mu_);
    auto it = temporary_workdirs_.find(chat_id);
    if (it == temporary_workdirs_.end()) return base::Ok();
    if (!it->second.start_in_flight) {
      if (!it->second.process_id.empty()) return base::Ok();
      // A path moved out here tells the code after the block that the folder was unused. If it
      // stays empty, a start was under way.
      unused = std::move(it->second.path);
      temporary_workdirs_.erase(it);
    }
  }
  if (!unused.empty()) {
    if (auto removed = platform::DefaultFileSystem().RemoveAll(unused); !removed) {
      return base::Unexpected(base::Wrap(removed.error(), "acpexec: remove unused temporary workdir"));
    }
    return base::Ok();
  }
  // A failed start may still leave the chat with a registered process, so the registry is read
  // inside the chat's process lifecycle. A process found there becomes the folder's owner;
  // otherwise nobody uses the folder and it is removed.
  return manager_->WithChatProcessLifecycle(chat_id, [this, chat_id](acp::ChatProcessLifecycle&) {
    if (auto current = manager_->GetRegistry().Get(chat_id); current != nullptr) {
      BindTemporaryWorkdir(chat_id, current->ID());
    } else {
      CleanupTemporaryWorkdir(chat_id);
    }
    return base::Ok();
  });
}

// Drops the folder whatever its process id or start flag says. The entry leaves the map under the
// lock and the files are deleted afterwards, so slow disk work doesn't block other chats. Removal
// is best effort, as its result is ignored.
void Runner::CleanupTemporaryWorkdir(std::string_view chat_id) {
  std::string path;
  {
    base::MutexLock lock(temporary_workdir_mu_);
    auto it = temporary_workdirs_.find(chat_id);
    if (it == temporary_workdirs_.end()) return;
    path = std::move(it->second.path);
    temporary_workdirs_.erase(it);
  }
  (void)platform::DefaultFileSystem().RemoveAll(path);
}

// Removes the folder only for the process it is bound to, so a late stop of an older process can't
// take its successor's folder. Bound to p2, a call for p1 returns at the id check. An unbound
// folder matches no process, not even an empty id.
void Runner::CleanupTemporaryWorkdirForProcess(std::string_view chat_id, std::string_view process_id) {
  std::string path;
  {
    base::MutexLock lock(temporary_workdir_mu_);
    auto it = temporary_workdirs_.find(chat_id);
    if (it == temporary_workdirs_.end() || it->second.process_id.empty() || it->second.process_id != process_id) return;
    if (it->second.start_in_flight) {
      // The start under way keeps the folder.
      it->second.process_id.clear();
      return;
    }
    path = std::move(it->second.path);
    temporary_workdirs_.erase(it);
  }
  (void)platform::DefaultFileSystem().RemoveAll(path);
}

// Swapping empties the map in one locked step, so the folders are deleted without holding the
// lock, and a later request for any chat makes a new folder.
void Runner::CleanupAllTemporaryWorkdirs() {
  std::map<std::string, TemporaryWorkdir, std::less<>> old;
  {
    base::MutexLock lock(temporary_workdir_mu_);
    old.swap(temporary_workdirs_);
  }
  for (const auto& [chat, dir] : old) (void)platform::DefaultFileSystem().RemoveAll(dir.path);
}

}  // namespace kelvara::acpexec

namespace kelvara::acpexec {

namespace {

// Recasts the connect request as a turn dispatch so that ResumeDecisionFromDispatch can judge it.
// The chat is its own root here.
runnerproto::DispatchTurn DispatchFromConnect(const runnerproto::ConnectACPSessionRequest& req) {
  runnerproto::DispatchTurn d;
  d.chat_id = req.chat_id;
  d.root_chat_id = req.chat_id;
  d.workspace_id = req.workspace_id;
  d.account_id = req.account_id;
  d.user_id = req.user_id;
  d.scope = req.scope;
  d.provider = req.provider;
  d.working_dir = req.working_dir;
  d.resume_acp_session_id = req.resume_acp_session_id;
  d.acp_provider = req.acp_provider;
  if (req.config_cache_provenance) d.config_cache_provenance = CloneACPConfigCacheProvenance(*req.config_cache_provenance);
  return d;
}

}  // namespace

// Builds the start request step by step, since later steps read what earlier ones set. Errors
// before the folder is marked return with no start under way, which lets the caller's settling
// delete an unbound folder.
base::Result<std::shared_ptr<acp::Process>> Runner::StartACPProcessForConnect(
    const base::Context& ctx, const runnerproto::ConnectACPSessionRequest& req,
    const std::optional<acp::Provider>& provider) {
  acp::StartProcessRequest start;
  start.chat_id = req.chat_id;
  start.workspace_id = req.workspace_id;
  start.user_id = req.user_id;
  start.provider_name = req.provider;
  start.provider_override = provider;
  start.work_dir = req.working_dir;
  runnerproto::DispatchTurn dispatch = DispatchFromConnect(req);
  start.resume_decision = ResumeDecisionFromDispatch(dispatch);
  // A resume id of blanks counts as none, so it never demands an exact resume.
  const bool resuming = !base::TrimSpace(req.resume_acp_session_id).empty();
  start.require_exact_resume =
      resuming && (req.remote_mcp || req.kelvara_tools ||
                   (agent_starts_ != nullptr && agent_starts_->ProviderHasLogin(req.acp_provider)));

  std::shared_ptr<ManagedAgentStart> managed;
  if (agent_starts_ != nullptr) {
    auto started = agent_starts_->StartManagedAgent(req.chat_id, req.acp_provider, provider);
    if (!started) return base::Unexpected(started.error());
    managed = std::move(*started);
    if (managed != nullptr) start.agent_environment = managed;
  }
  std::string resume_instead;
  if (req.remote_mcp || req.kelvara_tools) {
    if (chat_bridges_ == nullptr) return base::Unexpected(ErrChatBridgesNotConfigured());
    auto prepared = chat_bridges_->PrepareRemoteMCP(req.chat_id, req.provider, req.remote_mcp, req.kelvara_tools,
                                                    req.resume_acp_session_id);
    if (!prepared) return base::Unexpected(prepared.error());
    if (prepared->has_bridge) start.command_environment = chat_bridges_->ChatCommandEnvironment(req.chat_id);
    resume_instead = prepared->resume_session_id;
  }
  // This check has to follow the bridge preparation, because that is where command_environment
  // gets its value. The instructions below depend on the same field.
  if (req.factory_agent && !start.command_environment.kelvara_tools) {
    return base::Unexpected(kelvaratools::NewFactoryAgentToolsUnavailableError());
  }
  start.session_instructions = kelvaratools::SessionInstructions(
      req.chat_id, req.session_context, start.command_environment.kelvara_tools, kTurnParagraph, req.factory_agent);
  if (managed != nullptr) managed->SetLaunchInstructions(start.session_instructions);
  // The bridge may name another session to resume. The decision made earlier used the request's
  // id, so it is computed again from the replacement, and exact resume is then required whatever
  // was decided before.
  if (!resume_instead.empty()) {
    dispatch.resume_acp_session_id = resume_instead;
    start.resume_decision = ResumeDecisionFromDispatch(dispatch);
    start.require_exact_resume = true;
  }
  // Set before StartProcess, because an old process of this chat may stop while the new one
  // starts, and its cleanup would otherwise delete the folder the new agent is about to use.
  if (req.use_runner_temporary_workdir) MarkTemporaryWorkdirStart(req.chat_id);
  auto process = manager_->StartProcess(ctx, start);
  // Comes before the error return so that the managed start learns of a failure as well as a
  // success.
  if (agent_starts_ != nullptr && managed != nullptr) {
    agent_starts_->SettleAgentStart(managed, process ? *process : nullptr,
                                    process ? std::nullopt : std::optional<base::Error>(process.error()));
  }
  if (!process) return base::Unexpected(process.error());
  if (req.use_runner_temporary_workdir && *process != nullptr) BindTemporaryWorkdir(req.chat_id, (*process)->ID());
  return *process;
}

base::Result<runnerproto::ACPSessionStateSnapshot> Runner::ConnectSession(
    const base::Context& ctx, const runnerproto::ConnectACPSessionRequest& request, runner::CallbackPort&,
    runner::EmitFunc emit) {
  auto lifecycle = ProcessResourceLifecycleFor(request.chat_id);
  // Declared after the shared pointer, so the mutex is unlocked before the pointer that keeps it
  // alive is released. It is held for the whole connect.
  base::MutexLock held(lifecycle->mu);

  // The request, prepared.
  runnerproto::ConnectACPSessionRequest req = request;
  req.chat_id = std::string(base::TrimSpace(request.chat_id));
  req.provider = std::string(base::TrimSpace(request.provider));
  const auto fail = [](const base::Error& err) { return base::Unexpected(ControlFailureEvidence(err)); };
  if (req.chat_id.empty()) return fail(base::Error("acpexec: chat id is required"));
  if (req.provider.empty()) return fail(base::Error("acpexec: provider is required"));
  if (manager_ == nullptr) return fail(base::Error("acpexec: ACP manager is not configured"));
  std::optional<acp::Provider> provider;
  if (agent_starts_ != nullptr) {
    auto resolved = agent_starts_->ResolveProviderOverrideForStart(ctx, req.provider, req.acp_provider);
    if (!resolved) return fail(base::Wrap(resolved.error(), "acpexec: resolve provider runtime"));
    provider = std::move(*resolved);
  } else if (req.acp_provider) {
    // A provider spec can't be honoured without agent starts, so it is refused rather than
    // ignored.
    return fail(base::Wrap(ErrAgentStartsNotConfigured(), "acpexec: resolve provider runtime"));
  }
  const bool temporary = req.use_runner_temporary_workdir;
  if (temporary) {
    auto dir = RunnerTemporaryWorkdir(req.chat_id);
    if (!dir) return fail(dir.error());
    req.working_dir = *dir;
  }
  // Every failure after the folder exists goes through here. If settling works, the caller sees
  // the original error alone; if settling fails too, both are joined with the original first.
  const auto with_settle = [&](base::Error err) {
    if (!temporary) return err;
    auto settled = SettleTemporaryWorkdirStartFailure(req.chat_id);
    if (settled) return err;
    return base::Join({std::move(err), settled.error()});
  };

  // The chat's live process runs the provider asked for.
  if (auto converged = ConvergeLiveACPProcessToProvider(req.chat_id, req.provider); !converged) {
    return fail(with_settle(converged.error()));
  }

  // The chat's facts.
  RememberScope(req.chat_id, req.workspace_id, req.account_id);
  RememberAgentScope(req.chat_id, {req.workspace_id, req.account_id, req.user_id, req.scope.workspace_project_id,
                                   req.scope.session_id, req.scope.root_chat_id});
  RememberConfigCacheProvenance(req.chat_id, req.user_id, req.config_cache_provenance);
  if (emit) RememberDebugEmitter(emit);

  auto process = StartACPProcessForConnect(ctx, req, provider);
  if (!process) {
    base::Error err = agent_starts_ != nullptr ? agent_starts_->LocalAgentFailure(req.provider, process.error())
                                               : process.error();
    return fail(with_settle(std::move(err)));
  }

  // Called even when the process is null, which ends the chat's former subscription. It precedes
  // the snapshot below so that the snapshot carries the generation of the new process.
  EnsureSessionStateSubscription(req.chat_id, req.workspace_id, *process, emit);
  if (*process != nullptr) {
    if (chat_bridges_ != nullptr) chat_bridges_->BindRemoteMCPProcess(req.chat_id, *process);
    if (EnsureDebugSubscription(req.workspace_id, req.chat_id, *process, emit)) {
      EmitBufferedDebug(req.workspace_id, *process, emit);
    }
    EmitACPProcessState(req.workspace_id, AccountIDForChat(req.chat_id), *process, emit);
  }
  // The returned snapshot is the emitted one, with the same number. A failed emit doesn't fail the
  // connect.
  runnerproto::ACPSessionStateSnapshot snapshot = NextSessionStateSnapshot(req.chat_id, req.workspace_id);
  if (emit) (void)emit(snapshot);
  return snapshot;
}

}  // namespace kelvara::acpexec
