/*
 * Turns a provider name and a few environment variables into one foreground run of that provider's
 * installed program. Launch goes through lookup, installation, launch command and run in that
 * order, and gives nullopt at the first step that fails. NativeCLIExit turns nullopt into the
 * failure line and 127, so no step reports its own error.
 */
#include "cmd/kelvara/native_cli.h"

#include <optional>

#include "base/filepath.h"
#include "base/unicode.h"
#include "platform/environment.h"

namespace kelvara::cmd {
namespace {

// Finds, starts and waits for the program: the exit status, or nullopt
// after a failure.
std::optional<int> Launch(const Words& args, const Stdio& stdio, std::string_view provider,
                          std::string_view observation_dir, const LookupEnv& lookup,
                          const Services& services) {
  const AgentPrograms& programs = *services.agent_programs;
  const NativeRunner& runner = *services.native_runner;

  const auto provider_programs = programs.ProviderPrograms(base::TrimSpace(provider));
  if (!provider_programs) return std::nullopt;
  // The pair's second program is the one launched; the first is not used here.
  const AgentProgram& cli = provider_programs->second;

  const std::string root = EnvTrimmed(lookup, "KELVARA_NATIVE_PROGRAMS_ROOT");
  if (!base::filepath::IsAbs(root)) return std::nullopt;

  // The environment comes from the process, not from lookup, and the same filtered list serves
  // both the installer and the child.
  const std::vector<std::string> env =
      runner.ChildEnvironment(platform::ProcessEnvironment().List());
  auto installer = programs.NewInstaller(root, env, logging::Logger());
  if (!installer) return std::nullopt;
  auto installation = (*installer)->Installed(cli.name);
  if (!installation) return std::nullopt;
  auto launch = (*installer)->Launch(*installation);
  if (!launch) return std::nullopt;

  NativeCommand command{.path = launch->executable,
                        .args = launch->args,
                        .env = env,
                        .stdio = stdio};
  // The launch arguments stay in front: {"index.js"} with args {"kelvara", "--print"} gives
  // {"index.js", "--print"}.
  if (!args.empty()) command.args.insert(command.args.end(), args.begin() + 1, args.end());

  // Lives outside the callback because that can return only a Status.
  std::optional<platform::ExitStatus> state;
  const base::Status ran = programs.WithNativeDescendantWriter(
      EnvValue(lookup, "KELVARA_NATIVE_WRITER_DIRECTORY"),
      EnvValue(lookup, "KELVARA_NATIVE_WRITER_TOKEN"), [&]() -> base::Status {
        KV_ASSIGN_OR_RETURN(state, runner.RunNativeCommand(command, observation_dir));
        return base::Ok();
      });
  if (!ran) return std::nullopt;
  // A run without an exit code, such as one ended by a signal with code -1, is not a failure to
  // launch. It gives 127 as a value, so the caller writes no failure line.
  if (state && state->code >= 0) return state->code;
  return kNativeLaunchFailedStatus;
}

}  // namespace

int NativeCLIExit(const Words& args, const Stdio& stdio, std::string_view provider,
                  std::string_view observation_dir, const LookupEnv& lookup,
                  const Services& services) {
  // No binding to the parent process is made here: the agent process that
  // started the launcher owns its process tree and ends it with the turn.
  if (auto status = Launch(args, stdio, provider, observation_dir, lookup, services)) {
    return *status;
  }
  (void)WriteString(stdio.err, "managed_native_cli_launch_failed\n");
  return kNativeLaunchFailedStatus;
}

}  // namespace kelvara::cmd
