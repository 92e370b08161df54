/*
 * Builds the turn runner, answers which providers belong to it, and takes it down again. New runs
 * the constructor, creates the agent manager, hooks the runner into it through weak pointers,
 * opens the chat homes unless this is a device runner, and last filters the sandbox skills. What
 * New finds out about the chat homes decides later whether shutdown has homes to retire. The
 * agent-start and bridge layers are optional, so their pointers are tested before use. Shutdown
 * runs one fixed sequence and keeps its combined error for later callers.
 */
#include "runnertool/acpexec/turn_runner.h"

#include <utility>

#include "base/filepath.h"
#include "base/unicode.h"
#include "platform/file_system.h"
#include "platform/user_dirs.h"
#include "runnertool/acpexec/turn_scope.h"

namespace kelvara::acpexec {

const base::Error& ErrAgentStartsNotConfigured() {
  static const base::Error err("acpexec: agent starts are not configured");
  return err;
}

const base::Error& ErrChatBridgesNotConfigured() {
  static const base::Error err("acpexec: MCP bridges are not configured");
  return err;
}

const base::Error& ErrNativeStateUnavailable() {
  static const base::Error err("native_state_unavailable");
  return err;
}

base::Result<std::string> ResolveRunnerStateRoot(std::string_view root,
                                                 const platform::Environment& env) {
  // Trimming comes first, so a root of only blanks counts as empty and takes the home folder path,
  // while " /srv/state " is returned as "/srv/state".
  const std::string trimmed(base::TrimSpace(root));
  if (!trimmed.empty()) {
    if (!base::filepath::IsAbs(trimmed)) return base::Unexpected(ErrNativeStateUnavailable());
    return trimmed;
  }
  // The home folder is looked up only for a blank root, so an explicit absolute root works even
  // where no home folder can be found. With home "/home/u" the result is
  // "/home/u/.local/share/kelvara".
  auto home = platform::UserHomeDir(env);
  if (!home) return base::Unexpected(base::Wrap(home.error(), "resolve private native state root"));
  return base::filepath::Join({*home, ".local", "share", "kelvara"});
}

namespace {

// Resolves the root, makes it a private folder and gives its real path.
base::Result<std::string> PrepareAgentHomesRoot(std::string_view root) {
  auto resolved = ResolveRunnerStateRoot(root);
  if (!resolved) return resolved;
  platform::FileSystem& fs = platform::DefaultFileSystem();
  // The folder has to exist before its symlinks can be resolved, so creation stays ahead of
  // EvalSymlinks. Mode 0700 limits a newly created folder to its owner.
  if (auto made = fs.MkdirAll(*resolved, 0700); !made) return base::Unexpected(made.error());
  return fs.EvalSymlinks(*resolved);
}

}  // namespace

base::Status CheckSandboxSkill(std::string_view folder) {
  auto info = platform::DefaultFileSystem().Stat(base::filepath::Join({folder, "SKILL.md"}));
  if (!info) return base::Unexpected(info.error());
  if (!info->IsRegular()) return base::Unexpected("SKILL.md is not a file");
  return base::Ok();
}

std::vector<std::string> AvailableSandboxSkills(const logging::Logger& logger,
                                                const std::vector<std::string>& folders) {
  std::vector<std::string> kept;
  for (const std::string& folder : folders) {
    const std::string trimmed(base::TrimSpace(folder));
    if (trimmed.empty()) continue;
    if (auto ok = CheckSandboxSkill(trimmed); !ok) {
      logger.Warn("sandbox skill unavailable; Copilot CLI starts without it",
                  {{"event", "sandbox_skill_unavailable"}, {"path", trimmed}, {"error", ok.error()}});
      continue;
    }
    kept.push_back(trimmed);
  }
  return kept;
}

// Moves only some fields out of the options: system_config and sandbox_skills stay in place
// because New still reads them afterwards. A logger without a handler is replaced by the default
// one.
Runner::Runner(RunnerOptions& options)
    : sandbox_gateway_(std::move(options.sandbox_gateway)),
      logger_(options.logger.handler() ? options.logger : logging::Default()),
      session_state_root_(base::TrimSpace(options.session_state_root)),
      attachment_root_(base::TrimSpace(options.attachment_root)),
      device_runner_(options.device_runner),
      trust_all_paths_(options.trust_all_paths),
      agent_starts_(std::move(options.agent_starts)),
      chat_bridges_(std::move(options.chat_bridges)) {}

Runner::~Runner() = default;

std::shared_ptr<Runner> Runner::New(RunnerOptions options) {
  std::shared_ptr<Runner> r(new Runner(options));
  r->manager_ = acp::Manager::NewManager(r->logger_, std::move(options.system_config));
  if (r->trust_all_paths_) {
    r->manager_->SetTrustAllPaths(true);
    r->logger_.Info("ACP trust-all-paths enabled - agents can access any file");
  }
  // The runner owns the manager and the manager holds these callbacks, so a shared pointer
  // captured here would form a cycle that keeps both alive. After the runner is gone, lock() gives
  // null and the event is dropped.
  std::weak_ptr<Runner> weak_runner = r;
  r->manager_->SetOnAgentLifecycle([weak_runner](const acp::AgentLifecycleEvent& event) {
    if (auto runner = weak_runner.lock()) runner->LogAgentLifecycle(event);
  });
  r->manager_->SetOnProcessStop([weak_runner](const std::shared_ptr<acp::Process>& process) {
    if (auto runner = weak_runner.lock()) runner->HandleProcessStopped(process);
  });
  std::weak_ptr<acp::Manager> weak_manager = r->manager_;
  r->SetProviderPredicate([weak_manager](std::string_view provider) {
    auto manager = weak_manager.lock();
    if (manager == nullptr) return false;
    auto table = manager->ProviderTable();
    return table != nullptr && table->providers.contains(provider);
  });
  if (r->chat_bridges_ != nullptr) {
    if (auto mounts = r->chat_bridges_->MountProvider()) r->manager_->RegisterMCPMountProvider(mounts);
  }
  if (!r->device_runner_) {
    // Starts as a failure, so a runner without agent starts ends up with "not configured" with no
    // branch of its own. A root that cannot be prepared replaces that error with its own.
    base::Status opened = base::Unexpected(ErrAgentStartsNotConfigured());
    if (auto root = PrepareAgentHomesRoot(r->session_state_root_); !root) {
      opened = base::Unexpected(root.error());
    } else if (r->agent_starts_ != nullptr) {
      opened = r->agent_starts_->OpenAgentHomes(*root);
    }
    if (!opened) {
      r->logger_.Warn("chat homes unavailable; managed agents cannot start", {{"error", opened.error()}});
    } else {
      // Stays false for device runners and after a failed opening, which makes ShutdownAndWait
      // skip RetireAll.
      r->agent_homes_open_ = true;
    }
  }
  // Checked once, here: a folder that loses its SKILL.md later remains in the list.
  r->sandbox_skills_ = AvailableSandboxSkills(r->logger_, options.sandbox_skills);
  return r;
}

bool Runner::HandlesProvider(std::string_view provider) {
  std::function<bool(std::string_view)> handles;
  {
    // The predicate is copied under the lock and called after it is released, so it may itself
    // call SetProviderPredicate without deadlock. A call already under way finishes with the old
    // predicate.
    base::MutexLock lock(handles_mu_);
    handles = handles_;
  }
  return handles ? handles(provider) : false;
}

void Runner::SetProviderPredicate(std::function<bool(std::string_view)> handles) {
  base::MutexLock lock(handles_mu_);
  handles_ = std::move(handles);
}

std::string Runner::AttachmentStoreRoot() const {
  if (!attachment_root_.empty()) return attachment_root_;
  // A state root of "/srv/state" gives "/srv/state/attachments". With both roots blank the answer
  // is empty, since the default state root is not resolved here.
  if (!session_state_root_.empty()) return base::filepath::Join({session_state_root_, "attachments"});
  return std::string();
}

base::Status Runner::ShutdownAndWait() {
  // Concurrent callers block in call_once until the first one finishes, which is why shutdown_err_
  // can be read below without a lock.
  std::call_once(shutdown_once_, [this] {
    ClearSessionStateSubscriptions();
    ClearDebugSubscriptions();
    if (auto stopped = manager_->ShutdownAndWait(); !stopped) shutdown_err_ = stopped.error();
    // Runs even when stopping the manager failed; the two errors are then joined, so neither hides
    // the other.
    if (agent_homes_open_ && agent_starts_ != nullptr) {
      if (auto retired = agent_starts_->RetireAll(); !retired) {
        std::vector<base::Error> errs;
        if (shutdown_err_) errs.push_back(*shutdown_err_);
        errs.push_back(retired.error());
        shutdown_err_ = base::Join(std::move(errs));
        logger_.Error("chat home release incomplete at shutdown", {{"error", retired.error()}});
      }
    }
    if (chat_bridges_ != nullptr) chat_bridges_->CloseAll();
    // After any recorded failure the temporary folders are kept, because an agent that did not
    // stop could still be working in them.
    if (!shutdown_err_) CleanupAllTemporaryWorkdirs();
  });
  if (shutdown_err_) return base::Unexpected(*shutdown_err_);
  return base::Ok();
}

bool Runner::WritesManagedLogins() {
  return agent_starts_ != nullptr && agent_starts_->WritesManagedLogins();
}

bool Runner::KeepsSavedSessions() {
  return agent_starts_ != nullptr && agent_starts_->KeepsSavedSessions();
}

bool Runner::NativeKelvaraToolsEnabled() {
  return chat_bridges_ != nullptr && chat_bridges_->NativeKelvaraToolsEnabled();
}

void Runner::ObserveNativeTerminalWork(std::int64_t delta) {
  base::MutexLock lock(work_census_mu_);
  native_terminal_work_ += delta;
}

// Creates the chat's entry on first use and returns the same object from then on, so all holders
// contend for one mutex. The table lock covers only the lookup; the shared pointer lets the caller
// lock the entry's own mutex afterwards. Ids are trimmed, so " c1 " and "c1" share an entry.
std::shared_ptr<Runner::ProcessResourceLifecycle> Runner::ProcessResourceLifecycleFor(
    std::string_view chat_id) {
  const std::string key(base::TrimSpace(chat_id));
  base::MutexLock lock(process_resource_lifecycle_mu_);
  auto& entry = process_resource_lifecycles_[key];
  if (entry == nullptr) entry = std::make_shared<ProcessResourceLifecycle>();
  return entry;
}

}  // namespace kelvara::acpexec
