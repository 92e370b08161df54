/*
 * Ties a Command to a process tree and makes starting and stopping them one-time steps. The
 * Prepare functions validate the command, create the tree, set the cancel action and pack the way
 * of starting into a function that ManagedProcess::Start() later runs. The flags under mu_ then
 * decide whether a stop still has work to do, and Close() kills a started tree before releasing
 * it. StartManagedCommand() takes the shorter path, with validation and filtering but no tree.
 */
#include "processrun/managed_process.h"

#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/unicode.h"
#include "processrun/child_environment.h"

namespace kelvara::processrun {

using base::Status;
using base::Unexpected;

namespace {

using StartFn = std::function<Status(Command&, std::shared_ptr<platform::ProcessTree>)>;

// Drops the empty entries and keeps the order of the rest, so callers can list the outcome of each
// step: {nullopt, E} joins just E.
Status JoinPresent(std::vector<std::optional<base::Error>> errs) {
  std::vector<base::Error> present;
  for (auto& e : errs) {
    if (e) present.push_back(std::move(*e));
  }
  return base::JoinStatus(present);
}

// Turns success into nullopt, the form in which JoinPresent() skips an entry.
std::optional<base::Error> ErrorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

base::Result<std::shared_ptr<platform::ProcessTree>> MakeTree(platform::TreeOptions options,
                                                              std::string_view prefix) {
  auto tree = platform::ProcessTree::Create(options);
  if (!tree) return Unexpected(base::Wrap(tree.error(), prefix));
  return std::shared_ptr<platform::ProcessTree>(std::move(*tree));
}

// The command stores this action, and the weak pointer keeps it from prolonging the tree's life;
// once the tree is gone there is nothing to end and the action succeeds. It goes straight to the
// tree and leaves terminated_ unset, so a later ManagedProcess::Terminate() still reaches the
// tree.
std::function<Status()> TerminateAction(const std::shared_ptr<platform::ProcessTree>& tree) {
  std::weak_ptr<platform::ProcessTree> weak = tree;
  return [weak]() -> Status {
    if (auto t = weak.lock()) return t->Terminate();
    return base::Ok();
  };
}

}  // namespace

const base::Error& ErrBindCanceled() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed.
  static const base::Error* e =
      new base::Error("suspended process binding canceled before assignment");
  return *e;
}

Status ValidateManagedCommand(const Command* cmd) {
  const Status invalid = Unexpected("managed_runtime_invalid: managed command requires an absolute executable");
  if (cmd == nullptr) return invalid;
  if (base::TrimSpace(cmd->path).empty() || !base::filepath::IsAbs(cmd->path)) return invalid;
  // The path check is not enough: a command built from the bare name "sh" has its path looked up
  // but keeps "sh" as args[0], and is refused here.
  if (cmd->args.empty() || !base::filepath::IsAbs(cmd->args[0])) return invalid;
  if (cmd->Started()) return Unexpected("managed_runtime_invalid: managed command already started");
  return base::Ok();
}

// Leaves env set in both cases, so the command's start never falls back to the runner's unfiltered
// environment.
void FilterCommandEnvironment(Command& cmd) {
  if (cmd.env) {
    cmd.env = ChildEnvironment(std::vector<std::string>{}, *cmd.env);
  } else {
    cmd.env = ChildEnvironment(RunnerEnvironment());
  }
}

ManagedProcess::ManagedProcess(std::shared_ptr<Command> cmd,
                               std::shared_ptr<platform::ProcessTree> tree, StartFn start)
    : cmd_(std::move(cmd)), tree_(std::move(tree)), start_(std::move(start)) {}

// A destructor has no way to return the result. After an explicit Close() this call only reads the
// stored one.
ManagedProcess::~ManagedProcess() { (void)Close(); }

// Holds mu_ while the child is being placed, so a concurrent Terminate(), Kill() or Close() waits
// and then acts on the final flags. A tree shutdown noticed during placement therefore comes from
// outside these methods.
Status ManagedProcess::Start() {
  base::MutexLock lock(mu_);
  if (closed_) return Unexpected("managed_runtime_invalid: managed process is closed");
  if (started_) return Unexpected("managed_runtime_invalid: managed process already started");
  if (!cmd_ || !tree_ || !start_) return Unexpected("managed_runtime_invalid: incomplete managed process");

  Status started = start_(*cmd_, tree_);
  if (!started) {
    // A failed start is final: another Start() reports a closed process, and Terminate() and
    // Kill() become no-ops.
    closed_ = true;
    if (started.error().SameAs(platform::ErrTreeShutDown())) {
      // The tree refused the child at its gate: the bind was cancelled.
      killed_ = true;
      Status killed = tree_->Kill();
      Status closed = tree_->Close();
      return JoinPresent({base::Wrap(ErrBindCanceled(), "bind managed process tree"),
                          ErrorOf(killed), ErrorOf(closed)});
    }
    Status closed = tree_->Close();
    return JoinPresent({started.error(), ErrorOf(closed)});
  }
  // The tree placed the child before it ran anything: bound and resumed.
  started_ = true;
  return base::Ok();
}

Status ManagedProcess::Terminate() {
  base::MutexLock lock(mu_);
  if (!started_ || terminated_ || killed_ || closed_) return base::Ok();
  // Set before the call, so a failed attempt is not repeated by a later Terminate().
  terminated_ = true;
  return tree_->Terminate();
}

Status ManagedProcess::Kill() {
  base::MutexLock lock(mu_);
  // terminated_ is deliberately not tested, so Terminate() followed by Kill() escalates from
  // SIGTERM to SIGKILL.
  if (!started_ || killed_ || closed_) return base::Ok();
  killed_ = true;
  return tree_->Kill();
}

Status ManagedProcess::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return close_err_;
  closed_ = true;
  if (!tree_) return close_err_;
  // No child runs in the tree, so it is released without a kill and the result stays a success.
  if (!started_) {
    (void)tree_->Close();
    return close_err_;
  }
  std::optional<base::Error> kill_err;
  // After an earlier Kill() the signal is not sent again, and only the tree's close error can
  // appear in the result.
  if (!killed_) {
    killed_ = true;
    kill_err = ErrorOf(tree_->Kill());
  }
  // The kill has to come before this release, since descendants may outlive the child.
  close_err_ = JoinPresent({kill_err, ErrorOf(tree_->Close())});
  return close_err_;
}

int ManagedProcess::Pid() const {
  base::MutexLock lock(mu_);
  return tree_ ? tree_->Pid() : 0;
}

bool ManagedProcess::UsesCgroup() const {
  base::MutexLock lock(mu_);
  return tree_ && tree_->UsesCgroup();
}

base::Result<std::unique_ptr<ManagedProcess>> PrepareManagedCommand(std::shared_ptr<Command> cmd,
                                                                    platform::TreeOptions options) {
  KV_RETURN_IF_ERROR(ValidateManagedCommand(cmd.get()));
  KV_ASSIGN_OR_RETURN(auto tree, MakeTree(options, "configure managed process tree"));
  // Without a context a cancel action would never run (and the command
  // refuses to start with one).
  cmd->cancel = cmd->context ? TerminateAction(tree) : nullptr;
  // A zero or negative delay counts as none; one of 50 ms is kept.
  if (cmd->wait_delay <= base::Duration()) cmd->wait_delay = kManagedWaitDelay;
  // Filtering happens when the process starts, not here, so changes the caller makes to env in
  // between are filtered too.
  StartFn start = [](Command& c, std::shared_ptr<platform::ProcessTree> t) {
    FilterCommandEnvironment(c);
    return c.StartIn(std::move(t));
  };
  return std::make_unique<ManagedProcess>(std::move(cmd), std::move(tree), std::move(start));
}

base::Result<std::unique_ptr<ManagedProcess>> PrepareProcessTree(std::shared_ptr<Command> cmd,
                                                                 platform::TreeOptions options) {
  KV_RETURN_IF_ERROR(ValidateManagedCommand(cmd.get()));
  KV_ASSIGN_OR_RETURN(auto tree, MakeTree(options, "configure process tree"));
  // The choice depends on the cancel action, not on the context. An existing action is replaced,
  // not called in addition.
  const bool had_cancel = static_cast<bool>(cmd->cancel);
  cmd->cancel = had_cancel ? TerminateAction(tree) : nullptr;
  StartFn start = [](Command& c, std::shared_ptr<platform::ProcessTree> t) {
    return c.StartIn(std::move(t));
  };
  return std::make_unique<ManagedProcess>(std::move(cmd), std::move(tree), std::move(start));
}

// Leaves the cancel action and wait delay as the caller set them; with no tree, descendants are
// not gathered for a common stop.
Status StartManagedCommand(Command& cmd) {
  KV_RETURN_IF_ERROR(ValidateManagedCommand(&cmd));
  FilterCommandEnvironment(cmd);
  return cmd.Start();
}

}  // namespace kelvara::processrun
