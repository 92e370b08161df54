// Conformance agent starts: every managed agent started once over ACP from
// its installed programs, with the trap servers for network and registry,
// and its initialize answer checked.
#include <chrono>
#include <memory>
#include <utility>

#include "agentprograms/login.h"
#include "base/filepath.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "fmt/format.h"
#include "logging/format_handler.h"
#include "logging/stderr_writer.h"
#include "platform/file_system.h"
#include "processrun/remove_after_descendants.h"
#include "providers/acp/process.h"
#include "providers/acp/turn_binding.h"
#include "runnertool/acpexec/conformance.h"
#include "runnertool/acpexec/conformance_internal.h"

namespace kelvara::acpexec {

using conformance_internal::Errorf;

namespace {

// Applied afresh to each wait: initialize gets 45 seconds and the Claude session/new after it gets
// another 45, so those two waits together can take up to 90 seconds.
constexpr auto kConformanceStartTimeout = std::chrono::seconds(45);

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

acp::ClientInfo ConformanceClient(const std::string& source_sha) {
  return acp::ClientInfo{.name = "kelvara-runtime-conformance",
                         .title = "kelvara Runtime Conformance",
                         .version = source_sha};
}

// The process setup that adapter and native starts share. AdapterConformanceStart adds
// managed_cli_executable and managed_programs_root afterwards, and a native start sets neither.
// The provider's own args are not read here: the caller passes the final list, which for a native
// agent includes its login args.
acp::ProcessConfig StartConfig(std::string_view provider_id, const acp::Provider& provider,
                               std::vector<std::string> args, std::vector<std::string> env,
                               const std::string& work_dir) {
  acp::ProcessConfig c;
  c.id = "native-conformance-" + std::string(provider_id);
  c.provider_name = std::string(provider_id);
  c.chat_id = "native-conformance";
  c.logger = logging::Logger(logging::NewTextHandler(logging::StderrWriter(), {.level = logging::Level::kDebug}));
  // No binding: every file, terminal or permission request is refused.
  c.handler = std::make_shared<acp::CapabilityRouter>();
  c.command = provider.command;
  c.args = std::move(args);
  c.env = std::move(env);
  c.work_dir = work_dir;
  c.managed_runtime = true;
  c.full_env = true;
  return c;
}

// Used on the adapter's success path, where a folder that stays behind must fail the run. The
// failure paths there and the native starts call RemoveAll once and ignore its result.
base::Status RemoveRetrying(const std::string& dir) {
  return processrun::RemoveAfterDescendants(dir, 10, 200 * base::kMillisecond,
                                            [](std::string_view p) { return FS().RemoveAll(p); });
}

// The stop and remove outcomes share one message, so the one that succeeded needs a text too: a
// failed removal after a good stop reads "<nil>" followed by the removal's error.
std::string ErrText(const base::Status& st) { return st ? "<nil>" : st.error().Text(); }

}  // namespace

// One row of the table in FindNativeAgent, holding what differs between the native agents.
// NativeConformanceStart reads it to choose the pinned version, the home folder and the check.
struct ConformanceRunner::NativeAgent {
  std::string_view provider_id;
  // The pinned program whose version is the expected release; empty when
  // the release is not checked at start.
  std::string_view release_program;
  // kGrok and kCopilot put the home in .grok or .copilot under the work folder; kAgentFolder makes
  // the work folder itself the home.
  enum class Home { kGrok, kCopilot, kAgentFolder } home;
  // Returns nothing to accept the answer and an error to refuse it. The last argument is the
  // pinned version, empty when release_program is empty. It is a plain function pointer, so a
  // lambda in the table cannot capture anything.
  std::optional<base::Error> (*check)(const std::optional<acp::AgentInfo>&,
                                      const std::optional<acp::AgentCapabilities>&, const std::string&);
};

// The checks run in order and the first that fails gives the error: name, release, session/load,
// then HTTP MCP servers. Name and release must match exactly. An answer with no agent info is
// refused as a wrong name, which also makes the later read of the version valid.
std::optional<base::Error> AntigravityCLIInitializeRefusal(const std::optional<acp::AgentInfo>& agent,
                                                           const std::optional<acp::AgentCapabilities>& caps,
                                                           std::string_view pinned) {
  constexpr std::string_view kName = "Antigravity ACP Server";
  if (!agent || agent->name != kName) {
    return base::Error(fmt::format("antigravity-cli initialize did not name itself {}", base::Quote(kName)));
  }
  if (agent->version != pinned) {
    return base::Error(fmt::format("antigravity-cli initialize did not report its pinned release {}", pinned));
  }
  if (!caps || !caps->load_session) return base::Error("antigravity-cli initialize did not offer session/load");
  if (!caps->mcp_capabilities || !caps->mcp_capabilities->http) {
    return base::Error("antigravity-cli initialize did not offer HTTP MCP servers");
  }
  return std::nullopt;
}

// Lstat does not follow links, so a symbolic link at the path does not count even if its target
// has content. An empty file is refused as well.
bool IsManagedConformanceWitness(std::string_view path) {
  auto info = FS().Lstat(path);
  return info && info->IsRegular() && info->size > 0;
}

// Turns the provider's login into files under home, plus the environment and args to start the
// agent with. Order matters: home comes first because the rest is written inside it, and login
// files come before settings, so a settings file the login also wrote is read back and merged. An
// error part way leaves what was written so far; the guard in NativeConformanceStart then removes
// it with the work folder.
base::Result<ConformanceRunner::LoginEnvironment> ConformanceRunner::ConformanceLoginEnvironment(
    std::string_view provider_id, const std::vector<std::string>& env, const std::string& home,
    const acp::Provider* resolved) const {
  std::shared_ptr<const agentprograms::Login> login = agentprograms::ProviderLogin(provider_id);
  if (login == nullptr) {
    return base::Unexpected(ManagedRuntimeInvalid(fmt::format("{} starts with no login", provider_id)));
  }
  agentprograms::Launch launch;
  launch.sandbox_skills = sandbox_skills_;
  if (resolved != nullptr) {
    launch.auth_provider_command = resolved->managed_auth_provider_command;
    launch.package_cache = resolved->managed_package_cache;
  }
  KV_ASSIGN_OR_RETURN(agentprograms::AgentStart start, login->Start(env, home, launch));
  // The home may be the agent folder itself, which exists already.
  KV_RETURN_IF_ERROR(FS().MkdirAll(home, 0700));
  // MkdirAll leaves the mode of an existing folder as it was, so the mode is set here before any
  // login file goes in.
  KV_RETURN_IF_ERROR(FS().Chmod(home, 0700));
  for (const agentprograms::LoginFile& f : start.files) {
    KV_RETURN_IF_ERROR(FS().WriteFile(base::filepath::Join({home, f.name}), f.data, 0600));
  }
  for (const agentprograms::HomeSettings& s : start.settings) {
    const std::string path = base::filepath::Join({home, s.file});
    // Stays empty when the file does not exist, which tells SetSettings there were no earlier
    // settings. Any other read error returns, so a file that is there but cannot be read is not
    // replaced.
    std::optional<std::string> existing;
    if (auto data = FS().ReadFile(path)) {
      existing = *std::move(data);
    } else if (!base::Is(data.error(), base::ErrNotExist())) {
      return base::Unexpected(data.error());
    }
    KV_ASSIGN_OR_RETURN(std::string merged, agentprograms::SetSettings(existing, s.values));
    KV_RETURN_IF_ERROR(FS().WriteFile(path, merged, 0600));
  }
  for (const agentprograms::HomeLink& l : start.links) {
    const std::string folder = base::filepath::Join({home, l.folder});
    KV_RETURN_IF_ERROR(FS().MkdirAll(folder, 0700));
    KV_RETURN_IF_ERROR(FS().Symlink(l.target, base::filepath::Join({folder, l.name})));
  }
  return LoginEnvironment{std::move(start.environment), std::move(start.args)};
}

// Looks up the pin before resolving, so a provider with no pinned adapter is refused before
// ResolveManaged runs. The pinned version is then the one the adapter must report.
base::Result<ConformanceRunner::AdapterStart> ConformanceRunner::AdapterConformanceInitialize(
    const base::Context& ctx, std::string_view provider_id, const Traps& traps) const {
  const std::string id(provider_id);
  auto programs = agentprograms::ProviderPrograms(provider_id);
  if (!programs) return base::Unexpected(ManagedRuntimeInvalid(fmt::format("{} has no pinned adapter", id)));
  KV_ASSIGN_OR_RETURN(acp::Provider provider, ResolveManaged(ctx, provider_id));
  return AdapterConformanceStart(ctx, provider_id, provider, programs->adapter.version, traps);
}

// Takes one adapter through start, initialize, a session for Claude, and stop. Once the temp
// folder exists, every return has to deal with it: a failed start removes it directly, later
// failures go through fail, and success goes through RemoveRetrying.
base::Result<ConformanceRunner::AdapterStart> ConformanceRunner::AdapterConformanceStart(
    const base::Context& ctx, std::string_view provider_id, const acp::Provider& provider, const std::string& pinned,
    const Traps& traps) const {
  const std::string id(provider_id);
  KV_ASSIGN_OR_RETURN(std::string dir, FS().MkdirTemp("", "kelvara-runtime-provider-"));
  const bool claude = provider_id == "claude-acp";
  // The environment is built with this path before the folder exists; it is made only once
  // initialize has passed. Other adapters get an empty path.
  const std::string debug_dir = claude ? base::filepath::Join({dir, "claude-debug"}) : "";
  std::vector<std::string> env = ManagedNativeConformanceEnvironment(
      dir, traps.node_dir, traps.registry_url, traps.network_url, claude ? provider.managed_cli_executable : "",
      debug_dir);

  acp::ProcessConfig config = StartConfig(provider_id, provider, provider.args.value_or(std::vector<std::string>{}),
                                          std::move(env), dir);
  config.managed_cli_executable = provider.managed_cli_executable;
  config.managed_programs_root = provider.managed_programs_root;
  std::shared_ptr<acp::Process> process = acp::Process::NewProcess(config);
  // A process that failed to start is ended with StopAfterFailedStart, not Stop. Both clean-up
  // results are dropped so that the caller sees why the start failed.
  if (auto started = process->Start(config); !started) {
    (void)process->StopAfterFailedStart();
    (void)FS().RemoveAll(dir);
    return base::Unexpected(Errorf(
        fmt::format("start {} from its installed programs: {}", id, started.error().Text()), started.error()));
  }
  // For failures after a successful start. The process is stopped before its work folder is
  // removed, and both results are dropped so that the error passed in is the one returned.
  auto fail = [&](base::Error err) -> base::Result<AdapterStart> {
    (void)process->Stop();
    (void)FS().RemoveAll(dir);
    return base::Unexpected(std::move(err));
  };

  auto [init_ctx, cancel_init] = base::WithTimeout(ctx, kConformanceStartTimeout);
  base::Status init = process->Initialize(init_ctx, ConformanceClient(traps.source_sha));
  cancel_init();
  if (!init) {
    // State and stderr are read before fail stops the process, so they describe it as initialize
    // left it.
    const std::string tail = process->StderrTailString();
    const std::string detail = "state=" + process->GetStatus().state +
                               (tail.empty() ? " stderr=<none captured>" : " stderr=" + base::Quote(tail));
    return fail(Errorf(fmt::format("initialize {} ({}): {}", id, detail, init.error().Text()), init.error()));
  }
  const std::optional<acp::AgentInfo> agent = process->AgentInfo();
  // The name may be anything but blank, while the version must equal the pin in full: with 1.2.3
  // pinned, 1.2.30 is refused.
  if (!agent || base::TrimSpace(agent->name).empty() || agent->version != pinned) {
    return fail(base::Error(fmt::format("{} initialize did not report its pinned adapter {}", id, pinned)));
  }
  AdapterStart result{*agent, false};
  if (claude) {
    if (auto made = FS().Mkdir(debug_dir, 0700); !made) return fail(made.error());
    const std::string witness = base::filepath::Join({debug_dir, "standalone-cli.log"});
    acp::SessionMeta meta;
    acp::ClaudeCodeOptions options;
    // Asks the Claude CLI, through the session's metadata, to write its debug log to the witness
    // path. An answer to initialize shows only that the adapter runs; the log shows that the CLI
    // behind it ran too.
    options.extra_args = std::map<std::string, std::string>{{"debug-file", witness}};
    acp::ClaudeCodeMeta claude_meta;
    claude_meta.options = std::move(options);
    meta.claude_code = std::move(claude_meta);
    auto [session_ctx, cancel_session] = base::WithTimeout(ctx, kConformanceStartTimeout);
    // Only the witness file counts, not the session's answer.
    (void)process->NewSessionWithParams(session_ctx, dir, {}, meta);
    cancel_session();
    // Looked at once, with no wait, so the file must have content by the time session/new has
    // returned.
    if (!IsManagedConformanceWitness(witness)) {
      return fail(base::Error("Claude ACP session/new produced no standalone CLI execution witness"));
    }
    result.witnessed = true;
  }
  // Removal is tried even when the stop failed, and either failure fails the whole start. The
  // returned error keeps each one as a cause.
  const base::Status stopped = process->Stop();
  const base::Status removed = RemoveRetrying(dir);
  if (!stopped || !removed) {
    std::vector<base::Error> causes;
    if (!stopped) causes.push_back(stopped.error());
    if (!removed) causes.push_back(removed.error());
    return base::Unexpected(base::Error::Wrapped(
        fmt::format("stop {} after native conformance: {} {}", id, ErrText(stopped), ErrText(removed)),
        std::move(causes)));
  }
  return result;
}

base::Status ConformanceRunner::NativeConformanceInitialize(const base::Context& ctx, const NativeAgent& agent,
                                                            const Traps& traps) const {
  KV_ASSIGN_OR_RETURN(acp::Provider provider, ResolveManaged(ctx, agent.provider_id));
  return NativeConformanceStart(ctx, agent, provider, traps);
}

// For a caller that already has a provider, such as the tests, so nothing is resolved. An id
// outside the table is refused before any folder or process is made.
base::Status ConformanceRunner::NativeConformanceStart(const base::Context& ctx, std::string_view provider_id,
                                                       const acp::Provider& provider, const Traps& traps) const {
  const NativeAgent* agent = FindNativeAgent(provider_id);
  if (agent == nullptr) {
    return base::Unexpected(ManagedRuntimeInvalid(fmt::format("{} is not a native managed agent", provider_id)));
  }
  return NativeConformanceStart(ctx, *agent, provider, traps);
}

// Writes the login into the agent's home, starts the agent there and checks its initialize answer.
// The pin is looked up first, so an unknown program fails before anything is created.
base::Status ConformanceRunner::NativeConformanceStart(const base::Context& ctx, const NativeAgent& agent,
                                                       const acp::Provider& provider, const Traps& traps) const {
  const std::string id(agent.provider_id);
  std::string pinned;
  if (!agent.release_program.empty()) {
    auto program = agentprograms::Find(agent.release_program);
    if (!program) return base::Unexpected(ManagedRuntimeInvalid(fmt::format("{} is not pinned", agent.release_program)));
    pinned = program->version;
  }
  KV_ASSIGN_OR_RETURN(std::string dir, FS().MkdirTemp("", "kelvara-runtime-provider-"));
  // Removes the work folder on every return below, including those inside the KV_ macros. It is
  // declared before process and so destroyed after this function has let go of the process.
  struct Remove {
    std::string dir;
    ~Remove() { (void)FS().RemoveAll(dir); }
  } remove{dir};

  // Only .copilot is made here; .grok is left to the MkdirAll in ConformanceLoginEnvironment, and
  // the work folder exists already.
  std::string home = dir;
  if (agent.home == NativeAgent::Home::kGrok) home = base::filepath::Join({dir, ".grok"});
  if (agent.home == NativeAgent::Home::kCopilot) {
    home = base::filepath::Join({dir, ".copilot"});
    KV_RETURN_IF_ERROR(FS().Mkdir(home, 0700));
  }
  const std::vector<std::string> env =
      ManagedNativeConformanceEnvironment(dir, traps.node_dir, traps.registry_url, traps.network_url, "", "");
  // The login takes the conformance environment and gives back the one the agent runs with; env
  // itself is not passed to the process.
  KV_ASSIGN_OR_RETURN(LoginEnvironment login, ConformanceLoginEnvironment(agent.provider_id, env, home, &provider));

  std::vector<std::string> args = provider.args.value_or(std::vector<std::string>{});
  args.insert(args.end(), login.args.begin(), login.args.end());
  acp::ProcessConfig config = StartConfig(agent.provider_id, provider, std::move(args), std::move(login.env), dir);
  std::shared_ptr<acp::Process> process = acp::Process::NewProcess(config);
  if (auto started = process->Start(config); !started) {
    (void)process->StopAfterFailedStart();
    return base::Unexpected(Errorf(
        fmt::format("start {} from its installed program: {}", id, started.error().Text()), started.error()));
  }
  auto [init_ctx, cancel_init] = base::WithTimeout(ctx, kConformanceStartTimeout);
  const base::Status init = process->Initialize(init_ctx, ConformanceClient(traps.source_sha));
  cancel_init();
  // Both are read before Stop, and Stop runs before init is looked at, so a failed initialize
  // still ends the process. Errors are then reported in order: initialize, stop, and last the
  // agent's own check.
  const std::optional<acp::AgentCapabilities> caps = process->GetAgentCapabilities();
  const std::optional<acp::AgentInfo> info = process->AgentInfo();
  const base::Status stopped = process->Stop();
  if (!init) return base::Unexpected(Errorf(fmt::format("initialize {}: {}", id, init.error().Text()), init.error()));
  if (!stopped) {
    return base::Unexpected(
        Errorf(fmt::format("stop {} after native conformance: {}", id, stopped.error().Text()), stopped.error()));
  }
  if (auto refused = agent.check(info, caps, pinned)) return base::Unexpected(*refused);
  return base::Ok();
}

// The pointer leads into a static table, so it stays valid after the call. Null means the id has
// no row.
const ConformanceRunner::NativeAgent* ConformanceRunner::FindNativeAgent(std::string_view provider_id) {
  static const NativeAgent agents[] = {
      {"grok-build", "", NativeAgent::Home::kGrok,
       [](const std::optional<acp::AgentInfo>&, const std::optional<acp::AgentCapabilities>& caps,
          const std::string&) -> std::optional<base::Error> {
         // Grok's release is proved by its version command, not here.
         if (!caps || !caps->load_session) return base::Error("grok-build initialize did not offer session/load");
         return std::nullopt;
       }},
      {"github-copilot-cli", "github-copilot-cli", NativeAgent::Home::kCopilot,
       [](const std::optional<acp::AgentInfo>& info, const std::optional<acp::AgentCapabilities>& caps,
          const std::string& pinned) -> std::optional<base::Error> {
         // Checked before the release, so an answer that lacks both reports only session/load.
         // Unlike for antigravity-cli, the agent's name is not checked.
         if (!caps || !caps->load_session) {
           return base::Error("github-copilot-cli initialize did not offer session/load");
         }
         if (!info || info->version != pinned) {
           return base::Error(
               fmt::format("github-copilot-cli initialize did not report its pinned release {}", pinned));
         }
         return std::nullopt;
       }},
      {"antigravity-cli", "antigravity-cli", NativeAgent::Home::kAgentFolder,
       [](const std::optional<acp::AgentInfo>& info, const std::optional<acp::AgentCapabilities>& caps,
          const std::string& pinned) { return AntigravityCLIInitializeRefusal(info, caps, pinned); }},
  };
  for (const NativeAgent& a : agents) {
    if (a.provider_id == provider_id) return &a;
  }
  return nullptr;
}

// Dereferences without a null test, as do the two methods below, because each id has a row in the
// table. Changing an id there means changing it here as well.
base::Status ConformanceRunner::GrokBuildConformanceInitialize(const base::Context& ctx, const Traps& traps) const {
  return NativeConformanceInitialize(ctx, *FindNativeAgent("grok-build"), traps);
}

base::Status ConformanceRunner::CopilotCLIConformanceInitialize(const base::Context& ctx, const Traps& traps) const {
  return NativeConformanceInitialize(ctx, *FindNativeAgent("github-copilot-cli"), traps);
}

base::Status ConformanceRunner::AntigravityCLIConformanceInitialize(const base::Context& ctx,
                                                                    const Traps& traps) const {
  return NativeConformanceInitialize(ctx, *FindNativeAgent("antigravity-cli"), traps);
}

}  // namespace kelvara::acpexec
