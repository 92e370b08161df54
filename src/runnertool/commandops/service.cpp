/*
 * A run passes three gates before any process starts: a non-blank command, a lease accepted by the
 * guard, and a usable working directory. The interpreter then runs under a deadline derived from
 * the caller's context, with each output stream copied into its own bounded buffer. How the run
 * ended is sorted out afterwards, and the order of those checks decides between a timeout answer,
 * the caller's error, a start failure and an exit code.
 */
#include "runnertool/commandops/service.h"

#include <atomic>
#include <utility>

#include "base/unicode.h"
#include "platform/user_dirs.h"
#include "processrun/child_environment.h"
#include "processrun/command.h"
#include "runnertool/commandops/bounded_output.h"
#include "runnertool/commandops/working_dir.h"

namespace kelvara::commandops {
namespace {

using runnerproto::CommandRunRequest;
using runnerproto::CommandRunResponse;
using Clock = std::chrono::steady_clock;

// Values below 1 take the default and large ones are capped: 0 gives 60, 45 stays 45, and 900
// gives 600.
std::int64_t TimeoutSeconds(std::int64_t requested) {
  if (requested < 1) return kDefaultTimeoutSeconds;
  return requested > kMaxTimeoutSeconds ? kMaxTimeoutSeconds : requested;
}

runnerproto::OperationResult Refusal(std::string error, std::string code) {
  runnerproto::OperationResult r;
  r.error = std::move(error);
  r.error_code = std::move(code);
  return r;
}

}  // namespace

std::string Interpreter() {
  auto bash = platform::LookPath("bash");
  return bash ? *bash : "/bin/sh";
}

Service::Service() : guard_(capabilityguard::New({std::string(kCapability)})) {}

std::shared_ptr<Service> New(const std::vector<Option>& options) {
  // The constructor is private and open only to this friend, so std::make_shared could not call
  // it.
  std::shared_ptr<Service> s(new Service());
  for (const Option& option : options) {
    if (option) option(*s);
  }
  return s;
}

base::Result<CommandRunResponse> Service::Run(const base::Context& ctx, const CommandRunRequest& req) {
  CommandRunResponse resp;
  const std::string command(base::TrimSpace(req.command));
  if (command.empty()) {
    resp.result = Refusal("command is required", "command_required");
    return resp;
  }
  // Set before the remaining gates, so their refusals also carry the trimmed command.
  resp.command = command;
  runnerproto::OperationResult allowed = guard_.Check({.capability = std::string(kCapability),
                                                       .scope = req.scope,
                                                       .lease = req.lease ? &*req.lease : nullptr,
                                                       .required = true});
  if (!allowed.ok) {
    resp.result = std::move(allowed);
    return resp;
  }
  WorkingDir dir = ResolveWorkingDir(req.project.workdir_hint, req.cwd);
  if (!dir.refusal.ok) {
    resp.result = std::move(dir.refusal);
    return resp;
  }

  auto [run_ctx, cancel_run] = base::WithTimeout(ctx, std::chrono::seconds(TimeoutSeconds(req.timeout_seconds)));
  // The limit holds for each stream separately, so an answer can carry up to twice this many
  // bytes, plus the markers.
  const std::int64_t limit = req.max_output_bytes < 1 ? kDefaultOutputLimit : req.max_output_bytes;
  BoundedOutput out(limit);
  BoundedOutput err(limit);

  processrun::Command cmd = processrun::Command::WithContext(run_ctx, Interpreter(), {"-c", command});
  cmd.dir = dir.path;
  cmd.env = processrun::ChildEnvironment(processrun::RunnerEnvironment());
  cmd.own_process_group = true;
  cmd.wait_delay = kOutputGrace;
  // Reports success even when the buffer is full, so reaching the limit cuts the text without
  // counting as a write error.
  cmd.stdout_stream = processrun::CommandStream::Writer([&out](std::string_view chunk) {
    out.Write(chunk);
    return base::Ok();
  });
  cmd.stderr_stream = processrun::CommandStream::Writer([&err](std::string_view chunk) {
    err.Write(chunk);
    return base::Ok();
  });
  // Runs only when the context ends while the interpreter still runs; the
  // whole group goes, so no descendant keeps running or writing.
  std::atomic<bool> killed{false};
  // Both captures are references to locals, so the command must be waited for before this function
  // returns.
  cmd.cancel = [&cmd, &killed]() -> base::Status {
    killed.store(true);
    return cmd.Kill();
  };

  const Clock::time_point started_at = Clock::now();
  base::Status started = cmd.Start();
  if (started) (void)cmd.Wait();  // the exit state says how it ended
  resp.result.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count();
  cancel_run();
  resp.cwd = dir.path;

  // The flag matters because the deadline can pass just after the command ended by itself; that
  // run keeps its real exit code.
  if (killed.load()) {
    // A kill has two possible causes. A passed deadline is answered with the output so far, while
    // a caller's cancellation falls through to the check below.
    if (auto e = run_ctx.Err(); e && base::Is(*e, base::ErrContextDeadlineExceeded())) {
      resp.result.error = "command exceeded server-side timeout and was killed";
      resp.result.error_code = "timeout";
      resp.stdout_text = out.String();
      resp.stderr_text = err.String();
      return resp;
    }
  }
  // Tested before the start failure, so a caller who cancelled gets the context's error even when
  // the command never started.
  if (auto e = ctx.Err()) return base::Unexpected(*e);
  if (!started) {
    resp.result.error = "execute command: " + started.error().Text();
    resp.result.error_code = "start_failed";
    return resp;
  }
  std::optional<platform::ExitStatus> state = cmd.ExitState();
  // A command that ran is ok whatever its exit code; -1 stands for an end without a normal exit.
  resp.result.ok = true;
  resp.exit_code = state && state->exited ? state->code : -1;
  resp.stdout_text = out.String();
  resp.stderr_text = err.String();
  return resp;
}

}  // namespace kelvara::commandops
