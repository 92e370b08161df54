/*
 * Implements `kelvara runner serve`, from parsing flags to closing the link to the engine.
 * RunRunnerServe either runs the conformance check and exits or calls Serve, which settles the
 * launch values, the place and the runtime, and then works under a signal context.
 * ServeUnderSignals gathers the dial options in steps and ends in a single dial or in the
 * reconnect loop, depending on place and activation. Clean-up is collected in one Deferred along
 * the way and run in reverse, so a later step may rely on what an earlier one set up.
 */
#include "cmd/kelvara/runner_serve.h"

#include <algorithm>
#include <climits>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "agentprograms/installer.h"
#include "agentprograms/toolchain.h"
#include "base/base64.h"
#include "base/filepath.h"
#include "base/flag.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/unicode.h"
#include "base/url.h"
#include "cmd/kelvara/programs_command.h"
#include "cmd/kelvara/runner_runtime.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/signals.h"
#include "runner/memory_stop_observer.h"
#include "runner/runtime_owner.h"
#include "runner/runtime_work_admission.h"
#include "runner/usage_log_forwarding.h"
#include "runnerservices/services.h"
#include "runnertool/fsops/service.h"
#include "runnertool/skillops/service.h"
#include "runnerproto/runner_process_identity.h"
#include "runnertool/acpexec/bridge_mounts.h"
#include "runnertool/acpexec/command_install.h"
#include "runnertool/acpexec/turn_runner.h"
#include "runnertool/commandops/service.h"
#include "runnertool/gitidentity/service.h"
#include "runnertool/gitops/service.h"
#include "runnertool/previewops/service.h"
#include "runnertool/projectops/service.h"
#include "runnertool/terminalops/service.h"
#include "runnertool/mcp_tool_executor.h"
#include "runnertool/watchops/service.h"

namespace kelvara::cmd {
namespace {

// Returns an owned copy, so the result stays valid when the argument is a temporary, as with a
// value taken from a parsed query.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Steps that run when serving ends, the last added first; each failure is
// joined after the error already returned.
class Deferred {
 public:
  void Add(std::function<base::Status()> step) { steps_.push_back(std::move(step)); }
  // Takes the outcome of serving and runs the clean-up even when that outcome is an error. A
  // failing step doesn't stop the ones after it.
  base::Status Finish(base::Status result) {
    std::vector<base::Error> errs;
    if (!result) errs.push_back(result.error());
    while (!steps_.empty()) {
      // The step is taken off the list before it runs, and it is destroyed at the end of each
      // round. What it captured is therefore released before the next step starts.
      std::function<base::Status()> step = std::move(steps_.back());
      steps_.pop_back();
      if (base::Status st = step(); !st) errs.push_back(st.error());
    }
    return base::JoinStatus(errs);
  }

 private:
  std::vector<std::function<base::Status()>> steps_;
};

// A one-shot event that has fired.
std::shared_ptr<const base::Signal> FiredSignal() {
  // Built and fired once, on first use, then shared by all callers.
  static const std::shared_ptr<base::Signal> fired = [] {
    auto s = std::make_shared<base::Signal>();
    s->Fire();
    return s;
  }();
  return fired;
}

// The Client as the reconnect loop's connection. The usage handler is
// unbound before the Client goes.
class ClientConnection final : public RunnerDialConnection {
 public:
  ClientConnection(std::shared_ptr<runner::Client> client, std::shared_ptr<runner::UsageLogHandler> usage)
      : client_(std::move(client)), usage_(std::move(usage)) {}
  // Covers a connection dropped without Close. After Close this is a second Unbind on the same
  // handler.
  ~ClientConnection() override { usage_->Unbind(); }

  base::Status Close() override {
    // The client is closed while the handler is still bound, and its status is kept so that
    // unbinding can't hide a failed close.
    base::Status st = client_->Close();
    usage_->Unbind();
    return st;
  }
  std::shared_ptr<const base::Signal> Done() override {
    std::shared_ptr<const base::Signal> done = client_->Done();
    // The reconnect loop waits on this signal without a null check. A client with no signal
    // therefore counts as a link that has already ended, and the loop goes on to redial.
    return done != nullptr ? done : FiredSignal();
  }
  base::Status Redial(const base::Context& ctx) override { return client_->Redial(ctx); }

 private:
  const std::shared_ptr<runner::Client> client_;
  const std::shared_ptr<runner::UsageLogHandler> usage_;
};

// The flags of `runner serve`.
struct ServeFlags {
  std::string engine_url;
  std::string runner_id;
  bool acp = false;
  // Reaches the ACP options alone, so it has no effect without --acp.
  bool trust_all_paths = false;
  bool conformance = false;
  std::string conformance_output;
  std::string conformance_source_sha;
  std::string conformance_target;
  std::string conformance_host_os;
  std::string conformance_host_arch;
  std::string conformance_network_probe_address;
};

// The flag set stores pointers into f, so f must outlive the parsing.
void DefineServeFlags(base::FlagSet& flags, ServeFlags& f) {
  flags.StringVar(&f.engine_url, "engine-url", "",
                  "Engine WS URL, e.g. ws://127.0.0.1:8080/internal/runner/connect");
  flags.StringVar(&f.runner_id, "runner-id", "",
                  "Runner dial-in connection id (the connection identity, not a workspace)");
  flags.BoolVar(&f.acp, "acp", false, "Enable ACP turn execution (stateful agents: claude-code-acp, codex, …)");
  flags.BoolVar(&f.trust_all_paths, "trust-all-paths", false,
                "Disable the ACP capability handler's work-dir path security check (trusted single-tenant runs)");
  flags.BoolVar(&f.conformance, "managed-runtime-conformance", false,
                "run installed managed-runtime conformance and exit");
  flags.StringVar(&f.conformance_output, "conformance-output", "", "managed-runtime conformance JSON output path");
  flags.StringVar(&f.conformance_source_sha, "conformance-source-sha", "", "exact managed-runtime source SHA");
  flags.StringVar(&f.conformance_target, "conformance-target", "", "exact managed-runtime target");
  flags.StringVar(&f.conformance_host_os, "conformance-host-os", "", "expected native host OS");
  flags.StringVar(&f.conformance_host_arch, "conformance-host-arch", "", "expected native host architecture");
  flags.StringVar(&f.conformance_network_probe_address, "conformance-network-probe-address", "",
                  "preflight-proven direct-egress control address");
}

// Everything start-up found out before the dial options are built.
struct ServeStart {
  RunnerLaunchConfig launch;
  RunnerPlace place = RunnerPlace::kDialIn;
  // Zero means that the engine URL names no generation; a positive value makes this an activation
  // launch.
  std::int64_t activation_generation = 0;
  RunnerRuntime runtime;
  RunnerProcessIdentity identity;
  // Filled on every launch, though an activation launch sends its own identity instead.
  runner::MeasuredRuntimeHelloIdentity measured;
  // Set when the generation is positive. Later steps test this field to tell the two kinds of
  // launch apart.
  std::optional<runner::ActivationHelloIdentity> activation;
  std::shared_ptr<runner::RuntimeOwner> owner;  // where the place needs one
  bool acp = false;
  bool trust_all_paths = false;
};

// Who this runner is, and the checks its place and activation demand.
base::Status ResolveIdentities(ServeStart& s, const LookupEnv& lookup, const ServeWiring& wiring) {
  // Comes first because the activation identity below includes this instance id.
  KV_ASSIGN_OR_RETURN(s.identity, RunnerProcessIdentityForLaunch(wiring.random, lookup));
  const bool activation = s.activation_generation > 0;
  if (activation && !RunnerEngineURLIsEphemeral(s.launch.engine_url)) {
    return base::Unexpected("activation Runner requires an ephemeral Engine URL");
  }
  // Also runs for an activation launch, where it still proves that the digest belongs to the
  // inventory.
  KV_ASSIGN_OR_RETURN(s.measured, MeasuredRuntimeHelloIdentity(s.runtime.inventory_digest, s.runtime.inventory));
  if (activation) {
    KV_ASSIGN_OR_RETURN(s.activation, ActivationHelloIdentityFromEnvironment(
                                          lookup, s.identity.instance_id, s.activation_generation,
                                          s.runtime.source_sha, s.runtime.inventory_digest, s.runtime.inventory));
  }
  return base::Ok();
}

// The dial options in their fixed order. Services, factories and stores
// whose components this build lacks are left unconfigured (the Client then
// answers their requests as not configured).
base::Result<std::vector<runner::DialOption>> ServeDialOptions(
    const ServeStart& s, const LookupEnv& lookup, const base::Context& ctx,
    const std::shared_ptr<runner::UsageLogHandler>& usage, Deferred& deferred) {
  std::vector<runner::DialOption> options;
  options.push_back(runner::WithUsageLogForwarding(usage));
  options.push_back(runner::WithProcessWorkAdmission(std::make_shared<runner::RuntimeWorkAdmission>()));
  options.push_back(runner::WithDurableTurnDispatchJournal());
  options.push_back(runner::WithToolExecutorFactory(runnertool::NewMCPToolExecutor));
  // A managed sandbox keeps attachments on its workspace volume; elsewhere
  // the empty root means the default folder below the home folder.
  options.push_back(runner::WithAttachmentStore(std::make_shared<runnerservices::AttachmentStore>(
      runnerservices::AttachmentStore{s.place == RunnerPlace::kManagedSandbox ? "/workspace/attachments" : ""})));
  options.push_back(runner::WithProjectService(
      projectops::New({projectops::WithManagedCloneRoot(EnvValue(lookup, "KELVARA_RUNNER_WORKSPACES_ROOT"))})));
  options.push_back(runner::WithFileService(fsops::New()));
  options.push_back(runner::WithGitService(gitops::New()));
  options.push_back(runner::WithCommandService(commandops::New()));
  options.push_back(runner::WithSkillService(skillops::New()));
  options.push_back(runner::WithTerminalService(terminalops::New()));
  options.push_back(runner::WithWatchService(watchops::New()));
  // The owner is null for a plain dial-in and for a device without activation.
  if (s.owner != nullptr) options.push_back(runner::WithRuntimeOwner(s.owner));
  if (s.place == RunnerPlace::kDevice) options.push_back(runner::WithoutSandboxDiagnostics());
  if (s.place == RunnerPlace::kManagedSandbox) {
    runner::MemoryStopFunc stop = runner::StartMemoryStopObserver(ctx, logging::Default());
    // The observer outlives this function, so its stop function is deferred. It runs after the ACP
    // shutdown or client close that may be added later.
    deferred.Add([stop] {
      stop();
      return base::Ok();
    });
    // A failure here is only logged, whereas a failing git identity service on the next step ends
    // the start-up.
    LinkSandboxTerminalCommand({}, logging::Default());
    KV_ASSIGN_OR_RETURN(std::shared_ptr<gitidentity::Service> identity, gitidentity::New());
    options.push_back(runner::WithGitIdentityService(std::move(identity)));
  }
  options.push_back(runner::WithRuntimeBundleSHA256(s.runtime.bundle_sha256));
  options.push_back(
      runner::WithSandboxGatewayCA(platform::ProcessEnvironment().Get("KELVARA_SANDBOX_GATEWAY_CA_PEM")));
  options.push_back(s.identity.option);
  options.push_back(RunnerHostProcessIdentityForCurrentProcess().option);
  // Exactly one of the two identities is sent: the activation's where there is one, else the
  // measured one.
  if (s.activation) {
    options.push_back(runner::WithActivationHelloIdentity(*s.activation));
  } else {
    options.push_back(runner::WithMeasuredRuntimeHelloIdentity(s.measured));
  }
  // Without a token the option is left out altogether, instead of passing an empty one.
  if (std::string token = EnvValue(lookup, "KELVARA_RUNNER_TOKEN"); !token.empty()) {
    options.push_back(runner::WithConnectToken(std::move(token)));
  }
  return options;
}

// After the ACP turn runner, managed sandbox only: the preview forwarder. A
// forwarder that does not start leaves the runner without previews.
base::Status AddPreviewService(std::vector<runner::DialOption>& options, const ServeStart& s,
                               const base::Context& ctx) {
  if (s.place != RunnerPlace::kManagedSandbox || s.owner == nullptr) return base::Ok();
  std::shared_ptr<previewops::Service> preview = previewops::New();
  // Previews are optional, so a failed start is logged and answered with Ok, and the option is
  // never added.
  if (auto started = preview->Start(ctx); !started) {
    // Null when the error carries no start code; the log then falls back to the general failure
    // code.
    const previewops::StartError* code = previewops::FindStartError(started.error());
    logging::Default().Warn("preview forwarder unavailable",
                            {{"event", "preview_forwarder_unavailable"},
                             {"failure_code", code != nullptr ? code->code : "preview_forwarder_start_failed"},
                             {"error", started.error()}});
    return base::Ok();
  }
  // The owner must know how to stop the forwarder before the forwarder is offered to the client.
  // The shutdown uses a background context because ctx may have been cancelled by the time it
  // runs.
  if (auto added = s.owner->AddShutdown([preview] { return preview->Shutdown(base::Context::Background()); });
      !added) {
    std::vector<base::Error> errs{added.error()};
    // The owner did not take the shutdown, so the forwarder already started is stopped here. A
    // failure to stop is joined to the first error.
    if (auto stopped = preview->Shutdown(base::Context::Background()); !stopped) errs.push_back(stopped.error());
    return base::Unexpected(base::Join(std::move(errs)));
  }
  options.push_back(runner::WithPreviewService(preview));
  return base::Ok();
}

// With --acp, the ACP turn runner: one agent process per chat. It is shut
// down with the runtime owner where there is one, else when serving ends.
base::Status AddACPTurnRunner(std::vector<runner::DialOption>& options, const ServeStart& s,
                              const LookupEnv& lookup, Deferred& deferred) {
  if (!s.acp) return base::Ok();
  acpexec::RunnerOptions o = ServeACPRunnerOptions(s.place, s.trust_all_paths, lookup);
  // Built from the logger, place and skills already in o, so it has to come before o is moved into
  // the runner.
  KV_ASSIGN_OR_RETURN(o.agent_starts, ServeAgentStarts(o));
  std::shared_ptr<acpexec::ChatBridgeTable> bridges = acpexec::ChatBridgeTable::New(o.logger, o.sandbox_gateway);
  o.chat_bridges = bridges;
  std::shared_ptr<acpexec::Runner> acp = acpexec::Runner::New(std::move(o));
  // The runner and the bridge table need each other. The table goes into the runner's options
  // first, and the finished runner's manager is attached to it afterwards.
  bridges->AttachAgents(acpexec::ManagerAgentControl(acp->GetManager()));
  // Holds its own reference, which keeps the runner alive for the shutdown after acp is moved into
  // the options below.
  auto shutdown = [acp] { return acp->ShutdownAndWait(); };
  // Exactly one party shuts the runner down: the deferred steps without an owner, the owner with
  // one. If the owner refuses the step, the runner is stopped right here.
  if (s.owner == nullptr) {
    deferred.Add(shutdown);
  } else if (auto added = s.owner->AddShutdown(shutdown); !added) {
    std::vector<base::Error> errs{added.error()};
    if (auto stopped = acp->ShutdownAndWait(); !stopped) errs.push_back(stopped.error());
    return base::Unexpected(base::Join(std::move(errs)));
  }
  options.push_back(runner::WithACPTurnRunner(std::move(acp)));
  return base::Ok();
}

// One dial; the runner lives until its link ends or a signal arrives.
base::Status ConnectOnce(const base::Context& ctx, const ServeStart& s, std::vector<runner::DialOption> options,
                         const std::shared_ptr<runner::UsageLogHandler>& usage, Deferred& deferred) {
  auto client = runner::Client::Dial(ctx, s.launch.engine_url, s.launch.runner_id, RunnerAdapterFactory(),
                                     std::move(options));
  if (!client) {
    // No connection exists to unbind the usage handler later, so it is done at once.
    usage->Unbind();
    return base::Unexpected(client.error());
  }
  std::shared_ptr<runner::Client> c = *client;
  // Added last, so the client is closed before the ACP runner is shut down and before the default
  // logger is put back.
  deferred.Add([c, usage] {
    base::Status st = c->Close();
    usage->Unbind();
    return st;
  });
  std::shared_ptr<const base::Signal> done = c->Done();
  // A link that ends and a signal that arrives both lead to Ok. The command fails after this point
  // only if a clean-up step does.
  if (done != nullptr) done->Wait(ctx);
  return base::Ok();
}

// The reconnect loop; every redial asks the endpoint afresh.
base::Status ConnectWithReconnects(const base::Context& ctx, const ServeStart& s,
                                   std::vector<runner::DialOption> options,
                                   const std::shared_ptr<runner::UsageLogHandler>& usage,
                                   const ServeWiring& wiring) {
  runner::RedialEndpointFunc endpoint;
  if (s.place == RunnerPlace::kManagedSandbox) {
    // Values are captured by copy, since the client's options keep this function too. The callback
    // is read again on each call, so a moved engine host is picked up at the next redial.
    endpoint = [url = s.launch.engine_url, id = s.identity.instance_id,
                read = wiring.read_callback](const base::Context&) { return RunnerCallbackURL(url, id, read); };
  } else {
    // Outside a managed sandbox there is no callback to read, and the URL from the launch is used
    // each time.
    endpoint = [url = s.launch.engine_url](const base::Context&) -> base::Result<std::string> { return url; };
  }
  options.push_back(runner::WithRedialEndpoint(endpoint));
  const runner::AdapterFactory adapters = RunnerAdapterFactory();
  // Captures locals by reference, which works because the loop below runs to its end before this
  // function returns.
  RunnerDialFunc dial = [&](const base::Context& dial_ctx) -> base::Result<std::shared_ptr<RunnerDialConnection>> {
    KV_ASSIGN_OR_RETURN(std::string url, endpoint(dial_ctx));
    // The options are copied and not moved, because a failed first dial is repeated with the same
    // set.
    auto client = runner::Client::Dial(dial_ctx, url, s.launch.runner_id, adapters, options);
    if (!client) {
      // The handler is unbound after a failed attempt as well, as no ClientConnection exists to do
      // it.
      usage->Unbind();
      return base::Unexpected(client.error());
    }
    return std::make_shared<ClientConnection>(*client, usage);
  };
  return RunRunnerReconnectLoop(ctx, dial, kInitialReconnectBackoff, logging::Default());
}

// The rest of the start-up and the link, under the signal context.
base::Status ServeUnderSignals(const base::Context& ctx, ServeStart& s, const LookupEnv& lookup,
                               const ServeWiring& wiring, Deferred& deferred) {
  KV_RETURN_IF_ERROR(ResolveIdentities(s, lookup, wiring));
  if (s.place == RunnerPlace::kManagedSandbox || s.activation) {
    // Refused on this build; the runner stops here.
    KV_ASSIGN_OR_RETURN(s.owner,
                        runner::OpenRuntimeOwner(s.launch.engine_url, s.launch.runner_id, s.identity.instance_id));
    // Added before the logger, ACP and client steps, so the owner is closed after all of them.
    deferred.Add([owner = s.owner] { return owner->Close(); });
  }

  const logging::Logger previous = logging::Default();
  // The usage handler wraps the handler in use so far and becomes the default logger. This must
  // precede the option building below, where several parts pick up logging::Default().
  std::shared_ptr<runner::UsageLogHandler> usage = runner::NewUsageLogHandler(previous.handler());
  const logging::Logger replaced = logging::SetDefault(logging::Logger(usage));
  // Puts the earlier logger back once the steps added after this one have finished, so their
  // messages still pass through the usage handler.
  deferred.Add([replaced] {
    logging::SetDefault(replaced);
    return base::Ok();
  });

  KV_ASSIGN_OR_RETURN(std::vector<runner::DialOption> options, ServeDialOptions(s, lookup, ctx, usage, deferred));
  KV_RETURN_IF_ERROR(AddACPTurnRunner(options, s, lookup, deferred));
  KV_RETURN_IF_ERROR(AddPreviewService(options, s, ctx));
  // A plain dial-in gets one connection and exits when it ends. A device, a managed sandbox and
  // any activation launch reconnect instead.
  if (s.place == RunnerPlace::kDialIn && !s.activation) {
    return ConnectOnce(ctx, s, std::move(options), usage, deferred);
  }
  return ConnectWithReconnects(ctx, s, std::move(options), usage, wiring);
}

base::Status Serve(const ServeFlags& f, const LookupEnv& lookup, const ServeWiring& wiring) {
  ServeStart s;
  s.launch = ResolveRunnerLaunchConfigWithEnvironment(f.engine_url, f.runner_id, lookup);
  if (s.launch.engine_url.empty() || s.launch.runner_id.empty()) {
    return base::Unexpected("--engine-url and --runner-id are required");
  }
  s.place = RunnerPlaceOf(s.launch.engine_url, lookup);
  s.acp = f.acp;
  s.trust_all_paths = f.trust_all_paths;
  // An engine URL that can't be parsed fails here, although RunnerPlaceOf has already quietly
  // taken it for a dial-in.
  KV_ASSIGN_OR_RETURN(s.activation_generation, ActivationGenerationFromEngineURL(s.launch.engine_url));
  KV_ASSIGN_OR_RETURN(s.runtime, ResolveRunnerRuntime(*wiring.agent_programs));

  auto signals = platform::SignalContext::Install(base::Context::Background());
  if (!signals) return base::Unexpected(signals.error());
  // Shared, because the deferred step below keeps a reference of its own.
  std::shared_ptr<platform::SignalContext> held(std::move(*signals));
  Deferred deferred;
  // Added first and therefore run last, so signals stay under this context's control during the
  // whole clean-up.
  deferred.Add([held] {
    held->Stop();
    return base::Ok();
  });
  // The argument is evaluated before Finish starts, so all steps added while serving are on the
  // list by then.
  return deferred.Finish(ServeUnderSignals(held->context(), s, lookup, wiring, deferred));
}

}  // namespace

// A flag wins over its environment variable. A flag of blanks counts as not given, since both are
// trimmed before the test. Either value may still be empty on return, and Serve refuses that.
RunnerLaunchConfig ResolveRunnerLaunchConfigWithEnvironment(std::string_view engine_url_flag,
                                                            std::string_view runner_id_flag,
                                                            const LookupEnv& lookup) {
  RunnerLaunchConfig c{Trimmed(engine_url_flag), Trimmed(runner_id_flag)};
  if (c.engine_url.empty()) c.engine_url = EnvTrimmed(lookup, "KELVARA_ENGINE_WS_URL");
  if (c.runner_id.empty()) c.runner_id = EnvTrimmed(lookup, "KELVARA_RUNNER_ID");
  return c;
}

// Demands exactly one id that isn't blank. A URL that repeats runner_admission_id is not managed,
// and neither is one that can't be parsed.
bool RunnerEngineURLNamesManagedAdmission(std::string_view engine_url) {
  auto u = base::ParseURL(engine_url);
  if (!u) return false;
  const base::Values query = u->Query();
  const std::vector<std::string>& ids = query.All("runner_admission_id");
  return ids.size() == 1 && !base::TrimSpace(ids.front()).empty();
}

// The URL decides first. Without an admission id the place is kDialIn whatever the environment
// says; with one, KELVARA_RUNNER_PLACE=device gives kDevice, and an unset or different value gives
// kManagedSandbox.
RunnerPlace RunnerPlaceOf(std::string_view engine_url, const LookupEnv& lookup) {
  if (!RunnerEngineURLNamesManagedAdmission(engine_url)) return RunnerPlace::kDialIn;
  return EnvTrimmed(lookup, "KELVARA_RUNNER_PLACE") == "device" ? RunnerPlace::kDevice
                                                                 : RunnerPlace::kManagedSandbox;
}

// A missing or blank value gives 0, which stands for no activation. For this reason an explicit
// "0" is an error, as are "-3" and "7x", while "7" gives 7.
base::Result<std::int64_t> ActivationGenerationFromEngineURL(std::string_view engine_url) {
  KV_ASSIGN_OR_RETURN(base::URL u, base::ParseURL(engine_url));
  const std::string value = Trimmed(u.Query().Get("activation_generation"));
  if (value.empty()) return 0;
  auto n = base::ParseInt(value, 10, 64);
  if (!n || *n <= 0) return base::Unexpected("activation_generation must be a positive integer");
  return *n;
}

// Accepts just "1", with blanks around it allowed. "true" or an unparsable URL gives false.
bool RunnerEngineURLIsEphemeral(std::string_view engine_url) {
  auto u = base::ParseURL(engine_url);
  return u && Trimmed(u->Query().Get("ephemeral")) == "1";
}

RandomSource CryptoRandomSource() {
  return [](std::span<unsigned char> out) -> base::Status {
    if (!platform::FillRandom(out)) return base::Unexpected("crypto/rand: the random source failed");
    return base::Ok();
  };
}

// Draws 32 random bytes and encodes them as unpadded base64url: 256 bits at 6 bits a character
// make 43 characters. An empty source means the system's random source. The alphabet of letters,
// digits, '-' and '_' is also what RunnerCallbackURL accepts.
base::Result<std::string> NewRunnerProcessInstanceID(const RandomSource& random) {
  std::string bytes(32, '\0');
  const RandomSource source = random ? random : CryptoRandomSource();
  if (base::Status st = source(std::span<unsigned char>(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
      !st) {
    return base::Unexpected(base::Wrap(st.error(), "generate Runner process instance identity"));
  }
  return base::Base64RawURLEncode(bytes);
}

base::Result<RunnerProcessIdentity> RunnerProcessIdentityForOSProcess(const RandomSource& random) {
  KV_ASSIGN_OR_RETURN(std::string id, NewRunnerProcessInstanceID(random));
  // The id is kept next to the option because the runtime owner, the activation identity and the
  // callback path need it as text.
  return RunnerProcessIdentity{id, runner::WithRunnerProcessInstanceID(id)};
}

base::Result<RunnerProcessIdentity> RunnerProcessIdentityForLaunch(const RandomSource& random,
                                                                   const LookupEnv& lookup) {
  // A variable that is set is binding: if its value isn't valid the launch fails, and no random id
  // takes its place.
  if (!EnvPresent(lookup, "KELVARA_RUNNER_PROCESS_INSTANCE_ID")) return RunnerProcessIdentityForOSProcess(random);
  std::string id = EnvTrimmed(lookup, "KELVARA_RUNNER_PROCESS_INSTANCE_ID");
  if (!runnerproto::IsRunnerProcessInstanceID(id)) {
    return base::Unexpected("KELVARA_RUNNER_PROCESS_INSTANCE_ID is invalid");
  }
  return RunnerProcessIdentity{id, runner::WithRunnerProcessInstanceID(id)};
}

RunnerHostProcessIdentity RunnerHostProcessIdentityForCurrentProcess() {
  std::string pid = base::Itoa(platform::ProcessID());
  return RunnerHostProcessIdentity{pid, runner::WithRunnerHostProcessID(pid)};
}

// Computes the digest from the inventory again and compares it with the expected one, ignoring
// blanks around the latter. The identity returned carries the computed digest.
base::Result<runner::MeasuredRuntimeHelloIdentity> MeasuredRuntimeHelloIdentity(
    std::string_view expected_digest, const runnerproto::RuntimeComponentInventory& inventory) {
  auto digest = runnerproto::DigestRuntimeComponentInventory(inventory);
  if (!digest) return base::Unexpected(base::Wrap(digest.error(), "validate measured RuntimeBundle inventory"));
  if (*digest != base::TrimSpace(expected_digest)) {
    return base::Unexpected("measured RuntimeBundle inventory digest does not match");
  }
  return runner::MeasuredRuntimeHelloIdentity{inventory.runtime_source_sha, inventory, *digest};
}

// Nothing is trimmed on the caller's behalf: "a" passes, while " a", "a b" and the empty text are
// refused.
bool ValidRuntimeTemplateSelector(std::string_view selector) {
  return !selector.empty() && base::TrimSpace(selector) == selector &&
         selector.find_first_of("\r\n\t ") == std::string_view::npos;
}

base::Result<runner::ActivationHelloIdentity> ActivationHelloIdentityFromEnvironment(
    const LookupEnv& lookup, std::string_view instance_id, std::int64_t activation_generation,
    std::string_view source_sha, std::string_view inventory_digest,
    const runnerproto::RuntimeComponentInventory& inventory) {
  // LookupEnv may be empty, and calling an empty function would throw, so this is checked first.
  if (!lookup) return base::Unexpected("activation Runner requires KELVARA_RUNTIME_TEMPLATE_REF");
  // Read without trimming, so that stray blanks are refused by the check below and not silently
  // dropped.
  std::optional<std::string> ref = lookup("KELVARA_RUNTIME_TEMPLATE_REF");
  if (!ref || !ValidRuntimeTemplateSelector(*ref)) {
    return base::Unexpected("activation Runner requires a canonical KELVARA_RUNTIME_TEMPLATE_REF");
  }
  return runner::ActivationHelloIdentity{
      .runner_process_instance_id = std::string(instance_id),
      .activation_generation = activation_generation,
      .runtime_template_ref = *ref,
      .runtime_source_sha = std::string(source_sha),
      .runtime_component_inventory = inventory,
      .runtime_component_inventory_digest = std::string(inventory_digest),
  };
}

std::vector<std::string> RunnerSandboxSkills(bool managed_sandbox) {
  if (!managed_sandbox) return {};
  std::vector<std::string> dirs;
  for (std::string_view name : {"kelvara", "kelvara-automation", "kelvara-factory", "kelvara-sandbox"}) {
    dirs.push_back("/opt/kelvara/skills/" + std::string(name));
  }
  return dirs;
}

// Ignores the path and reports that nothing exists, which RunnerCallbackURL takes as "no callback"
// and answers with the engine URL. It serves when the wiring supplies no reader.
base::Result<std::string> ReadRunnerCallback(std::string_view) {
  return base::Unexpected(base::ErrNotExist());
}

namespace {

// The id becomes a file name below kRunnerCallbackDir, so dots and slashes are refused along with
// anything else outside letters, digits, '_' and '-'. The length must be 1 to 128.
bool ValidCallbackIdentity(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The "origin" text of a callback file, or nullopt when the content is not
// a JSON object with that text field.
std::optional<std::string> CallbackOrigin(std::string_view bytes) {
  auto v = base::Decode<base::JsonValue>(bytes, base::DecodeMode::kLenient);
  if (!v || !v->IsObject()) return std::nullopt;
  const base::JsonValue* origin = v->Find("origin");
  if (origin == nullptr || !origin->IsString()) return std::nullopt;
  return origin->AsString();
}

bool ValidCallbackOrigin(const base::URL& u) {
  return u.scheme == "https" && !u.host.empty() && !u.user.has_value() && (u.path.empty() || u.path == "/") &&
         u.raw_query.empty() && !u.force_query && u.fragment.empty() && u.opaque.empty();
}

}  // namespace

base::Result<std::string> RunnerCallbackURL(std::string_view engine_url, std::string_view instance_id,
                                            const RunnerCallbackReader& read) {
  if (!ValidCallbackIdentity(instance_id)) return base::Unexpected("invalid Runner callback identity");
  const RunnerCallbackReader reader = read ? read : RunnerCallbackReader(ReadRunnerCallback);
  auto bytes = reader(std::string(kRunnerCallbackDir) + std::string(instance_id) + ".json");
  if (!bytes) {
    // A missing callback is the normal case and returns the URL untouched, before the wss check
    // below. Any other read error fails the dial, which the reconnect loop then retries.
    if (base::Is(bytes.error(), base::ErrNotExist())) return std::string(engine_url);
    return base::Unexpected("Runner callback could not be read");
  }
  // Checked before decoding, so oversized content is never parsed.
  if (bytes->size() > kRunnerCallbackMaxBytes) return base::Unexpected("invalid Runner callback");
  std::optional<std::string> origin_text = CallbackOrigin(*bytes);
  if (!origin_text) return base::Unexpected("invalid Runner callback");
  auto origin = base::ParseURL(*origin_text);
  if (!origin || !ValidCallbackOrigin(*origin)) return base::Unexpected("invalid Runner callback origin");
  auto engine = base::ParseURL(engine_url);
  if (!engine || engine->scheme != "wss") return base::Unexpected("invalid initial Runner callback");
  base::URL out = *engine;
  out.host = origin->host;
  return out.String();
}

// Without an adapter spec the provider, protocol and base URL keep their defaults and only the key
// is set. RunnerAdapterFactory refuses such a dispatch before calling this.
llm::AdapterConfig AdapterConfigForDispatch(const runnerproto::DispatchTurn& dispatch) {
  llm::AdapterConfig c;
  if (dispatch.llm_adapter) {
    c.provider = dispatch.llm_adapter->provider;
    c.protocol = dispatch.llm_adapter->protocol;
    c.base_url = dispatch.llm_adapter->base_url;
  }
  c.api_key = dispatch.byok_key;
  return c;
}

const base::Error& ErrMissingLLMAdapterSpec() {
  // One object, created on first use and handed out by reference, so callers all get the same
  // error.
  static const base::Error e("direct-model dispatch is missing the LLM adapter spec");
  return e;
}

// The adapter is chosen per dispatch. The returned function captures nothing, so it can be copied
// and kept for any length of time.
runner::AdapterFactory RunnerAdapterFactory() {
  return [](const runnerproto::DispatchTurn& dispatch) -> base::Result<std::shared_ptr<runner::LLMAdapter>> {
    if (!dispatch.llm_adapter) return base::Unexpected(ErrMissingLLMAdapterSpec());
    return llm::NewAdapter(AdapterConfigForDispatch(dispatch));
  };
}

void LinkSandboxTerminalCommand(const acpexec::CommandInstallSystem& system, const logging::Logger& logger) {
  // Run as a lambda so that the macro's early return ends in `linked`. Failing to find the
  // executable and failing to install it then share the one warning, and start-up goes on.
  base::Result<std::string> linked = [&]() -> base::Result<std::string> {
    KV_ASSIGN_OR_RETURN(std::string executable,
                        system.executable ? system.executable() : acpexec::RunnerExecutablePath());
    return acpexec::InstallKelvaraCommand(executable, system);
  }();
  if (!linked) {
    logger.Warn("the sandbox's terminals keep the template's kelvara",
                {{"event", "kelvara_command_unavailable"}, {"error", linked.error()}});
  }
}

ManagedRuntimeConformanceRun InstalledRuntimeConformance() {
  return [](const base::Context& ctx, std::string_view source_sha, std::string_view target,
            std::string_view host_os, std::string_view host_arch, std::string_view probe,
            const std::string& root, std::vector<std::string> env)
             -> base::Result<acpexec::ManagedRuntimeConformanceEvidence> {
    // A new installer is made for each run, from the root and environment the caller passes.
    std::shared_ptr<agentprograms::Installer> installer =
        agentprograms::NewInstaller(root, std::move(env), logging::Default());
    return acpexec::RunManagedRuntimeConformance(ctx, source_sha, target, host_os, host_arch, probe,
                                                 std::move(installer));
  };
}

base::Status RunManagedRuntimeConformanceCommand(const base::Context& ctx, std::string_view output,
                                                 std::string_view source_sha, std::string_view target,
                                                 std::string_view host_os, std::string_view host_arch,
                                                 std::string_view network_probe_address,
                                                 const AgentPrograms& programs,
                                                 const ManagedRuntimeConformanceRun& run) {
  const std::string path(base::TrimSpace(output));
  if (path.empty()) return base::Unexpected("--conformance-output is required");
  KV_ASSIGN_OR_RETURN(RunnerRuntime runtime, ResolveRunnerRuntime(programs));
  // An exact comparison, made before anything is installed or run, so evidence is never gathered
  // for a build other than the one asked for. The caller trims the flag.
  if (source_sha != runtime.source_sha) {
    return base::Unexpected(
        fmt::format("this Runner was built from {}, not the requested {}", runtime.source_sha, source_sha));
  }
  KV_ASSIGN_OR_RETURN(std::string root, RunnerProgramsRoot());
  KV_ASSIGN_OR_RETURN(acpexec::ManagedRuntimeConformanceEvidence evidence,
                      run(ctx, source_sha, target, host_os, host_arch, network_probe_address, root,
                          programs.InstallEnvironment(platform::ProcessEnvironment().List())));
  // The run supplies the evidence, and the fields that identify this runner are filled in here
  // from the runtime resolved above.
  evidence.runner_sha256 = runtime.bundle_sha256;
  // This text and the next one equal kStartupContract and kProjectionContract. A change to either
  // constant must be made here too, or the evidence and the version output would disagree.
  evidence.startup_contract_version = "runner-startup-v1";
  evidence.projection_contract_version = "provider-credential-projection-v1";
  evidence.runtime_component_inventory = runtime.inventory;
  evidence.runtime_component_inventory_digest = runtime.inventory_digest;
  KV_ASSIGN_OR_RETURN(std::string record, base::Encode(evidence));
  platform::FileSystem& fs = platform::DefaultFileSystem();
  // The output folder is created only after the run has succeeded and been encoded, so an earlier
  // failure leaves no record behind.
  KV_RETURN_IF_ERROR(fs.MkdirAll(base::filepath::Dir(path), 0755));
  return fs.WriteFile(path, record + "\n", 0600);
}

// Keeps one connection going until ctx ends. A failed dial or redial is logged and retried, never
// returned, so the result is Ok or the error of the final Close.
base::Status RunRunnerReconnectLoop(const base::Context& ctx, const RunnerDialFunc& dial,
                                    base::Duration initial_backoff, const logging::Logger& logger,
                                    const BackoffWait& wait) {
  // A zero or negative wait would retry without pause, so the default takes its place.
  const base::Duration initial = initial_backoff > base::Duration() ? initial_backoff : kInitialReconnectBackoff;
  // The wait must return true when the context ended and false when the time has passed; the loop
  // closes and leaves on true.
  const BackoffWait sleep = wait ? wait : BackoffWait([](const base::Context& c, base::Duration d) {
    return c.WaitFor(d.ToChrono());
  });
  std::shared_ptr<RunnerDialConnection> conn;
  auto close = [&conn]() -> base::Status { return conn != nullptr ? conn->Close() : base::Ok(); };
  base::Duration backoff = initial;
  while (!ctx.Done()) {
    const std::string_view phase = conn != nullptr ? "redial" : "dial";
    base::Status st = base::Ok();
    // Once a first dial has succeeded its connection is kept for good. Later rounds redial that
    // object, even after a redial has failed.
    if (conn != nullptr) {
      st = conn->Redial(ctx);
    } else if (auto dialled = dial(ctx)) {
      conn = *dialled;
    } else {
      st = base::Unexpected(dialled.error());
    }
    if (!st) {
      logger.Warn("runner dial failed; retrying", {{"error", st.error()}, {"phase", phase}, {"retry_in", backoff}});
    } else {
      // Blocks for the life of the link. False means that ctx ended first; true means that the
      // link ended and a redial is due.
      if (!conn->Done()->Wait(ctx)) return close();
      // A link that came up clears the earlier failures, so the wait grows from the start again.
      backoff = initial;
    }
    // Also waits after a link that had worked, so an engine that accepts and drops at once isn't
    // dialled in a tight loop.
    if (sleep(ctx, backoff)) return close();
    // With a first wait of d, failures in a row wait d, 2d, 4d and so on up to
    // kMaxReconnectBackoff. When a link ends the wait is d, and a redial that then fails waits 2d.
    backoff = std::min(backoff * 2, kMaxReconnectBackoff);
  }
  return close();
}

acpexec::RunnerOptions ServeACPRunnerOptions(RunnerPlace place, bool trust_all_paths, const LookupEnv& lookup) {
  acpexec::RunnerOptions o;
  o.logger = logging::Default();
  o.trust_all_paths = trust_all_paths;
  o.attachment_root = place == RunnerPlace::kManagedSandbox ? "/workspace/attachments" : "";
  // Skills are offered in a managed sandbox and nowhere else; for other places the list is empty.
  o.sandbox_skills = RunnerSandboxSkills(place == RunnerPlace::kManagedSandbox);
  o.device_runner = place == RunnerPlace::kDevice;
  // The URL decides whether there is a gateway at all. Without it the token is not read, and
  // sandbox_gateway stays unset.
  if (std::string url = EnvValue(lookup, "KELVARA_SANDBOX_GATEWAY_URL"); !url.empty()) {
    o.sandbox_gateway = acpexec::SandboxGateway{std::move(url), EnvValue(lookup, "KELVARA_SANDBOX_GATEWAY_MCP_TOKEN")};
  }
  return o;
}

base::Result<std::shared_ptr<acpexec::ProgramInstalls>> DefaultProgramInstalls(const logging::Logger& logger) {
  KV_ASSIGN_OR_RETURN(std::string root, RunnerProgramsRoot());
  // The installer gets an environment derived from that of this process, not from the lookup
  // passed to the command.
  std::shared_ptr<agentprograms::Installer> installer = agentprograms::NewInstaller(
      root, agentprograms::InstallEnvironment(platform::ProcessEnvironment().List()), logger);
  return acpexec::InstallerPrograms(std::move(installer));
}

base::Result<std::shared_ptr<acpexec::ProgramAgentStarts>> ServeAgentStarts(const acpexec::RunnerOptions& options) {
  acpexec::AgentStartsConfig config;
  KV_ASSIGN_OR_RETURN(config.resolver.programs, DefaultProgramInstalls(options.logger));
  // Agents installed on the machine itself are considered only for a device runner; elsewhere the
  // resolver has just the installed programs.
  if (options.device_runner) config.resolver.local_agents = acpexec::LocalAgents{};
  // The runner logs the folders it drops; the starts take the same check quietly.
  config.sandbox_skills = acpexec::AvailableSandboxSkills(logging::Logger(), options.sandbox_skills);
  config.logger = options.logger;
  return std::make_shared<acpexec::ProgramAgentStarts>(std::move(config));
}

// Checks in order: flags, stray arguments, agent programs. With --managed-runtime-conformance it
// returns after that run, so --engine-url and --runner-id aren't needed there.
base::Status RunRunnerServe(const Words& words, const Stdio& stdio, const LookupEnv& lookup,
                            const ServeWiring& wiring) {
  base::FlagSet flags("kelvara runner serve");
  // Collects what the flag parser prints. It is passed to the error stream before the result is
  // tested, so usage text and messages appear for a failed parse too.
  std::ostringstream flag_output;
  flags.SetOutput(&flag_output);
  ServeFlags f;
  DefineServeFlags(flags, f);
  const base::Status parsed = flags.Parse(words);
  (void)WriteString(stdio.err, flag_output.str());
  if (!parsed) return parsed;
  if (flags.NArg() > 0) {
    return base::Unexpected(
        fmt::format("kelvara runner serve takes no arguments, only flags: {}", base::QuoteList(flags.Args())));
  }
  // Both paths below dereference this pointer.
  if (wiring.agent_programs == nullptr) return base::Unexpected("runner serve: no agent programs are wired");
  if (f.conformance) {
    // There is no signal context on this path. The texts to be compared are trimmed here, as the
    // command itself trims just the output path.
    return RunManagedRuntimeConformanceCommand(
        base::Context::Background(), f.conformance_output, Trimmed(f.conformance_source_sha),
        Trimmed(f.conformance_target), Trimmed(f.conformance_host_os), Trimmed(f.conformance_host_arch),
        Trimmed(f.conformance_network_probe_address), *wiring.agent_programs,
        wiring.conformance ? wiring.conformance : InstalledRuntimeConformance());
  }
  return Serve(f, lookup, wiring);
}

}  // namespace kelvara::cmd
