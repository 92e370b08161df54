// Runs a runner subcommand inside the runner logging, and reports the error
// that ended it.
#pragma once

#include <functional>

#include "base/error.h"
#include "cmd/kelvara/stdio.h"
#include "logging/logger.h"
#include "logging/writer.h"

namespace kelvara::cmd {

using RunnerBody = std::function<base::Status(const logging::Logger&)>;

// Builds the runner logging on stdio.err, installs its logger as the
// process-wide logger, runs `body` with it, reports a failure with
// WriteFatalRunnerError, then closes the logging (draining it) and puts the
// previous process-wide logger back. 0 when the body succeeded, else 1.
int WithRunnerLogging(const Stdio& stdio, const LookupEnv& lookup, const RunnerBody& body);

// Logs "runner stopped" with the error at error level. The error reaches
// `out` ("kelvara runner: <error>\n") only when KELVARA_RUNNER_STDOUT_ERRORS,
// trimmed, is exactly "1".
void WriteFatalRunnerError(const logging::Logger& logger, logging::Writer* out,
                           const LookupEnv& lookup, const base::Error& err);

}  // namespace kelvara::cmd
