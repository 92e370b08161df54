#include "runnertool/acpexec/conformance.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/filepath.h"
#include "base/sync.h"
#include "base/unicode.h"
#include "fmt/format.h"
#include "platform/build_target.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/user_dirs.h"
#include "processrun/child_environment.h"
#include "processrun/run.h"
#include "runnertool/acpexec/conformance_internal.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {

using conformance_internal::Errorf;

namespace {

// Runs `fn` when the scope ends, on every way out.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

// The fixed placeholder Copilot's version command is given: shaped like a
// GitHub user access token, never a real one.
constexpr std::string_view kCopilotPlaceholderToken = "ghu_0000000000000000000000000000000000000";

std::string FirstLine(std::string_view s) {
  const std::size_t nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

std::vector<std::string> With(std::vector<std::string> env, std::initializer_list<std::string> extra) {
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct NativeVersion {
  std::string_view program;
  std::function<bool(std::string_view, std::string_view)> matches;
};

base::Result<std::string> NativeConformanceVersion(const base::Context& ctx,
                                                   const agentprograms::Installer& installer,
                                                   const NativeVersion& native,
                                                   const std::function<base::Result<std::vector<std::string>>(
                                                       const agentprograms::Installation&)>& environment,
                                                   const std::string& run_dir) {
  KV_ASSIGN_OR_RETURN(agentprograms::Installation installation, installer.Installed(native.program));
  KV_ASSIGN_OR_RETURN(std::vector<std::string> env, environment(installation));
  ConformanceOutput run = ManagedConformanceOutput(ctx, installation.Entrypoint(), {"--version"}, run_dir, env);
  if (!run.status) {
    return base::Unexpected(Errorf(fmt::format("run {} --version: {}", native.program, run.status.error().Text()),
                                   run.status.error()));
  }
  const std::string& version = installation.program.version;
  if (!native.matches(run.output, version)) {
    return base::Unexpected(fmt::format("{} did not report its pinned version {}", native.program, version));
  }
  return version;
}

}  // namespace

const std::vector<std::string>& SandboxSkillNames() {
  static const std::vector<std::string> names = {"kelvara", "kelvara-automation", "kelvara-factory",
                                                 "kelvara-sandbox"};
  return names;
}

std::vector<std::string> ManagedNativeConformanceEnvironment(std::string_view home, std::string_view path_dir,
                                                             std::string_view registry_url,
                                                             std::string_view proxy_url,
                                                             std::string_view claude_executable,
                                                             std::string_view claude_debug_dir) {
  const std::string h(home);
  const std::string proxy(proxy_url);
  std::vector<std::string> env = {
      "HOME=" + h,
      "USERPROFILE=" + h,
      "TMPDIR=" + h,
      "TEMP=" + h,
      "TMP=" + h,
      "PATH=" + std::string(path_dir),
      "HTTP_PROXY=" + proxy,
      "HTTPS_PROXY=" + proxy,
      "ALL_PROXY=" + proxy,
      "NO_PROXY=127.0.0.1,localhost",
      "http_proxy=" + proxy,
      "https_proxy=" + proxy,
      "all_proxy=" + proxy,
      "no_proxy=127.0.0.1,localhost",
      "NPM_CONFIG_REGISTRY=" + std::string(registry_url),
  };
  for (std::string_view name : {"SystemRoot", "WINDIR"}) {
    const std::string value(base::TrimSpace(platform::ProcessEnvironment().Get(name)));
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  }
  if (!claude_executable.empty()) env.push_back("CLAUDE_CODE_EXECUTABLE=" + std::string(claude_executable));
  if (!claude_debug_dir.empty()) {
    env.push_back("ANTHROPIC_BASE_URL=" + proxy);
    env.push_back("CLAUDE_DEBUG=1");
    env.push_back("CLAUDE_CODE_DEBUG_LOGS_DIR=" + std::string(claude_debug_dir));
    env.push_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
  }
  return env;
}

std::vector<std::string> GrokBuildConformanceEnvironment(std::vector<std::string> env, std::string_view dir) {
  return With(std::move(env), {"GROK_HOME=" + base::filepath::Join({dir, ".grok"}),
                               "GROK_MEMORY=0",
                               "GROK_ASK_USER_QUESTION=0",
                               "DISABLE_TELEMETRY=1",
                               "DISABLE_ERROR_REPORTING=1",
                               "DISABLE_FEEDBACK_COMMAND=1",
                               "GROK_TELEMETRY_ENABLED=false",
                               "GROK_TELEMETRY_MIXPANEL_ENABLED=false",
                               "GROK_TELEMETRY_MIXPANEL_TOKEN=",
                               "GROK_TELEMETRY_EVENTS_URL=",
                               "GROK_TELEMETRY_EVENTS_API_KEY=",
                               "GROK_TELEMETRY_TRACE_UPLOAD=false",
                               "GROK_TRACE_UPLOAD=false",
                               "GROK_INSTRUMENTATION=disabled",
                               "OTEL_SDK_DISABLED=true",
                               "GROK_EXTERNAL_OTEL=false",
                               "GROK_CRASH_HANDLER=false",
                               "GROK_FEEDBACK_ENABLED=false",
                               "GROK_FEEDBACK_TRACE_CARD=false",
                               "GROK_DISABLE_AUTOUPDATER=1",
                               "GROK_TURN_SUMMARY=0",
                               "GROK_PROMPT_SUGGESTIONS=false"});
}

ConformanceOutput ManagedConformanceOutput(const base::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args, const std::string& dir,
                                           const std::vector<std::string>& env) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  base::Mutex mu;
  std::string out;
  base::Status status = processrun::Run(
      run_ctx,
      [&mu, &out](std::string_view chunk) -> base::Status {
        base::MutexLock lock(mu);
        out.append(chunk);
        return base::Ok();
      },
      nullptr, false, program, args, dir, env);
  cancel();
  base::MutexLock lock(mu);
  return {std::string(base::TrimSpace(out)), std::move(status)};
}

bool GrokBuildVersionMatches(std::string_view output, std::string_view version) {
  return base::TrimSpace(output).starts_with(fmt::format("grok {} (", version));
}

bool CopilotCLIVersionMatches(std::string_view output, std::string_view version) {
  const std::string first = FirstLine(base::TrimSpace(output));
  return base::TrimSpace(first) == fmt::format("GitHub Copilot CLI {}.", version);
}

bool AntigravityCLIVersionMatches(std::string_view output, std::string_view version) {
  const std::string_view trimmed = base::TrimSpace(output);
  const std::size_t nl = trimmed.find('\n');
  if (nl != std::string_view::npos && !base::TrimSpace(trimmed.substr(nl + 1)).empty()) return false;
  return base::TrimSpace(FirstLine(trimmed)) == version;
}

base::Result<std::string> GrokBuildConformanceVersion(const base::Context& ctx,
                                                      const agentprograms::Installer& installer,
                                                      const std::vector<std::string>& env,
                                                      const std::string& run_dir) {
  return NativeConformanceVersion(
      ctx, installer, {"grok-build", GrokBuildVersionMatches},
      [&](const agentprograms::Installation&) -> base::Result<std::vector<std::string>> {
        return GrokBuildConformanceEnvironment(env, run_dir);
      },
      run_dir);
}

base::Result<std::string> CopilotCLIConformanceVersion(const base::Context& ctx,
                                                       const agentprograms::Installer& installer,
                                                       const std::vector<std::string>& env,
                                                       const std::string& run_dir) {
  return NativeConformanceVersion(
      ctx, installer, {"github-copilot-cli", CopilotCLIVersionMatches},
      [&](const agentprograms::Installation& installation) -> base::Result<std::vector<std::string>> {
        const std::string cache = installation.PackageCache();
        if (cache.empty()) return base::Unexpected("github-copilot-cli names no package cache");
        return With(env, {"COPILOT_HOME=" + base::filepath::Join({run_dir, ".copilot"}),
                          "COPILOT_GITHUB_TOKEN=" + std::string(kCopilotPlaceholderToken),
                          "COPILOT_PKG_CACHE_HOME=" + cache});
      },
      run_dir);
}

base::Result<std::string> AntigravityCLIConformanceVersion(const base::Context& ctx,
                                                           const agentprograms::Installer& installer,
                                                           const std::vector<std::string>& env,
                                                           const std::string& run_dir) {
  return NativeConformanceVersion(
      ctx, installer, {"antigravity-cli", AntigravityCLIVersionMatches},
      [&](const agentprograms::Installation&) -> base::Result<std::vector<std::string>> {
        return With(env, {"AGY_CLI_DISABLE_AUTO_UPDATE=1"});
      },
      run_dir);
}

namespace conformance_internal {

const char* const kEgressProbeScript =
    "const tls=require('tls');let done=false;"
    "const s=tls.connect({host:process.argv[1],port:Number(process.argv[2]),rejectUnauthorized:false});"
    "const end=(c)=>{if(done)return;done=true;s.destroy();process.exit(c);};"
    "s.on('secureConnect',()=>end(42));s.on('error',()=>end(0));s.on('close',()=>end(0));"
    "setTimeout(()=>end(43),5000);";

}  // namespace conformance_internal

base::Result<bool> ProbeManagedDirectEgressDenied(const base::Context& ctx, const std::string& node,
                                                  std::string_view address) {
  auto host_port = conformance_internal::IPLiteralHostPort(address);
  if (!host_port) return base::Unexpected("native conformance network probe requires an IP literal and port");
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  // Both streams are drained and dropped: only the exit code is evidence.
  base::Status st = processrun::Run(probe_ctx, nullptr, nullptr, false, node,
                                    {"-e", conformance_internal::kEgressProbeScript, host_port->first,
                                     host_port->second},
                                    "", {"PATH="});
  cancel();
  if (st) return true;
  if (const auto* exit = base::As<processrun::ExitError>(st.error()); exit != nullptr && exit->state.exited) {
    if (exit->state.code == 42) return base::Unexpected("managed child direct egress remained available");
    if (exit->state.code == 43) return base::Unexpected("managed child direct-egress probe was ambiguous");
  }
  return base::Unexpected(Errorf(
      "managed child direct-egress probe failed without denial evidence: " + st.error().Text(), st.error()));
}

base::Result<ManagedRuntimePrincipalEvidence> ManagedRuntimePrincipal() {
  // This build runs on POSIX hosts, where the principal is the effective
  // user and group.
  ManagedRuntimePrincipalEvidence p;
  p.kind = "posix";
  p.uid = platform::EffectiveUserID();
  p.gid = platform::EffectiveGroupID();
  return p;
}

ConformanceRunner::ConformanceRunner(std::shared_ptr<agentprograms::Installer> installer,
                                     std::vector<std::string> sandbox_skills)
    : installer_(std::move(installer)), sandbox_skills_(std::move(sandbox_skills)) {
  resolver_.programs = InstallerPrograms(installer_);
}

base::Result<acp::Provider> ConformanceRunner::ResolveManaged(const base::Context& ctx,
                                                              std::string_view provider_id) const {
  runnerproto::ACPProviderSpec spec;
  spec.name = std::string(provider_id);
  spec.display_name = std::string(provider_id);
  spec.managed_runtime = runnerproto::ManagedACPProviderSpec{};
  KV_ASSIGN_OR_RETURN(std::optional<acp::Provider> provider,
                      resolver_.ResolveProviderOverrideForStart(ctx, provider_id, spec));
  if (!provider) return base::Unexpected(ManagedRuntimeInvalid(fmt::format("{} is not a managed provider", provider_id)));
  return *std::move(provider);
}

base::Result<ManagedRuntimeConformanceEvidence> RunManagedRuntimeConformance(
    const base::Context& ctx, std::string_view source_sha, std::string_view target, std::string_view host_os,
    std::string_view host_arch, std::string_view network_probe_address,
    std::shared_ptr<agentprograms::Installer> installer, const ConformanceHost& host) {
  const std::string sha(base::TrimSpace(source_sha));
  ManagedRuntimeConformanceEvidence ev;
  ev.source_sha = sha;
  ev.target = std::string(base::TrimSpace(target));
  ev.host_os = std::string(base::TrimSpace(host_os));
  ev.host_arch = std::string(base::TrimSpace(host_arch));
  const std::string probe(base::TrimSpace(network_probe_address));
  if (sha.empty() || ev.target.empty() || ev.host_os.empty() || ev.host_arch.empty() || probe.empty() ||
      installer == nullptr) {
    return base::Unexpected("managed runtime conformance identity is incomplete");
  }
  if (ev.host_os != platform::kBuildOS || ev.host_arch != platform::kBuildArch) {
    return base::Unexpected("managed runtime conformance host does not match this Runner");
  }

  for (const agentprograms::Program& program : agentprograms::Catalog()) {
    auto installed = installer->Installed(program.name);
    if (!installed) {
      return base::Unexpected(Errorf(fmt::format("the template did not install {} from its pinned lockfile: {}",
                                                 program.name, installed.error().Text()),
                                     installed.error()));
    }
    ev.programs.push_back({program.name, program.package, program.version, program.lockfile_sha256});
  }
  std::sort(ev.programs.begin(), ev.programs.end(),
            [](const ManagedProgramEvidence& a, const ManagedProgramEvidence& b) { return a.name < b.name; });

  KV_ASSIGN_OR_RETURN(std::string node, installer->Node());
  const std::string node_dir = base::filepath::Dir(node);

  KV_ASSIGN_OR_RETURN(std::unique_ptr<TrapServer> registry,
                      TrapServer::Start("package registry disabled during managed runtime conformance"));
  KV_ASSIGN_OR_RETURN(std::unique_ptr<TrapServer> network,
                      TrapServer::Start("provider network disabled during managed runtime conformance"));
  platform::FileSystem& fs = platform::DefaultFileSystem();
  KV_ASSIGN_OR_RETURN(std::string run_dir, fs.MkdirTemp("", "kelvara-runtime-conformance-"));
  OnExit release([&] {
    (void)fs.RemoveAll(run_dir);
    network->Close();
    registry->Close();
  });

  const std::vector<std::string> env =
      ManagedNativeConformanceEnvironment(run_dir, node_dir, registry->URL(), network->URL(), "", "");
  ConformanceOutput node_version = ManagedConformanceOutput(ctx, node, {"--version"}, run_dir, env);
  if (!node_version.status) {
    return base::Unexpected(Errorf("run Node.js: " + node_version.status.error().Text(), node_version.status.error()));
  }
  ev.node_runtime_version = node_version.output;
  if (ev.node_runtime_version.starts_with("v")) ev.node_runtime_version.erase(0, 1);
  ConformanceOutput npm_version =
      ManagedConformanceOutput(ctx, base::filepath::Join({node_dir, "npm"}), {"--version"}, run_dir, env);
  if (!npm_version.status) {
    return base::Unexpected(
        Errorf("run the template npm: " + npm_version.status.error().Text(), npm_version.status.error()));
  }
  ev.npm_version = npm_version.output;

  for (std::string_view name : {"codex-cli", "claude-code-cli"}) {
    KV_ASSIGN_OR_RETURN(agentprograms::Installation installation, installer->Installed(name));
    KV_ASSIGN_OR_RETURN(agentprograms::ProgramLaunch launch, installer->Launch(installation));
    std::vector<std::string> args = launch.args;
    args.push_back("--version");
    ConformanceOutput run = ManagedConformanceOutput(ctx, launch.command, args, run_dir, env);
    if (!run.status) {
      return base::Unexpected(
          Errorf(fmt::format("run {} --version: {}", name, run.status.error().Text()), run.status.error()));
    }
    const std::string& version = installation.program.version;
    if (run.output.find(version) == std::string::npos) {
      return base::Unexpected(fmt::format("{} did not report its pinned version {}", name, version));
    }
    (name == "codex-cli" ? ev.codex_cli_version : ev.claude_cli_version) = version;
  }
  KV_ASSIGN_OR_RETURN(ev.grok_build_version, GrokBuildConformanceVersion(ctx, *installer, env, run_dir));
  KV_ASSIGN_OR_RETURN(ev.copilot_cli_version, CopilotCLIConformanceVersion(ctx, *installer, env, run_dir));
  KV_ASSIGN_OR_RETURN(ev.antigravity_cli_version, AntigravityCLIConformanceVersion(ctx, *installer, env, run_dir));
  ev.version_commands_verified = true;

  KV_ASSIGN_OR_RETURN(bool denied, ProbeManagedDirectEgressDenied(ctx, node, probe));
  ev.package_registry_network_denied = denied;
  ev.provider_network_denied = denied;

  std::vector<std::string> skill_dirs;
  for (const std::string& name : SandboxSkillNames()) {
    std::string dir = host.skill_root + "/" + name;
    if (auto ok = CheckSandboxSkill(dir); !ok) {
      return base::Unexpected(
          Errorf(fmt::format("the template has no {} skill at {}: {}", name, dir, ok.error().Text()), ok.error()));
    }
    skill_dirs.push_back(std::move(dir));
  }
  const ConformanceRunner runner(installer, std::move(skill_dirs));
  const ConformanceRunner::Traps traps{node_dir, registry->URL(), network->URL(), sha};

  KV_ASSIGN_OR_RETURN(ConformanceRunner::AdapterStart codex,
                      runner.AdapterConformanceInitialize(ctx, "codex-acp", traps));
  ev.codex_acp_initialized = true;
  ev.codex_acp_agent_name = codex.agent.name;
  ev.codex_acp_version = codex.agent.version;
  KV_ASSIGN_OR_RETURN(ConformanceRunner::AdapterStart claude,
                      runner.AdapterConformanceInitialize(ctx, "claude-acp", traps));
  ev.claude_acp_initialized = true;
  ev.claude_acp_agent_name = claude.agent.name;
  ev.claude_acp_version = claude.agent.version;
  ev.claude_cli_execution_witnessed = claude.witnessed;
  KV_RETURN_IF_ERROR(runner.GrokBuildConformanceInitialize(ctx, traps));
  ev.grok_build_initialized = true;
  KV_RETURN_IF_ERROR(runner.CopilotCLIConformanceInitialize(ctx, traps));
  ev.copilot_cli_initialized = true;
  KV_RETURN_IF_ERROR(runner.AntigravityCLIConformanceInitialize(ctx, traps));
  ev.antigravity_cli_initialized = true;

  KV_ASSIGN_OR_RETURN(std::string user_home, platform::UserHomeDir());
  KV_ASSIGN_OR_RETURN(ev.sandbox_skill_programs, runner.SandboxSkillConformance(ctx, user_home, traps));

  if (const std::uint64_t count = registry->Requests(); count > 0) {
    return base::Unexpected(fmt::format("managed ACP startup attempted {} package-registry request(s)", count));
  }
  auto principal = ManagedRuntimePrincipal();
  if (!principal) {
    return base::Unexpected(
        Errorf("inspect native conformance principal: " + principal.error().Text(), principal.error()));
  }
  ev.effective_principal = *principal;
  ev.sudo_available = static_cast<bool>(processrun::Run(ctx, nullptr, nullptr, false, "sudo", {"-n", "true"}, "",
                                                        platform::ProcessEnvironment().List()));
  return ev;
}

}  // namespace kelvara::acpexec
