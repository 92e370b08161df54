// `kelvara runner serve`: reads the flags and the environment, works out
// where this runner runs and who it is, hands the engine link its dial
// options in a fixed order and keeps the link for the life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task.h"
#include "cmd/kelvara/agent_programs.h"
#include "cmd/kelvara/services.h"
#include "cmd/kelvara/stdio.h"
#include "logging/logger.h"
#include "providers/llm/adapter.h"
#include "runner/client.h"
#include "runnerproto/runtime_inventory.h"
#include "runnerproto/turn_dispatch.h"
#include "runnertool/acpexec/command_install.h"
#include "runnertool/acpexec/managed_start.h"
#include "runnertool/acpexec/turn_runner.h"
#include "runnertool/acpexec/conformance.h"

namespace kelvara::cmd {

// The engine URL and runner id a runner was started with, both trimmed.
struct RunnerLaunchConfig {
  std::string engine_url;
  std::string runner_id;
};

// The flag's trimmed value, or when blank the trimmed KELVARA_ENGINE_WS_URL
// and KELVARA_RUNNER_ID.
RunnerLaunchConfig ResolveRunnerLaunchConfigWithEnvironment(std::string_view engine_url_flag,
                                                            std::string_view runner_id_flag,
                                                            const LookupEnv& lookup);

// Where a runner runs; fixed at start.
enum class RunnerPlace : int {
  kDialIn = 0,
  kManagedSandbox = 1,
  kDevice = 2,
};

// Whether the URL parses and its query holds "runner_admission_id" exactly
// once with a value that is not blank.
bool RunnerEngineURLNamesManagedAdmission(std::string_view engine_url);
// Dial-in without a managed admission; otherwise device when
// KELVARA_RUNNER_PLACE, trimmed, is exactly "device", else managed sandbox.
RunnerPlace RunnerPlaceOf(std::string_view engine_url, const LookupEnv& lookup);
// The first "activation_generation" of the query; 0 when absent or blank.
// Fails with the URL parser's error, or with "activation_generation must be
// a positive integer" for a value that is not a base-10 int64 above 0.
base::Result<std::int64_t> ActivationGenerationFromEngineURL(std::string_view engine_url);
// Whether the first "ephemeral" of the query, trimmed, is exactly "1".
bool RunnerEngineURLIsEphemeral(std::string_view engine_url);

// Fills `out` with cryptographically random bytes.
using RandomSource = std::function<base::Status(std::span<unsigned char> out)>;
// OpenSSL's random generator.
RandomSource CryptoRandomSource();

// A runner process's instance id and the dial option carrying it.
struct RunnerProcessIdentity {
  std::string instance_id;
  runner::DialOption option;
};
// 32 random bytes as unpadded base64url (43 characters); fails with
// "generate Runner process instance identity: <cause>".
base::Result<std::string> NewRunnerProcessInstanceID(const RandomSource& random);
// A fresh identity for this operating-system process.
base::Result<RunnerProcessIdentity> RunnerProcessIdentityForOSProcess(const RandomSource& random);
// The parent's KELVARA_RUNNER_PROCESS_INSTANCE_ID (trimmed) when present,
// which must be canonical or fails with "KELVARA_RUNNER_PROCESS_INSTANCE_ID
// is invalid"; else a fresh identity.
base::Result<RunnerProcessIdentity> RunnerProcessIdentityForLaunch(const RandomSource& random,
                                                                   const LookupEnv& lookup);

// The decimal id of this process and the dial option carrying it.
struct RunnerHostProcessIdentity {
  std::string process_id;
  runner::DialOption option;
};
RunnerHostProcessIdentity RunnerHostProcessIdentityForCurrentProcess();

// The measured hello identity of `inventory`, whose recomputed digest must
// equal `expected_digest` (trimmed). Fails with "validate measured
// RuntimeBundle inventory: <cause>" or "measured RuntimeBundle inventory
// digest does not match".
base::Result<runner::MeasuredRuntimeHelloIdentity> MeasuredRuntimeHelloIdentity(
    std::string_view expected_digest, const runnerproto::RuntimeComponentInventory& inventory);

// Non-empty, equal to itself trimmed, and without CR, LF, tab or space.
bool ValidRuntimeTemplateSelector(std::string_view selector);
// The activation hello identity; needs a canonical
// KELVARA_RUNTIME_TEMPLATE_REF: "activation Runner requires a canonical
// KELVARA_RUNTIME_TEMPLATE_REF", or without any lookup "activation Runner
// requires KELVARA_RUNTIME_TEMPLATE_REF".
base::Result<runner::ActivationHelloIdentity> ActivationHelloIdentityFromEnvironment(
    const LookupEnv& lookup, std::string_view instance_id, std::int64_t activation_generation,
    std::string_view source_sha, std::string_view inventory_digest,
    const runnerproto::RuntimeComponentInventory& inventory);

// The sandbox skill folders: four under "/opt/kelvara/skills" in a managed
// sandbox, none elsewhere.
std::vector<std::string> RunnerSandboxSkills(bool managed_sandbox);

// What `runner serve --acp` builds its ACP turn runner from: the place's
// attachment folder and sandbox skills, the device marker and the sandbox
// MCP gateway from KELVARA_SANDBOX_GATEWAY_URL and ..._MCP_TOKEN.
acpexec::RunnerOptions ServeACPRunnerOptions(RunnerPlace place, bool trust_all_paths, const LookupEnv& lookup);

// The agent starts of that turn runner: the shared installer of
// $HOME/.local/share/kelvara/programs and, on a device runner, the device
// agents. Fails as DefaultProgramInstalls does.
base::Result<std::shared_ptr<acpexec::ProgramAgentStarts>> ServeAgentStarts(const acpexec::RunnerOptions& options);

// The pinned agent programs below the user's data folder
// ($HOME/.local/share/kelvara/programs); "resolve the Runner home: ..."
// without a home folder.
base::Result<std::shared_ptr<acpexec::ProgramInstalls>> DefaultProgramInstalls(const logging::Logger& logger);

// A managed sandbox's start-up: links the running executable (found by
// `system.executable`, else the process's own) as the in-chat command its
// terminals find. A failure is only logged, as a warning with "event"
// "kelvara_command_unavailable"; the template's command stays.
void LinkSandboxTerminalCommand(const acpexec::CommandInstallSystem& system, const logging::Logger& logger);

// Reads a runner-callback file; an error that matches base::ErrNotExist()
// when there is none.
using RunnerCallbackReader = std::function<base::Result<std::string>(std::string_view path)>;
inline constexpr std::string_view kRunnerCallbackDir = "/run/kelvara/runner-callbacks/";
inline constexpr std::size_t kRunnerCallbackMaxBytes = 4096;
// This build's reader: no file is ever found.
base::Result<std::string> ReadRunnerCallback(std::string_view path);
// The URL a managed-sandbox runner dials: the engine URL unchanged when the
// callback file of `instance_id` does not exist, else the engine URL with
// its host replaced by the callback's https origin. Fails with "invalid
// Runner callback identity", "Runner callback could not be read", "invalid
// Runner callback", "invalid Runner callback origin" or "invalid initial
// Runner callback".
base::Result<std::string> RunnerCallbackURL(std::string_view engine_url, std::string_view instance_id,
                                            const RunnerCallbackReader& read);

// The adapter configuration of a dispatch: provider, protocol and base URL
// from its adapter spec, the key from its BYOK key, nothing else.
llm::AdapterConfig AdapterConfigForDispatch(const runnerproto::DispatchTurn& dispatch);
// "direct-model dispatch is missing the LLM adapter spec".
const base::Error& ErrMissingLLMAdapterSpec();
// The adapter factory given to Dial: ErrMissingLLMAdapterSpec() for a
// dispatch without a spec, else what llm::NewAdapter gives, unchanged.
runner::AdapterFactory RunnerAdapterFactory();

// The conformance run itself, given the trimmed identity, the programs
// root and the install environment; its evidence or the failure that ends
// the run.
using ManagedRuntimeConformanceRun = std::function<base::Result<acpexec::ManagedRuntimeConformanceEvidence>(
    const base::Context& ctx, std::string_view source_sha, std::string_view target, std::string_view host_os,
    std::string_view host_arch, std::string_view network_probe_address, const std::string& programs_root,
    std::vector<std::string> install_env)>;
// The run over the agent-program installer of that root.
ManagedRuntimeConformanceRun InstalledRuntimeConformance();

// The conformance command: the trimmed output path must be set
// ("--conformance-output is required"), the runtime must resolve, the
// requested source SHA must be the runtime's ("this Runner was built from
// <runtime>, not the requested <requested>") and the user's home must be
// known ("resolve the Runner home: ..."). The run's evidence, completed
// with the runtime's identity, is written as one JSON line to the output
// (parent folders 0755, file 0600).
base::Status RunManagedRuntimeConformanceCommand(const base::Context& ctx, std::string_view output,
                                                 std::string_view source_sha, std::string_view target,
                                                 std::string_view host_os, std::string_view host_arch,
                                                 std::string_view network_probe_address,
                                                 const AgentPrograms& programs,
                                                 const ManagedRuntimeConformanceRun& run);

// The three operations the reconnect loop needs of a connection; the
// runner Client provides them.
class RunnerDialConnection {
 public:
  virtual ~RunnerDialConnection() = default;
  virtual base::Status Close() = 0;
  // Fires when the current link has ended.
  virtual std::shared_ptr<const base::Signal> Done() = 0;
  virtual base::Status Redial(const base::Context& ctx) = 0;
};
using RunnerDialFunc =
    std::function<base::Result<std::shared_ptr<RunnerDialConnection>>(const base::Context& ctx)>;
// Waits for `d` or until ctx ends; true when ctx ended first.
using BackoffWait = std::function<bool(const base::Context& ctx, base::Duration d)>;

inline constexpr base::Duration kInitialReconnectBackoff = std::chrono::milliseconds(250);
inline constexpr base::Duration kMaxReconnectBackoff = std::chrono::seconds(8);

// Dials until a connection exists, then redials that same connection
// whenever its link ends, until ctx ends. After a failure the wait doubles
// from `initial_backoff` (250 ms when 0 or less) to at most 8 s; after a
// link that worked and ended it starts over. Each failure is logged at
// warning level as "runner dial failed; retrying" with "error", "phase"
// ("dial" or "redial") and "retry_in". Returns the connection's Close
// result once ctx ends, or nothing when there is none.
base::Status RunRunnerReconnectLoop(const base::Context& ctx, const RunnerDialFunc& dial,
                                    base::Duration initial_backoff, const logging::Logger& logger,
                                    const BackoffWait& wait = nullptr);

// What `runner serve` is wired from; an unset member takes this build's.
struct ServeWiring {
  std::shared_ptr<const AgentPrograms> agent_programs = {};  // required
  RandomSource random = {};                                 // CryptoRandomSource()
  RunnerCallbackReader read_callback = {};                  // ReadRunnerCallback
  ManagedRuntimeConformanceRun conformance = {};            // InstalledRuntimeConformance()
};

// The body of `runner serve` with the words after "serve": start-up checks,
// then the link until a signal ends it (or, for a one-shot dial-in runner,
// its link ends). Flag errors, and the usage on a help request, go to
// stdio.err. Returns the first start-up failure, the one-shot dial's
// error, or the closing steps' failures; none when the runner ended
// normally. The process-wide logger is restored and the signal context
// released on every return.
base::Status RunRunnerServe(const Words& words, const Stdio& stdio, const LookupEnv& lookup,
                            const ServeWiring& wiring);

}  // namespace kelvara::cmd
