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
namespace {

using client_internal::PlaceIDs;
using client_internal::Trimmed;

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsEphemeral(const base::Values& q) { return Trimmed(q.Get("ephemeral")) == "1"; }

std::string RunnerVersion() {
  std::string v = Trimmed(platform::ProcessEnvironment().Get("KELVARA_RUNNER_VERSION"));
  if (!v.empty()) return v;
  // The version `kelvara --version` prints.
  std::string built = Trimmed(buildinfo::kVersion);
  if (!built.empty() && built != "(devel)") return built;
  return "dev";
}

void Append(std::vector<std::string>& group, std::initializer_list<const char*> words) {
  for (const char* w : words) group.emplace_back(w);
}

}  // namespace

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

// ---- dial ----

namespace {

// The defaults of what no option set.
void ApplyDefaults(ClientConfig& c) {
  if (!c.process_lister && !c.no_sandbox_diagnostics) {
    c.process_lister = NewSandboxProcessLister(platform::ProcessID());
  }
  if (c.hello_timeout <= std::chrono::nanoseconds::zero()) c.hello_timeout = Client::kHelloTimeout;
  if (!c.install_gateway_ca) {
    c.install_gateway_ca = [](std::string_view pem) {
      return InstallSandboxGatewayCA(pem, ProcessGatewayCAEnvironment());
    };
  }
}

}  // namespace

base::Result<std::shared_ptr<Client>> Client::Dial(const base::Context& ctx, std::string_view engine_url,
                                                   std::string_view runner_id, AdapterFactory adapter_for,
                                                   std::vector<DialOption> options) {
  std::shared_ptr<Client> c(new Client());
  // The link half exists before any option runs: an option may hand the
  // Client to code that delivers messages at once.
  c->outboxes_ = std::make_unique<TurnOutboxes>();
  c->emitter_ = std::make_unique<MessageEmitter>(*c, c->turn_timing_);
  Client* self = c.get();
  c->callbacks_ = std::make_unique<EngineCallbacks>(*c, *c->outboxes_, *c->emitter_,
                                                    [self] { return self->BeginRuntimeCallback(); });
  c->requests_.Open(ctx);
  auto fail = [&c](base::Error err) -> base::Result<std::shared_ptr<Client>> {
    c->StopControlRequests();
    return base::Unexpected(std::move(err));
  };
  c->runner_id_ = Trimmed(runner_id);
  c->adapter_for_ = std::move(adapter_for);
  c->base_ctx_ = ctx;
  ClientConfig& cfg = c->config_;
  for (DialOption& opt : options) {
    if (opt) opt(cfg);
  }
  ApplyDefaults(cfg);
  c->outboxes_->SetLimit(cfg.turn_outbox_limit);
  if (cfg.work_admission) {
    base::MutexLock lock(c->TurnMu());
    c->work_admission_ = cfg.work_admission;
  }
  if (auto* configurer = dynamic_cast<ACPSessionEventCaptureConfigurer*>(cfg.acp_runner.get())) {
    // The runner may outlive the Client: its captures then end up empty.
    configurer->SetSessionEventCaptureFactory(
        [weak = c->weak_from_this()](std::string_view chat_id) -> std::shared_ptr<ACPSessionEventCapture> {
          auto client = weak.lock();
          return client ? client->CaptureSessionEvent(chat_id) : nullptr;
        });
  }
  for (auto& bind : cfg.bind_client) bind(*c);

  if (!cfg.runtime_bundle_sha256.empty() && !IsLowerHex64(cfg.runtime_bundle_sha256)) {
    return fail(base::Error("runner dial: runtime bundle digest must be 64 lowercase hexadecimal characters"));
  }
  auto parsed = base::ParseURL(engine_url);
  base::Values query = parsed ? parsed->Query() : base::Values();
  if (parsed && IsEphemeral(query) && !runnerproto::IsRunnerProcessInstanceID(cfg.runner_process_instance_id)) {
    return fail(base::Error("runner dial: ephemeral Runner process identity is invalid"));
  }
  bool measured = !cfg.runtime_source_sha.empty() || cfg.runtime_component_inventory.has_value() ||
                  !cfg.runtime_component_inventory_digest.empty();
  if (measured) {
    if (cfg.runtime_source_sha.empty() || cfg.runtime_bundle_sha256.empty() ||
        !cfg.runtime_component_inventory || cfg.runtime_component_inventory_digest.empty()) {
      return fail(base::Error("runner dial: measured runtime hello identity is incomplete"));
    }
    auto digest = runnerproto::DigestRuntimeComponentInventory(*cfg.runtime_component_inventory);
    if (!digest || *digest != cfg.runtime_component_inventory_digest ||
        cfg.runtime_component_inventory->runtime_bundle_sha256 != cfg.runtime_bundle_sha256 ||
        cfg.runtime_component_inventory->runtime_source_sha != cfg.runtime_source_sha) {
      return fail(base::Error("runner dial: measured runtime component inventory identity is invalid"));
    }
  }
  if (cfg.activation_generation > 0 &&
      (!runnerproto::IsRunnerProcessInstanceID(cfg.runner_process_instance_id) ||
       cfg.runtime_template_ref.empty() || !measured)) {
    return fail(base::Error("runner dial: activation hello identity is incomplete"));
  }
  if (!parsed) return fail(base::Wrap(parsed.error(), "runner dial: invalid Engine URL"));
  {
    base::MutexLock lock(c->url_mu_);
    c->engine_ws_url_ = std::string(engine_url);
  }
  // With a runtime owner, dials of the runtime are serialised and the owner
  // hands over its journals; a Client already attached is redialled instead.
  std::optional<base::MutexLock> owner_dial;
  if (cfg.runtime_owner) {
    owner_dial.emplace(cfg.runtime_owner->DialMu());
    auto attached = cfg.runtime_owner->Attach(c);
    if (!attached) return fail(attached.error());
    if (attached->get() != c.get()) {
      c->StopControlRequests();
      auto other = std::dynamic_pointer_cast<Client>(*attached);
      if (!other) return base::Unexpected(ErrRuntimeOwnerInvalid());
      KV_RETURN_IF_ERROR(other->Redial(ctx));
      return other;
    }
  } else if (!Trimmed(cfg.turn_dispatch_state_root).empty()) {
    // Without a runtime owner the journals live in a folder of this
    // runner's own launch, so that two runners never share receipts.
    cfg.turn_dispatch_state_root =
        TurnDispatchStateRootForRunner(cfg.turn_dispatch_state_root, engine_url, c->runner_id_);
  }
  {
    base::MutexLock lock(c->TurnMu());
    if (auto st = c->EnsureTurnJournalsLocked(); !st) return fail(st.error());
  }
  if (auto st = c->AdoptEngineURL(engine_url, true); !st) return fail(st.error());
  if (auto st = c->WorkAdmission()->Bind(c->WorkScope()); !st) return fail(st.error());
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
  q.Set("runner_id", runner_id_);
  if (IsEphemeral(q)) q.Set("runner_process_instance_id", config_.runner_process_instance_id);
  base::URL u = *parsed;
  u.raw_query = q.Encode();
  base::MutexLock lock(url_mu_);
  dial_url_ = u.String();
  engine_ws_url_ = std::string(raw);
  return base::Ok();
}

std::string Client::engine_ws_url() const {
  base::MutexLock lock(url_mu_);
  return engine_ws_url_;
}

void Client::AdoptRuntimeOwnerState(RuntimeOwnerState state) {
  config_.turn_dispatch_state_root = std::move(state.turn_dispatch_state_root);
  base::MutexLock lock(TurnMu());
  turns_.ReceiptJournalLocked() = std::move(state.turn_dispatch_journal);
  turns_.SelectionJournalLocked() = std::move(state.turn_selection_journal);
  if (state.work_admission) work_admission_ = std::move(state.work_admission);
}

std::string Client::dial_url() const {
  base::MutexLock lock(url_mu_);
  return dial_url_;
}

ConnectionTrace Client::ConnectionTraceSnapshot(bool advance) {
  base::MutexLock lock(rpc_mu_);
  if (advance) ++transport_sequence_;
  return ConnectionTrace{runner_id_, sandbox_generation_id_, runner_admission_id_,
                         config_.runner_process_instance_id, transport_sequence_};
}

runnerproto::RunnerCapabilityReport Client::CapabilityReport() const {
  runnerproto::RunnerCapabilityReport r;
  Append(r.agent, {"llm", "acp"});
  Append(r.usage, {"fields.v1", "running.v1"});
  bool native_tools = false;
  if (auto* sw = dynamic_cast<NativeKelvaraToolsSwitch*>(config_.acp_runner.get())) {
    native_tools = sw->NativeKelvaraToolsEnabled();
  }
  if (native_tools || config_.tool_factory) Append(r.mcp, {"kelvara_tools.v2", "evaluate.v1"});
  if (!Trimmed(config_.turn_dispatch_state_root).empty()) {
    Append(r.turn, {"dispatch_receipt.v1", "dispatch_receipt_ack.v1", "attach.v1", "execution_owner.v1",
                    "dispatch_revoke.v1"});
    if (config_.tool_factory) Append(r.turn, {"llm_attachment_paths.v1"});
    if (dynamic_cast<ACPTurnSteering*>(config_.acp_runner.get()) != nullptr) Append(r.turn, {"steering.v2"});
  }
  if (config_.project_service) {
    Append(r.project, {"probe", "materialize"});
    if (dynamic_cast<ProjectMaterializationRecoveryService*>(config_.project_service.get()) != nullptr) {
      Append(r.project, {"materialization_recovery.v1"});
    }
  }
  if (config_.file_service) Append(r.fs, {"stat", "list", "read", "raw_read", "write", "search", "list_expand.v1"});
  if (config_.git_service) {
    Append(r.git, {"status", "history", "diffs.v1", "stage", "commit.v1", "restore.v1", "hunks.v1",
                   "branches.v1", "sync.v1", "gitlab_edge.v1", "github_edge.v1"});
  }
  if (config_.command_service) Append(r.command, {"run"});
  if (config_.terminal_service) Append(r.terminal, {"open", "input", "resize", "close", "buffer_replay"});
  if (config_.watch_service) Append(r.fs, {"watch", "watch_changes.v1"});
  if (config_.skill_service) Append(r.skill, {"list", "resolve", "install"});
  if (auto* m = dynamic_cast<ManagedLoginRunner*>(config_.acp_runner.get()); m != nullptr && m->WritesManagedLogins()) {
    Append(r.provider, {"runner_login.v1"});
  }
  if (auto* s = dynamic_cast<SavedSessionsRunner*>(config_.acp_runner.get()); s != nullptr && s->KeepsSavedSessions()) {
    Append(r.provider, {"saved_sessions.v1"});
  }
  if (config_.acp_runner) Append(r.provider, {"acp_process_stop_fence.v1", "mcp_result_content.v1"});
  if (!config_.sandbox_gateway_ca.empty() && config_.install_gateway_ca && config_.install_gateway_ca(config_.sandbox_gateway_ca)) {
    Append(r.provider, {"sandbox_gateway.v1"});
  }
  if (!config_.no_sandbox_diagnostics) Append(r.diagnostics, {"sandbox_resources.v1"});
  if (config_.process_lister) Append(r.diagnostics, {"sandbox_processes.v1"});
  if (config_.preview_service && config_.preview_service->Available()) Append(r.preview, {"forwarder.v1"});
  return r;
}

runnerproto::RunnerHelloRequest Client::RunnerHelloRequest() const {
  runnerproto::RunnerHelloRequest h;
  h.runner_id = runner_id_;
  h.protocol_version = {1, 0};
  h.runner_version = RunnerVersion();
  h.runner_process_instance_id = config_.runner_process_instance_id;
  h.runner_host_process_id = config_.runner_host_process_id;
  h.activation_generation = config_.activation_generation;
  h.runtime_template_ref = config_.runtime_template_ref;
  h.runtime_bundle_sha256 = config_.runtime_bundle_sha256;
  h.runtime_source_sha = config_.runtime_source_sha;
  h.runtime_component_inventory = config_.runtime_component_inventory;
  h.runtime_component_inventory_digest = config_.runtime_component_inventory_digest;
  std::string url;
  {
    base::MutexLock lock(url_mu_);
    url = dial_url_;
  }
  std::tie(h.environment_id, h.sandbox_id) = PlaceIDs(url);
  h.capabilities = CapabilityReport();
  return h;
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
  static const std::shared_ptr<base::Signal> fired = [] {
    auto s = std::make_shared<base::Signal>();
    s->Fire();
    return s;
  }();
  auto rpc = Transport();
  if (!rpc) return fired;
  return std::shared_ptr<const base::Signal>(rpc, &rpc->DisconnectNotify());
}

base::Result<std::shared_ptr<base::RPCConn>> Client::AwaitTransport(const base::Context& ctx) const {
  return slot_.Await(ctx, base_ctx_, kAwaitTransportLimit);
}

std::shared_ptr<RuntimeWorkAdmission> Client::WorkAdmission() {
  base::MutexLock lock(TurnMu());
  return RuntimeAdmissionLocked(work_admission_);
}

base::Result<ReleaseFunc> Client::BeginRuntimeWork(std::string_view method) {
  return WorkAdmission()->BeginRuntimeWork(method);
}

ReleaseFunc Client::BeginRuntimeCallback() { return WorkAdmission()->BeginRuntimeCallback(); }

runnerproto::RuntimeWorkScope Client::WorkScope() const {
  return runnerproto::RuntimeWorkScope{runner_id_, runner_admission_id_, sandbox_generation_id_,
                                       config_.runner_process_instance_id};
}

void Client::CloseSnapshotAuthorityViolation() {
  if (auto rpc = Transport()) (void)rpc->Close();
}

// ---- redial and close ----

base::Status Client::Redial(const base::Context& ctx) {
  if (dial_url().empty()) return base::Unexpected("runner redial: the client was never dialed");
  std::shared_ptr<base::RPCConn> rpc;
  std::shared_ptr<base::Signal> cleanup;
  {
    base::MutexLock lock(rpc_mu_);
    rpc = rpc_;
    cleanup = transport_cleanup_;
  }
  if (rpc && !rpc->Disconnected()) {
    return base::Unexpected("runner redial: the current transport is still connected");
  }
  ConnectionTrace trace = ConnectionTraceSnapshot(false);
  if (cleanup) {
    auto finish = trace.Start("cleanup_wait");
    if (!cleanup->Wait(ctx)) {
      base::Error err = *ctx.Err();
      finish(err);
      return base::Unexpected(err);
    }
    finish(std::nullopt);
  }
  if (config_.redial_endpoint) {
    auto finish = trace.Start("endpoint_resolve");
    auto url = config_.redial_endpoint(ctx);
    if (!url) {
      finish(url.error());
      return base::Unexpected(base::Wrap(url.error(), "runner redial"));
    }
    finish(std::nullopt);
    KV_RETURN_IF_ERROR(AdoptEngineURL(*url, false));
  }
  return Connect(ctx);
}

base::Status Client::Close() {
  std::vector<base::Error> failures;
  std::shared_ptr<base::RPCConn> rpc = Transport();
  StopControlRequests();
  if (rpc) {
    auto st = rpc->Close();
    if (!st && !base::Is(st.error(), base::ErrRPCConnClosed())) failures.push_back(st.error());
  }
  heartbeat_wg_.Wait();
  preview_reports_wg_.Wait();
  std::shared_ptr<base::Signal> cleanup;
  {
    base::MutexLock lock(rpc_mu_);
    cleanup = transport_cleanup_;
  }
  if (cleanup) cleanup->Wait();
  StopSessionMessageDelivery();
  request_wg_.Wait();
  if (auto st = turns_.Shutdown(kSettlementLimit); !st) failures.push_back(st.error());
  snapshot_authorities_.Clear();
  if (config_.terminal_service) {
    if (auto st = config_.terminal_service->Shutdown(base::Context::Background()); !st) failures.push_back(st.error());
  }
  if (config_.watch_service) {
    if (auto st = config_.watch_service->Shutdown(base::Context::Background()); !st) failures.push_back(st.error());
  }
  transport_tasks_.Wait();
  if (failures.empty()) return base::Ok();
  return base::Unexpected(base::Join(std::move(failures)));
}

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
