/*
 * Keeps interactive shells on pseudo-terminals that callers open, feed, resize and close by id.
 * Open starts a shell or attaches to a live one of the same scope, replaying its recent output. A
 * read loop per session emits output, waits for the shell and reports its exit; queued input is
 * written by a second task. sessions_ holds the terminals reachable by id, while processes_ keeps
 * each one until its read loop is finishing, so a closed terminal leaves the first before the
 * second. The service's mu_ may be held while a session's mu_ is taken, not the reverse.
 */
#include "runnertool/terminalops/service.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "logging/writer.h"
#include "platform/environment.h"
#include "platform/user_dirs.h"
#include "runnerproto/runtime_work_admission.h"
#include "runnertool/commandops/working_dir.h"
#include "runnertool/terminalops/production_pty.h"

namespace kelvara::terminalops {

using runnerproto::ExecutionScope;
using runnerproto::OperationResult;
using runnerservices::EmitFunc;

const base::Error& ErrProcessDone() {
  // Allocated once and never freed, so the reference stays valid even while statics are being
  // destroyed.
  static const base::Error* e = new base::Error("os: process already finished");
  return *e;
}

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

OperationResult Refusal(std::string error, std::string code) {
  OperationResult r;
  r.error = std::move(error);
  r.error_code = std::move(code);
  return r;
}

OperationResult Ok() {
  OperationResult r;
  r.ok = true;
  return r;
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

// Finds a clean place to begin in a buffer whose front was cut off. After a newline is best:
// "ab\ncd" gives 3. Without one, leading UTF-8 continuation bytes are skipped: if the cut fell
// after the first byte of a three-byte character, the two left over give 2. A newline as the last
// byte gives the full size, hence an empty replay.
std::size_t ReplayStart(std::string_view bytes) {
  if (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos) return nl + 1;
  std::size_t i = 0;
  while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Ids are compared without surrounding white space, so " ws" matches "ws", but a blank id matches
// only another blank one. An id added to the scope counts here only once it is listed in the
// table.
bool TerminalScopeMatches(const ExecutionScope& a, const ExecutionScope& b) {
  const std::string ExecutionScope::*ids[] = {&ExecutionScope::account_id,     &ExecutionScope::runner_id,
                                              &ExecutionScope::workspace_id,   &ExecutionScope::workspace_project_id,
                                              &ExecutionScope::environment_id, &ExecutionScope::session_id,
                                              &ExecutionScope::chat_id};
  for (auto id : ids) {
    if (base::TrimSpace(a.*id) != base::TrimSpace(b.*id)) return false;
  }
  return true;
}

// One terminal. close_mu_ serialises Close and Finish; mu_ guards the
// emitter, the replay buffer and the life flags (order: close_mu_, then
// mu_). Output goes out only from the read loop, in read order, and never
// before the replay of the emitter it goes to.
class Session {
 public:
  // The shell must already be started, because its pid is read once here. That read goes through
  // the member cmd, which therefore has to be declared before pid.
  Session(std::string id, ExecutionScope opener, std::string dir, std::shared_ptr<TerminalPTY> terminal,
          std::unique_ptr<TerminalCommand> shell, EmitFunc emit, base::TaskGroup* tasks, logging::Logger logger)
      : terminal_id(std::move(id)),
        scope(std::move(opener)),
        cwd(std::move(dir)),
        ptmx(std::move(terminal)),
        cmd(std::move(shell)),
        pid(cmd->Pid()),
        tasks_(tasks),
        logger_(std::move(logger)),
        emit_(std::move(emit)) {}

  const std::string terminal_id;
  const ExecutionScope scope;
  const std::string cwd;
  const std::shared_ptr<TerminalPTY> ptmx;  // before cmd: the command refers to it
  const std::unique_ptr<TerminalCommand> cmd;
  const int pid;
  base::Signal done;  // the read loop has ended

  // True from the first Close or Finish on, even though the shell itself may still be running.
  bool IsDead() {
    base::MutexLock lock(mu_);
    return dead_;
  }

  // Swaps the emitter and takes the replay in one step, then sends the
  // replay; live output for this emitter waits until it has gone.
  void Attach(EmitFunc emit) {
    std::string replay;
    std::uint64_t generation = 0;
    {
      base::MutexLock lock(mu_);
      emit_ = emit;
      // Taking the copy and raising the generation under one lock means that a chunk is either
      // already in the replay or sent live after it, so the new emitter neither misses it nor gets
      // it twice.
      generation = ++emitter_generation_;
      std::string_view kept = std::string_view(buffer_).substr(buffer_start_);
      // An uncut buffer still begins with the terminal's first output and is replayed whole; only
      // a cut one needs a new starting point.
      replay = std::string(kept.substr(trimmed_ ? ReplayStart(kept) : 0));
    }
    if (emit) {
      // Sent in pieces and without the lock, so a slow receiver does not hold up input or a close.
      // The last piece is whatever remains.
      for (std::size_t at = 0; at < replay.size(); at += kReplayChunk) {
        runnerproto::TerminalOutput out;
        out.scope = scope;
        out.terminal_id = terminal_id;
        out.data = Bytes(std::string_view(replay).substr(at, kReplayChunk));
        (void)emit(out);
      }
    }
    base::MutexLock lock(mu_);
    // Attaches can overlap. If the second finishes its replay before the first, the mark is
    // already 2, and the maximum keeps the first from setting it back to 1, which would leave
    // output waiting.
    replayed_generation_ = std::max(replayed_generation_, generation);
    replayed_.SignalAll();
  }

  void EmitOutput(std::string_view bytes) {
    EmitFunc emit;
    {
      base::MutexLock lock(mu_);
      // The wait has to come before the append. It gives up the lock, and an Attach running
      // meanwhile would copy an already appended chunk into its replay, after which the same chunk
      // would go to that emitter again as live output.
      WaitForReplayLocked();
      buffer_.append(bytes);
      // Only the start offset moves here. If the limit were 100, a buffer of 130 bytes with start
      // 0 would get start 30 and keep the newest 100.
      if (buffer_.size() - buffer_start_ > kReplayBufferLimit) {
        buffer_start_ = buffer_.size() - kReplayBufferLimit;
        trimmed_ = true;
      }
      // The dropped front goes once it is as large as the limit, so the
      // trim costs O(1) per byte.
      if (buffer_start_ >= kReplayBufferLimit) {
        buffer_.erase(0, buffer_start_);
        buffer_start_ = 0;
      }
      // Copied so that the callback runs outside the lock. Chunks stay in order because the read
      // loop is the only caller.
      emit = emit_;
    }
    if (!emit) return;
    runnerproto::TerminalOutput out;
    out.scope = scope;
    out.terminal_id = terminal_id;
    out.data = Bytes(bytes);
    (void)emit(out);
  }

  void EmitExit(int code, std::string reason) {
    EmitFunc emit;
    {
      base::MutexLock lock(mu_);
      if (exit_sent_) return;
      // Set before the wait, which releases the lock, so a second caller returns at once instead
      // of sending another exit.
      exit_sent_ = true;
      WaitForReplayLocked();
      emit = emit_;
    }
    if (!emit) return;
    runnerproto::TerminalExit exit;
    exit.scope = scope;
    exit.terminal_id = terminal_id;
    exit.exit_code = code;
    exit.reason = std::move(reason);
    (void)emit(exit);
  }

  // Closes the terminal at most once, but can be called again. The kill is tracked separately: a
  // Close without kill can be followed by one with it, and a failed kill is tried again by the
  // next such call.
  base::Status Close(bool kill) {
    base::MutexLock close_lock(close_mu_);
    std::optional<base::Error> kill_err;
    if (kill && !kill_sent_) {
      base::Status st = cmd->Kill();
      // A process that has already finished counts as killed, so no later call tries again.
      if (st || base::Is(st.error(), ErrProcessDone())) {
        kill_sent_ = true;
      } else {
        kill_err = st.error();
      }
    }
    CloseOnceLocked(kill ? "killed" : "closed");
    std::vector<base::Error> errs;
    // The result of the one real close is kept, so later calls report the same failure.
    if (!close_err_) errs.push_back(close_err_.error());
    if (kill_err) errs.push_back(*kill_err);
    return base::JoinStatus(errs);
  }

  // After the shell ended: the exit code and the reason.
  std::pair<int, std::string> Finish(const base::Status& waited) {
    base::MutexLock close_lock(close_mu_);
    // Has no effect if Close came first, so a terminal that was killed keeps the reason "killed"
    // rather than "exited".
    CloseOnceLocked("exited");
    std::string reason;
    {
      base::MutexLock lock(mu_);
      reason = close_reason_;
    }
    int code = cmd->ExitCode();
    // A failed wait must not look like success, so its 0 becomes 1. A shell that ended with 3
    // keeps its 3.
    if (!waited && code == 0) code = 1;
    if (reason.empty()) reason = "exited";
    return {code, reason};
  }

  // Queues input for the writer, which writes it in order.
  base::Status Write(std::string_view data) {
    base::MutexLock lock(mu_);
    if (dead_) return base::Unexpected(logging::ErrClosedPipe());
    // Input is taken whole or refused whole. If the limit were 100 with 90 bytes queued, 10 more
    // would fit and 20 would be refused. The chunk being written at the moment has already left
    // the count.
    if (input_bytes_ + data.size() > kInputQueueLimit) {
      return base::Unexpected("terminal input: input queue of terminal " + base::Quote(terminal_id) + " is full");
    }
    input_.emplace_back(data);
    input_bytes_ += data.size();
    // At most one writer runs at a time, which keeps the input in order. The captured pointer
    // keeps the session alive until that task ends.
    if (!writing_) {
      writing_ = true;
      tasks_->Go([this, keep = self_.lock()] { DrainInput(); });
    }
    return base::Ok();
  }

  base::Status Resize(std::int64_t cols, std::int64_t rows) {
    {
      base::MutexLock lock(mu_);
      if (dead_) return base::Unexpected(logging::ErrClosedPipe());
    }
    return ptmx->Resize(cols, rows);
  }

  // Must be called before the session is shared, since self_ has no lock and Write needs it to
  // keep the session alive. The constructor cannot do this, as no shared pointer owns the object
  // yet. The weak pointer avoids a session that owns itself.
  void SetSelf(const std::shared_ptr<Session>& self) { self_ = self; }

 private:
  void WaitForReplayLocked() KV_REQUIRES(mu_) {
    // Gives up mu_ while it waits, so anything read under the lock before this call may have
    // changed afterwards. Both generations start at 0, so a terminal that was never attached to
    // passes straight through.
    replayed_.Wait(mu_, [this]() KV_REQUIRES(mu_) { return replayed_generation_ >= emitter_generation_; });
  }

  void CloseOnceLocked(const char* reason) KV_REQUIRES(close_mu_) {
    if (closed_) return;
    closed_ = true;
    {
      base::MutexLock lock(mu_);
      // The flag and the reason are set before the terminal closes, so new input and resizes are
      // refused from then on. The first caller's reason stays.
      dead_ = true;
      close_reason_ = reason;
    }
    close_err_ = ptmx->Close();
  }

  void DrainInput() {
    for (;;) {
      std::string data;
      {
        base::MutexLock lock(mu_);
        // The queue check and the clearing of writing_ share one lock. A concurrent Write
        // therefore either adds to the queue while this task will still look at it, or finds
        // writing_ false and starts a new task. On a dead terminal the remaining input is dropped.
        if (input_.empty() || dead_) {
          input_.clear();
          input_bytes_ = 0;
          writing_ = false;
          return;
        }
        data = std::move(input_.front());
        input_.pop_front();
        input_bytes_ -= data.size();
      }
      // Runs without the lock, so Write can go on queueing while the terminal is slow to accept
      // data. A failure is only logged, and the next chunk is tried.
      if (base::Status st = ptmx->Write(data); !st) {
        logger_.Debug("runner terminal input failed", {{"terminal_id", terminal_id}, {"error", st.error()}});
      }
    }
  }

  base::TaskGroup* const tasks_;
  const logging::Logger logger_;
  std::weak_ptr<Session> self_;

  base::Mutex close_mu_;
  bool closed_ KV_GUARDED_BY(close_mu_) = false;
  base::Status close_err_ KV_GUARDED_BY(close_mu_);
  bool kill_sent_ KV_GUARDED_BY(close_mu_) = false;

  base::Mutex mu_ KV_ACQUIRED_AFTER(close_mu_);
  base::CondVar replayed_;
  EmitFunc emit_ KV_GUARDED_BY(mu_);
  // Counts the attaches; replayed_generation_ is the newest one whose replay has been sent. Live
  // output is held back while the second is behind the first.
  std::uint64_t emitter_generation_ KV_GUARDED_BY(mu_) = 0;
  std::uint64_t replayed_generation_ KV_GUARDED_BY(mu_) = 0;
  std::string buffer_ KV_GUARDED_BY(mu_);  // the replay buffer is buffer_[buffer_start_:]
  std::size_t buffer_start_ KV_GUARDED_BY(mu_) = 0;
  bool trimmed_ KV_GUARDED_BY(mu_) = false;
  bool dead_ KV_GUARDED_BY(mu_) = false;
  std::string close_reason_ KV_GUARDED_BY(mu_);
  bool exit_sent_ KV_GUARDED_BY(mu_) = false;
  std::deque<std::string> input_ KV_GUARDED_BY(mu_);
  std::size_t input_bytes_ KV_GUARDED_BY(mu_) = 0;
  bool writing_ KV_GUARDED_BY(mu_) = false;
};

Service::Service(Settings settings)
    : settings_(std::move(settings)), guard_(capabilityguard::New({std::string(kCapability)})) {}

Service::~Service() {
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock lock(mu_);
    // Taken from processes_ and not sessions_, because a terminal closed earlier may still have a
    // shell and a read loop running.
    live.assign(processes_.begin(), processes_.end());
    sessions_.clear();
  }
  for (const auto& s : live) (void)s->Close(true);
  // The read loops use this service, so its members must not go away before they have ended.
  tasks_.Wait();
}

std::shared_ptr<Service> New(const std::vector<Option>& options) {
  Settings s;
  // Defaults come first so that an option can replace any of them, as the tests do with the shell.
  // Empty options are skipped.
  s.factory = NewProductionPTY;
  s.environ = [] { return platform::ProcessEnvironment().List(); };
  s.look = [](std::string_view name) { return platform::LookPath(name); };
  s.stat = StatPath;
  s.login_shell = CurrentLoginShell;
  for (const Option& option : options) {
    if (option) option(s);
  }
  return std::make_shared<Service>(std::move(s));
}

logging::Logger Service::Logger() const { return settings_.logger ? *settings_.logger : logging::Default(); }

// A configured shell that is not blank wins. Otherwise the choice is made from one snapshot of the
// environment, the login shell and the lookup functions in the settings.
std::string Service::DefaultShell() const {
  if (std::string shell = Trimmed(settings_.shell); !shell.empty()) return shell;
  std::vector<std::string> env = settings_.environ ? settings_.environ() : std::vector<std::string>{};
  auto getenv = [&env](std::string_view name) -> std::string {
    for (const std::string& entry : env) {
      // The length test guards the index that follows. For "SHELL", the entry "SHELL=/bin/sh"
      // yields "/bin/sh", while "SHELLX=1" fails because an X stands where the equals sign should
      // be. The first matching entry wins, and an empty value reads the same as a missing one.
      if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
        return entry.substr(name.size() + 1);
      }
    }
    return "";
  };
  return GetDefaultShellForPlatform(settings_.goos, getenv, settings_.login_shell, settings_.look, settings_.stat);
}

// An ended context is the only failure returned as an error; refusals travel in the response's
// result. The lease is checked before the directory is resolved or a session is looked up.
base::Result<runnerproto::TerminalOpenResponse> Service::Open(const base::Context& ctx,
                                                              const runnerproto::TerminalOpenRequest& req,
                                                              EmitFunc emit) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  runnerproto::TerminalOpenResponse resp;
  const std::string id = Trimmed(req.terminal_id);
  if (id.empty()) {
    resp.result = Refusal("terminal_id is required", "terminal_id_required");
    return resp;
  }
  resp.terminal_id = id;
  OperationResult allowed = guard_.Check({.capability = std::string(kCapability),
                                          .scope = req.scope,
                                          .lease = req.lease ? &*req.lease : nullptr,
                                          .required = true});
  if (!allowed.ok) {
    resp.result = std::move(allowed);
    return resp;
  }
  commandops::WorkingDir dir = commandops::ResolveWorkingDir(req.project.workdir_hint, req.cwd);
  if (!dir.refusal.ok) {
    resp.result = std::move(dir.refusal);
    return resp;
  }
  std::shared_ptr<Session> existing;
  {
    base::MutexLock lock(mu_);
    // A dead session counts as absent, so an id can be opened again while its former shell is
    // still winding down.
    if (auto it = sessions_.find(id); it != sessions_.end() && !it->second->IsDead()) existing = it->second;
  }
  if (!existing) return Start(req, id, dir.path, std::move(emit));
  if (!TerminalScopeMatches(existing->scope, req.scope)) {
    resp.result = Refusal("terminal scope mismatch", "terminal_scope_mismatch");
    return resp;
  }
  // The replay is sent inside this call, so the emitter runs before the caller has the response.
  existing->Attach(std::move(emit));
  resp.result = Ok();
  resp.buffer_replay = true;
  resp.cwd = existing->cwd;
  resp.pid = existing->pid;
  return resp;
}

runnerproto::TerminalOpenResponse Service::Start(const runnerproto::TerminalOpenRequest& req, const std::string& id,
                                                 const std::string& cwd, EmitFunc emit) {
  runnerproto::TerminalOpenResponse resp;
  resp.terminal_id = id;
  auto created = settings_.factory ? settings_.factory()
                                   : base::Result<std::shared_ptr<TerminalPTY>>(
                                         base::Unexpected("no pseudo-terminal factory"));
  if (!created) {
    resp.result = Refusal("create pty: " + created.error().Text(), "pty_create_failed");
    return resp;
  }
  std::shared_ptr<TerminalPTY> pty = std::move(*created);
  const std::string shell = DefaultShell();
  std::unique_ptr<TerminalCommand> cmd = pty->Command(shell, TerminalShellArgs(settings_.goos, shell));
  cmd->SetDir(cwd);
  cmd->SetEnv(BuildTerminalEnv(settings_.environ ? settings_.environ() : std::vector<std::string>{}, settings_.goos,
                               shell, req.env, req.scope.workspace_id, req.scope.session_id, req.scope.chat_id));
  // No session exists yet to own the terminal, so it is closed here.
  if (base::Status started = cmd->Start(); !started) {
    (void)pty->Close();
    resp.result = Refusal("start terminal: " + started.error().Text(), "terminal_start_failed");
    resp.cwd = cwd;
    return resp;
  }
  // Both dimensions must be positive, otherwise the terminal keeps its initial size. A failed
  // resize does not fail the opening.
  if (req.cols > 0 && req.rows > 0) (void)pty->Resize(req.cols, req.rows);
  auto session =
      std::make_shared<Session>(id, req.scope, cwd, std::move(pty), std::move(cmd), std::move(emit), &tasks_, Logger());
  session->SetSelf(session);
  {
    base::MutexLock lock(mu_);
    // May replace a dead session under the same id; that one stays in processes_ until its own
    // read loop is done.
    sessions_[id] = session;
    processes_.insert(session);
  }
  Logger().Debug("runner terminal session started", {{"terminal_id", id}, {"cwd", cwd}, {"pid", session->pid}});
  // Started only after the session is registered. A shell that ends at once could otherwise be
  // removed before it was added, and would then stay listed.
  tasks_.Go([this, session] { ReadLoop(session); });
  resp.result = Ok();
  resp.cwd = cwd;
  resp.pid = session->pid;
  return resp;
}

void Service::ReadLoop(const std::shared_ptr<Session>& session) {
  std::vector<char> buf(kReadChunk);
  base::Error end = base::ErrEOF();
  for (;;) {
    auto n = session->ptmx->Read(buf);
    if (!n) {
      end = n.error();
      break;
    }
    if (*n > 0) session->EmitOutput(std::string_view(buf.data(), *n));
  }
  // Any read error ends the loop, but only one other than the end of file is worth a log entry.
  // Both lead on to the wait.
  if (!base::Is(end, base::ErrEOF())) {
    Logger().Debug("runner terminal read ended", {{"terminal_id", session->terminal_id}, {"error", end}});
  }
  // Waiting only after the last read puts all output that was read ahead of the exit event.
  base::Status waited = session->cmd->Wait();
  auto [code, reason] = session->Finish(waited);
  // The id is freed before the exit is reported, so a receiver that opens it again in response
  // gets a new shell.
  RemoveSession(session->terminal_id, session);
  session->EmitExit(code, reason);
  {
    base::MutexLock lock(mu_);
    processes_.erase(session);
  }
  // Fired last, so that once Shutdown sees it the exit has been emitted and the session has left
  // processes_.
  session->done.Fire();
}

// Has three outcomes: the session, a null pointer for an unknown or dead terminal, and an error
// for a scope mismatch. Callers have to test for null as well as for the error.
base::Result<std::shared_ptr<Session>> Service::SessionForScope(std::string_view raw_id, const ExecutionScope& scope) {
  const std::string id = Trimmed(raw_id);
  base::MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->IsDead()) return std::shared_ptr<Session>();
  if (!TerminalScopeMatches(it->second->scope, scope)) {
    return base::Unexpected("terminal scope mismatch for terminal " + base::Quote(id));
  }
  return it->second;
}

void Service::RemoveSession(const std::string& id, const std::shared_ptr<Session>& session) {
  base::MutexLock lock(mu_);
  // The pointer is compared because the id may already belong to a newer session. When the read
  // loop of a closed "t1" ends after "t1" was opened again, the new entry must stay.
  if (auto it = sessions_.find(id); it != sessions_.end() && it->second == session) sessions_.erase(it);
}

base::Status Service::Input(const base::Context& ctx, const runnerproto::TerminalInput& req) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  // Empty input succeeds before any lookup, even for an unknown terminal.
  if (!req.data || req.data->empty()) return base::Ok();
  KV_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, SessionForScope(req.terminal_id, req.scope));
  if (!s) return base::Unexpected("terminal input: unknown terminal " + base::Quote(req.terminal_id));
  // The view points into the request; Write copies the bytes into its queue, so the request need
  // not outlive the call.
  return s->Write(std::string_view(reinterpret_cast<const char*>(req.data->data()), req.data->size()));
}

base::Status Service::Resize(const base::Context& ctx, const runnerproto::TerminalResize& req) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  // A size that is not positive is ignored and reported as success, without looking up the
  // terminal.
  if (req.cols <= 0 || req.rows <= 0) return base::Ok();
  KV_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, SessionForScope(req.terminal_id, req.scope));
  if (!s) return base::Unexpected("terminal resize: unknown terminal " + base::Quote(req.terminal_id));
  return s->Resize(req.cols, req.rows);
}

base::Result<runnerproto::TerminalCloseResponse> Service::Close(const base::Context& ctx,
                                                                const runnerproto::TerminalCloseRequest& req) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  runnerproto::TerminalCloseResponse resp;
  const std::string id = Trimmed(req.terminal_id);
  if (id.empty()) {
    resp.result = Refusal("terminal_id is required", "terminal_id_required");
    return resp;
  }
  resp.terminal_id = id;
  auto found = SessionForScope(id, req.scope);
  if (!found) {
    resp.result = Refusal("terminal scope mismatch", "terminal_scope_mismatch");
    return resp;
  }
  resp.result = Ok();
  // An unknown or already dead terminal is no failure: the result is ok, but closed is not set.
  if (!*found) return resp;
  // Removed before the close, so the id can be reused at once and stays free even if closing
  // fails.
  RemoveSession(id, *found);
  KV_RETURN_IF_ERROR((*found)->Close(req.kill));
  resp.closed = true;
  return resp;
}

base::Status Service::Shutdown(const base::Context& ctx) {
  auto [limited, cancel] = base::WithTimeout(ctx, kShutdownLimit);
  // Cancels the timeout on every way out of the function.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  if (auto err = limited.Err()) return base::Unexpected(*err);
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock lock(mu_);
    live.assign(processes_.begin(), processes_.end());
    sessions_.clear();
  }
  std::vector<base::Error> errs;
  // One failure does not stop the others from being closed. If there were any, they are returned
  // together, without waiting for the shells to end.
  for (const auto& s : live) {
    if (base::Status st = s->Close(true); !st) {
      errs.push_back(base::Error::Wrapped("terminal " + s->terminal_id + " termination: " + st.error().Text(),
                                          {st.error()}));
    }
  }
  if (!errs.empty()) return base::Unexpected(base::Join(errs));
  for (const auto& s : live) {
    // All the waits share one deadline, so the limit covers the whole shutdown and not each
    // terminal.
    if (!s->done.Wait(limited)) {
      return base::Unexpected(base::Wrap(limited.Err().value_or(base::ErrContextDeadlineExceeded()),
                                         "terminal_shutdown_incomplete"));
    }
  }
  return base::Ok();
}

std::vector<processes::Root> Service::ProcessRoots() {
  std::vector<processes::Root> roots;
  {
    base::MutexLock lock(mu_);
    for (const auto& s : processes_) {
      // A session without a positive pid has no process to report.
      if (s->pid <= 0) continue;
      processes::Root root;
      root.kind = "terminal";
      root.pid = s->pid;
      roots.push_back(std::move(root));
    }
  }
  // Sorted by pid so that the result does not depend on the order of the set.
  std::sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return roots;
}

base::Result<base::RawJSON> Service::RuntimeWorkCensus() {
  runnerproto::RuntimeWorkCensus census;
  {
    base::MutexLock lock(mu_);
    // Counts processes_, so a closed terminal whose read loop has not finished still counts as
    // work.
    census.terminals = static_cast<std::int64_t>(processes_.size());
  }
  KV_ASSIGN_OR_RETURN(std::string json, base::Encode(census));
  return base::RawJSON(std::move(json));
}

}  // namespace kelvara::terminalops
