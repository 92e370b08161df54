/*
 * Installs a gateway certificate into a sandbox, reports resource samples on a timer, and builds
 * the options that fill a ClientConfig. The certificate path checks the PEM text, writes it to the
 * system trust store and then points environment variables at it, with all outside effects passing
 * through GatewayCAEnvironment. ResourceReporter shares one configuration, guarded by mu_, between
 * Configure, which replaces it, and Run, which works on copies taken through Enabled. An option
 * captures its value when made and writes it into the config when applied, so where two set the
 * same field, the one applied later wins.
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
#include "runner/client_internal.h"
#include "runner/sandbox_command.h"
#include "runner/turn_dispatch_journals.h"
#include "runnerproto/runner_process_identity.h"
#include "runnerproto/runner_resources.h"

namespace kelvara::runner {

using client_internal::Millis;
using client_internal::Trimmed;

namespace {

// Runs as two commands in a fixed order: update-ca-certificates rebuilds the trust store from the
// files it finds, so the PEM must be in place first. If the second command fails, the written file
// stays behind.
base::Status WriteSandboxGatewayCA(const std::string& pem, const GatewayCAEnvironment& env) {
  auto argv = [&](std::vector<std::string> words) {
    // With -n, sudo fails instead of prompting for a password, which nobody could type here.
    if (!env.superuser) words.insert(words.begin(), {"sudo", "-n"});
    return words;
  };
  if (!env.run) return base::Unexpected("no command runner");
  // The PEM goes to tee as input, so the process that opens the target file is the one with raised
  // rights. The newline is put back because the caller trimmed the text.
  if (auto st = env.run(pem + "\n", argv({"tee", std::string(kSandboxGatewayCAFile)})); !st) {
    return base::Unexpected(base::Wrap(st.error(), "write " + std::string(kSandboxGatewayCAFile)));
  }
  if (auto st = env.run("", argv({"update-ca-certificates"})); !st) {
    return base::Unexpected(base::Wrap(st.error(), "update-ca-certificates"));
  }
  return base::Ok();
}

base::Status TrustSandboxGatewayCA(const GatewayCAEnvironment& env) {
  // Node adds its file to its built-in roots, so the gateway certificate alone is enough. The
  // other two variables replace the default roots, so they must name the full system bundle, or
  // ordinary public hosts would stop verifying.
  const std::pair<const char*, std::string_view> vars[] = {{"NODE_EXTRA_CA_CERTS", kSandboxGatewayCAFile},
                                                           {"SSL_CERT_FILE", kSystemCABundle},
                                                           {"REQUESTS_CA_BUNDLE", kSystemCABundle}};
  for (const auto& [name, value] : vars) {
    std::optional<std::string> cur = env.getenv ? env.getenv(name) : std::nullopt;
    // An empty value counts as unset. A variable that already holds the wanted value is accepted,
    // so a repeated install succeeds, while any other value is refused rather than overwritten.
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

// Returns false for unusable text or a failed stage, and the stage field in the log tells which of
// the two steps failed. The trust store is handled before the environment, because the variables
// name files which that step writes or rebuilds.
bool InstallSandboxGatewayCA(std::string_view pem, const GatewayCAEnvironment& env) {
  std::string text = Trimmed(pem);
  // The search for PRIVATE KEY also matches longer headers such as BEGIN RSA PRIVATE KEY, so a
  // bundle that carries a key beside its certificate is rejected before anything is written.
  if (text.empty() || text.find("PRIVATE KEY") != std::string::npos ||
      text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return false;
  }
  // Outside the sandbox the text is still checked, but the machine's trust store and environment
  // are left alone and the result is success.
  if (!env.e2b_sandbox) return true;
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

GatewayCAEnvironment ProcessGatewayCAEnvironment() {
  GatewayCAEnvironment env;
  // Only the exact text "true" counts; "1", "True" or an unset variable leaves installation off.
  env.e2b_sandbox = platform::ProcessEnvironment().Get("E2B_SANDBOX") == "true";
  env.superuser = platform::RunsAsSuperuser();
  env.run = RunSandboxCommand;
  env.getenv = [](std::string_view n) { return platform::ProcessEnvironment().Lookup(n); };
  env.setenv = [](std::string_view n, std::string_view v) { return platform::ProcessEnvironment().Set(n, v); };
  return env;
}

// Accepts configurations by rising revision. With revision 5 held, 6 replaces it, an identical 5
// succeeds without effect, and 4, or a 5 with another workdir, is refused as stale.
base::Status ResourceReporter::Configure(std::chrono::steady_clock::time_point now,
                                         const runnerproto::SandboxResourcesConfigureRequest& request) {
  // Revision 0 is never valid, and the id must be 1 to 128 bytes long. The workdir is checked only
  // when enabling, so a request to disable may leave it empty.
  if (request.configuration_id.empty() || request.configuration_id.size() > 128 || request.revision == 0 ||
      (request.enabled && !base::filepath::IsAbs(request.workdir))) {
    return base::Unexpected("invalid resource configuration");
  }
  base::MutexLock lock(mu_);
  if (!config_ || request.revision > config_->revision) {
    config_ = request;
    configured_at_ = now;
    return base::Ok();
  }
  const auto& c = *config_;
  // A repeated request leaves configured_at_ unchanged. Moving it would restart the elapsed time
  // and make Run drop a sample in progress.
  if (c.scope == request.scope && c.configuration_id == request.configuration_id &&
      c.revision == request.revision && c.workdir == request.workdir && c.enabled == request.enabled) {
    return base::Ok();
  }
  return base::Unexpected("stale resource configuration");
}

// Returns a copy, so Run can take a slow sample without holding mu_. Never configured and disabled
// look the same to the caller.
std::optional<ResourceReporter::Current> ResourceReporter::Enabled() const {
  base::MutexLock lock(mu_);
  if (!config_ || !config_->enabled) return std::nullopt;
  return Current{*config_, configured_at_};
}

// Ends when the context is done, the connection is gone, wait_tick returns false or a send fails.
// A disabled configuration or a failed reading only skips that tick, so reporting resumes once a
// later Configure enables it.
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
    // The configuration may have been replaced or disabled during the reading. Comparing
    // configured_at detects this, and the sample is dropped rather than sent under a configuration
    // that no longer holds.
    auto after = Enabled();
    if (!after || after->configured_at != current->configured_at || disconnected()) continue;
    runnerproto::RunnerResources report;
    report.configuration_id = current->request.configuration_id;
    // Measured to the start of the reading, so its duration is not included. A reading begun
    // 2.3459 seconds after configuration reports 2345, since Millis cuts off the fraction.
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
  // The lambda is not mutable, so the assignment copies the captured pointer. The option can
  // therefore be applied more than once, and the resulting configs share one object. The service
  // options below work the same way.
  return [a = std::move(admission)](ClientConfig& c) { c.work_admission = a; };
}
DialOption WithTurnOutboxLimit(std::int64_t limit) {
  return [limit](ClientConfig& c) { c.turn_outbox_limit = limit; };
}
DialOption WithRuntimeOwner(std::shared_ptr<RuntimeOwner> owner) {
  return [o = std::move(owner)](ClientConfig& c) { c.runtime_owner = o; };
}
DialOption WithDurableTurnDispatchJournal() {
  // The default root is looked up when the option is applied, not when it is made.
  // WithTurnDispatchStateRoot writes the same field.
  return [](ClientConfig& c) { c.turn_dispatch_state_root = DefaultTurnDispatchStateRoot(); };
}
DialOption WithTurnDispatchStateRoot(std::string root) {
  return [r = std::move(root)](ClientConfig& c) { c.turn_dispatch_state_root = r; };
}
DialOption WithToolExecutorFactory(ToolExecutorFactory f) {
  return [f = std::move(f)](ClientConfig& c) { c.tool_factory = f; };
}
DialOption WithAttachmentStore(std::shared_ptr<AttachmentStore> s) {
  return [s = std::move(s)](ClientConfig& c) { c.attachments = s; };
}
DialOption WithProjectService(std::shared_ptr<ProjectService> s) {
  return [s = std::move(s)](ClientConfig& c) { c.project_service = s; };
}
DialOption WithFileService(std::shared_ptr<FileService> s) {
  return [s = std::move(s)](ClientConfig& c) { c.file_service = s; };
}
DialOption WithGitService(std::shared_ptr<GitService> s) {
  return [s = std::move(s)](ClientConfig& c) { c.git_service = s; };
}
DialOption WithCommandService(std::shared_ptr<CommandService> s) {
  return [s = std::move(s)](ClientConfig& c) { c.command_service = s; };
}
DialOption WithSkillService(std::shared_ptr<SkillService> s) {
  return [s = std::move(s)](ClientConfig& c) { c.skill_service = s; };
}
DialOption WithTerminalService(std::shared_ptr<TerminalService> s) {
  return [s = std::move(s)](ClientConfig& c) { c.terminal_service = s; };
}
DialOption WithWatchService(std::shared_ptr<WatchService> s) {
  return [s = std::move(s)](ClientConfig& c) { c.watch_service = s; };
}
DialOption WithoutSandboxDiagnostics() {
  return [](ClientConfig& c) { c.no_sandbox_diagnostics = true; };
}
DialOption WithGitIdentityService(std::shared_ptr<GitIdentityService> s) {
  return [s = std::move(s)](ClientConfig& c) { c.git_identity_service = s; };
}
DialOption WithRuntimeBundleSHA256(std::string d) {
  // Trimmed once, when the option is made, so a value of only whitespace is stored as empty.
  return [d = Trimmed(d)](ClientConfig& c) { c.runtime_bundle_sha256 = d; };
}
DialOption WithSandboxGatewayCA(std::string pem) {
  // Stored as given; InstallSandboxGatewayCA does its own trimming and checking.
  return [pem = std::move(pem)](ClientConfig& c) { c.sandbox_gateway_ca = pem; };
}
DialOption WithRunnerHostProcessID(std::string pid) {
  return [p = Trimmed(pid)](ClientConfig& c) { c.runner_host_process_id = p; };
}
DialOption WithRunnerProcessInstanceID(std::string id) {
  return [i = Trimmed(id)](ClientConfig& c) { c.runner_process_instance_id = i; };
}
// Overwrites all three fields, even with empty values, so applying it clears whatever an earlier
// option set there.
DialOption WithMeasuredRuntimeHelloIdentity(MeasuredRuntimeHelloIdentity id) {
  return [id = std::move(id)](ClientConfig& c) {
    c.runtime_source_sha = Trimmed(id.runtime_source_sha);
    // An empty inventory counts as not given; otherwise the Client keeps
    // its own copy, component list included.
    if (id.runtime_component_inventory == runnerproto::RuntimeComponentInventory{}) {
      c.runtime_component_inventory.reset();
    } else {
      c.runtime_component_inventory = id.runtime_component_inventory;
    }
    c.runtime_component_inventory_digest = Trimmed(id.runtime_component_inventory_digest);
  };
}
DialOption WithActivationHelloIdentity(ActivationHelloIdentity id) {
  return [id = std::move(id)](ClientConfig& c) {
    // The same field as in WithRunnerProcessInstanceID, so an empty id here erases one set before.
    c.runner_process_instance_id = Trimmed(id.runner_process_instance_id);
    c.runtime_template_ref = Trimmed(id.runtime_template_ref);
    c.activation_generation = id.activation_generation;
    // Builds the other option and applies it at once, so trimming and the rule for an empty
    // inventory stay in one place.
    WithMeasuredRuntimeHelloIdentity({id.runtime_source_sha, id.runtime_component_inventory,
                                      id.runtime_component_inventory_digest})(c);
  };
}
DialOption WithConnectToken(std::string t) {
  // Kept exactly as passed, without the trimming that the ids and digests get.
  return [t = std::move(t)](ClientConfig& c) { c.connect_token = t; };
}
DialOption WithACPTurnRunner(std::shared_ptr<ACPTurnRunner> r) {
  return [r = std::move(r)](ClientConfig& c) { c.acp_runner = r; };
}
DialOption WithPreviewService(std::shared_ptr<PreviewService> s) {
  return [s = std::move(s)](ClientConfig& c) { c.preview_service = s; };
}
DialOption WithRedialEndpoint(RedialEndpointFunc f) {
  return [f = std::move(f)](ClientConfig& c) { c.redial_endpoint = f; };
}
DialOption WithProcessLister(std::shared_ptr<ProcessLister> l) {
  return [l = std::move(l)](ClientConfig& c) { c.process_lister = l; };
}
DialOption WithGatewayCAInstaller(GatewayCAInstaller i) {
  return [i = std::move(i)](ClientConfig& c) { c.install_gateway_ca = i; };
}

}  // namespace kelvara::runner
