/*
 * Runs shell commands as child processes and keeps the capped output and exit state of each under
 * an id. Create builds the command line, environment and buffer, starts the process group and
 * passes the terminal to a wait task, Reap, which records the exit and then fires `done`. Output,
 * wait and stop requests take a shared pointer under mu_ and go on without the lock, so a slow
 * command does not block the registry. The exit may be read only once `done` has fired.
 */
#include "providers/acp/terminal_registry.h"

#include <optional>

#include "base/filepath.h"
#include "platform/process_tree.h"
#include "processrun/child_environment.h"
#include "processrun/command.h"
#include "providers/acp/capped_buffer.h"

namespace kelvara::acp {

// Shared by the map, the wait task and calls in progress, so it stays valid after Release or
// KillAll drops it from the map.
struct TerminalRegistry::Terminal {
  std::string id;
  std::string command;
  base::Time start_time;  // guarded by the registry's mu_
  // The tree keeps the group leader unreaped until it is closed, so the
  // group id cannot be reused while the terminal may still signal it.
  std::shared_ptr<platform::ProcessTree> tree;
  processrun::Command cmd;
  std::shared_ptr<CappedBuffer> output;
  int pid = 0;
  base::Signal done;
  // Written by the wait task before `done` fires; read only after it.
  std::optional<platform::ExitStatus> exit;
  std::optional<base::Error> err;
};

std::string TerminalCommandLine(std::string_view command,
                                const std::optional<std::vector<std::string>>& args) {
  // `command` is added unquoted and may itself be shell syntax. A quote inside an argument closes
  // the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty argument
  // becomes '' and still counts as a word.
  std::string line(command);
  if (!args) return line;
  for (const std::string& arg : *args) {
    line += " '";
    for (char c : arg) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

ExitStatus TerminalExitStatus(const std::optional<platform::ExitStatus>& state) {
  ExitStatus status;
  if (!state) return status;
  // Code 3 stays 3 with no signal name; signal 9 gives 128 + 9 = 137 and its name. Without a state
  // the default status is returned.
  if (state->exited) {
    status.exit_code = state->code;
  } else if (state->signal > 0) {
    status.exit_code = 128 + state->signal;
    status.signal = platform::SignalName(state->signal);
  }
  return status;
}

TerminalRegistry::TerminalRegistry(WorkChangeFunc work_change)
    : work_change_(std::move(work_change)) {}

TerminalRegistry::~TerminalRegistry() {
  // The kill has to come first: Wait blocks until every wait task ends, which for a long command
  // would otherwise be its natural end.
  KillAll();
  waits_.Wait();
}

void TerminalRegistry::ChangeWork(int64_t delta) {
  work_ += delta;
  // No caller holds mu_ here, so the callback can query the registry without a deadlock.
  if (work_change_) work_change_(delta);
}

base::Result<std::string> TerminalRegistry::Create(const CreateTerminalParams& params,
                                                   std::string_view work_dir) {
  auto terminal = std::make_shared<Terminal>();
  terminal->id = "term_" + std::to_string(++next_id_);
  terminal->command = TerminalCommandLine(params.command, params.args);

  std::vector<std::string> extra;
  if (params.env) {
    for (const EnvVariable& v : *params.env) extra.push_back(v.name + "=" + v.value);
  }
  int64_t cap = 0;
  std::vector<std::string> base_env;
  {
    base::ReaderLock lock(mu_);
    base_env = environment_.Apply(processrun::RunnerEnvironment());
    cap = output_max_bytes_ > 0 ? output_max_bytes_ : kDefaultTerminalOutputMaxBytes;
  }
  // A request can only lower the cap: with the 1 MiB default, a limit of 5 gives 5 bytes, while 2
  // MiB leaves it at 1 MiB.
  if (params.output_byte_limit > 0 && params.output_byte_limit < cap) {
    cap = params.output_byte_limit;
  }
  terminal->output = std::make_shared<CappedBuffer>(static_cast<std::size_t>(cap));

  processrun::Command& cmd = terminal->cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"/bin/sh", "-c", terminal->command};
  cmd.env = processrun::ChildEnvironment(base_env, extra);
  if (params.cwd.empty()) {
    cmd.dir = std::string(work_dir);
  } else if (base::filepath::IsAbs(params.cwd)) {
    cmd.dir = params.cwd;
  } else {
    cmd.dir = base::filepath::Join({work_dir, params.cwd});
  }
  // Captures only the buffer; capturing the terminal, which owns cmd, would make a reference
  // cycle.
  cmd.stdout_stream = processrun::CommandStream::Writer(
      [output = terminal->output](std::string_view chunk) -> base::Status {
        output->Write(chunk);
        return base::Ok();
      });
  cmd.stderr_stream = processrun::CommandStream::Stdout();

  // Counted before the start, so the +1 precedes the -1 from Reap or from the failure path below.
  ChangeWork(+1);
  base::Status started = [&]() -> base::Status {
    auto tree = platform::ProcessTree::Create({.mechanism = platform::TreeMechanism::kProcessGroup});
    if (!tree) return std::unexpected(tree.error());
    terminal->tree = std::move(*tree);
    return cmd.StartIn(terminal->tree);
  }();
  if (!started) {
    // The tree is null when its own creation failed, and set when only StartIn did.
    if (terminal->tree) (void)terminal->tree->Close();
    ChangeWork(-1);
    return std::unexpected(base::Wrap(started.error(), "start command"));
  }
  terminal->pid = cmd.Pid();
  {
    // Must precede the wait task: a fast command could otherwise be erased by Reap before its
    // insertion, leaving a dead pid in running_.
    base::WriterLock lock(mu_);
    running_.insert(terminal->pid);
  }
  waits_.Go([this, terminal] { Reap(terminal); });
  {
    base::WriterLock lock(mu_);
    terminals_[terminal->id] = terminal;
  }
  return terminal->id;
}

void TerminalRegistry::Reap(TerminalPtr terminal) {
  base::Status waited = terminal->cmd.Wait();
  terminal->exit = terminal->cmd.ExitState();
  if (!waited) terminal->err = waited.error();
  // Whatever the command left behind in its group goes with it.
  (void)terminal->tree->Close();
  {
    base::WriterLock lock(mu_);
    running_.erase(terminal->pid);
  }
  ChangeWork(-1);
  // Fires last, so whoever wakes from a wait finds the exit written, the pid gone and the work
  // count already lowered.
  terminal->done.Fire();
}

base::Result<TerminalRegistry::TerminalPtr> TerminalRegistry::Find(std::string_view id) const {
  base::ReaderLock lock(mu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) {
    return base::Unexpected("terminal not found: " + std::string(id));
  }
  return it->second;
}

void TerminalRegistry::SetStartTime(std::string_view id, base::Time start) {
  base::WriterLock lock(mu_);
  auto it = terminals_.find(id);
  if (it != terminals_.end()) it->second->start_time = start;
}

base::Result<TerminalOutputResult> TerminalRegistry::GetOutput(std::string_view id) const {
  KV_ASSIGN_OR_RETURN(TerminalPtr terminal, Find(id));
  TerminalOutputResult result;
  result.output = terminal->output->String();
  result.truncated = terminal->output->Overflow();
  if (terminal->done.Fired()) result.exit_status = TerminalExitStatus(terminal->exit);
  return result;
}

base::Result<TerminalWaitResult> TerminalRegistry::WaitForExit(const base::Context& ctx,
                                                               std::string_view id) const {
  KV_ASSIGN_OR_RETURN(TerminalPtr terminal, Find(id));
  // The second check lets a finished command win when the context ends at the same moment.
  if (!terminal->done.Wait(ctx) && !terminal->done.Fired()) {
    return std::unexpected(ctx.Err().value_or(base::ErrContextCanceled()));
  }
  ExitStatus status = TerminalExitStatus(terminal->exit);
  return TerminalWaitResult{status.exit_code, status.signal};
}

base::Status TerminalRegistry::Stop(const TerminalPtr& terminal) const {
  // An ended command is success for both steps.
  KV_RETURN_IF_ERROR(terminal->cmd.Terminate());
  // Kill is sent without a further wait, so after a forced stop the command may not be reaped yet
  // when this returns.
  if (terminal->done.WaitFor(kill_grace_)) return base::Ok();
  return terminal->cmd.Kill();
}

base::Status TerminalRegistry::Kill(std::string_view id) {
  KV_ASSIGN_OR_RETURN(TerminalPtr terminal, Find(id));
  return Stop(terminal);
}

base::Status TerminalRegistry::Release(std::string_view id) {
  TerminalPtr terminal;
  {
    // Removal under the lock lets just one of two concurrent releases succeed. Stop must run after
    // unlocking: Reap needs mu_ before it fires `done`, so holding it would use up the whole
    // grace.
    base::WriterLock lock(mu_);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) {
      return base::Unexpected("terminal not found: " + std::string(id));
    }
    terminal = std::move(it->second);
    terminals_.erase(it);
  }
  return Stop(terminal);
}

void TerminalRegistry::KillAll() {
  base::WriterLock lock(mu_);
  // Does not wait for the exits; the wait tasks hold their own pointers and still reap each
  // command.
  for (auto& [id, terminal] : terminals_) (void)terminal->cmd.Kill();
  terminals_.clear();
}

std::vector<int> TerminalRegistry::RunningPIDs() const {
  base::ReaderLock lock(mu_);
  return {running_.begin(), running_.end()};
}

std::pair<std::string, base::Time> TerminalRegistry::GetCommandInfo(std::string_view id) const {
  base::ReaderLock lock(mu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return {};
  return {it->second->command, it->second->start_time};
}

void TerminalRegistry::SetEnvironment(CommandEnvironment environment) {
  base::WriterLock lock(mu_);
  // Applies to commands created from now on; those already started keep the environment they were
  // given.
  environment_ = std::move(environment);
}

void TerminalRegistry::SetOutputMaxBytes(int64_t max_bytes) {
  base::WriterLock lock(mu_);
  output_max_bytes_ = max_bytes;
}

}  // namespace kelvara::acp
