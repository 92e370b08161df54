/*
 * Connects a runner to its engine over a WebSocket that carries JSON-RPC, and manages the tasks
 * that live as long as one such connection. Dial builds a Client, applies the options, checks the
 * identity it will announce, readies journals and work admission, and then calls Connect, which
 * starts the RPC connection, sends the hello and starts the periodic reports. When the connection
 * drops, a cleanup task stops what depended on it and fires a signal; Redial and Close wait for
 * that signal before they go on. The mutex rpc_mu_ guards the current connection and what belongs
 * to it, url_mu_ guards the URLs, and the turn mutex guards the journals.
 */
#include "runner/client.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>

#include "base/filepath.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/url.h"
#include "build_info.h"
#include "logging/logger.h"
#include "paths/environment.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "runner/method_table.h"
#include "runner/sandbox_command.h"
#include "runner/turn_dispatch_journals.h"
#include "runnerproto/runner_process_identity.h"
#include "runnerproto/runner_resources.h"

namespace kelvara::runner {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The cast cuts towards zero, so 1.9 ms is reported as 1.
std::int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Uppercase digits are refused because Dial later compares digests as plain strings, where "AB"
// and "ab" would differ.
bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Just the value "1" counts, after trimming; "true" or a missing parameter means not ephemeral.
bool IsEphemeral(const base::Values& q) { return Trimmed(q.Get("ephemeral")) == "1"; }

// The environment variable wins over the built-in version, and "dev" is the last resort, so the
// hello always carries a non-empty version.
std::string RunnerVersion() {
  std::string v = Trimmed(platform::ProcessEnvironment().Get("KELVARA_RUNNER_VERSION"));
  if (!v.empty()) return v;
  // The version `kelvara --version` prints.
  std::string built = Trimmed(buildinfo::kVersion);
  // A build stamped "(devel)" has no real version number, so it is treated like an empty one.
  if (!built.empty() && built != "(devel)") return built;
  return "dev";
}

// Gives the log records of one connection the same identifying fields; callers append the event
// name and its details. The sequence number tells successive connections of one Client apart.
std::vector<logging::Attr> TraceAttrs(const ConnectionTrace& t) {
  return {logging::String("runner_id", t.runner_id), logging::String("generation_id", t.generation_id),
          logging::String("admission_id", t.admission_id),
          logging::String("process_instance_id", t.process_id),
          logging::Uint64("transport_seq", t.sequence)};
}

// The engine may ask for any positive interval; beyond what the clock can
// hold (about 292 years) the next tick simply never comes.
std::chrono::nanoseconds HeartbeatPeriod(std::chrono::seconds interval) {
  // The limit is applied while the value is still in seconds. Converting first would multiply by
  // 1,000,000,000 and overflow for anything above 9,223,372,036 seconds.
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  return std::chrono::nanoseconds(std::min(interval, kMax));
}

std::chrono::steady_clock::time_point TickAfter(std::chrono::steady_clock::time_point from,
                                                std::chrono::nanoseconds period) {
  // Compares the period with the room left on the clock instead of adding first, because the sum
  // itself could overflow.
  if (period >= std::chrono::steady_clock::time_point::max() - from) {
    return std::chrono::steady_clock::time_point::max();
  }
  return from + period;
}

// The environment and sandbox ids of an engine URL (first values, trimmed);
// both empty when it does not parse.
std::pair<std::string, std::string> PlaceIDs(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u) return {};
  base::Values q = u->Query();
  return {Trimmed(q.Get("environment_id")), Trimmed(q.Get("sandbox_id"))};
}

void Append(std::vector<std::string>& group, std::initializer_list<const char*> words) {
  for (const char* w : words) group.emplace_back(w);
}


}  // namespace

// Each sentinel is a function-local static: it is built on first use, which avoids any dependence
// on initialisation order between source files, and callers get a reference to the same object
// each time.
#define KV_SENTINEL(Name, Text)           \
  const base::Error& Name() {             \
    static const base::Error e(Text);     \
    return e;                             \
  }
KV_SENTINEL(ErrFileServiceNotConfigured, "runner client: file service is not configured")
KV_SENTINEL(ErrGitServiceNotConfigured, "runner client: git service is not configured")
KV_SENTINEL(ErrCommandServiceNotConfigured, "runner client: command service is not configured")
KV_SENTINEL(ErrProjectServiceNotConfigured, "runner client: project service is not configured")
KV_SENTINEL(ErrSkillServiceNotConfigured, "runner client: skill service is not configured")
KV_SENTINEL(ErrTerminalServiceNotConfigured, "runner client: terminal service is not configured")
KV_SENTINEL(ErrWatchServiceNotConfigured, "runner client: watch service is not configured")
KV_SENTINEL(ErrPreviewServiceNotConfigured, "runner client: preview service is not configured")
KV_SENTINEL(ErrProcessListerNotConfigured, "runner client: process lister is not configured")
KV_SENTINEL(ErrACPRunnerNotConfigured, "runner client: ACP runner is not configured")
#undef KV_SENTINEL

namespace {

// Writes the certificate file and then rebuilds the system store. The order matters because
// update-ca-certificates picks up the file that tee has just written. An error names the step that
// failed.
base::Status WriteSandboxGatewayCA(const std::string& pem, const GatewayCAEnvironment& env) {
  auto argv = [&](std::vector<std::string> words) {
    // With -n, sudo fails instead of asking for a password that nobody is there to type. For a
    // user without root rights {"tee", path} becomes {"sudo", "-n", "tee", path}.
    if (!env.superuser) words.insert(words.begin(), {"sudo", "-n"});
    return words;
  };
  if (!env.run) return base::Unexpected("no command runner");
  // The text goes in through standard input, so the write happens with the rights of tee and not
  // those of the runner. The caller has trimmed the PEM, hence the newline added back at its end.
  if (auto st = env.run(pem + "\n", argv({"tee", std::string(kSandboxGatewayCAFile)})); !st) {
    return base::Unexpected(base::Wrap(st.error(), "write " + std::string(kSandboxGatewayCAFile)));
  }
  if (auto st = env.run("", argv({"update-ca-certificates"})); !st) {
    return base::Unexpected(base::Wrap(st.error(), "update-ca-certificates"));
  }
  return base::Ok();
}

// Points programs that read these variables at the certificate. NODE_EXTRA_CA_CERTS adds to the
// built-in roots, so the gateway file alone is enough; the other two replace the default set and
// therefore name the whole system bundle. A second run finds equal values and succeeds. On a
// conflict the existing value stays, and variables set earlier in the loop stay set as well.
base::Status TrustSandboxGatewayCA(const GatewayCAEnvironment& env) {
  const std::pair<const char*, std::string_view> vars[] = {{"NODE_EXTRA_CA_CERTS", kSandboxGatewayCAFile},
                                                           {"SSL_CERT_FILE", kSystemCABundle},
                                                           {"REQUESTS_CA_BUNDLE", kSystemCABundle}};
  for (const auto& [name, value] : vars) {
    // Unset, empty and a missing getenv hook are treated alike: the variable is free to be set.
    std::optional<std::string> cur = env.getenv ? env.getenv(name) : std::nullopt;
    if (!cur || cur->empty()) {
      if (!env.setenv) return base::Unexpected("no environment");
      KV_RETURN_IF_ERROR(env.setenv(name, value));
    } else if (*cur != value) {
      return base::Unexpected(std::string(name) + " already names another certificate file");
    }
  }
  return base::Ok();
}

}  // namespace

// Returns whether the gateway capability may be announced; CapabilityReport uses the answer that
// way. The checks on the text look for markers and do not parse the certificate. Text that holds a
// private key is refused before anything is written.
bool InstallSandboxGatewayCA(std::string_view pem, const GatewayCAEnvironment& env) {
  std::string text = Trimmed(pem);
  if (text.empty() || text.find("PRIVATE KEY") != std::string::npos ||
      text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return false;
  }
  // Outside the sandbox nothing is installed, yet the answer is true, so a certificate that passed
  // the checks above still leads to the capability being announced.
  if (!env.e2b_sandbox) return true;
  // Files come before variables: a failure here returns early, so the environment is not pointed
  // at a bundle that was not updated.
  if (auto st = WriteSandboxGatewayCA(text, env); !st) {
    logging::Default().Error("runner could not install the sandbox gateway certificate",
                             {{"event", "runner.sandbox_gateway_ca_install_failed"},
                              {"stage", "trust_store"},
                              {"error", st.error()}});
    return false;
  }
  if (auto st = TrustSandboxGatewayCA(env); !st) {
    logging::Default().Error("runner could not install the sandbox gateway certificate",
                             {{"event", "runner.sandbox_gateway_ca_install_failed"},
                              {"stage", "environment"},
                              {"error", st.error()}});
    return false;
  }
  return true;
}

// Binds the installer to the real process. The setenv hook changes the runner's own environment,
// and the sandbox flag must be exactly "true".
GatewayCAEnvironment ProcessGatewayCAEnvironment() {
  GatewayCAEnvironment env;
  env.e2b_sandbox = platform::ProcessEnvironment().Get("E2B_SANDBOX") == "true";
  env.superuser = platform::RunsAsSuperuser();
  env.run = RunSandboxCommand;
  env.getenv = [](std::string_view n) { return platform::ProcessEnvironment().Lookup(n); };
  env.setenv = [](std::string_view n, std::string_view v) { return platform::ProcessEnvironment().Set(n, v); };
  return env;
}

// Accepts a configuration by revision. With revision 5 held, 6 replaces it and restarts the clock;
// 5 with identical fields succeeds as a repeat and leaves the clock alone; 5 with another workdir,
// or any 4 that differs from what is held, is stale.
base::Status ResourceReporter::Configure(std::chrono::steady_clock::time_point now,
                                         const runnerproto::SandboxResourcesConfigureRequest& request) {
  // Revision 0 is invalid, and the id may be up to 128 bytes. The workdir must be absolute just
  // when reporting is enabled, so a request that turns reporting off can leave it empty.
  if (request.configuration_id.empty() || request.configuration_id.size() > 128 || request.revision == 0 ||
      (request.enabled && !base::filepath::IsAbs(request.workdir))) {
    return base::Unexpected("invalid resource configuration");
  }
  base::MutexLock lock(mu_);
  if (!config_ || request.revision > config_->revision) {
    config_ = request;
    // This time is the origin of elapsed_ms, and Run also compares it to notice that the
    // configuration was replaced while it was sampling.
    configured_at_ = now;
    return base::Ok();
  }
  const auto& c = *config_;
  if (c.scope == request.scope && c.configuration_id == request.configuration_id &&
      c.revision == request.revision && c.workdir == request.workdir && c.enabled == request.enabled) {
    return base::Ok();
  }
  return base::Unexpected("stale resource configuration");
}

// Hands out a copy, so that Run can sample without holding the mutex and a slow reading does not
// hold up Configure.
std::optional<ResourceReporter::Current> ResourceReporter::Enabled() const {
  base::MutexLock lock(mu_);
  if (!config_ || !config_->enabled) return std::nullopt;
  return Current{*config_, configured_at_};
}

// Sends one report per tick until the context ends, the connection drops, wait_tick returns false
// or a send fails. A tick with reporting disabled or with a failed sample is skipped, and the loop
// goes on.
void ResourceReporter::Run(const base::Context& ctx, const std::function<bool()>& wait_tick,
                           const std::function<bool()>& disconnected,
                           const std::function<base::Status(const runnerproto::RunnerResources&)>& send) const {
  health::Sampler sampler;
  while (!ctx.Done() && !disconnected()) {
    if (!wait_tick()) return;
    auto current = Enabled();
    if (!current) continue;
    auto started = std::chrono::steady_clock::now();
    auto sample = sampler.Read(ctx, current->request.workdir, current->request.configuration_id);
    if (!sample) continue;
    // Sampling takes time, so the configuration is read again. A sample taken under one that has
    // since been replaced or switched off is dropped rather than sent with an outdated id.
    auto after = Enabled();
    if (!after || after->configured_at != current->configured_at || disconnected()) continue;
    runnerproto::RunnerResources report;
    report.configuration_id = current->request.configuration_id;
    // Counts up to the start of the sample, not its end: configured at 10.0 s and sampled from
    // 40.5 s gives 30500.
    report.elapsed_ms = Millis(started - current->configured_at);
    report.sample = std::move(*sample);
    if (!send(report)) return;
  }
}

namespace {

// The runner's own process lister behind the Client's interface.
class SandboxProcessLister final : public ProcessLister {
 public:
  explicit SandboxProcessLister(std::int64_t pid) : lister_(processes::New(pid)) {}
  base::Result<runnerproto::SandboxProcessesListResponse> List(const base::Context& ctx,
                                                               const std::vector<processes::Root>& roots) override {
    return lister_.List(ctx, roots);
  }

 private:
  processes::Lister lister_;
};

}  // namespace

std::shared_ptr<ProcessLister> NewSandboxProcessLister(std::int64_t runner_pid) {
  return std::make_shared<SandboxProcessLister>(runner_pid);
}

// ---- options ----

DialOption WithProcessWorkAdmission(std::shared_ptr<RuntimeWorkAdmission> admission) {
  return [a = std::move(admission)](Client& c) {
    // WorkAdmission() reads this field under the same mutex.
    base::MutexLock lock(c.TurnMu());
    c.work_admission_ = a;
  };
}
DialOption WithTurnOutboxLimit(std::int64_t limit) {
  // Stored here and handed to the outboxes by Dial once the options have run, because the outboxes
  // exist before them.
  return [limit](Client& c) { c.turn_outbox_limit_ = limit; };
}
DialOption WithRuntimeOwner(std::shared_ptr<RuntimeOwner> owner) {
  // With an owner set, Dial may return a different Client that is already attached to the runtime.
  return [o = std::move(owner)](Client& c) { c.runtime_owner_ = o; };
}
// The default folder is looked up when the option runs, not when it is created. Dial narrows it to
// a folder per runner unless a runtime owner supplies the state.
DialOption WithDurableTurnDispatchJournal() {
  return [](Client& c) { c.turn_dispatch_state_root_ = DefaultTurnDispatchStateRoot(); };
}
// A blank root leaves the turn capabilities out of the capability report. If the default-root
// option is given too, the later of the two wins.
DialOption WithTurnDispatchStateRoot(std::string root) {
  return [r = std::move(root)](Client& c) { c.turn_dispatch_state_root_ = r; };
}
// Besides the tool capabilities, a factory adds the attachment path capability, but that one also
// needs a turn dispatch state root.
DialOption WithToolExecutorFactory(ToolExecutorFactory f) {
  return [f = std::move(f)](Client& c) { c.tool_factory_ = f; };
}
DialOption WithAttachmentStore(std::shared_ptr<AttachmentStore> s) {
  return [s = std::move(s)](Client& c) { c.attachments_ = s; };
}
DialOption WithProjectService(std::shared_ptr<ProjectService> s) {
  return [s = std::move(s)](Client& c) { c.project_service_ = s; };
}
DialOption WithFileService(std::shared_ptr<FileService> s) {
  return [s = std::move(s)](Client& c) { c.file_service_ = s; };
}
DialOption WithGitService(std::shared_ptr<GitService> s) {
  return [s = std::move(s)](Client& c) { c.git_service_ = s; };
}
DialOption WithCommandService(std::shared_ptr<CommandService> s) {
  return [s = std::move(s)](Client& c) { c.command_service_ = s; };
}
DialOption WithSkillService(std::shared_ptr<SkillService> s) {
  return [s = std::move(s)](Client& c) { c.skill_service_ = s; };
}
DialOption WithTerminalService(std::shared_ptr<TerminalService> s) {
  return [s = std::move(s)](Client& c) { c.terminal_service_ = s; };
}
DialOption WithWatchService(std::shared_ptr<WatchService> s) {
  return [s = std::move(s)](Client& c) { c.watch_service_ = s; };
}
// Keeps Dial from creating the default process lister and drops the resource capability. A lister
// passed through WithProcessLister is still used and announced.
DialOption WithoutSandboxDiagnostics() {
  return [](Client& c) { c.no_sandbox_diagnostics_ = true; };
}
DialOption WithGitIdentityService(std::shared_ptr<GitIdentityService> s) {
  return [s = std::move(s)](Client& c) { c.git_identity_service_ = s; };
}
// Trimmed here because Dial accepts exactly 64 characters, and a trailing newline would make a
// good digest fail.
DialOption WithRuntimeBundleSHA256(std::string d) {
  return [d = Trimmed(d)](Client& c) { c.runtime_bundle_sha256_ = d; };
}
// Nothing is installed at this point. The certificate goes to the installer when the capability
// report for a hello is built.
DialOption WithSandboxGatewayCA(std::string pem) {
  return [pem = std::move(pem)](Client& c) { c.sandbox_gateway_ca_ = pem; };
}
DialOption WithRunnerHostProcessID(std::string pid) {
  return [p = Trimmed(pid)](Client& c) { c.runner_host_process_id_ = p; };
}
// Dial insists on a valid id when the engine URL says ephemeral=1 or when a positive activation
// generation is set.
DialOption WithRunnerProcessInstanceID(std::string id) {
  return [i = Trimmed(id)](Client& c) { c.runner_process_instance_id_ = i; };
}
// Setting any one of these fields makes Dial demand the whole set together with the bundle digest,
// so a partial identity is an error and not a smaller hello.
DialOption WithMeasuredRuntimeHelloIdentity(MeasuredRuntimeHelloIdentity id) {
  return [id = std::move(id)](Client& c) {
    c.runtime_source_sha_ = Trimmed(id.runtime_source_sha);
    // An empty inventory counts as not given; otherwise the Client keeps
    // its own copy, component list included.
    if (id.runtime_component_inventory == runnerproto::RuntimeComponentInventory{}) {
      c.runtime_component_inventory_.reset();
    } else {
      c.runtime_component_inventory_ = id.runtime_component_inventory;
    }
    c.runtime_component_inventory_digest_ = Trimmed(id.runtime_component_inventory_digest);
  };
}
// Overwrites the process instance id and the measured fields that earlier options may have set. A
// positive generation makes Dial require the process id, the template reference and a complete
// measured identity.
DialOption WithActivationHelloIdentity(ActivationHelloIdentity id) {
  return [id = std::move(id)](Client& c) {
    c.runner_process_instance_id_ = Trimmed(id.runner_process_instance_id);
    c.runtime_template_ref_ = Trimmed(id.runtime_template_ref);
    c.activation_generation_ = id.activation_generation;
    // Builds the other option and applies it at once to the same Client, so the trimming and the
    // empty-inventory rule stay in one place.
    WithMeasuredRuntimeHelloIdentity({id.runtime_source_sha, id.runtime_component_inventory,
                                      id.runtime_component_inventory_digest})(c);
  };
}
DialOption WithConnectToken(std::string t) {
  return [t = std::move(t)](Client& c) { c.connect_token_ = t; };
}
DialOption WithACPTurnRunner(std::shared_ptr<ACPTurnRunner> r) {
  return [r = std::move(r)](Client& c) {
    c.acp_runner_ = r;
    // Capturing session events is an optional interface of the runner, found by the cast; a null
    // runner simply fails it. Taking a weak pointer works because Dial already holds the Client in
    // a shared_ptr when the options run.
    if (auto* configurer = dynamic_cast<ACPSessionEventCaptureConfigurer*>(r.get())) {
      // The runner may outlive the Client: its captures then end up empty.
      configurer->SetSessionEventCaptureFactory(
          [weak = c.weak_from_this()](std::string_view chat_id) -> std::shared_ptr<ACPSessionEventCapture> {
            auto client = weak.lock();
            return client ? client->CaptureSessionEvent(chat_id) : nullptr;
          });
    }
  };
}
DialOption WithPreviewService(std::shared_ptr<PreviewService> s) {
  return [s = std::move(s)](Client& c) { c.preview_service_ = s; };
}
// Asked on each Redial for a fresh engine URL; the first dial uses the URL passed to Dial.
DialOption WithRedialEndpoint(RedialEndpointFunc f) {
  return [f = std::move(f)](Client& c) { c.redial_endpoint_ = f; };
}
DialOption WithProcessLister(std::shared_ptr<ProcessLister> l) {
  return [l = std::move(l)](Client& c) { c.process_lister_ = l; };
}
// Replaces the real installer. Dial fills in the default just when none was given.
DialOption WithGatewayCAInstaller(GatewayCAInstaller i) {
  return [i = std::move(i)](Client& c) { c.install_gateway_ca_ = i; };
}

// ---- dial ----

base::Result<std::shared_ptr<Client>> Client::Dial(const base::Context& ctx, std::string_view engine_url,
                                                   std::string_view runner_id, AdapterFactory adapter_for,
                                                   std::vector<DialOption> options) {
  // The checks that need neither journals nor a network come first, so a bad identity fails before
  // the runtime owner is asked, a journal is prepared or a connection is opened.
  std::shared_ptr<Client> c(new Client());
  // The link half exists before any option runs: an option may hand the
  // Client to code that delivers messages at once.
  c->outboxes_ = std::make_unique<TurnOutboxes>();
  c->emitter_ = std::make_unique<MessageEmitter>(*c, c->turn_timing_);
  Client* self = c.get();
  // The callback holds a bare pointer because the Client owns these callbacks. A shared_ptr here
  // would form a cycle and keep the Client alive for good.
  c->callbacks_ = std::make_unique<EngineCallbacks>(*c, *c->outboxes_, *c->emitter_,
                                                    [self] { return self->BeginRuntimeCallback(); });
  c->requests_.Open(ctx);
  // Requests were opened just above, so a failure from here on has to stop them again before the
  // Client is dropped.
  auto fail = [&c](base::Error err) -> base::Result<std::shared_ptr<Client>> {
    c->StopControlRequests();
    return base::Unexpected(std::move(err));
  };
  c->runner_id_ = Trimmed(runner_id);
  c->adapter_for_ = std::move(adapter_for);
  c->base_ctx_ = ctx;
  // Options run in the order given, so a later one overrides an earlier one, and null entries are
  // skipped. The defaults below come afterwards and fill just the gaps.
  for (DialOption& opt : options) {
    if (opt) opt(*c);
  }
  if (!c->process_lister_ && !c->no_sandbox_diagnostics_) {
    c->process_lister_ = NewSandboxProcessLister(platform::ProcessID());
  }
  if (c->hello_timeout_ <= std::chrono::nanoseconds::zero()) c->hello_timeout_ = kHelloTimeout;
  c->outboxes_->SetLimit(c->turn_outbox_limit_);
  // The lambda reads the process environment when it is called, which is at hello time, not now.
  if (!c->install_gateway_ca_) {
    c->install_gateway_ca_ = [](std::string_view pem) {
      return InstallSandboxGatewayCA(pem, ProcessGatewayCAEnvironment());
    };
  }

  if (!c->runtime_bundle_sha256_.empty() && !IsLowerHex64(c->runtime_bundle_sha256_)) {
    return fail(base::Error("runner dial: runtime bundle digest must be 64 lowercase hexadecimal characters"));
  }
  // A URL that does not parse is reported further down, after the identity checks; until then it
  // skips the ephemeral rule, as there is no query to read.
  auto parsed = base::ParseURL(engine_url);
  base::Values query = parsed ? parsed->Query() : base::Values();
  if (parsed && IsEphemeral(query) && !runnerproto::IsRunnerProcessInstanceID(c->runner_process_instance_id_)) {
    return fail(base::Error("runner dial: ephemeral Runner process identity is invalid"));
  }
  // One given part is enough to make the identity measured. With the source SHA alone, for
  // example, the dial fails as incomplete.
  bool measured = !c->runtime_source_sha_.empty() || c->runtime_component_inventory_.has_value() ||
                  !c->runtime_component_inventory_digest_.empty();
  if (measured) {
    if (c->runtime_source_sha_.empty() || c->runtime_bundle_sha256_.empty() ||
        !c->runtime_component_inventory_ || c->runtime_component_inventory_digest_.empty()) {
      return fail(base::Error("runner dial: measured runtime hello identity is incomplete"));
    }
    // The digest is computed again from the inventory, and the bundle and source named inside the
    // inventory must equal the separate fields. This way a hello cannot carry two identities that
    // contradict each other.
    auto digest = runnerproto::DigestRuntimeComponentInventory(*c->runtime_component_inventory_);
    if (!digest || *digest != c->runtime_component_inventory_digest_ ||
        c->runtime_component_inventory_->runtime_bundle_sha256 != c->runtime_bundle_sha256_ ||
        c->runtime_component_inventory_->runtime_source_sha != c->runtime_source_sha_) {
      return fail(base::Error("runner dial: measured runtime component inventory identity is invalid"));
    }
  }
  // The comparison with zero decides whether this is an activation; without one, the template
  // reference and the rest stay optional.
  if (c->activation_generation_ > 0 &&
      (!runnerproto::IsRunnerProcessInstanceID(c->runner_process_instance_id_) ||
       c->runtime_template_ref_.empty() || !measured)) {
    return fail(base::Error("runner dial: activation hello identity is incomplete"));
  }
  if (!parsed) return fail(base::Wrap(parsed.error(), "runner dial: invalid Engine URL"));
  {
    // Set this early because AdoptEngineURL runs after the owner is attached and the journals are
    // ready, and engine_ws_url() would return an empty string until then.
    base::MutexLock lock(c->url_mu_);
    c->engine_ws_url_ = std::string(engine_url);
  }
  // With a runtime owner, dials of the runtime are serialised and the owner
  // hands over its journals; a Client already attached is redialled instead.
  std::optional<base::MutexLock> owner_dial;
  if (c->runtime_owner_) {
    // Held in an optional declared outside this block, so the lock lasts until Dial returns and
    // covers Connect as well.
    owner_dial.emplace(c->runtime_owner_->DialMu());
    auto attached = c->runtime_owner_->Attach(c);
    if (!attached) return fail(attached.error());
    // Another Client already serves this runtime, so the new one is given up together with its
    // options. Redial refuses while that Client's transport is still up, and then this dial fails
    // too.
    if (attached->get() != c.get()) {
      c->StopControlRequests();
      auto other = std::dynamic_pointer_cast<Client>(*attached);
      if (!other) return base::Unexpected(ErrRuntimeOwnerInvalid());
      KV_RETURN_IF_ERROR(other->Redial(ctx));
      return other;
    }
  } else if (!Trimmed(c->turn_dispatch_state_root_).empty()) {
    // Without a runtime owner the journals live in a folder of this
    // runner's own launch, so that two runners never share receipts.
    c->turn_dispatch_state_root_ =
        TurnDispatchStateRootForRunner(c->turn_dispatch_state_root_, engine_url, c->runner_id_);
  }
  {
    base::MutexLock lock(c->TurnMu());
    // The journals must be ready before Connect, since the engine can send requests as soon as the
    // RPC connection starts, even before the hello is answered.
    if (auto st = c->EnsureTurnJournalsLocked(); !st) return fail(st.error());
  }
  // Has to come before Bind: it stores the generation and admission ids that WorkScope() puts into
  // the scope.
  if (auto st = c->AdoptEngineURL(engine_url, true); !st) return fail(st.error());
  if (auto st = c->WorkAdmission()->Bind(c->WorkScope()); !st) return fail(st.error());
  // If the WebSocket dial fails there is no transport to close. If the hello fails, Connect has
  // closed it already, and the result of the second Close is ignored.
  if (auto st = c->Connect(ctx); !st) {
    c->StopControlRequests();
    // No task may outlive the Client: the failed transport's tasks end
    // once its connection is closed.
    if (auto rpc = c->Transport()) (void)rpc->Close();
    c->heartbeat_wg_.Wait();
    c->preview_reports_wg_.Wait();
    c->transport_tasks_.Wait();
    return base::Unexpected(st.error());
  }
  return c;
}

// Works out the URL to dial from the one given. At dial it fixes the generation and admission ids;
// at redial it demands the same ones, so the engine may move to another address but not swap the
// identity. On failure both stored URLs stay as they were.
base::Status Client::AdoptEngineURL(std::string_view raw, bool at_dial) {
  const char* prefix = at_dial ? "runner dial" : "runner redial";
  auto parsed = base::ParseURL(raw);
  if (!parsed) return base::Unexpected(base::Wrap(parsed.error(), std::string(prefix) + ": invalid Engine URL"));
  base::Values q = parsed->Query();
  std::string generation = Trimmed(q.Get("sandbox_generation_id"));
  std::string admission = Trimmed(q.Get("runner_admission_id"));
  if (at_dial) {
    sandbox_generation_id_ = generation;
    runner_admission_id_ = admission;
  } else if (generation != sandbox_generation_id_ || admission != runner_admission_id_) {
    return base::Unexpected("runner redial: admission identity changed");
  }
  // Set replaces whatever runner_id the given URL carried, so the Client's own id wins.
  q.Set("runner_id", runner_id_);
  if (IsEphemeral(q)) q.Set("runner_process_instance_id", runner_process_instance_id_);
  base::URL u = *parsed;
  u.raw_query = q.Encode();
  // Both URLs change under one lock. The raw one is kept beside the extended one because
  // engine_ws_url() reports it without the added parameters.
  base::MutexLock lock(url_mu_);
  dial_url_ = u.String();
  engine_ws_url_ = std::string(raw);
  return base::Ok();
}

std::string Client::engine_ws_url() const {
  base::MutexLock lock(url_mu_);
  return engine_ws_url_;
}

// Takes over journals that the owner already holds. A state without an admission leaves the
// current one in place, and a non-blank root makes the turn capabilities appear in the hello.
void Client::AdoptRuntimeOwnerState(RuntimeOwnerState state) {
  turn_dispatch_state_root_ = std::move(state.turn_dispatch_state_root);
  base::MutexLock lock(TurnMu());
  turns_.ReceiptJournalLocked() = std::move(state.turn_dispatch_journal);
  turns_.SelectionJournalLocked() = std::move(state.turn_selection_journal);
  if (state.work_admission) work_admission_ = std::move(state.work_admission);
}

std::string Client::dial_url() const {
  base::MutexLock lock(url_mu_);
  return dial_url_;
}

// Connect advances the number; Redial takes a snapshot without advancing. If the last connection
// was 3, the redial's wait for cleanup is traced as 3 and the Connect that follows as 4.
ConnectionTrace Client::ConnectionTraceSnapshot(bool advance) {
  base::MutexLock lock(rpc_mu_);
  if (advance) ++transport_sequence_;
  return ConnectionTrace{runner_id_, sandbox_generation_id_, runner_admission_id_,
                         runner_process_instance_id_, transport_sequence_};
}

// Tells the engine what it may ask for, derived from the configured services. Optional abilities
// of the ACP runner are found by dynamic_cast, which also copes with a null runner. Although
// const, it has an effect outside the Client: it runs the gateway certificate installer, so it
// should not be called just to look at the result.
runnerproto::RunnerCapabilityReport Client::CapabilityReport() const {
  runnerproto::RunnerCapabilityReport r;
  Append(r.agent, {"llm", "acp"});
  Append(r.usage, {"fields.v1", "running.v1"});
  bool native_tools = false;
  if (auto* sw = dynamic_cast<NativeKelvaraToolsSwitch*>(acp_runner_.get())) {
    native_tools = sw->NativeKelvaraToolsEnabled();
  }
  // Either source of tools is enough: the runner's native ones or an executor factory.
  if (native_tools || tool_factory_) Append(r.mcp, {"kelvara_tools.v2", "evaluate.v1"});
  // These abilities rest on durable dispatch receipts, so they are withheld when there is no
  // folder to keep them in.
  if (!Trimmed(turn_dispatch_state_root_).empty()) {
    Append(r.turn, {"dispatch_receipt.v1", "dispatch_receipt_ack.v1", "attach.v1", "execution_owner.v1",
                    "dispatch_revoke.v1"});
    if (tool_factory_) Append(r.turn, {"llm_attachment_paths.v1"});
    if (dynamic_cast<ACPTurnSteering*>(acp_runner_.get()) != nullptr) Append(r.turn, {"steering.v2"});
  }
  if (project_service_) {
    Append(r.project, {"probe", "materialize"});
    if (dynamic_cast<ProjectMaterializationRecoveryService*>(project_service_.get()) != nullptr) {
      Append(r.project, {"materialization_recovery.v1"});
    }
  }
  if (file_service_) Append(r.fs, {"stat", "list", "read", "raw_read", "write", "search", "list_expand.v1"});
  if (git_service_) {
    Append(r.git, {"status", "history", "diffs.v1", "stage", "commit.v1", "restore.v1", "hunks.v1",
                   "branches.v1", "sync.v1", "gitlab_edge.v1", "github_edge.v1"});
  }
  if (command_service_) Append(r.command, {"run"});
  if (terminal_service_) Append(r.terminal, {"open", "input", "resize", "close", "buffer_replay"});
  // Watching has a service of its own, but its words go into the file system group.
  if (watch_service_) Append(r.fs, {"watch", "watch_changes.v1"});
  if (skill_service_) Append(r.skill, {"list", "resolve", "install"});
  // Having the interface is not enough here; the runner must also answer that it does this at
  // present.
  if (auto* m = dynamic_cast<ManagedLoginRunner*>(acp_runner_.get()); m != nullptr && m->WritesManagedLogins()) {
    Append(r.provider, {"runner_login.v1"});
  }
  if (auto* s = dynamic_cast<SavedSessionsRunner*>(acp_runner_.get()); s != nullptr && s->KeepsSavedSessions()) {
    Append(r.provider, {"saved_sessions.v1"});
  }
  if (acp_runner_) Append(r.provider, {"acp_process_stop_fence.v1", "mcp_result_content.v1"});
  // The installer stands last in the condition, so it runs just when there is a certificate, and
  // its result decides whether the capability is announced.
  if (!sandbox_gateway_ca_.empty() && install_gateway_ca_ && install_gateway_ca_(sandbox_gateway_ca_)) {
    Append(r.provider, {"sandbox_gateway.v1"});
  }
  if (!no_sandbox_diagnostics_) Append(r.diagnostics, {"sandbox_resources.v1"});
  if (process_lister_) Append(r.diagnostics, {"sandbox_processes.v1"});
  // StartPreviewPortReports applies the same test before it sends port changes.
  if (preview_service_ && preview_service_->Available()) Append(r.preview, {"forwarder.v1"});
  return r;
}

runnerproto::RunnerHelloRequest Client::RunnerHelloRequest() const {
  runnerproto::RunnerHelloRequest h;
  h.runner_id = runner_id_;
  h.protocol_version = {1, 0};
  h.runner_version = RunnerVersion();
  h.runner_process_instance_id = runner_process_instance_id_;
  h.runner_host_process_id = runner_host_process_id_;
  h.activation_generation = activation_generation_;
  h.runtime_template_ref = runtime_template_ref_;
  h.runtime_bundle_sha256 = runtime_bundle_sha256_;
  h.runtime_source_sha = runtime_source_sha_;
  h.runtime_component_inventory = runtime_component_inventory_;
  h.runtime_component_inventory_digest = runtime_component_inventory_digest_;
  std::string url;
  {
    // Copies the URL under the lock and parses it outside, which keeps the lock short.
    base::MutexLock lock(url_mu_);
    url = dial_url_;
  }
  // The environment and sandbox ids come from the dialled URL, not from options, so after a redial
  // they follow the new URL.
  std::tie(h.environment_id, h.sandbox_id) = PlaceIDs(url);
  h.capabilities = CapabilityReport();
  return h;
}

// Serves both Dial and Redial. Once the cleanup task has started, a failure closes the connection
// and leaves the rest to that task, so a later Redial has a signal to wait for.
base::Status Client::Connect(const base::Context& ctx) {
  ConnectionTrace trace = ConnectionTraceSnapshot(true);

  platform::WebSocketDialOptions wopts;
  wopts.bearer_token = connect_token_;
  wopts.handshake_timeout = std::chrono::seconds(45);
  wopts.write_timeout = std::chrono::nanoseconds::zero();  // the observing stream limits writes
  wopts.enable_compression = true;
  auto finish_dial = trace.Start("websocket_dial");
  auto ws = platform::DialWebSocket(ctx, dial_url(), wopts);
  // When the server answered but refused the upgrade, its HTTP status is added to the error text;
  // a plain network failure has none.
  if (!ws) {
    finish_dial(ws.error());
    if (const auto* resp = base::As<platform::WebSocketHandshakeResponse>(ws.error())) {
      return base::Unexpected(base::Wrap(ws.error(), "runner dial").Text() + ": " + resp->status);
    }
    return base::Unexpected(base::Wrap(ws.error(), "runner dial"));
  }
  finish_dial(std::nullopt);
  std::shared_ptr<platform::WebSocketConn> conn(std::move(*ws));
  // Read now and carried along, so the cleanup task can still name the peer in its log after the
  // connection is gone.
  std::string remote_addr = conn->RemoteAddr();
  std::string server_header = platform::HeaderValue(conn->Response().headers, "Server");
  std::string cf_ray = platform::HeaderValue(conn->Response().headers, "Cf-Ray");
  {
    auto attrs = TraceAttrs(trace);
    attrs.push_back(logging::String("event", "runner_transport_connected"));
    attrs.push_back(logging::String("remote_addr", remote_addr));
    attrs.push_back(logging::String("server_header", server_header));
    attrs.push_back(logging::String("cf_ray", cf_ray));
    logging::Default().LogAttrs(logging::Level::kInfo, "runner transport connected", std::move(attrs));
  }
  // The cleanup of the previous connection stopped these requests, so they are opened again. The
  // context is base_ctx_ because the one passed to a redial may have a deadline that must not cut
  // off later work.
  requests_.Open(base_ctx_);
  session_delivery_.Reset();

  auto stream = std::make_shared<RunnerRPCObjectStream>(
      std::make_unique<SizedCompressionStream>(NewWebSocketMessageConn(conn)),
      [conn](std::chrono::nanoseconds timeout) -> base::Status {
        conn->SetWriteTimeout(timeout);
        return base::Ok();
      },
      std::chrono::seconds(5));
  // The JSON-RPC connection owns the stream through this shared holder.
  struct SharedStream : base::ObjectStream {
    // Forwards each call to the shared stream. The Client and the cleanup task hold the same
    // stream, so its end state can be read after the RPC connection has finished with it.
    std::shared_ptr<RunnerRPCObjectStream> s;
    base::Status WriteObject(std::string_view json) override { return s->WriteObject(json); }
    void QueueObject(std::string json, WriteDone done) override { s->QueueObject(std::move(json), std::move(done)); }
    base::Result<std::string> ReadObject() override { return s->ReadObject(); }
    base::Status Close() override { return s->Close(); }
    void SetReceiveHook(ReceiveHook take) override { s->SetReceiveHook(std::move(take)); }
  };
  auto holder = std::make_shared<SharedStream>();
  holder->s = stream;
  base::RPCConnOptions ropts;
  ropts.on_send = [this](base::RPCRequest* req, base::RPCResponse* resp) { turn_timing_.BeforeSend(req, resp); };
  ropts.answers_inline = [](const base::RPCRequest& req) { return AnswersInline(req.method); };
  Client* self = this;
  // The handler holds a bare pointer to the Client, which is why the destructor closes the
  // connection and waits for the running tasks.
  std::shared_ptr<base::RPCConn> rpc = base::RPCConn::Start(
      base_ctx_, holder,
      [self](const base::Context& hctx, base::RPCConn& rc, const base::RPCRequest& req) {
        self->Handle(hctx, rc, req);
      },
      std::move(ropts));

  // A new reporter for each connection starts without a configuration, so nothing is reported
  // until the engine configures it again, and revisions may start anew.
  auto reporter = std::make_shared<ResourceReporter>();
  auto cleanup = std::make_shared<base::Signal>();
  {
    // Replaced together, so a reader under the lock does not pair one connection with the reporter
    // or cleanup signal of another.
    base::MutexLock lock(rpc_mu_);
    rpc_ = rpc;
    slot_.Replace(rpc);
    stream_ = stream;
    resource_reporter_ = reporter;
    transport_cleanup_ = cleanup;
  }
  auto resource_done = std::make_shared<base::Signal>();
  // A context of its own lets the cleanup task end resource sampling on disconnect without
  // touching the rest of the Client.
  auto [tctx, tcancel] = base::WithCancel(base_ctx_);
  transport_tasks_.Go([self, rpc, reporter, tctx = tctx, resource_done] {
    self->RunResourceTask(rpc, reporter, tctx);
    resource_done->Fire();
  });
  // Started before the hello, so a connection that fails its hello is cleaned up like any other.
  transport_tasks_.Go([self, trace, rpc, stream, resource_done, tcancel = tcancel, cleanup, remote_addr,
                       server_header, cf_ray] {
    self->RunCleanupTask(trace, rpc, stream, resource_done, tcancel, cleanup, remote_addr, server_header,
                         cf_ray);
  });

  std::int64_t interval = 0;
  // Closing the connection fires its disconnect signal, and that wakes the cleanup task started
  // above.
  if (auto st = SendHello(trace, rpc, &interval); !st) {
    auto finish_close = trace.Start("hello_failure_close");
    auto closed = rpc->Close();
    finish_close(closed ? std::nullopt : std::optional<base::Error>(closed.error()));
    return st;
  }
  // Comes after the hello has succeeded, so the slot does not present the connection as ready
  // before the engine has accepted the runner.
  slot_.MarkReady(rpc);
  // Not the whole hello again: its capability report installs the gateway
  // certificate, once per connection.
  StartHeartbeat(trace, rpc, PlaceIDs(dial_url()).first, std::chrono::seconds(interval));
  StartPreviewPortReports(rpc);
  trace.Record("ready", "completed", std::chrono::nanoseconds::zero(), std::nullopt);
  return base::Ok();
}

// Sends the hello and checks the answer. The interval is written just on success; the caller's
// value is untouched on error.
base::Status Client::SendHello(const ConnectionTrace& trace, const std::shared_ptr<base::RPCConn>& rpc,
                               std::int64_t* interval_seconds) {
  auto finish = trace.Start("hello");
  // Wrapping the steps in a lambda gives the many early returns one exit, where the trace is
  // finished once with the outcome.
  auto result = [&]() -> base::Status {
    auto params = base::Encode(RunnerHelloRequest());
    if (!params) return base::Unexpected(base::Wrap(params.error(), "runner dial: runner/hello"));
    auto [hctx, hcancel] = base::WithTimeout(base_ctx_, hello_timeout_);
    auto raw = rpc->Call(hctx, runnerproto::kMethodRunnerHello, base::RawJSON(*params));
    hcancel();
    if (!raw) return base::Unexpected(base::Wrap(raw.error(), "runner dial: runner/hello"));
    auto resp = base::Decode<runnerproto::RunnerHelloResponse>(raw->text, base::DecodeMode::kLenient);
    if (!resp) return base::Unexpected(base::Wrap(resp.error(), "runner dial: runner/hello"));
    if (!resp->protocol.IsProtocolOne()) {
      return base::Unexpected("runner dial: runner/hello negotiated unsupported protocol " +
                                          std::to_string(resp->protocol.major) + "." +
                                          std::to_string(resp->protocol.minor));
    }
    // An interval of zero would let the heartbeat loop run without a pause, so it is refused here
    // along with negative values.
    if (resp->heartbeat_interval_seconds <= 0) {
      return base::Unexpected("runner dial: runner/hello returned invalid heartbeat interval " +
                                          std::to_string(resp->heartbeat_interval_seconds));
    }
    *interval_seconds = resp->heartbeat_interval_seconds;
    return base::Ok();
  }();
  finish(result ? std::nullopt : std::optional<base::Error>(result.error()));
  return result;
}

// Runs until the control requests are stopped, the connection drops or a send fails. The context
// belongs to the requests opened in Connect, so it is taken here, on the caller's side, and not
// later inside the task.
void Client::StartHeartbeat(const ConnectionTrace& trace, std::shared_ptr<base::RPCConn> rpc,
                            std::string environment_id, std::chrono::seconds interval) {
  base::Context ctx = requests_.RequestContext();
  heartbeat_wg_.Go([this, trace, rpc, environment_id, period = HeartbeatPeriod(interval), ctx] {
    auto next = TickAfter(std::chrono::steady_clock::now(), period);
    std::int64_t sequence = 0;
    for (;;) {
      if (ctx.WaitUntil(next) || rpc->Disconnected()) return;
      // How late the thread woke for this beat. It is subtracted from sent_at below: a beat due at
      // 12:00:30 that wakes at 12:00:32 is stamped about 12:00:30.
      auto scheduled_delay = std::chrono::steady_clock::now() - next;
      runnerproto::RunnerHeartbeat hb;
      hb.runner_id = runner_id_;
      hb.environment_id = environment_id;
      hb.protocol = {1, 0};
      hb.sequence = sequence++;
      hb.sent_at = base::Time::Now().Add(-base::Duration(scheduled_delay)).UTC();
      hb.health = std::string(runnerproto::kRunnerHealthOK);
      auto started = std::chrono::steady_clock::now();
      base::Status st = base::Ok();
      if (auto params = base::Encode(hb); params) {
        st = rpc->Notify(runnerproto::kMethodRunnerHeartbeat, base::RawJSON(*params));
      } else {
        st = base::Unexpected(params.error());
      }
      auto took = std::chrono::steady_clock::now() - started;
      // A failed beat is taken as a broken connection. Closing it starts the cleanup, after which
      // Redial can connect again.
      if (!st) {
        auto attrs = TraceAttrs(trace);
        attrs.push_back(logging::String("event", "runner_heartbeat_send_failed"));
        attrs.push_back(logging::String("failure_code", "transport_write_failed"));
        attrs.push_back(logging::Int64("duration_ms", Millis(took)));
        attrs.push_back(logging::Int64("scheduled_delay_ms", Millis(scheduled_delay)));
        logging::Default().LogAttrs(logging::Level::kWarn, "runner heartbeat send failed", std::move(attrs));
        auto finish = trace.Start("heartbeat_failure_close");
        auto closed = rpc->Close();
        finish(closed ? std::nullopt : std::optional<base::Error>(closed.error()));
        if (!closed) {
          auto cattrs = TraceAttrs(trace);
          cattrs.push_back(logging::String("event", "runner_rpc_close_failed"));
          cattrs.push_back(logging::String("failure_code", "transport_close_failed"));
          logging::Default().LogAttrs(logging::Level::kWarn, "runner RPC close failed after heartbeat failure",
                                      std::move(cattrs));
        }
        return;
      }
      // The beat has been sent by now; this just records a stall of a whole period or more, either
      // in waking up or in the send itself.
      if (scheduled_delay >= period || took >= period) {
        auto attrs = TraceAttrs(trace);
        attrs.push_back(logging::String("event", "runner_heartbeat_delayed"));
        attrs.push_back(logging::Int64("duration_ms", Millis(took)));
        attrs.push_back(logging::Int64("scheduled_delay_ms", Millis(scheduled_delay)));
        logging::Default().LogAttrs(logging::Level::kWarn, "runner heartbeat delayed", std::move(attrs));
      }
      // Counts from the planned time, so small delays do not add up. After a stall the missed
      // beats follow without a pause: with a period of 10 s, waking at 35 s for the beat due at 10
      // sends those for 10, 20 and 30, then waits until 40.
      next = TickAfter(next, period);
    }
  });
}

// Supplies the clock, the disconnect test and the send step to the reporter's loop. It stays in
// this call until the loop ends, so the lambdas may refer to local variables.
void Client::RunResourceTask(std::shared_ptr<base::RPCConn> rpc, std::shared_ptr<ResourceReporter> reporter,
                             base::Context transport_ctx) {
  // The first report is due one full interval after the connection starts, which leaves the engine
  // time to send a configuration.
  auto next = std::chrono::steady_clock::now() + kResourceReportInterval;
  reporter->Run(
      transport_ctx,
      [&] {
        if (transport_ctx.WaitUntil(next)) return false;
        next += kResourceReportInterval;
        return true;
      },
      [&] { return rpc->Disconnected(); },
      [&](const runnerproto::RunnerResources& report) -> base::Status {
        auto params = base::Encode(report);
        if (!params) return base::Unexpected(params.error());
        return rpc->Notify(runnerproto::kMethodRunnerResources, base::RawJSON(*params));
      });
}

// Uses two tasks because ObservePorts is stopped through a context, while a lost connection shows
// up as a signal. The first task turns that signal into a cancellation; the second observes the
// ports and sends each change.
void Client::StartPreviewPortReports(const std::shared_ptr<base::RPCConn>& rpc) {
  if (!preview_service_ || !preview_service_->Available()) return;
  base::Context parent = requests_.RequestContext();
  auto [pctx, pcancel] = base::WithCancel(parent);
  preview_reports_wg_.Go([rpc, pctx = pctx, pcancel = pcancel] {
    rpc->DisconnectNotify().Wait(pctx);
    pcancel();
  });
  preview_reports_wg_.Go([this, rpc, pctx = pctx, pcancel = pcancel] {
    (void)preview_service_->ObservePorts(pctx, [&](const runnerproto::PreviewPortsListResponse& ports) {
      auto params = base::Encode(ports);
      base::Status st = params ? rpc->Notify(runnerproto::kMethodPreviewPortsChanged, base::RawJSON(*params))
                               : base::Status(base::Unexpected(params.error()));
      // A send that fails once the context is cancelled belongs to the normal shutdown and is not
      // logged. Other failures are logged, and observing goes on.
      if (!st && !pctx.Done()) {
        logging::Default().Warn("runner preview port report failed",
                                {{"event", "runner_preview_ports_report_failed"},
                                 {"failure_code", "transport_write_failed"},
                                 {"error", st.error()}});
      }
    });
    // If observing ends by itself, this releases the first task, which would otherwise wait until
    // the connection drops.
    pcancel();
  });
}

// Takes down one connection after it drops, whoever closed it. A service that fails to shut down
// is logged and does not stop the steps after it, so the final signal is still reached.
void Client::RunCleanupTask(ConnectionTrace trace, std::shared_ptr<base::RPCConn> rpc,
                            std::shared_ptr<RunnerRPCObjectStream> stream,
                            std::shared_ptr<base::Signal> resource_done, base::CancelFunc end_resources,
                            std::shared_ptr<base::Signal> cleanup, std::string remote_addr,
                            std::string server_header, std::string cf_ray) {
  rpc->DisconnectNotify().Wait();
  // The resource task must be finished before the rest is taken down, so it is cancelled and then
  // waited for.
  end_resources();
  resource_done->Wait();

  // Taken before the teardown below, so the ages describe the moment of loss and do not include
  // the time the cleanup takes.
  TransportEnd end = stream->End(std::chrono::steady_clock::now());
  // A close by the runner itself is expected and logged at debug level; any other end is a warning
  // with the details needed to trace it.
  if (end.closed_by_runner) {
    logging::Default().Debug("runner transport closed",
                             {{"remote_addr", remote_addr}, {"transport_age_ms", Millis(end.transport_age)}});
  } else {
    auto attrs = TraceAttrs(trace);
    attrs.push_back(logging::String("event", "runner_transport_lost"));
    attrs.push_back(logging::String("error", end.cause ? end.cause->Text() : std::string()));
    attrs.push_back(logging::String("remote_addr", remote_addr));
    attrs.push_back(logging::String("server_header", server_header));
    attrs.push_back(logging::String("cf_ray", cf_ray));
    attrs.push_back(logging::Int64("transport_age_ms", Millis(end.transport_age)));
    attrs.push_back(logging::Int64("last_write_age_ms", Millis(end.last_write_age)));
    if (end.close_code != 0) attrs.push_back(logging::Int64("close_code", end.close_code));
    logging::Default().LogAttrs(logging::Level::kWarn, "runner transport lost", std::move(attrs));
  }

  auto finish_all = trace.Start("transport_cleanup");
  // Done first, so the connection is no longer marked ready while the parts behind it are being
  // stopped.
  slot_.MarkNotReady(rpc);
  {
    auto finish = trace.Start("detach_turn_outboxes");
    outboxes_->DetachAll();
    finish(std::nullopt);
  }
  {
    auto finish = trace.Start("control_requests");
    // This also ends the request context that the heartbeat and the preview reports run under.
    StopControlRequests();
    finish(std::nullopt);
  }
  {
    auto finish = trace.Start("session_delivery");
    StopSessionMessageDelivery();
    finish(std::nullopt);
  }
  if (terminal_service_) {
    auto finish = trace.Start("terminals");
    // Uses a background context so that the shutdown still runs when the Client's own context is
    // already cancelled.
    auto st = terminal_service_->Shutdown(base::Context::Background());
    if (!st) {
      logging::Default().Warn("runner terminal shutdown incomplete",
                              {{"event", "runner.terminal_shutdown_incomplete"}, {"error", st.error()}});
    }
    finish(st ? std::nullopt : std::optional<base::Error>(st.error()));
  }
  if (watch_service_) {
    auto finish = trace.Start("watches");
    auto st = watch_service_->Shutdown(base::Context::Background());
    if (!st) {
      logging::Default().Warn("runner watch shutdown incomplete",
                              {{"event", "runner.watch_shutdown_incomplete"}, {"error", st.error()}});
    }
    finish(st ? std::nullopt : std::optional<base::Error>(st.error()));
  }
  finish_all(std::nullopt);
  // Has to be the last step. Redial waits for it, and Connect would otherwise reopen requests and
  // session delivery while this task was still stopping them.
  cleanup->Fire();
}

// ---- transport access ----

std::shared_ptr<base::RPCConn> Client::Transport() const {
  base::MutexLock lock(rpc_mu_);
  return rpc_;
}

std::shared_ptr<ResourceReporter> Client::CurrentResourceReporter() const {
  base::MutexLock lock(rpc_mu_);
  return resource_reporter_;
}

std::shared_ptr<const base::Signal> Client::Done() const {
  // A Client without a connection counts as done: callers get a shared signal that has already
  // fired, not null.
  static const std::shared_ptr<base::Signal> fired = [] {
    auto s = std::make_shared<base::Signal>();
    s->Fire();
    return s;
  }();
  auto rpc = Transport();
  if (!rpc) return fired;
  // The returned pointer shares ownership of the RPC connection while pointing at its signal, so
  // the signal stays valid for as long as a caller holds it.
  return std::shared_ptr<const base::Signal>(rpc, &rpc->DisconnectNotify());
}

base::Result<std::shared_ptr<base::RPCConn>> Client::AwaitTransport(const base::Context& ctx) const {
  return slot_.Await(ctx, base_ctx_, kAwaitTransportLimit);
}

// Callers use the result without a null check, so RuntimeAdmissionLocked has to yield an admission
// even when no option supplied one.
std::shared_ptr<RuntimeWorkAdmission> Client::WorkAdmission() {
  base::MutexLock lock(TurnMu());
  return RuntimeAdmissionLocked(work_admission_);
}

// The turn mutex is released once WorkAdmission() returns, so it is not held while the admission
// decides.
base::Result<ReleaseFunc> Client::BeginRuntimeWork(std::string_view method) {
  return WorkAdmission()->BeginRuntimeWork(method);
}

ReleaseFunc Client::BeginRuntimeCallback() { return WorkAdmission()->BeginRuntimeCallback(); }

// Meaningful after AdoptEngineURL has stored the admission and generation ids; before that, both
// are empty.
runnerproto::RuntimeWorkScope Client::WorkScope() const {
  return runnerproto::RuntimeWorkScope{runner_id_, runner_admission_id_, sandbox_generation_id_,
                                       runner_process_instance_id_};
}

void Client::CloseSnapshotAuthorityViolation() {
  // Just closes the connection; the disconnect then wakes the cleanup task, which does the rest.
  if (auto rpc = Transport()) (void)rpc->Close();
}

// ---- redial and close ----

base::Status Client::Redial(const base::Context& ctx) {
  // The dial URL stays empty until Dial has adopted one, so an empty value means there is nothing
  // to go back to.
  if (dial_url().empty()) return base::Unexpected("runner redial: the client was never dialed");
  std::shared_ptr<base::RPCConn> rpc;
  std::shared_ptr<base::Signal> cleanup;
  {
    // Read together, so the signal belongs to this very connection.
    base::MutexLock lock(rpc_mu_);
    rpc = rpc_;
    cleanup = transport_cleanup_;
  }
  // A live connection is not replaced; the caller has to wait for it to drop or close it first.
  if (rpc && !rpc->Disconnected()) {
    return base::Unexpected("runner redial: the current transport is still connected");
  }
  ConnectionTrace trace = ConnectionTraceSnapshot(false);
  if (cleanup) {
    auto finish = trace.Start("cleanup_wait");
    // A false result means the caller's context ended first, and that is why its error can be
    // dereferenced. Nothing has changed by then, so the redial may be tried again.
    if (!cleanup->Wait(ctx)) {
      base::Error err = *ctx.Err();
      finish(err);
      return base::Unexpected(err);
    }
    finish(std::nullopt);
  }
  // Without a resolver the last URL is dialled again. A resolved URL with another generation or
  // admission id is rejected before any connection is made.
  if (redial_endpoint_) {
    auto finish = trace.Start("endpoint_resolve");
    auto url = redial_endpoint_(ctx);
    if (!url) {
      finish(url.error());
      return base::Unexpected(base::Wrap(url.error(), "runner redial"));
    }
    finish(std::nullopt);
    KV_RETURN_IF_ERROR(AdoptEngineURL(*url, false));
  }
  return Connect(ctx);
}

// Goes through each step even after a failure and returns the collected errors joined, so one
// stuck service does not leave the rest running.
base::Status Client::Close() {
  std::vector<base::Error> failures;
  std::shared_ptr<base::RPCConn> rpc = Transport();
  StopControlRequests();
  if (rpc) {
    auto st = rpc->Close();
    // A connection that had already closed is the wanted result, not a failure.
    if (!st && !base::Is(st.error(), base::ErrRPCConnClosed())) failures.push_back(st.error());
  }
  heartbeat_wg_.Wait();
  preview_reports_wg_.Wait();
  std::shared_ptr<base::Signal> cleanup;
  {
    base::MutexLock lock(rpc_mu_);
    cleanup = transport_cleanup_;
  }
  // The cleanup task stops the same parts, so the steps below wait until it is through.
  if (cleanup) cleanup->Wait();
  StopSessionMessageDelivery();
  request_wg_.Wait();
  // Request handlers have finished by now, so none of them can start another turn while the turns
  // are shut down. The wait is bounded by kSettlementLimit.
  if (auto st = turns_.Shutdown(kSettlementLimit); !st) failures.push_back(st.error());
  snapshot_authorities_.Clear();
  // After a connection the cleanup task has already done this. For a Client that never had one,
  // this is the one place in Close where the services are shut down.
  if (terminal_service_) {
    if (auto st = terminal_service_->Shutdown(base::Context::Background()); !st) failures.push_back(st.error());
  }
  if (watch_service_) {
    if (auto st = watch_service_->Shutdown(base::Context::Background()); !st) failures.push_back(st.error());
  }
  // The cleanup signal fires just before its task returns, so waiting for the signal alone would
  // not prove that the task has ended.
  transport_tasks_.Wait();
  if (failures.empty()) return base::Ok();
  return base::Unexpected(base::Join(std::move(failures)));
}

// Tasks hold bare pointers to the Client, so they must end before its members go away. Stopping
// the requests and closing the connection comes first, because the waits below depend on it. After
// a completed Close the waits find nothing left to do, and errors are dropped because a destructor
// cannot return them.
Client::~Client() {
  StopControlRequests();
  if (auto rpc = Transport()) (void)rpc->Close();
  heartbeat_wg_.Wait();
  preview_reports_wg_.Wait();
  transport_tasks_.Wait();
  request_wg_.Wait();
  // No turn task outlives the Client, also after a failed first dial.
  (void)turns_.Shutdown(kSettlementLimit);
}

}  // namespace kelvara::runner
