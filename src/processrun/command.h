// One child command: what to run, where its streams go, and how it is
// cancelled and waited for (the equivalent of Go's exec.Cmd).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "platform/child_process.h"
#include "platform/fd.h"
#include "platform/process_tree.h"

namespace kelvara::processrun {

// Receives one chunk of a child's output (Go's io.Writer). An error stops
// the copying of that stream; the child then gets EPIPE.
using OutputWriter = std::function<base::Status(std::string_view)>;

// Where one standard stream of a command comes from or goes to.
struct CommandStream {
  enum class Kind {
    kNull,        // /dev/null (Go's nil)
    kDescriptor,  // one of our descriptors, which stays ours (0, 1, 2 pass ours through)
    kPipe,        // a pipe whose parent end the caller takes after Start (Wait leaves it open)
    kWriter,      // output only: a copier thread feeds `writer`
    // standard error only: the very pipe or descriptor of standard output,
    // so both arrive interleaved as the child wrote them (Go's Stdout ==
    // Stderr, as CombinedOutput sets them)
    kStdout,
  };
  Kind kind = Kind::kNull;
  int fd = -1;
  OutputWriter writer;

  static CommandStream Null() { return {}; }
  static CommandStream Descriptor(int fd) { return {Kind::kDescriptor, fd, nullptr}; }
  static CommandStream Pipe() { return {Kind::kPipe, -1, nullptr}; }
  static CommandStream Writer(OutputWriter w) { return {Kind::kWriter, -1, std::move(w)}; }
  static CommandStream Stdout() { return {Kind::kStdout, -1, nullptr}; }
};

// How a child that did not succeed ended; the detail of the error Wait()
// returns then. Text: "exit status 3", "signal: killed".
struct ExitError {
  platform::ExitStatus state;
};

// "exec: WaitDelay expired before I/O complete": the child ended but its
// output streams were still open `wait_delay` later (a descendant kept
// them), so they were cut.
const base::Error& ErrWaitDelay();

// A command to run once. Set the public fields, then Start() and Wait().
//
// Cancellation: a command with a `context` has a cancel action (by default
// it kills the child) which runs on a thread of its own when the context
// ends before the child has been waited for; with a `wait_delay` the child
// is killed outright if it is still there that long after the cancel
// action. Without a context there is no cancel action.
//
// Output: `wait_delay` also bounds how long Wait() waits, after the child
// has exited, for its kWriter streams to reach their end.
//
// Not safe for concurrent use, except that Pid(), Started(), ExitState(),
// Kill() and the Take*Pipe() calls may come from any thread once Start()
// returned. Movable (the copiers and the watcher hold the shared state, not
// the Command).
class Command {
 public:
  Command();
  // Go's exec.Command: argv is {name, args...}; a name without "/" is looked
  // up in the runner's PATH, and a failed look-up is returned by Start().
  Command(std::string name, std::vector<std::string> args);
  // Go's exec.CommandContext: the same, with `ctx` and the default cancel
  // action.
  static Command WithContext(const base::Context& ctx, std::string name,
                             std::vector<std::string> args);
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  // A child that was started and not waited for keeps running; its output
  // copiers stop.
  ~Command();

  std::string path;               // the executable
  std::vector<std::string> args;  // argv, argv[0] included; {path} when empty
  // NAME=value entries; nullopt: the runner's environment. Duplicates are
  // dropped (the last one wins).
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working folder; empty: ours
  // Start() (without a tree) makes the child lead a process group of its
  // own; Kill() and Terminate() then signal that whole group while the
  // child has not been waited for.
  bool own_process_group = false;
  CommandStream stdin_stream, stdout_stream, stderr_stream;
  std::optional<base::Context> context;
  // Called when `context` ends; an error other than "already finished"
  // becomes Wait()'s "exec: canceling Cmd: <err>".
  std::function<base::Status()> cancel;
  base::Duration wait_delay;

  // Starts the child. Errors: "exec: already started", "exec: no command",
  // the look-up error, the context's error when it has already ended,
  // "exec: command with a non-nil Cancel was not created with
  // CommandContext", "exec: environment variable contains NUL", and the
  // platform's start errors ("fork/exec <path>: <errno>", "chdir <dir>:
  // <errno>").
  base::Status Start();
  // The same, starting the child as the leader of `tree` (which must not be
  // started yet). The tree's start error ErrTreeShutDown() passes through.
  base::Status StartIn(std::shared_ptr<platform::ProcessTree> tree);

  // Waits for the child and its output copiers. Returns an ExitError for a
  // child that did not exit with 0, else the cancel action's outcome (the
  // context's error when it ran), else ErrWaitDelay() or a copier's error.
  // "exec: not started", "exec: Wait was already called".
  base::Status Wait();

  bool Started() const;
  // The child's pid; 0 before Start().
  int Pid() const;
  // How the child ended, once Wait() saw it.
  std::optional<platform::ExitStatus> ExitState() const;
  // SIGKILL to the child (for a tree leader: to its tree). An ended child,
  // or one never started, is success.
  base::Status Kill();
  // SIGTERM, likewise.
  base::Status Terminate();

  // The parent ends of kPipe streams, for the caller to own after Start().
  platform::Fd TakeStdinPipe();
  platform::Fd TakeStdoutPipe();
  platform::Fd TakeStderrPipe();

  // Go's exec.ExitError text of a state: "exit status 3".
  static base::Error MakeExitError(const platform::ExitStatus& state);

 private:
  struct State;
  base::Status StartWith(std::shared_ptr<platform::ProcessTree> tree);

  std::optional<base::Error> lookup_error_;
  bool default_cancel_ = false;
  std::shared_ptr<State> state_;
};

}  // namespace kelvara::processrun
