#include "cmd/kelvara/runner_exit.h"

#include <memory>

#include "cmd/kelvara/grok_auth_provider.h"
#include "cmd/kelvara/programs_command.h"
#include "cmd/kelvara/retire_process.h"
#include "cmd/kelvara/runner_logging_scope.h"
#include "cmd/kelvara/runner_runtime.h"
#include "platform/signals.h"

namespace kelvara::cmd {

const std::string_view kRunnerUsage =
    "usage: kelvara runner start [folder]\n"
    "       kelvara runner folders [--json]\n"
    "       kelvara runner serve [--acp] [flags]\n"
    "       kelvara runner --version\n"
    "       kelvara runner programs install [--root <directory>]\n"
    "       kelvara runner retire-process --pid <pid> --process-instance-id <id> "
    "--process-key <key>\n"
    "       kelvara runner grok-auth-placeholder\n"
    "\n"
    "start serves a folder of this machine as a project, until Ctrl-C; folders lists the "
    "folders it serves. kelvara runs the others: serve is the Runner itself.\n";

namespace {

using FolderCommand = std::function<int(const base::Context&, const Words&, const Stdio&)>;

int WithSignalContext(const FolderCommand& command, const Words& rest, const Stdio& stdio) {
  auto signals = platform::SignalContext::Install(base::Context::Background());
  if (!signals) {
    (void)WriteString(stdio.err, signals.error().Text() + "\n");
    return 1;
  }
  const int status = command((*signals)->context(), rest, stdio);
  (*signals)->Stop();
  return status;
}

int Serve(const Words& rest, const Stdio& stdio, const LookupEnv& lookup,
          const Services& services) {
  const DebugLogService& debug_log = services.debug_log;
  return WithRunnerLogging(stdio, lookup, [&](const logging::Logger& logger) {
    const std::string path = debug_log.resolve_path(lookup);
    if (!path.empty()) {
      if (const base::Status st = debug_log.configure(path); !st) {
        logger.Error("llm debug log unavailable", {{"path", path}, {"error", st.error()}});
      } else {
        logger.Info("llm debug log initialized", {{"log_path", path}});
      }
    }
    const base::Status st = services.commands.serve(logger, rest, stdio, lookup);
    debug_log.close();
    return st;
  });
}

int Version(const Stdio& stdio, const LookupEnv& lookup, const Services& services) {
  return WithRunnerLogging(stdio, lookup, [&](const logging::Logger&) -> base::Status {
    KV_ASSIGN_OR_RETURN(const std::string line, RunnerVersionOutput(*services.agent_programs));
    return WriteString(stdio.out, line + "\n");
  });
}

}  // namespace

int RunnerExit(const Words& words, const Stdio& stdio, const LookupEnv& lookup,
               const Services& services) {
  if (!words.empty()) {
    const std::string& first = words.front();
    const Words rest(words.begin() + 1, words.end());
    if (first == "serve") return Serve(rest, stdio, lookup, services);
    if (first == "start") return WithSignalContext(services.commands.runner_start, rest, stdio);
    if (first == "folders") {
      return WithSignalContext(services.commands.runner_folders, rest, stdio);
    }
    if (first == "programs") return ProgramsExit(rest, stdio, *services.agent_programs);
    if (first == "--version" && rest.empty()) return Version(stdio, lookup, services);
    if (first == "retire-process") return RetireProcessExit(rest, stdio.out.get());
    if (first == "grok-auth-placeholder") {
      return GrokAuthProviderExit(rest, stdio, *services.agent_programs);
    }
  }
  (void)WriteString(stdio.err, kRunnerUsage);
  return 2;
}

}  // namespace kelvara::cmd
