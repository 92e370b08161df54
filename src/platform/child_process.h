// Starting child processes, and the one place that reaps them.
//
// Every child of this program must be started here (Process::Spawn or a
// ProcessTree): the program reaps its children itself, and a child started
// some other way (system(), popen(), a library's fork) may have its exit
// status taken by the reaper below.
//
// Reaping design. The program may be a child subreaper
// (BecomeChildSubreaper), so orphaned grandchildren are re-parented to it
// and it must reap them, or they stay zombies. It never calls
// waitpid(-1): that would steal the status of a child whose owner is
// waiting for it. Instead a registry (process-wide, one mutex) holds the
// pids owned by a live handle (a Process or a ProcessTree). A SIGCHLD
// handler writes to a self-pipe; one reaper thread wakes on it and
//  - wakes every waiter, which checks its own pid with
//    waitid(P_PID, WEXITED|WNOHANG|WNOWAIT), and
//  - reaps every child that no handle owns: it asks waitid(P_ALL,
//    WNOHANG|WNOWAIT) for a zombie, reaps it when unowned, and when an owned
//    zombie (a tree leader kept for its owner) hides the others, lists the
//    children from /proc/self/task/*/children and tries each unowned one
//    with waitid(P_PID, WNOHANG).
// Spawning registers the new pid under the registry mutex before the
// reaper can see it, and a handle reaps its own pid under the same mutex
// and unregisters it in the same step, so a pid is reaped by exactly one
// party and no pid is reused while a handle could still signal it. A handle
// given up (Release(), or destroyed before reaping) is unregistered, and the
// reaper reaps it when it ends.
//
// Between fork and exec the child calls only async-signal-safe functions:
// argv and envp are built before the fork; the child resets every caught
// signal and SIGPIPE to the default action, empties its signal mask after
// the gate (see process_tree.h), moves its standard streams into place,
// closes every other descriptor (close_range), changes folder and execs.
// A failed exec is reported through a close-on-exec pipe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/fd.h"

namespace kelvara::platform {

// Where one standard stream of a child comes from or goes to.
struct Stdio {
  enum class Kind { kInherit, kPipe, kNull, kFd };
  Kind kind = Kind::kInherit;
  int fd = -1;  // for kFd: a descriptor of ours, which stays ours

  static Stdio Inherit() { return {}; }
  // A close-on-exec pipe whose other end the handle keeps.
  static Stdio Piped() { return {Kind::kPipe, -1}; }
  static Stdio Null() { return {Kind::kNull, -1}; }
  static Stdio Descriptor(int fd) { return {Kind::kFd, fd}; }
};

// What to run. No PATH search happens here (see LookPath in user_dirs.h).
struct SpawnOptions {
  std::string path;               // the executable
  std::vector<std::string> argv;  // argv[0] included; {path} when empty
  // NAME=value entries; nullopt: ProcessEnvironment().List().
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working folder; empty: ours
  Stdio in, out, err;
  // A pseudo-terminal's slave descriptor: the child starts a new session
  // with it as controlling terminal (and as every standard stream that is
  // kInherit).
  int controlling_tty = -1;
  // The child leads a new process group (a child with a controlling_tty
  // leads a new session anyway).
  bool new_process_group = false;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by _exit/exit; else by a signal
  int code = -1;        // exit code when exited, else -1 (Go's ExitCode)
  int signal = 0;       // the signal that ended it, else 0
  bool core_dumped = false;

  bool Success() const { return exited && code == 0; }
  // Go's ProcessState.String(): "exit status 3", "signal: killed",
  // "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// Go's text for a signal ("killed", "terminated", "interrupt"); "signal N"
// for one without a name.
std::string SignalText(int signal);
// The signal's C name ("SIGKILL"); "SIGN" for one without a name.
std::string SignalName(int signal);

// A plain child process. Owned by its creator; safe for concurrent use (mu_
// guards the reaped state).
class Process {
 public:
  // Starts the child. Fails with "chdir <dir>: <errno>" for a bad working
  // folder, "fork/exec <path>: <errno>" when it could not be started.
  static base::Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Gives the child up to the reaper if it was not reaped: it keeps running.
  ~Process();

  int Pid() const { return pid_; }

  // The parent ends of the pipes asked for (invalid Fd otherwise). Take
  // them to own them.
  Fd& Stdin() { return stdin_; }
  Fd& Stdout() { return stdout_; }
  Fd& Stderr() { return stderr_; }

  // Waits until the child ends and reaps it. ctx's error (unwrapped) when
  // ctx ends first; the child is then still there. Later calls return the
  // same status.
  base::Result<ExitStatus> Wait(const base::Context& ctx);
  // The status when the child has ended (reaping it), else nullopt.
  std::optional<ExitStatus> TryWait();

  // SIGTERM / SIGKILL / any signal to this process only. A child that has
  // already ended (reaped or not) is success.
  base::Status Terminate();
  base::Status Kill();
  base::Status Signal(int signal);
  // SIGTERM / SIGKILL to the child's process group (a child started with
  // new_process_group), sent only while the child is not reaped, so that
  // the group id cannot have been reused. A reaped child is success.
  base::Status TerminateGroup();
  base::Status KillGroup();

  // Gives the child up: it keeps running and is reaped when it ends. The
  // handle no longer waits or signals (Wait fails).
  void Release();

 private:
  friend class ProcessTree;
  Process(int pid, Fd in, Fd out, Fd err) noexcept;
  base::Status SignalGroupOf(int signal);

  const int pid_;
  Fd stdin_, stdout_, stderr_;
  base::Mutex mu_;
  std::optional<ExitStatus> status_ KV_GUARDED_BY(mu_);
  bool released_ KV_GUARDED_BY(mu_) = false;
};

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER): orphaned
// descendants are re-parented to it instead of to init, so they stay
// reachable and are reaped by the reaper. Idempotent.
base::Status BecomeChildSubreaper();

}  // namespace kelvara::platform
