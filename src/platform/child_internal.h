// Internal to the POSIX implementation: the child registry and reaper
// described in child_process.h, and the fork/exec core shared by Process
// and ProcessTree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/child_process.h"
#include "platform/fd.h"

namespace kelvara::platform::internal {

// The pids owned by live handles, and the reaper of all other children.
// Process-wide; never destroyed. mu_ guards owned_ and is held across a
// fork, so a new pid is owned before the reaper can see it.
class ChildRegistry {
 public:
  // Installs the SIGCHLD handler and starts the reaper on first use.
  static ChildRegistry& Get();

  base::Mutex& mu() KV_THREAD_ANNOTATION_(lock_returned(mu_)) { return mu_; }
  void OwnLocked(int pid) KV_REQUIRES(mu_);

  // The exit of `pid` once it has ended, without reaping it; nullopt while
  // it runs.
  std::optional<ExitStatus> Peek(int pid) KV_EXCLUDES(mu_);
  // Waits for the end of `pid` without reaping it; ctx's error when ctx
  // ends first; ErrChildGone() when it is no longer our child (reaped by
  // the reaper after a disown).
  base::Result<ExitStatus> WaitExited(const base::Context& ctx, int pid) KV_EXCLUDES(mu_);
  // Reaps `pid` if it has ended and stops owning it.
  std::optional<ExitStatus> TryReap(int pid) KV_EXCLUDES(mu_);
  // Reaps `pid`, waiting for its end (for a child known to be ending).
  ExitStatus ReapBlocking(int pid) KV_EXCLUDES(mu_);
  // Stops owning `pid`; the reaper reaps it when it ends.
  void Disown(int pid) KV_EXCLUDES(mu_);
  // Wakes the reaper (also after a disown).
  void Kick();

  // Returns once the reaper has finished a pass that began after the call.
  void SyncForTesting() KV_EXCLUDES(mu_);

  // Runs `fn` on the reaper thread at each wake-up (cgroup clean-up).
  void AddWakeHook(std::function<void()> fn) KV_EXCLUDES(mu_);

 private:
  ChildRegistry();
  void Run();
  void ReapUnownedLocked() KV_REQUIRES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<int> owned_ KV_GUARDED_BY(mu_);
  std::vector<std::function<void()>> wake_hooks_ KV_GUARDED_BY(mu_);
  uint64_t passes_started_ KV_GUARDED_BY(mu_) = 0;
  uint64_t passes_done_ KV_GUARDED_BY(mu_) = 0;
  Pipe wake_;
};

const base::Error& ErrChildGone();  // "process already reaped"

// What the parent keeps of a forked child.
struct Forked {
  int pid = -1;
  Fd in, out, err;  // parent ends of the pipes asked for
  Fd gate;          // write end of the gate, when gated
  Fd report;        // read end of the exec-failure pipe
};

// Forks a child as SpawnOptions says. With `new_group` it becomes the
// leader of a new process group; with `gated` it waits at the gate, before
// any other step, until ReleaseGate(). The pid is owned on return.
base::Result<Forked> ForkChild(const SpawnOptions& options, bool new_group, bool gated);

// Lets a gated child go on (if gated) and waits until it has exec'd. On a
// failed exec the child is reaped and the start error returned.
base::Status FinishStart(Forked& child, const SpawnOptions& options);

// Kills and reaps a child that never got past the gate.
void AbandonGated(Forked& child);

}  // namespace kelvara::platform::internal
