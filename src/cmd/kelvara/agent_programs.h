// What the entry uses of the agent programs: the pinned catalogue, the
// installer, the provider's programs, the Grok Build placeholder sign-in and
// the native-state writer of a descendant process. The agent-program
// component implements AgentPrograms; until it is linked in,
// BuiltinAgentPrograms() answers with an empty catalogue and no installer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "logging/logger.h"

namespace kelvara::cmd {

// One pinned agent program.
struct AgentProgram {
  std::string name = {};
  std::string kind = {};
  std::string version = {};          // the pinned version
  std::string lockfile_sha256 = {};  // lowercase hex SHA-256 of the pinned lockfile
  std::string display_name = {};
};

// An installed program and the folder it is installed in.
struct ProgramInstallation {
  AgentProgram program = {};
  std::string dir = {};
  std::string entrypoint = {};  // full path of the entry point
};

// How to start an installation: an executable and its leading arguments.
struct ProgramLaunch {
  std::string executable = {};
  std::vector<std::string> args = {};
};

// Detail of an installer failure with a stable snake_case code; the error's
// text is the message.
struct InstallError {
  std::string code = {};
  std::string program = {};
};

// Installs and finds agent programs below Root(). Not thread-safe.
class ProgramInstaller {
 public:
  virtual ~ProgramInstaller() = default;
  virtual const std::string& Root() const = 0;
  virtual void SetRoot(std::string root) = 0;
  // The existing installation of a catalogue program; installs nothing.
  virtual base::Result<ProgramInstallation> Installed(std::string_view name) = 0;
  // The executable and leading arguments that start the installation.
  virtual base::Result<ProgramLaunch> Launch(const ProgramInstallation& installation) = 0;
  // Installs the program when needed.
  virtual base::Result<ProgramInstallation> Ensure(const base::Context& ctx,
                                                   std::string_view name) = 0;
};

// The agent-program services. Implementations are safe for concurrent use.
class AgentPrograms {
 public:
  virtual ~AgentPrograms() = default;
  // Every pinned program, sorted by name.
  virtual std::vector<AgentProgram> Catalog() const = 0;
  // The provider's ACP adapter and command-line program; nullopt when the
  // provider, its cloud runtime or either program is unknown.
  virtual std::optional<std::pair<AgentProgram, AgentProgram>> ProviderPrograms(
      std::string_view provider) const = 0;
  // The NAME=value entries an installer may pass on to its children.
  virtual std::vector<std::string> InstallEnvironment(
      const std::vector<std::string>& env) const = 0;
  // An installer on `root` with the environment `env` (copied); `logger`
  // receives its records.
  virtual base::Result<std::unique_ptr<ProgramInstaller>> NewInstaller(
      std::string root, std::vector<std::string> env, logging::Logger logger) const = 0;
  // The Grok Build auth-provider answer for `now`: one JSON object and a
  // line feed.
  virtual base::Result<std::string> GrokAuthProviderOutput(const base::Time& now) const = 0;
  // Runs `fn` as the registered native-state writer of a descendant
  // process. With both `dir` and `token` empty it just runs `fn`.
  virtual base::Status WithNativeDescendantWriter(std::string_view dir, std::string_view token,
                                                  const std::function<base::Status()>& fn) const = 0;
};

// "the agent programs are not available in this build": what the built-in
// services answer where an installer is needed.
const base::Error& ErrAgentProgramsUnavailable();
// "native_state_unavailable": a writer folder or token given where no
// native-state writer can be registered.
const base::Error& ErrNativeStateUnavailable();

// The services this build has: the pinned catalogue and its providers, no
// installer (ErrAgentProgramsUnavailable),
// the real Grok Build placeholder answer, and a descendant writer that only
// runs its function when neither folder nor token is given
// (ErrNativeStateUnavailable otherwise).
std::shared_ptr<const AgentPrograms> BuiltinAgentPrograms();

}  // namespace kelvara::cmd
