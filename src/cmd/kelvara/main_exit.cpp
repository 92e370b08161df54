/*
 * Chooses one of three entry paths from the words and the environment, and returns that path's
 * exit status. The two-argument-name exemption is tested before the environment, so those runner
 * subcommands stay reachable inside a native launcher's environment. The one-argument overload
 * ignores SIGPIPE first, then supplies the process's own streams, environment and services.
 */
#include "cmd/kelvara/main_exit.h"

#include <memory>

#include "cmd/kelvara/command_dispatch.h"
#include "cmd/kelvara/native_cli.h"
#include "cmd/kelvara/runner_exit.h"
#include "platform/signals.h"

namespace kelvara::cmd {
namespace {

bool ExemptFromNativeLauncher(const Words& words) {
  return words.size() >= 2 && words[0] == "runner" &&
         (words[1] == "retire-process" || words[1] == "grok-auth-placeholder");
}

}  // namespace

int MainExit(const Words& args, const Stdio& stdio, const LookupEnv& lookup,
             const Services& services) {
  // An empty argument list has no program name to skip, and begin() + 1 would step past its end.
  const Words words = args.empty() ? Words() : Words(args.begin() + 1, args.end());
  if (ExemptFromNativeLauncher(words)) {
    return RunnerExit(Words(words.begin() + 1, words.end()), stdio, lookup, services);
  }
  if (EnvPresent(lookup, "KELVARA_NATIVE_PROVIDER")) {
    // The whole of args goes on, since the launcher drops the program name itself.
    return NativeCLIExit(args, stdio, EnvValue(lookup, "KELVARA_NATIVE_PROVIDER"),
                         EnvValue(lookup, "KELVARA_NATIVE_OBSERVATION_DIRECTORY"), lookup,
                         services);
  }
  platform::HTTPClientOptions options;
  options.proxy_from_environment = false;
  options.connect_timeout = std::chrono::nanoseconds(0);
  const auto client = std::make_shared<platform::HTTPClient>(std::move(options));
  return KelvaraCommandExit(words, stdio, lookup, client, services);
}

int MainExit(const Words& args) {
  // A child (git, an agent) that exits before reading all we send must
  // fail that write, not end the runner.
  platform::IgnoreSigpipe();
  return MainExit(args, ProcessStdio(), ProcessLookup(), DefaultServices());
}

}  // namespace kelvara::cmd
