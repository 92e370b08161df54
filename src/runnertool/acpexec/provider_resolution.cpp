/*
 * Turns a provider name and its optional record into the program to launch, and turns a failed
 * resolution into the lifecycle that ends the turn. ResolveProviderOverrideForStart picks the
 * branch: device agent first, then absent record, managed record and plain command. The managed
 * branches, and device agents with an adapter, go through ProgramInstalls, where Ensure has to
 * come before Launch because Launch takes the installation that Ensure returns. Errors travel up
 * as base::Error chains, which ProviderStartFailedLifecycle searches for the kinds it can present
 * to the user.
 */
#include "runnertool/acpexec/provider_resolution.h"

#include <utility>

#include "base/quote.h"
#include "base/unicode.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/user_dirs.h"

namespace kelvara::acpexec {
namespace {

// Holds a share of the installer, so the installer lives at least as long as any resolver that
// uses this adapter.
class InstallerAdapter final : public ProgramInstalls {
 public:
  explicit InstallerAdapter(std::shared_ptr<agentprograms::Installer> installer)
      : installer_(std::move(installer)) {}
  std::string Root() const override { return installer_->root; }
  base::Result<agentprograms::Installation> Ensure(const base::Context& ctx,
                                                   std::string_view name) override {
    return installer_->Ensure(ctx, name);
  }
  base::Result<agentprograms::ProgramLaunch> Launch(
      const agentprograms::Installation& installation) const override {
    return installer_->Launch(installation);
  }

 private:
  std::shared_ptr<agentprograms::Installer> installer_;
};

// The error in the chain of `err` that carries a T itself.
template <typename T>
const base::Error* FindCarrier(const base::Error& err) {
  // The search is depth first and looks at an error before its causes, so the outermost carrier
  // wins. The result points into the chain, so the caller must keep `err` alive while using it.
  if (err.DetailAs<T>() != nullptr) return &err;
  for (const base::Error& cause : err.Causes()) {
    if (const base::Error* found = FindCarrier<T>(cause)) return found;
  }
  return nullptr;
}

// Fills both error forms of a failed turn from one message: the plain `error` text and the
// structured wire error. `name` serves as both the normalized name and the issue kind.
runnerproto::TurnLifecycle FailedLifecycle(std::string_view turn_id, std::string message,
                                           std::string_view name, std::string_view stage,
                                           std::string_view summary) {
  runnerproto::TurnLifecycle lc;
  lc.turn_id = std::string(turn_id);
  lc.status = std::string(runnerproto::kTurnFailed);
  lc.error = message;
  runnerproto::WireError wire;
  wire.message = message;
  wire.normalized.name = std::string(name);
  wire.normalized.issue_kind = std::string(name);
  // The last use of `message`, so it can be moved here; the copies above must stay ahead of this
  // line.
  wire.normalized.message = std::move(message);
  wire.normalized.stage = std::string(stage);
  wire.normalized.display_summary = std::string(summary);
  wire.recovery.kind = "none";
  wire.recovery.user_actionable = true;
  lc.wire_error = std::move(wire);
  return lc;
}

// An empty list becomes nullopt, so the provider shows the list as not given instead of given and
// empty; {"--stdio"} is copied as it is.
std::optional<std::vector<std::string>> CopyList(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// The part shared by native agents and adapters. The name is copied from the record untrimmed,
// while command and arguments come from the installed program and never from the record.
acp::Provider ManagedBase(const runnerproto::ACPProviderSpec& spec,
                          agentprograms::ProgramLaunch launch) {
  acp::Provider p;
  p.name = spec.name;
  p.display_name = spec.display_name;
  p.command = std::move(launch.command);
  p.args = std::move(launch.args);
  p.channel = std::string(acp::kChannelBinary);
  p.source = "kelvara";
  return p;
}

}  // namespace

const base::Error& ErrManagedRuntimeInvalid() {
  // One instance for the whole process, built on first use, which gives base::Is a fixed error to
  // look for.
  static const base::Error err("managed_runtime_invalid");
  return err;
}

base::Error ManagedRuntimeInvalid(std::string_view detail) {
  // The prefix is written into the text by hand and the sentinel goes in as a cause, so the error
  // can be both shown to a user and matched with base::Is.
  return base::Error::Wrapped("managed_runtime_invalid: " + std::string(detail),
                              {ErrManagedRuntimeInvalid()});
}

std::shared_ptr<ProgramInstalls> InstallerPrograms(std::shared_ptr<agentprograms::Installer> installer) {
  // Null stays null instead of becoming an adapter around nothing, because resolution tests
  // `programs` against nullptr to refuse a start without an installer.
  if (installer == nullptr) return nullptr;
  return std::make_shared<InstallerAdapter>(std::move(installer));
}

base::Result<std::string> RunnerExecutable() {
  KV_ASSIGN_OR_RETURN(std::string exe, platform::ExecutablePath());
  return platform::DefaultFileSystem().EvalSymlinks(exe);
}

bool ManagedProvider(std::string_view provider) {
  // A provider is managed if it has either an adapter and CLI pair or a native agent program;
  // these are the same two lookups that the managed branch of resolution makes.
  return agentprograms::ProviderPrograms(provider).has_value() ||
         agentprograms::ProviderAgent(provider).has_value();
}

std::string ShellCommand(std::string_view program, const std::vector<std::string>& args) {
  std::string out = "'";
  for (char c : program) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so the quoted part is closed, an
      // escaped quote added and a new part opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  for (const std::string& arg : args) {
    out += ' ';
    // Arguments are not quoted, so callers must pass words that the shell reads literally, such as
    // the fixed pair used for grok-build.
    out += arg;
  }
  return out;
}

runnerproto::TurnLifecycle LocalAgentFailedLifecycle(std::string_view turn_id, std::string_view message) {
  return FailedLifecycle(turn_id, std::string(message), "device_agent_unavailable", "provider_start",
                         "Agent unavailable on this machine");
}

runnerproto::TurnLifecycle ProviderStartFailedLifecycle(std::string_view turn_id, const base::Error& err) {
  // Both searches look through wrapped causes, and the message shown is that of the error found,
  // without the context that outer errors added.
  if (const LocalAgentError* local = FindLocalAgentError(err)) {
    return LocalAgentFailedLifecycle(turn_id, local->Error());
  }
  if (const base::Error* install = FindCarrier<agentprograms::InstallError>(err)) {
    return FailedLifecycle(turn_id, install->Text(), install->DetailAs<agentprograms::InstallError>()->code,
                           "provider_install", "Agent install failed");
  }
  // For an error of neither kind `wire_error` stays unset, and the full text of the error goes
  // into `error`.
  runnerproto::TurnLifecycle lc;
  lc.turn_id = std::string(turn_id);
  lc.status = std::string(runnerproto::kTurnFailed);
  lc.error = "acpexec: resolve provider runtime: " + err.Text();
  return lc;
}

base::Result<std::optional<acp::Provider>> ProviderResolver::ResolveProviderOverrideForStart(
    const base::Context& ctx, std::string_view provider_name,
    const std::optional<runnerproto::ACPProviderSpec>& spec) const {
  const std::string name(base::TrimSpace(provider_name));
  // A device runner decides before the record is looked at, so a managed or command record cannot
  // replace the user's own agent, and a missing record is no obstacle.
  if (local_agents) {
    KV_ASSIGN_OR_RETURN(acp::Provider local, LocalAgentProvider(ctx, name, spec));
    return std::optional<acp::Provider>(std::move(local));
  }
  if (!spec) {
    if (ManagedProvider(name)) {
      return base::Unexpected(ManagedRuntimeInvalid("managed provider " + base::Quote(name) +
                                                    " requires an installed-provider reference"));
    }
    // A successful empty result, distinct from an error: the caller gets no override.
    return std::optional<acp::Provider>();
  }
  // Blanks are ignored for the comparison only. A record named "codex-acp " matches "codex-acp",
  // yet the resulting provider keeps the trailing blank.
  if (base::TrimSpace(spec->name) != name) {
    return base::Unexpected(ManagedRuntimeInvalid("provider spec does not match requested provider"));
  }
  // Runs ahead of the split below, which looks at `managed_runtime` alone to tell the two kinds of
  // record apart. The validation error is returned without the sentinel added.
  KV_RETURN_IF_ERROR(spec->Validate());
  if (spec->managed_runtime) {
    if (programs == nullptr) {
      return base::Unexpected(ManagedRuntimeInvalid("managed provider " + base::Quote(name) +
                                                    " requires the Runner's program installer"));
    }
    if (auto agent = agentprograms::ProviderAgent(name)) {
      KV_ASSIGN_OR_RETURN(acp::Provider p, ManagedNativeAgent(ctx, *spec, *agent));
      return std::optional<acp::Provider>(std::move(p));
    }
    if (auto pair = agentprograms::ProviderPrograms(name)) {
      KV_ASSIGN_OR_RETURN(acp::Provider p, ManagedAdapter(ctx, *spec, *pair));
      return std::optional<acp::Provider>(std::move(p));
    }
    return base::Unexpected(ManagedRuntimeInvalid("provider " + base::Quote(name) + " has no pinned programs"));
  }
  // Without this check a plain command record could run its own command under the name of a
  // provider that has pinned programs.
  if (ManagedProvider(name)) {
    return base::Unexpected(ManagedRuntimeInvalid("managed provider " + base::Quote(name) +
                                                  " cannot use command launch authority"));
  }
  acp::Provider p;
  p.name = spec->name;
  p.display_name = spec->display_name;
  p.command = spec->command;
  p.args = CopyList(spec->args);
  p.env_vars = CopyList(spec->env_vars);
  p.channel = spec->channel;
  p.source = spec->source;
  p.is_custom = true;
  return std::optional<acp::Provider>(std::move(p));
}

base::Result<acp::Provider> ProviderResolver::ManagedNativeAgent(
    const base::Context& ctx, const runnerproto::ACPProviderSpec& spec,
    const agentprograms::Program& program) const {
  KV_ASSIGN_OR_RETURN(agentprograms::Installation installation, programs->Ensure(ctx, program.name));
  KV_ASSIGN_OR_RETURN(agentprograms::ProgramLaunch launch, programs->Launch(installation));
  acp::Provider p = ManagedBase(spec, std::move(launch));
  p.managed_runtime = acp::ManagedRuntimeProvider{.adapter_component = "", .cli_component = "",
                                                  .agent_component = program.name};
  // Only this agent needs the Runner's path, so a failure to resolve it does not stop the other
  // native agents from starting.
  if (program.name == "grok-build") {
    auto exe = runner_executable();
    if (!exe) {
      return base::Unexpected(ManagedRuntimeInvalid("resolve the Runner executable: " + exe.error().Text()));
    }
    p.managed_auth_provider_command = ShellCommand(*exe, {"runner", "grok-auth-placeholder"});
  }
  p.managed_package_cache = installation.PackageCache();
  return p;
}

// Needs a non-null `programs`, which the caller has checked.
base::Result<acp::Provider> ProviderResolver::ManagedAdapter(
    const base::Context& ctx, const runnerproto::ACPProviderSpec& spec,
    const agentprograms::AdapterPrograms& pair) const {
  KV_ASSIGN_OR_RETURN(agentprograms::Installation adapter, programs->Ensure(ctx, pair.adapter.name));
  // Only success matters here: the CLI has to be installed before the adapter starts, but the
  // launch below is the adapter's.
  KV_RETURN_IF_ERROR(programs->Ensure(ctx, pair.cli.name));
  KV_ASSIGN_OR_RETURN(agentprograms::ProgramLaunch launch, programs->Launch(adapter));
  auto exe = runner_executable();
  if (!exe) {
    return base::Unexpected(ManagedRuntimeInvalid("resolve the Runner executable: " + exe.error().Text()));
  }
  acp::Provider p = ManagedBase(spec, std::move(launch));
  p.managed_runtime = acp::ManagedRuntimeProvider{.adapter_component = pair.adapter.name,
                                                  .cli_component = pair.cli.name,
                                                  .agent_component = ""};
  // This is the Runner's own executable, not the path of the installed CLI; the programs root is
  // handed over beside it.
  p.managed_cli_executable = std::move(*exe);
  p.managed_programs_root = programs->Root();
  return p;
}

base::Result<acp::Provider> ProviderResolver::LocalAgentProvider(
    const base::Context& ctx, std::string_view provider_id,
    const std::optional<runnerproto::ACPProviderSpec>& spec) const {
  // The name is all that is read from the record; its command, arguments and display name have no
  // effect on a device runner.
  if (spec && base::TrimSpace(spec->name) != provider_id) {
    return base::Unexpected(ManagedRuntimeInvalid("provider spec does not match requested provider"));
  }
  // Dereferences `local_agents`, so this method may be called only when it is set. The installer
  // may be null, which matters only to agents with an adapter.
  KV_ASSIGN_OR_RETURN(ResolvedLocalAgent resolved,
                      ResolveLocalAgent(ctx, *local_agents, programs.get(), provider_id));
  return std::move(resolved.provider);
}

base::Result<ResolvedLocalAgent> ResolveLocalAgent(const base::Context& ctx, const LocalAgents& agents,
                                                   ProgramInstalls* programs,
                                                   std::string_view provider_id) {
  const LocalAgent* agent = FindLocalAgent(provider_id);
  if (agent == nullptr) {
    return base::Unexpected(MakeLocalAgentError("A chat on your machine runs " + LocalAgentNames() +
                                                " installed there; " + std::string(provider_id) +
                                                " does not run there."));
  }
  auto found = agents.LookPath(agent->program);
  if (!found) {
    // Only a missing program gets the install and sign-in advice. Other lookup errors, such as a
    // failed permission check, pass unchanged and are not local agent errors.
    if (base::Is(found.error(), platform::ErrExecNotFound())) {
      return base::Unexpected(MakeLocalAgentError(agent->display + " is not installed on this machine. Install it, sign in with " +
                                                  agent->program + ", then send again."));
    }
    return base::Unexpected(found.error());
  }
  ResolvedLocalAgent out;
  out.program_path = *found;
  acp::Provider& p = out.provider;
  p.name = std::string(provider_id);
  p.display_name = agent->display;
  p.channel = std::string(acp::kChannelBinary);
  p.source = "kelvara";
  if (!agent->adapter.empty()) {
    if (programs == nullptr) {
      return base::Unexpected(ManagedRuntimeInvalid(agent->display + "'s adapter requires the Runner's program installer"));
    }
    KV_ASSIGN_OR_RETURN(agentprograms::Installation installation, programs->Ensure(ctx, agent->adapter));
    KV_ASSIGN_OR_RETURN(agentprograms::ProgramLaunch launch, programs->Launch(installation));
    p.command = std::move(launch.command);
    p.args = std::move(launch.args);
    // The command is the adapter, so the user's program reaches it through the environment. For
    // Claude Code found at /usr/bin/claude the entry is CLAUDE_CODE_EXECUTABLE=/usr/bin/claude.
    p.env_vars = std::vector<std::string>{agent->hook + "=" + NpmShimProgram(*found)};
  } else {
    // Without an adapter the program found is launched directly, with the arguments from the
    // agent's table entry, and nothing is installed.
    p.command = *found;
    p.args = agent->args;
  }
  return out;
}

}  // namespace kelvara::acpexec
