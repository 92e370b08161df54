// A child and everything it starts, inside a process tree of its own, so
// that the whole tree can be terminated, killed and closed together.
#pragma once

#include <functional>
#include <memory>

#include "base/duration.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/process_tree.h"
#include "processrun/command.h"

namespace kelvara::processrun {

// The wait delay a managed command gets when it has none.
inline constexpr base::Duration kManagedWaitDelay = 500 * base::kMillisecond;

// A tree that was shut down while its child was being placed: the child
// never ran. "suspended process binding canceled before assignment".
const base::Error& ErrBindCanceled();

// Checks a command before it is started: it exists, its executable and
// first argument are absolute paths ("managed_runtime_invalid: managed
// command requires an absolute executable"), and it has no process yet
// ("managed_runtime_invalid: managed command already started").
base::Status ValidateManagedCommand(const Command* cmd);

// Filters the command's environment with ChildEnvironment (an environment
// it carries, even an empty one, as an extra list; else the runner's as the
// base list).
void FilterCommandEnvironment(Command& cmd);

// A child bound to its own process tree. Start(), Terminate(), Kill() and
// Close() are serialised by mu_ and may be called from any thread. The
// tree's Terminate() is also the command's cancel action, which the
// command calls on its own thread without mu_ (the tree orders itself).
// Destroying it closes it.
class ManagedProcess {
 public:
  // An incomplete process: Start() fails, the stops do nothing.
  ManagedProcess() = default;
  ManagedProcess(std::shared_ptr<Command> cmd, std::shared_ptr<platform::ProcessTree> tree,
                 std::function<base::Status(Command&, std::shared_ptr<platform::ProcessTree>)> start);
  ManagedProcess(const ManagedProcess&) = delete;
  ManagedProcess& operator=(const ManagedProcess&) = delete;
  ~ManagedProcess();

  // Starts the child inside the tree, once. Errors:
  // "managed_runtime_invalid: managed process is closed", "... already
  // started", "... incomplete managed process"; a start error joined with
  // the tree's close error (the process is closed then); "bind managed
  // process tree: suspended process binding canceled before assignment"
  // when the tree was shut down while the child was being placed.
  base::Status Start();
  // SIGTERM / SIGKILL to the whole tree, each acting once (a Kill() after a
  // Terminate() still acts). Nothing to do, or a tree that already ended,
  // is success.
  base::Status Terminate();
  base::Status Kill();
  // Kills what is left of the tree (when started and not killed) and
  // releases it; ends descendants still running after the child exited.
  // Acts once; later calls return the first result.
  base::Status Close();

  // The command, shared with the caller (Wait() on it).
  Command* command() const { return cmd_.get(); }
  // The child's pid; 0 before Start().
  int Pid() const;
  // True when the tree also holds descendants that left the process group.
  bool UsesCgroup() const;

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<Command> cmd_;  // fixed at construction
  std::shared_ptr<platform::ProcessTree> tree_ KV_GUARDED_BY(mu_);
  std::function<base::Status(Command&, std::shared_ptr<platform::ProcessTree>)> start_
      KV_GUARDED_BY(mu_);
  bool started_ KV_GUARDED_BY(mu_) = false;
  bool terminated_ KV_GUARDED_BY(mu_) = false;
  bool killed_ KV_GUARDED_BY(mu_) = false;
  bool closed_ KV_GUARDED_BY(mu_) = false;
  base::Status close_err_ KV_GUARDED_BY(mu_);
};

// Prepares an unstarted command to run in a new tree: the tree's
// termination becomes its cancel action (for a command with a context), its wait delay becomes 500 ms when
// it has none, and Start() filters its environment before starting it.
// Errors: the validation errors, "configure managed process tree: %w".
// `options` chooses the tree's mechanism (tests use both).
base::Result<std::unique_ptr<ManagedProcess>> PrepareManagedCommand(
    std::shared_ptr<Command> cmd, platform::TreeOptions options = {});

// The same for a command started exactly as given (environment and wait
// delay untouched); the tree's termination becomes its cancel action only
// when it already had one. "configure process tree: %w".
base::Result<std::unique_ptr<ManagedProcess>> PrepareProcessTree(
    std::shared_ptr<Command> cmd, platform::TreeOptions options = {});

// Validates the command, filters its environment and starts it without a
// tree.
base::Status StartManagedCommand(Command& cmd);

}  // namespace kelvara::processrun
