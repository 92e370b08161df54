// execute_command: one shell command in the workspace, its combined output
// and exit code.
#include <chrono>
#include <utility>

#include "base/sync.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/tool_input.h"
#include "processrun/child_environment.h"
#include "processrun/command.h"

namespace kelvara::tools {
namespace {

// Limit in bytes on the combined output. The truncation notice is added on top, so a cut output is
// slightly longer than this.
constexpr std::size_t kMaxCommandOutput = 1024 * 1024;
// How long output pipes held open by a finished command's descendants are
// waited for before they are cut.
constexpr auto kOutputDrain = std::chrono::seconds(5);

struct ExecuteCommandInput {
  std::string command;
  std::string working_directory;
  // Stays 0 when the caller leaves it out, which CommandTimeoutSeconds turns into 60.
  int64_t timeout_seconds = 0;

  static constexpr auto JsonFields() {
    using T = ExecuteCommandInput;
    return base::JsonRecord("tools.ExecuteCommandInput", base::JsonField("command", &T::command),
                            base::JsonField("working_directory", &T::working_directory),
                            base::JsonField("timeout_seconds", &T::timeout_seconds));
  }
};
KV_JSON_DECLARE(ExecuteCommandInput);
KV_JSON_DEFINE(ExecuteCommandInput);

struct CommandResult {
  std::string output;
  int64_t exit_code = 0;

  static constexpr auto JsonFields() {
    using T = CommandResult;
    return base::JsonRecord("tools.CommandResult", base::JsonField("output", &T::output),
                            base::JsonField("exit_code", &T::exit_code));
  }
};
KV_JSON_DECLARE(CommandResult);
KV_JSON_DEFINE(CommandResult);

// Both streams of the child, in the order they arrive.
struct OutputBuffer {
  base::Mutex mu;
  std::string data KV_GUARDED_BY(mu);
};

base::Result<mcp::ToolResult> ExecuteCommand(const PathValidator& validator,
                                             const base::Context& ctx, std::string_view arguments) {
  KV_ASSIGN_OR_RETURN(ExecuteCommandInput input, DecodeInput<ExecuteCommandInput>(arguments));
  if (input.command.empty()) return base::Unexpected("command is required");
  // The workspace root is the default; a given directory replaces it only after the validator
  // accepts it.
  std::string dir = validator.WorkspacePath();
  if (!input.working_directory.empty()) {
    auto checked = validator.ValidateDirectory(input.working_directory);
    if (!checked) return base::Unexpected(base::Wrap(checked.error(), "working directory"));
    dir = std::move(*checked);
  }
  const std::chrono::seconds timeout(CommandTimeoutSeconds(input.timeout_seconds));

  // Derived from ctx, so the command ends at the caller's cancellation or at its own timeout,
  // whichever comes first.
  auto [child_ctx, cancel] = base::WithTimeout(ctx, timeout);
  // Shared with the writer callback, which holds its own reference, so the buffer lives as long as
  // the command keeps the callback.
  auto output = std::make_shared<OutputBuffer>();
  // The Windows build runs "cmd /C"; here the POSIX shell takes the same
  // one command line.
  processrun::Command cmd =
      processrun::Command::WithContext(child_ctx, "/bin/sh", {"-c", input.command});
  cmd.dir = dir;
  cmd.env = processrun::ChildEnvironment(processrun::RunnerEnvironment());
  // Lets a kill reach what the shell started, such as a background sleep, and not just the shell.
  cmd.own_process_group = true;
  cmd.wait_delay = kOutputDrain;
  cmd.stdout_stream = processrun::CommandStream::Writer([output](std::string_view chunk) {
    base::MutexLock lock(output->mu);
    output->data.append(chunk);
    return base::Ok();
  });
  // Sends stderr into the stdout writer, which is what puts both streams into one buffer.
  cmd.stderr_stream = processrun::CommandStream::Stdout();

  base::Status ran = cmd.Start();
  if (ran) ran = cmd.Wait();
  // A passed deadline counts as the tool's own timeout only while ctx is still live; otherwise
  // ctx's error is returned. Both checks come before `ran` is examined, because a killed command
  // leaves an error there too.
  const bool timed_out = child_ctx.Err() && base::Is(*child_ctx.Err(), base::ErrContextDeadlineExceeded()) &&
                         !ctx.Err();
  cancel();
  if (timed_out) return base::Unexpected("command timed out");
  if (auto err = ctx.Err()) return base::Unexpected(*err);

  CommandResult result;
  if (!ran) {
    // A command that fails is still a result for the model: "exit 3" gives exit_code 3 and not a
    // tool error.
    const auto* exit = base::As<processrun::ExitError>(ran.error());
    if (exit != nullptr) {
      result.exit_code = exit->state.code;
    } else if (ran.error().SameAs(processrun::ErrWaitDelay()) && cmd.ExitState()) {
      // The command itself has exited and only its output pipes outlasted the drain time, so its
      // real exit code is reported with the output gathered so far.
      result.exit_code = cmd.ExitState()->code;
    } else {
      return base::Unexpected(base::Wrap(ran.error(), "execute command"));
    }
  }
  {
    base::MutexLock lock(output->mu);
    result.output = std::move(output->data);
  }
  if (result.output.size() > kMaxCommandOutput) {
    // Cuts by bytes, so a multi-byte character can be split at the end.
    result.output.resize(kMaxCommandOutput);
    result.output += "\n\n[output truncated]";
  }
  KV_ASSIGN_OR_RETURN(std::string text, base::Encode(result));
  return mcp::NewTextResult(std::move(text));
}

}  // namespace

// Values below 1 select the default and are not raised to 1: -5 and 0 give 60, while 601 gives
// 600.
int64_t CommandTimeoutSeconds(int64_t requested) {
  if (requested < 1) return 60;
  if (requested > 600) return 600;
  return requested;
}

mcp::ToolHandler ExecuteCommandHandler(std::shared_ptr<const PathValidator> validator) {
  return [validator](const base::Context& ctx, std::string_view arguments) {
    return ExecuteCommand(*validator, ctx, arguments);
  };
}

}  // namespace kelvara::tools
