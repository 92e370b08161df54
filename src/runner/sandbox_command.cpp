/*
 * Runs one command to its end, feeding it text and folding its standard error into the returned
 * error.
 */
#include "runner/sandbox_command.h"

#include <memory>

#include "base/unicode.h"
#include "platform/fd.h"
#include "processrun/child_environment.h"
#include "processrun/command.h"

namespace kelvara::runner {

base::Status RunSandboxCommand(std::string_view stdin_text, const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Unexpected("exec: no command");
  processrun::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.env = processrun::ChildEnvironment(processrun::RunnerEnvironment());
  cmd.stdin_stream = processrun::CommandStream::Pipe();
  // Written by the copier thread; Wait returns after it finished.
  auto errout = std::make_shared<std::string>();
  // The writer shares ownership of the buffer, so the buffer lasts as long as either side needs
  // it.
  cmd.stderr_stream = processrun::CommandStream::Writer([errout](std::string_view chunk) {
    errout->append(chunk);
    return base::Ok();
  });
  base::Status ran = cmd.Start();
  if (ran) {
    platform::Fd in = cmd.TakeStdinPipe();
    base::Status wrote = platform::WriteAll(in.Get(), stdin_text);
    // Closing the write end gives the child end of input; a child that reads until then would
    // otherwise never exit, and Wait would block.
    in.Reset();
    ran = cmd.Wait();
    // A failed write counts just when the command itself succeeded; otherwise the command's own
    // error says more.
    if (ran && !wrote) ran = wrote;
  }
  if (ran) return ran;
  std::string_view text = base::TrimSpace(*errout);
  if (text.empty()) return ran;
  return base::Unexpected(
      base::Error::Wrapped(ran.error().Text() + ": " + std::string(text), {ran.error()}));
}

}  // namespace kelvara::runner
