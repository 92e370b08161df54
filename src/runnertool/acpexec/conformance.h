// Managed runtime conformance: proves, once on a prepared managed-runtime
// host, that its pinned agent programs, Node.js and npm, sandbox skills and
// network confinement are what this runner expects, and returns the
// evidence record. Every check failure ends the run with no evidence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentprograms/installer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "providers/acp/types.h"
#include "runnerproto/runtime_inventory.h"
#include "runnertool/acpexec/conformance_skills.h"
#include "runnertool/acpexec/provider_resolution.h"

namespace kelvara::acpexec {

struct ManagedRuntimePrincipalEvidence {
  std::string kind;
  std::optional<std::int64_t> uid;
  std::optional<std::int64_t> gid;
  std::string sid;

  static constexpr auto JsonFields() {
    using T = ManagedRuntimePrincipalEvidence;
    return base::JsonRecord("acpexec.ManagedRuntimePrincipalEvidence", base::JsonField("kind", &T::kind),
                            base::JsonField("uid", &T::uid, base::kOmitEmpty),
                            base::JsonField("gid", &T::gid, base::kOmitEmpty),
                            base::JsonField("sid", &T::sid, base::kOmitEmpty));
  }
};

struct ManagedProgramEvidence {
  std::string name;
  std::string package;
  std::string version;
  std::string lockfile_sha256;

  static constexpr auto JsonFields() {
    using T = ManagedProgramEvidence;
    return base::JsonRecord("acpexec.ManagedProgramEvidence", base::JsonField("name", &T::name),
                            base::JsonField("package", &T::package), base::JsonField("version", &T::version),
                            base::JsonField("lockfile_sha256", &T::lockfile_sha256));
  }
};

struct ManagedRuntimeConformanceEvidence {
  std::string source_sha;
  std::string target;
  std::string host_os;
  std::string host_arch;
  ManagedRuntimePrincipalEvidence effective_principal;
  std::string node_runtime_version;
  std::string npm_version;
  bool sudo_available = false;
  std::vector<ManagedProgramEvidence> programs;
  bool version_commands_verified = false;
  std::string codex_cli_version;
  std::string claude_cli_version;
  bool codex_acp_initialized = false;
  std::string codex_acp_agent_name;
  std::string codex_acp_version;
  bool claude_acp_initialized = false;
  std::string claude_acp_agent_name;
  std::string claude_acp_version;
  bool claude_cli_execution_witnessed = false;
  std::string grok_build_version;
  bool grok_build_initialized = false;
  std::string copilot_cli_version;
  bool copilot_cli_initialized = false;
  std::string antigravity_cli_version;
  bool antigravity_cli_initialized = false;
  std::vector<std::string> sandbox_skill_programs;
  bool package_registry_network_denied = false;
  bool provider_network_denied = false;
  // Filled by the command that writes the record.
  std::string runner_sha256;
  std::string startup_contract_version;
  std::string projection_contract_version;
  runnerproto::RuntimeComponentInventory runtime_component_inventory;
  std::string runtime_component_inventory_digest;

  static constexpr auto JsonFields() {
    using T = ManagedRuntimeConformanceEvidence;
    return base::JsonRecord(
        "acpexec.ManagedRuntimeConformanceEvidence", base::JsonField("source_sha", &T::source_sha),
        base::JsonField("target", &T::target), base::JsonField("host_os", &T::host_os),
        base::JsonField("host_arch", &T::host_arch),
        base::JsonField("effective_principal", &T::effective_principal),
        base::JsonField("node_runtime_version", &T::node_runtime_version),
        base::JsonField("npm_version", &T::npm_version), base::JsonField("sudo_available", &T::sudo_available),
        base::JsonField("programs", &T::programs, base::kOmitEmpty),
        base::JsonField("version_commands_verified", &T::version_commands_verified),
        base::JsonField("codex_cli_version", &T::codex_cli_version),
        base::JsonField("claude_cli_version", &T::claude_cli_version),
        base::JsonField("codex_acp_initialized", &T::codex_acp_initialized),
        base::JsonField("codex_acp_agent_name", &T::codex_acp_agent_name),
        base::JsonField("codex_acp_version", &T::codex_acp_version),
        base::JsonField("claude_acp_initialized", &T::claude_acp_initialized),
        base::JsonField("claude_acp_agent_name", &T::claude_acp_agent_name),
        base::JsonField("claude_acp_version", &T::claude_acp_version),
        base::JsonField("claude_cli_execution_witnessed", &T::claude_cli_execution_witnessed),
        base::JsonField("grok_build_version", &T::grok_build_version),
        base::JsonField("grok_build_initialized", &T::grok_build_initialized),
        base::JsonField("copilot_cli_version", &T::copilot_cli_version),
        base::JsonField("copilot_cli_initialized", &T::copilot_cli_initialized),
        base::JsonField("antigravity_cli_version", &T::antigravity_cli_version),
        base::JsonField("antigravity_cli_initialized", &T::antigravity_cli_initialized),
        base::JsonField("sandbox_skill_programs", &T::sandbox_skill_programs, base::kOmitEmpty),
        base::JsonField("package_registry_network_denied", &T::package_registry_network_denied),
        base::JsonField("provider_network_denied", &T::provider_network_denied),
        base::JsonField("runner_sha256", &T::runner_sha256),
        base::JsonField("startup_contract_version", &T::startup_contract_version),
        base::JsonField("projection_contract_version", &T::projection_contract_version),
        base::JsonField("runtime_component_inventory", &T::runtime_component_inventory),
        base::JsonField("runtime_component_inventory_digest", &T::runtime_component_inventory_digest));
  }
};

// Where a managed runtime keeps its sandbox skills, and their names in
// check order.
inline constexpr std::string_view kSandboxSkillRoot = "/opt/kelvara/skills";
const std::vector<std::string>& SandboxSkillNames();

// The whole environment of a conformance child; nothing of the runner's own
// reaches it but SystemRoot and WINDIR. An empty Claude executable or debug
// folder leaves its entries out.
std::vector<std::string> ManagedNativeConformanceEnvironment(std::string_view home, std::string_view path_dir,
                                                             std::string_view registry_url,
                                                             std::string_view proxy_url,
                                                             std::string_view claude_executable,
                                                             std::string_view claude_debug_dir);
std::vector<std::string> GrokBuildConformanceEnvironment(std::vector<std::string> env, std::string_view dir);

// Runs `program` for at most 30 s with exactly `env` (less the runner's
// private variables); returns its trimmed standard output, also when the
// run failed (then with the error).
struct ConformanceOutput {
  std::string output;
  base::Status status;
};
ConformanceOutput ManagedConformanceOutput(const base::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args, const std::string& dir,
                                           const std::vector<std::string>& env);

bool GrokBuildVersionMatches(std::string_view output, std::string_view version);
bool CopilotCLIVersionMatches(std::string_view output, std::string_view version);
bool AntigravityCLIVersionMatches(std::string_view output, std::string_view version);

// The pinned version of each native CLI once its "--version" answered it.
base::Result<std::string> GrokBuildConformanceVersion(const base::Context& ctx,
                                                      const agentprograms::Installer& installer,
                                                      const std::vector<std::string>& env,
                                                      const std::string& run_dir);
base::Result<std::string> CopilotCLIConformanceVersion(const base::Context& ctx,
                                                       const agentprograms::Installer& installer,
                                                       const std::vector<std::string>& env,
                                                       const std::string& run_dir);
base::Result<std::string> AntigravityCLIConformanceVersion(const base::Context& ctx,
                                                           const agentprograms::Installer& installer,
                                                           const std::vector<std::string>& env,
                                                           const std::string& run_dir);

// True when a child TLS connection to `address` (an IP literal and port)
// fails; an error when it succeeds, hangs or proves nothing.
base::Result<bool> ProbeManagedDirectEgressDenied(const base::Context& ctx, const std::string& node,
                                                  std::string_view address);

base::Result<ManagedRuntimePrincipalEvidence> ManagedRuntimePrincipal();

// A loopback HTTP server answering every request with status 502 and a
// fixed text, counting the requests. Closed on destruction.
class TrapServer {
 public:
  static base::Result<std::unique_ptr<TrapServer>> Start(std::string message);
  ~TrapServer();
  TrapServer(const TrapServer&) = delete;
  TrapServer& operator=(const TrapServer&) = delete;
  // "http://127.0.0.1:<port>".
  const std::string& URL() const;
  std::uint64_t Requests() const;
  void Close();

  struct State;  // the server's own

 private:
  explicit TrapServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The bare agent runner of a conformance run: the installer and the
// sandbox skill folders, through which agent providers and sign-ins are
// resolved.
class ConformanceRunner {
 public:
  ConformanceRunner(std::shared_ptr<agentprograms::Installer> installer, std::vector<std::string> sandbox_skills);

  const agentprograms::Installer& Installer() const { return *installer_; }
  const std::vector<std::string>& SandboxSkills() const { return sandbox_skills_; }

  // The managed provider `provider_id` resolved from the installed programs.
  base::Result<acp::Provider> ResolveManaged(const base::Context& ctx, std::string_view provider_id) const;

  // Lays the provider's placeholder sign-in out in `home`; the agent's
  // environment and extra arguments.
  struct LoginEnvironment {
    std::vector<std::string> env;
    std::vector<std::string> args;
  };
  base::Result<LoginEnvironment> ConformanceLoginEnvironment(std::string_view provider_id,
                                                             const std::vector<std::string>& env,
                                                             const std::string& home,
                                                             const acp::Provider* resolved) const;

  struct AdapterStart {
    acp::AgentInfo agent;
    bool witnessed = false;
  };
  struct Traps {
    std::string node_dir;
    std::string registry_url;
    std::string network_url;
    std::string source_sha;
  };
  base::Result<AdapterStart> AdapterConformanceInitialize(const base::Context& ctx, std::string_view provider_id,
                                                          const Traps& traps) const;
  // The start of a resolved adapter whose pinned version is `pinned`.
  base::Result<AdapterStart> AdapterConformanceStart(const base::Context& ctx, std::string_view provider_id,
                                                     const acp::Provider& provider, const std::string& pinned,
                                                     const Traps& traps) const;
  // The start of a resolved native agent (grok-build, github-copilot-cli
  // or antigravity-cli) with its placeholder sign-in.
  base::Status NativeConformanceStart(const base::Context& ctx, std::string_view provider_id,
                                      const acp::Provider& provider, const Traps& traps) const;
  base::Status GrokBuildConformanceInitialize(const base::Context& ctx, const Traps& traps) const;
  base::Status CopilotCLIConformanceInitialize(const base::Context& ctx, const Traps& traps) const;
  base::Status AntigravityCLIConformanceInitialize(const base::Context& ctx, const Traps& traps) const;

  // The programs whose skill listing showed exactly the sandbox's skills,
  // sorted.
  base::Result<std::vector<std::string>> SandboxSkillConformance(const base::Context& ctx,
                                                                 const std::string& user_home,
                                                                 const Traps& traps) const;

 private:
  // One listing in a private home; the names the agent gave.
  base::Result<std::vector<std::string>> SandboxSkillListing(const base::Context& ctx, std::string_view provider_id,
                                                             std::string_view program, const SkillLister& lister,
                                                             const std::string& user_home, const Traps& traps) const;

  struct NativeAgent;
  static const NativeAgent* FindNativeAgent(std::string_view provider_id);
  base::Status NativeConformanceStart(const base::Context& ctx, const NativeAgent& agent,
                                      const acp::Provider& provider, const Traps& traps) const;
  base::Status NativeConformanceInitialize(const base::Context& ctx, const NativeAgent& agent,
                                           const Traps& traps) const;

  std::shared_ptr<agentprograms::Installer> installer_;
  std::vector<std::string> sandbox_skills_;
  ProviderResolver resolver_;
};

// The Antigravity initialize answer's refusal, or nothing when acceptable.
std::optional<base::Error> AntigravityCLIInitializeRefusal(const std::optional<acp::AgentInfo>& agent,
                                                           const std::optional<acp::AgentCapabilities>& caps,
                                                           std::string_view pinned);

// A non-empty regular file, the final link not followed.
bool IsManagedConformanceWitness(std::string_view path);

// What a run may differ in from a real managed-runtime host: tests point
// the sandbox skill root elsewhere.
struct ConformanceHost {
  std::string skill_root = std::string(kSandboxSkillRoot);
};

base::Result<ManagedRuntimeConformanceEvidence> RunManagedRuntimeConformance(
    const base::Context& ctx, std::string_view source_sha, std::string_view target, std::string_view host_os,
    std::string_view host_arch, std::string_view network_probe_address,
    std::shared_ptr<agentprograms::Installer> installer, const ConformanceHost& host = {});

}  // namespace kelvara::acpexec
