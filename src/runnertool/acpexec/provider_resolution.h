// Provider resolution for an agent start: which agent a turn's provider
// gets. On a device runner the user's installed agent; for a managed
// provider its pinned programs, installed on demand; for any other provider
// the command the dispatch carries; with no provider record no override.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentprograms/installer.h"
#include "agentprograms/program_catalog.h"
#include "base/context.h"
#include "base/error.h"
#include "providers/acp/provider_launch.h"
#include "runnerproto/acp_provider_spec.h"
#include "runnerproto/turn_lifecycle.h"
#include "runnertool/acpexec/device_agents.h"

namespace kelvara::acpexec {

// "managed_runtime_invalid": wrapped by every refusal of resolution, device
// agents and managed starts.
const base::Error& ErrManagedRuntimeInvalid();
// "managed_runtime_invalid: <detail>", wrapping the sentinel.
base::Error ManagedRuntimeInvalid(std::string_view detail);

// What resolution needs of the program installer. The runner's is
// InstallerPrograms over the shared agentprograms::Installer.
class ProgramInstalls {
 public:
  virtual ~ProgramInstalls() = default;
  virtual std::string Root() const = 0;
  // Installs the program when needed; its errors pass unchanged.
  virtual base::Result<agentprograms::Installation> Ensure(const base::Context& ctx,
                                                           std::string_view name) = 0;
  virtual base::Result<agentprograms::ProgramLaunch> Launch(
      const agentprograms::Installation& installation) const = 0;
};

std::shared_ptr<ProgramInstalls> InstallerPrograms(std::shared_ptr<agentprograms::Installer> installer);

// The runner's own executable with links resolved.
using RunnerExecutableFunc = std::function<base::Result<std::string>()>;
base::Result<std::string> RunnerExecutable();

// Whether the provider (id or alias) has pinned programs.
bool ManagedProvider(std::string_view provider);

// A POSIX shell command line: the program in single quotes (each ' written
// as '\''), then each argument unchanged, joined by blanks.
std::string ShellCommand(std::string_view program, const std::vector<std::string>& args);

// The failed lifecycle that ends a turn whose provider could not be
// started: a device agent's failure, an install failure, or the plain
// "acpexec: resolve provider runtime: <error>".
runnerproto::TurnLifecycle ProviderStartFailedLifecycle(std::string_view turn_id, const base::Error& err);
runnerproto::TurnLifecycle LocalAgentFailedLifecycle(std::string_view turn_id, std::string_view message);

// The runner's side of resolution: its installer and, on a device runner,
// its device-agent marker.
struct ProviderResolver {
  std::shared_ptr<ProgramInstalls> programs = {};  // may be null
  std::optional<LocalAgents> local_agents = {};    // set only on a device runner
  RunnerExecutableFunc runner_executable = RunnerExecutable;

  // The provider to launch for `provider_name`, or none for the agent
  // manager's own catalogue. `ctx` bounds installs.
  base::Result<std::optional<acp::Provider>> ResolveProviderOverrideForStart(
      const base::Context& ctx, std::string_view provider_name,
      const std::optional<runnerproto::ACPProviderSpec>& spec) const;

  // The native agent program of a managed provider record.
  base::Result<acp::Provider> ManagedNativeAgent(const base::Context& ctx,
                                                 const runnerproto::ACPProviderSpec& spec,
                                                 const agentprograms::Program& program) const;
  // An ACP adapter with the CLI program it drives.
  base::Result<acp::Provider> ManagedAdapter(const base::Context& ctx,
                                             const runnerproto::ACPProviderSpec& spec,
                                             const agentprograms::AdapterPrograms& programs) const;

  // The device-runner branch.
  base::Result<acp::Provider> LocalAgentProvider(
      const base::Context& ctx, std::string_view provider_id,
      const std::optional<runnerproto::ACPProviderSpec>& spec) const;
};

// A device agent as a launchable provider, with the path of the user's
// program that was found.
struct ResolvedLocalAgent {
  acp::Provider provider;
  std::string program_path;
};
base::Result<ResolvedLocalAgent> ResolveLocalAgent(const base::Context& ctx, const LocalAgents& agents,
                                                   ProgramInstalls* programs,
                                                   std::string_view provider_id);

}  // namespace kelvara::acpexec
