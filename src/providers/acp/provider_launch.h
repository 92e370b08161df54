// From a provider record to the launch plan of one agent process: the
// launch channels (npx, uvx, a binary), the environment operations shared
// by agent launches, and the identity by which a live process is known to
// come from the same record.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/environment.h"

namespace kelvara::acp {

// One platform's downloadable executable of a registry provider.
struct RegistryArtifact {
  std::string url;
  std::string sha256;
  std::string executable;
  std::vector<std::string> args;
  static constexpr auto JsonFields() {
    using T = RegistryArtifact;
    return base::JsonRecord("acp.RegistryArtifact", base::JsonField("url", &T::url),
                            base::JsonField("sha256", &T::sha256, base::kOmitEmpty),
                            base::JsonField("executable", &T::executable, base::kOmitEmpty),
                            base::JsonField("args", &T::args, base::kOmitEmpty));
  }
};

// The installed agent programs that make up a managed provider.
struct ManagedRuntimeProvider {
  std::string adapter_component;
  std::string cli_component;
  std::string agent_component;
  static constexpr auto JsonFields() {
    using T = ManagedRuntimeProvider;
    return base::JsonRecord("acp.ManagedRuntimeProvider",
                            base::JsonField("AdapterComponent", &T::adapter_component),
                            base::JsonField("CLIComponent", &T::cli_component),
                            base::JsonField("AgentComponent", &T::agent_component));
  }
};

inline constexpr std::string_view kChannelAuto = "auto";
inline constexpr std::string_view kChannelBinary = "binary";
inline constexpr std::string_view kChannelNpx = "npx";
inline constexpr std::string_view kChannelUvx = "uvx";

// One agent provider. Lists are optional where an absent list and an empty
// one differ in the launch identity.
struct Provider {
  std::string name;
  std::string display_name;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::vector<std::string>> env_vars;  // NAME=value
  std::string description;
  std::string icon_url;
  std::string channel;  // empty: "auto"
  std::string version;
  std::map<std::string, RegistryArtifact> distribution;  // platform key → artifact
  std::string source;
  bool editable = false;
  bool is_custom = false;
  bool install_managed = false;
  std::string provisioning_policy;
  std::string authentication_policy;
  std::string doc_url;
  std::optional<ManagedRuntimeProvider> managed_runtime;
  std::string managed_cli_executable;
  std::string managed_programs_root;
  std::string managed_auth_provider_command;
  std::string managed_package_cache;

  // A copy with the channel replaced.
  Provider WithChannel(std::string_view new_channel) const;
};

struct LaunchPlan {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value added to the agent's environment
  std::string work_dir;
};

// This machine's key in a provider's distribution: "linux-amd64", ...
std::string_view PlatformKey();

// Where downloaded agent executables are recorded: <root>/installs/<name>.json.
struct BinaryInstallLayout {
  std::string root;
};

struct InstalledMetadata {
  std::string provider;
  std::string version;
  std::string channel;
  std::string platform;
  std::string executable_path;
  std::string archive_url;
  base::Time installed_at;
  static constexpr auto JsonFields() {
    using T = InstalledMetadata;
    return base::JsonRecord(
        "acp.InstalledMetadata", base::JsonField("provider", &T::provider),
        base::JsonField("version", &T::version), base::JsonField("channel", &T::channel),
        base::JsonField("platform", &T::platform),
        base::JsonField("executable_path", &T::executable_path),
        base::JsonField("archive_url", &T::archive_url, base::kOmitEmpty),
        base::JsonField("installed_at", &T::installed_at));
  }
};

// <user cache folder>/kelvara/acp; "resolve user cache dir: %w".
base::Result<BinaryInstallLayout> DefaultBinaryInstallLayout(
    const platform::Environment& env = platform::ProcessEnvironment());
// Never fails: an unreadable or malformed file reads as version "unknown".
InstalledMetadata ReadInstalledMetadata(const BinaryInstallLayout& layout, std::string_view name);
// Passes a file with an execute bit; widens another by 0755; refuses a
// folder. "stat %s: %w", "%s is a directory, not an executable",
// "chmod %s: %w".
base::Status VerifyExecutable(std::string_view path);
// The usable installed executable of the provider, if any.
std::optional<std::string> ResolveInstalledPath(const BinaryInstallLayout* layout,
                                                std::string_view name);

// Detail of "binary not found on PATH or in install cache: <command>".
struct BinaryNotFoundError {
  std::string command;
};

// Found on the search path of `env` (a name with a folder is checked as it is).
bool CommandAvailable(std::string_view command,
                      const platform::Environment& env = platform::ProcessEnvironment());

class ChannelDriver {
 public:
  virtual ~ChannelDriver() = default;
  virtual base::Result<LaunchPlan> BuildLaunchPlan(const Provider& provider) const = 0;
  virtual std::string_view Channel() const = 0;
  virtual base::Status EnsureProvisioned(const Provider& provider) const = 0;
  virtual bool IsAvailable() const = 0;
};

// The drivers in their fixed order: npx, uvx, binary. The search path comes
// from `env`, which must outlive them.
std::vector<std::shared_ptr<const ChannelDriver>> ChannelDrivers(
    std::optional<BinaryInstallLayout> layout, const platform::Environment& env);

// The driver for `channel` (empty: "auto"). "auto" follows the command:
// npx for exactly "npx", uvx for exactly "uvx", else binary.
base::Result<std::shared_ptr<const ChannelDriver>> ResolveChannel(
    std::string_view channel, std::string_view command,
    const std::vector<std::shared_ptr<const ChannelDriver>>& drivers);

class OverridePolicy {
 public:
  virtual ~OverridePolicy() = default;
  virtual LaunchPlan Apply(LaunchPlan plan, const Provider& provider) const = 0;
};

// Applies each policy in order to the plan the previous one returned.
class OverridePolicyChain final : public OverridePolicy {
 public:
  OverridePolicyChain() = default;
  explicit OverridePolicyChain(std::vector<std::shared_ptr<const OverridePolicy>> policies)
      : policies_(std::move(policies)) {}
  LaunchPlan Apply(LaunchPlan plan, const Provider& provider) const override;
  const std::vector<std::shared_ptr<const OverridePolicy>>& Policies() const { return policies_; }

 private:
  std::vector<std::shared_ptr<const OverridePolicy>> policies_;
};

// Drops the plan's variables named by one of the keys (any letter case).
class EnvFilterOverride final : public OverridePolicy {
 public:
  explicit EnvFilterOverride(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  LaunchPlan Apply(LaunchPlan plan, const Provider& provider) const override;

 private:
  std::vector<std::string> keys_;
};

// The chain every agent launch applies: the runner's CLAUDECODE never
// reaches an agent.
OverridePolicyChain DefaultOverrides();

class ACPAgent {
 public:
  virtual ~ACPAgent() = default;
  virtual base::Result<LaunchPlan> BuildLaunchPlan() const = 0;
  virtual base::Status EnsureProvisioned() const = 0;
  virtual const Provider& GetProvider() const = 0;
};

// The provider through the channel it asks for; "resolve channel for %s: %w".
// `env` gives the search path and the user cache folder.
base::Result<std::unique_ptr<ACPAgent>> BuildACPAgent(
    const Provider& provider, std::vector<std::shared_ptr<const OverridePolicy>> policies = {},
    const platform::Environment& env = platform::ProcessEnvironment());

// Environment lists of NAME=value entries; names compare without regard to
// case.
std::vector<std::string> SetEnv(std::vector<std::string> env, std::string_view key,
                                std::string_view value);
std::vector<std::string> FilterEnvKeys(const std::vector<std::string>& env,
                                       const std::vector<std::string>& keys);
std::map<std::string, std::string> EnvSliceToMap(const std::vector<std::string>& env);

// Lowercase hex SHA-256 of what makes two launches the same (command,
// arguments, variables, channel, managed parts and sign-in command); empty
// for no provider.
std::string ProviderLaunchIdentity(const Provider* provider);

}  // namespace kelvara::acp

namespace kelvara::acp {

// What the reuse test reads of a live agent process.
struct LiveProcessView {
  std::string state;
  std::string work_dir;         // the absolute folder it was started in
  std::string launch_identity;  // of the provider override it was started from
  bool has_conversation_context = false;
  std::string session_id;
  std::string replaced_session_id;  // of its startup decision
  std::string provider_name;
};

// What the reuse test reads of a start request.
struct ReuseRequest {
  std::string work_dir;
  const Provider* provider_override = nullptr;
  bool continue_only_named_session = false;
  bool require_exact_resume = false;
  // The resume decision's last completed ACP session id; nullopt without a
  // resume decision.
  std::optional<std::string> last_completed_session_id;
  std::string provider_name;
};

// Whether the live process may serve the request: alive, same folder, same
// launch identity, the named or exact session when one is required, same
// provider name.
bool CanReuseProcessForRequest(const LiveProcessView* process, const ReuseRequest& request);

}  // namespace kelvara::acp
