// Managed process trees: a child and everything it starts, stopped together
// (this platform's job object).
//
// Membership. The leader is forked into a new process group and, where the
// program's cgroup v2 is delegated to it and writable, into a new cgroup
// below the program's own. It waits at a gate pipe until it is in both, so
// nothing it runs is ever outside the tree. A cgroup holds every
// descendant, whatever it does. A process group holds those that do not
// leave it with setsid() or setpgid(); without a cgroup, Terminate() and
// Kill() therefore also follow the parent links down from the leader
// (/proc), which reaches a descendant that left the group while its chain
// of parents is alive. One whose parents have all ended (an orphan, now a
// child of this program as subreaper, or of init) cannot be told apart
// then: without a cgroup it escapes the tree. UsesCgroup() says which case
// holds; the tests cover both.
//
// Pid reuse. The leader is not reaped until Close(): its zombie keeps its
// pid, and so the group id, from being reused, so a group signal never
// reaches a stranger. Other members are signalled through pidfds after
// checking that they still belong to the tree.
//
// A tree's cgroup is removed by Close() once it is empty. Trees left behind
// by a program that died are killed and removed by the next program that
// probes the same cgroup.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/child_process.h"
#include "platform/fd.h"

namespace kelvara::platform {

enum class TreeMechanism {
  kAuto,          // a cgroup where one can be made, else a process group
  kProcessGroup,  // a process group only
};

struct TreeOptions {
  TreeMechanism mechanism = TreeMechanism::kAuto;
};

// Start() found that Terminate(), Kill() or Close() was called while it
// placed the leader; the leader was killed at the gate without running.
const base::Error& ErrTreeShutDown();  // "process tree shut down before start"

// True when this program can make cgroups for its trees (probed once).
bool CgroupTreesAvailable();

// One tree. Owned by its creator; every method may be called from any
// thread. mu_ serialises them, except that Terminate(), Kill() and Close()
// set shutdown_ before they take mu_, so a Start() that is placing the
// leader gives up at its next check instead of finishing first.
class ProcessTree {
 public:
  // The empty tree (the cgroup is made here). Makes this program a child
  // subreaper on first use.
  static base::Result<std::unique_ptr<ProcessTree>> Create(TreeOptions options = {});
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  // Close().
  ~ProcessTree();

  // Starts the leader inside the tree, once. Fails with "process tree
  // already started", "process tree is closed", ErrTreeShutDown(), or the
  // start errors of Process::Spawn ("fork/exec <path>: ...").
  base::Status Start(const SpawnOptions& options);

  // The leader's pid (also the group id); 0 before Start().
  int Pid() const;
  bool UsesCgroup() const;

  // The parent ends of the leader's pipes; for the owner, after Start().
  Fd& Stdin() { return stdin_; }
  Fd& Stdout() { return stdout_; }
  Fd& Stderr() { return stderr_; }

  // Waits for the leader's end (it stays unreaped until Close()). ctx's
  // error (unwrapped) when ctx ends first; "process tree not started" before
  // Start().
  base::Result<ExitStatus> Wait(const base::Context& ctx);
  // The leader's end when it has ended, else nullopt.
  std::optional<ExitStatus> Exited();

  // SIGTERM / SIGKILL to every member. A tree that was never started, is
  // closed, or whose members have all ended is success.
  base::Status Terminate();
  base::Status Kill();
  // Kills every member still running, releases the leader (reaped now or by
  // the reaper) and removes the cgroup. Acts once; later calls return the
  // first result.
  base::Status Close();

 private:
  struct Cgroup;
  ProcessTree() = default;
  base::Status SignalLocked(int signal) KV_REQUIRES(mu_);

  std::atomic<bool> shutdown_{false};
  mutable base::Mutex mu_;
  std::unique_ptr<Cgroup> cgroup_ KV_GUARDED_BY(mu_);
  int pid_ KV_GUARDED_BY(mu_) = 0;
  bool started_ KV_GUARDED_BY(mu_) = false;
  bool closed_ KV_GUARDED_BY(mu_) = false;
  std::optional<ExitStatus> status_ KV_GUARDED_BY(mu_);
  base::Status close_result_ KV_GUARDED_BY(mu_);
  Fd stdin_, stdout_, stderr_;
};

}  // namespace kelvara::platform
