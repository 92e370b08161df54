/*
 * Brackets one runner body with its own logging and turns the body's status into an exit code.
 */
#include "cmd/kelvara/runner_logging_scope.h"

#include "logging/runner_logging.h"

namespace kelvara::cmd {

int WithRunnerLogging(const Stdio& stdio, const LookupEnv& lookup, const RunnerBody& body) {
  logging::RunnerLogging set_up = logging::NewRunnerLogging(stdio.err, lookup);
  // SetDefault hands back the logger it replaces, which is kept for the restore at the end.
  const logging::Logger previous = logging::SetDefault(set_up.logger());
  const base::Status st = body(set_up.logger());
  if (!st) WriteFatalRunnerError(set_up.logger(), stdio.out.get(), lookup, st.error());
  // Close drains the log, so the fatal error has to be logged before it.
  set_up.Close();
  logging::SetDefault(previous);
  return st ? 0 : 1;
}

void WriteFatalRunnerError(const logging::Logger& logger, logging::Writer* out,
                           const LookupEnv& lookup, const base::Error& err) {
  logger.Error("runner stopped", {{"error", err}});
  if (EnvTrimmed(lookup, "KELVARA_RUNNER_STDOUT_ERRORS") == "1") {
    (void)WriteString(out, "kelvara runner: " + err.Text() + "\n");
  }
}

}  // namespace kelvara::cmd
