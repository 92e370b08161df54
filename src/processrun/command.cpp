/*
 * Starts a child process, alone or inside a process tree, connects its streams, and folds its
 * exit, the end of a context and output copying into one result. Both ways of starting meet in
 * StartWith, which checks the settings, spawns the child and then fills the shared State. Copier
 * tasks feed the child's output to writers, while a context callback may cancel and later kill the
 * child. Wait collects what all of them found, so it has to follow a successful start and works
 * once. Separate mutexes guard the process handles, the copier counters and the watcher's
 * findings.
 */
#include "processrun/command.h"

#include <array>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "base/filepath.h"
#include "base/sync.h"
#include "base/task.h"
#include "platform/context_fd.h"
#include "platform/user_dirs.h"

namespace kelvara::processrun {

using base::Status;
using base::Unexpected;

namespace {

using Clock = std::chrono::steady_clock;

// Go's dedupEnv on Unix: the last entry of a name wins, at its own
// position; entries without "=" stay; a NUL byte drops the entry and fails
// the start.
base::Result<std::vector<std::string>> DedupEnv(const std::vector<std::string>& env) {
  // Walking backwards makes the first sighting of a name its last entry, and the list is turned
  // round again at the end. For example, A=1, B=2, A=3 becomes B=2, A=3.
  std::vector<std::string> out;
  // The views point into the strings of env, which stay alive and unchanged for the whole call.
  std::unordered_set<std::string_view> seen;
  bool nul = false;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& kv = *it;
    if (kv.find('\0') != std::string::npos) {
      nul = true;
      continue;
    }
    std::size_t eq = kv.find('=');
    // A leading "=" counts as part of the name, so the separator is the next one: "=C:=C:\x" has
    // the name "=C:". An entry such as "=x" has no second "=" and is kept like one without a name.
    if (eq == 0) {
      const std::size_t next = kv.find('=', 1);
      eq = next;
    }
    if (eq == std::string::npos) {
      if (!kv.empty()) out.push_back(kv);
      continue;
    }
    if (!seen.insert(std::string_view(kv).substr(0, eq)).second) continue;
    out.push_back(kv);
  }
  if (nul) return Unexpected("exec: environment variable contains NUL");
  return std::vector<std::string>(out.rbegin(), out.rend());
}

// Pipes and writers look the same to the child. They differ only in who gets the parent's end
// afterwards: the caller or a copier.
platform::Stdio ToStdio(const CommandStream& s) {
  switch (s.kind) {
    case CommandStream::Kind::kNull:
    case CommandStream::Kind::kStdout:  // StartWith wires it to standard output
      return platform::Stdio::Null();
    case CommandStream::Kind::kDescriptor:
      return platform::Stdio::Descriptor(s.fd);
    case CommandStream::Kind::kPipe:
    case CommandStream::Kind::kWriter:
      return platform::Stdio::Piped();
  }
  return platform::Stdio::Null();
}

}  // namespace

const base::Error& ErrWaitDelay() {
  // Allocated once and never destroyed, so the returned reference stays valid even while other
  // static objects are being torn down.
  static const base::Error* e = new base::Error("exec: WaitDelay expired before I/O complete");
  return *e;
}

base::Error Command::MakeExitError(const platform::ExitStatus& state) {
  // The status travels as the error's detail, so a caller can get at it without parsing the
  // message.
  return base::Error::WithDetail(state.String(), ExitError{state});
}

// Everything that outlives a call: shared with the copier threads and the
// context watcher.
struct Command::State {
  // Guards the process handle and the flags; never held while blocking.
  mutable base::Mutex mu;
  bool started KV_GUARDED_BY(mu) = false;
  bool waited KV_GUARDED_BY(mu) = false;
  int pid KV_GUARDED_BY(mu) = 0;
  // After a start either process or tree is set, not both. Kill, Terminate and Wait choose their
  // target by that.
  std::unique_ptr<platform::Process> process KV_GUARDED_BY(mu);
  std::shared_ptr<platform::ProcessTree> tree KV_GUARDED_BY(mu);
  bool own_group KV_GUARDED_BY(mu) = false;
  std::optional<platform::ExitStatus> exit KV_GUARDED_BY(mu);
  platform::Fd pipes[3] KV_GUARDED_BY(mu);
  // Written before the copiers and the watcher start and not changed after that, which is why it
  // is read without a lock.
  base::Duration wait_delay;

  // Output copiers. copy_mu guards the counters; io_cancel cuts every copy.
  base::Context io_ctx;
  base::CancelFunc io_cancel;
  base::TaskGroup copiers;
  base::Mutex copy_mu;
  base::CondVar copy_cv;
  int copiers_left KV_GUARDED_BY(copy_mu) = 0;
  // Set by whichever of Wait and the watcher first takes charge of the copy result, so that just
  // one of them handles it. It starts out true when no stream has a writer.
  bool copy_consumed KV_GUARDED_BY(copy_mu) = false;
  std::optional<base::Error> copy_err KV_GUARDED_BY(copy_mu);

  // The context watcher and what it found.
  std::function<bool()> stop_watch;
  base::Signal exited;
  base::Signal watch_done;
  base::Mutex watch_mu;
  std::optional<base::Error> watch_err KV_GUARDED_BY(watch_mu);
  std::optional<Clock::time_point> watch_deadline KV_GUARDED_BY(watch_mu);

  // Copiers hold a bare pointer to this object, so it must outlive them. Cancelling first releases
  // those blocked in a read; otherwise the wait could last as long as some process keeps the pipe
  // open.
  ~State() {
    io_cancel();
    copiers.Wait();
  }

  Status KillChild() {
    base::MutexLock lock(mu);
    if (tree) return tree->Kill();
    if (process) return own_group ? process->KillGroup() : process->Kill();
    return base::Ok();
  }

  Status TerminateChild() {
    base::MutexLock lock(mu);
    if (tree) return tree->Terminate();
    if (process) return own_group ? process->TerminateGroup() : process->Terminate();
    return base::Ok();
  }

  void StartCopier(platform::Fd fd, OutputWriter writer) {
    {
      base::MutexLock lock(copy_mu);
      // Counted before the task begins, so that WaitCopiers cannot see zero while a copier is
      // still about to start.
      ++copiers_left;
    }
    // The closure's own captures are const, so the task closes the descriptor through this
    // pointer.
    auto raw = std::make_shared<platform::Fd>(std::move(fd));
    copiers.Go([this, raw, writer = std::move(writer)] {
      std::optional<base::Error> err;
      std::array<char, 32 * 1024> buf;
      for (;;) {
        auto n = platform::ReadWithContext(io_ctx, raw->Get(), buf);
        if (!n) {
          // A read cut short by io_cancel is not a copy error; the side that cancelled reports the
          // delay instead.
          if (!io_ctx.Done()) err = n.error();
          break;
        }
        // End of input comes only when every write end is closed. A grandchild that inherited the
        // pipe can therefore keep a copier running after the child has exited, which is what the
        // wait delay limits.
        if (*n == 0) break;
        // Without a writer the data is dropped, but the pipe is still drained so that the child
        // does not block on a full one.
        if (writer) {
          Status w = writer(std::string_view(buf.data(), *n));
          if (!w) {
            err = w.error();
            break;
          }
        }
      }
      raw->Reset();  // a writer failure leaves the child writing into EPIPE
      base::MutexLock lock(copy_mu);
      // With two copiers, the first one to record an error decides which is reported.
      if (err && !copy_err) copy_err = err;
      if (--copiers_left == 0) copy_cv.SignalAll();
    });
  }

  // True when every copier ended before `deadline` (nullopt: no limit).
  bool WaitCopiers(std::optional<Clock::time_point> deadline) {
    base::MutexLock lock(copy_mu);
    if (!deadline) {
      copy_cv.Wait(copy_mu, [this]() KV_REQUIRES(copy_mu) { return copiers_left == 0; });
      return true;
    }
    return copy_cv.WaitUntil(copy_mu, *deadline,
                             [this]() KV_REQUIRES(copy_mu) { return copiers_left == 0; });
  }

  // Runs on its own thread when the command's context ends before Wait()
  // saw the child exit (Go's watchCtx).
  void OnContextDone(const base::Context& ctx, const std::function<Status()>& cancel) {
    std::optional<base::Error> err;
    if (cancel) {
      Status s = cancel();
      // A cancel that worked leaves the context's error for Wait, which uses it if the child then
      // exits successfully.
      if (s) {
        err = ctx.Err();
      } else {
        err = base::Wrap(s.error(), "exec: canceling Cmd");
      }
    }
    std::optional<Clock::time_point> deadline;
    if (wait_delay > base::Duration()) {
      // The limit runs from the end of the context and covers both the exit and the remaining
      // output. With a delay of 5 s and an exit after 2 s, Wait gives the copiers about 3 s more.
      deadline = Clock::now() + wait_delay.ToChrono();
      if (!exited.WaitFor(wait_delay.ToChrono())) {
        bool killed = false;
        Status k = KillChild();
        if (k) {
          killed = true;
        } else {
          err = base::Wrap(k.error(), "exec: killing Cmd");
        }
        base::MutexLock lock(copy_mu);
        if (!copy_consumed) {
          copy_consumed = true;
          if (copiers_left == 0) {
            if (!err && !killed && copy_err) err = copy_err;
          } else {
            // Killing the child may not close the pipes if a descendant holds them, so the reads
            // are cut. The wait releases copy_mu, which the copiers need to count themselves out.
            io_cancel();
            copy_cv.Wait(copy_mu, [this]() KV_REQUIRES(copy_mu) { return copiers_left == 0; });
            if (!err) err = ErrWaitDelay();
          }
        }
        // By now the output has been settled here or there was none to copy, so Wait needs no
        // deadline.
        deadline.reset();
      }
    }
    {
      base::MutexLock lock(watch_mu);
      watch_err = err;
      watch_deadline = deadline;
    }
    // Fired last, because Wait reads the findings as soon as this signal arrives.
    watch_done.Fire();
  }
};

Command::Command() : state_(std::make_shared<State>()) {}

Command::Command(std::string name, std::vector<std::string> argv)
    : path(name), state_(std::make_shared<State>()) {
  args.reserve(argv.size() + 1);
  args.push_back(name);
  for (std::string& a : argv) args.push_back(std::move(a));
  // Only a bare name is searched for; one with a folder part, such as ./tool, is used as it
  // stands. args[0] keeps the name as given even when path becomes the file found. A failed search
  // is stored and reported at the start, as a constructor has no result to return.
  if (!name.empty() && base::filepath::Base(name) == name) {
    auto found = platform::LookPath(name);
    if (found) {
      path = *found;
    } else {
      lookup_error_ = found.error();
    }
  }
}

Command Command::WithContext(const base::Context& ctx, std::string name,
                             std::vector<std::string> args) {
  Command cmd(std::move(name), std::move(args));
  cmd.context = ctx;
  // The watcher's callback keeps a copy of cancel. A strong pointer in it would hold the state,
  // and with it the copiers, for as long as the context holds the callback.
  std::weak_ptr<State> weak = cmd.state_;
  cmd.cancel = [weak]() -> Status {
    if (auto state = weak.lock()) return state->KillChild();
    return base::Ok();
  };
  return cmd;
}

Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;

Command::~Command() {
  // Unregisters the context callback. The answer can be ignored, since a callback already running
  // holds its own strong pointer to the state. A command that was moved from has no state.
  if (state_ && state_->stop_watch) (void)state_->stop_watch();
}

Status Command::Start() { return StartWith(nullptr); }

Status Command::StartIn(std::shared_ptr<platform::ProcessTree> tree) {
  // Refused here because StartWith takes a null tree to mean a plain spawn.
  if (!tree) return Unexpected("exec: no process tree");
  return StartWith(std::move(tree));
}

Status Command::StartWith(std::shared_ptr<platform::ProcessTree> tree) {
  if (!state_) state_ = std::make_shared<State>();
  State& s = *state_;
  {
    base::MutexLock lock(s.mu);
    // The flag is set only after the spawn succeeded, so a start that failed earlier can be tried
    // again.
    if (s.started) return Unexpected("exec: already started");
  }
  if (path.empty()) return Unexpected(lookup_error_ ? *lookup_error_ : base::Error("exec: no command"));
  if (lookup_error_) return Unexpected(*lookup_error_);
  if (cancel && !context) {
    return Unexpected("exec: command with a non-nil Cancel was not created with CommandContext");
  }
  if (context) {
    // A context that has already ended means no child is created at all.
    if (auto err = context->Err()) return Unexpected(*err);
  }
  if (stdin_stream.kind == CommandStream::Kind::kWriter) {
    return Unexpected("exec: a writer cannot feed standard input");
  }
  if (stdin_stream.kind == CommandStream::Kind::kStdout ||
      stdout_stream.kind == CommandStream::Kind::kStdout) {
    return Unexpected("exec: only standard error can follow standard output");
  }

  platform::SpawnOptions options;
  options.path = path;
  options.argv = args.empty() ? std::vector<std::string>{path} : args;
  std::vector<std::string> environment;
  if (env) {
    environment = *env;
  } else {
    environment = platform::ProcessEnvironment().List();
    if (!dir.empty() && base::filepath::IsAbs(dir)) {
      // Appended last so that DedupEnv prefers it to an inherited PWD. An explicit env gets no
      // such addition.
      environment.push_back("PWD=" + base::filepath::Clean(dir));
    }
  }
  KV_ASSIGN_OR_RETURN(options.env, DedupEnv(environment));
  options.dir = dir;
  options.new_process_group = own_process_group && !tree;
  options.in = ToStdio(stdin_stream);
  options.out = ToStdio(stdout_stream);
  options.err = ToStdio(stderr_stream);
  // Both streams into one pipe of ours, which then stands for the
  // parent end of standard output.
  platform::Pipe shared;
  if (stderr_stream.kind == CommandStream::Kind::kStdout) {
    if (options.out.kind == platform::Stdio::Kind::kPipe) {
      KV_ASSIGN_OR_RETURN(shared, platform::MakePipe());
      options.out = platform::Stdio::Descriptor(shared.write.Get());
    }
    // Standard error copies whatever standard output became: the shared pipe's write end, the same
    // descriptor, or null.
    options.err = options.out;
  }

  platform::Fd parent[3];
  int pid = 0;
  std::unique_ptr<platform::Process> process;
  if (tree) {
    KV_RETURN_IF_ERROR(tree->Start(options));
    pid = tree->Pid();
    parent[0] = std::move(tree->Stdin());
    parent[1] = std::move(tree->Stdout());
    parent[2] = std::move(tree->Stderr());
  } else {
    KV_ASSIGN_OR_RETURN(process, platform::Process::Spawn(options));
    pid = process->Pid();
    parent[0] = std::move(process->Stdin());
    parent[1] = std::move(process->Stdout());
    parent[2] = std::move(process->Stderr());
  }
  if (shared.read) {
    parent[1] = std::move(shared.read);
    // The parent's copy of the write end must be closed, or reading the shared pipe would never
    // reach the end of input.
    shared.write.Reset();
  }

  s.wait_delay = wait_delay;
  // Derived from the background context, so the end of the command's own context does not cut
  // output directly; only an expired wait delay or the state's destruction does.
  std::tie(s.io_ctx, s.io_cancel) = base::WithCancel(base::Context::Background());
  {
    base::MutexLock lock(s.mu);
    s.started = true;
    s.pid = pid;
    s.process = std::move(process);
    // Has to be worked out before the next line moves tree away and leaves it null.
    s.own_group = own_process_group && !tree;
    s.tree = std::move(tree);
    const CommandStream* streams[3] = {&stdin_stream, &stdout_stream, &stderr_stream};
    for (int i = 0; i < 3; ++i) {
      // Only ends meant for the caller are stored for the Take methods; those of writers stay in
      // parent for the copiers below.
      if (streams[i]->kind == CommandStream::Kind::kPipe) s.pipes[i] = std::move(parent[i]);
    }
  }
  {
    base::MutexLock lock(s.copy_mu);
    s.copy_consumed = stdout_stream.kind != CommandStream::Kind::kWriter &&
                      stderr_stream.kind != CommandStream::Kind::kWriter;
  }
  if (stdout_stream.kind == CommandStream::Kind::kWriter) {
    s.StartCopier(std::move(parent[1]), stdout_stream.writer);
  }
  if (stderr_stream.kind == CommandStream::Kind::kWriter) {
    s.StartCopier(std::move(parent[2]), stderr_stream.writer);
  }
  // Without a cancel function or a wait delay the watcher would have nothing to do, so a context
  // that ends after the start then has no effect on the child.
  if (context && context->CanEnd() && (cancel || wait_delay > base::Duration())) {
    std::weak_ptr<State> weak = state_;
    s.stop_watch = base::AfterFunc(*context, [weak, ctx = *context, fn = cancel] {
      if (auto state = weak.lock()) state->OnContextDone(ctx, fn);
    });
  }
  return base::Ok();
}

Status Command::Wait() {
  if (!state_) return Unexpected("exec: not started");
  State& s = *state_;
  platform::ProcessTree* tree = nullptr;
  platform::Process* process = nullptr;
  {
    base::MutexLock lock(s.mu);
    if (!s.started) return Unexpected("exec: not started");
    if (s.waited) return Unexpected("exec: Wait was already called");
    // Set before blocking, so a second call fails at once even while the first is still waiting.
    s.waited = true;
    tree = s.tree.get();
    process = s.process.get();
  }
  // The handles stay in place while waiting: Kill() and the watcher use
  // them too.
  base::Result<platform::ExitStatus> ended =
      tree ? tree->Wait(base::Context::Background()) : process->Wait(base::Context::Background());
  // Must come before the watcher is waited for below: it may be sitting in its delay, and would
  // otherwise use all of it and then kill a child that has already ended.
  s.exited.Fire();
  std::optional<base::Error> err;
  if (!ended) {
    err = ended.error();
  } else {
    base::MutexLock lock(s.mu);
    s.exit = *ended;
    if (!ended->Success()) err = MakeExitError(*ended);
  }

  std::optional<Clock::time_point> deadline;
  // A false result means the callback has already begun, so its findings must be awaited. The
  // child's own exit error takes precedence over them.
  if (s.stop_watch && !s.stop_watch()) {
    s.watch_done.Wait();
    base::MutexLock lock(s.watch_mu);
    if (!err && s.watch_err) err = s.watch_err;
    deadline = s.watch_deadline;
  }

  std::optional<base::Error> copy_err;
  bool pending = false;
  {
    base::MutexLock lock(s.copy_mu);
    pending = !s.copy_consumed;
    s.copy_consumed = true;
  }
  if (pending) {
    bool done = true;
    // A deadline left by the watcher is used up first. Failing that, a full delay counts from now,
    // and with no delay set the wait for output has no limit.
    if (deadline) {
      done = s.WaitCopiers(deadline);
    } else if (s.wait_delay > base::Duration()) {
      done = s.WaitCopiers(Clock::now() + s.wait_delay.ToChrono());
    } else {
      s.WaitCopiers(std::nullopt);
    }
    if (!done) {
      s.io_cancel();
      // Waits again after the cut, so that no writer is still being called once Wait returns.
      s.WaitCopiers(std::nullopt);
      copy_err = ErrWaitDelay();
    } else {
      base::MutexLock lock(s.copy_mu);
      copy_err = s.copy_err;
    }
  }
  if (!err && copy_err) err = copy_err;
  if (err) return Unexpected(*err);
  return base::Ok();
}

bool Command::Started() const {
  if (!state_) return false;
  base::MutexLock lock(state_->mu);
  return state_->started;
}

int Command::Pid() const {
  if (!state_) return 0;
  base::MutexLock lock(state_->mu);
  return state_->pid;
}

// Empty until Wait has seen the child end; a failed exit is recorded as well as a successful one.
std::optional<platform::ExitStatus> Command::ExitState() const {
  if (!state_) return std::nullopt;
  base::MutexLock lock(state_->mu);
  return state_->exit;
}

Status Command::Kill() {
  if (!state_) return base::Ok();
  return state_->KillChild();
}

Status Command::Terminate() {
  if (!state_) return base::Ok();
  return state_->TerminateChild();
}

// Ownership passes to the caller. A child that reads to the end of its input finishes only once
// this end is closed.
platform::Fd Command::TakeStdinPipe() {
  if (!state_) return {};
  base::MutexLock lock(state_->mu);
  return std::move(state_->pipes[0]);
}

// When standard error follows a piped standard output, this one pipe carries both, and
// TakeStderrPipe has nothing to give.
platform::Fd Command::TakeStdoutPipe() {
  if (!state_) return {};
  base::MutexLock lock(state_->mu);
  return std::move(state_->pipes[1]);
}

platform::Fd Command::TakeStderrPipe() {
  if (!state_) return {};
  base::MutexLock lock(state_->mu);
  return std::move(state_->pipes[2]);
}

}  // namespace kelvara::processrun
