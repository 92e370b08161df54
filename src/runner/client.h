// The runner's one link to the engine: the Client owns the WebSocket
// JSON-RPC transport and its successive replacements, the per-transport
// tasks (heartbeat, resource reports, preview port reports, clean-up) and
// the services that answer workspace requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc.h"
#include "base/sync.h"
#include "base/task.h"
#include "platform/websocket_client.h"
#include "resources/health/sampler.h"
#include "runner/client_services.h"
#include "runner/connection_trace.h"
#include "runner/engine_callbacks.h"
#include "runner/engine_link.h"
#include "runner/message_emitter.h"
#include "runner/message_streams.h"
#include "runner/request_registry.h"
#include "runner/runtime_owner.h"
#include "runner/runtime_work_admission.h"
#include "runner/session_delivery.h"
#include "runner/snapshot_authority.h"
#include "runner/turn_dispatch_journal.h"
#include "runner/turn_dispatcher.h"
#include "runner/turn_outboxes.h"
#include "runner/turn_selection_journal.h"
#include "runner/transport_slot.h"
#include "runner/turn_send_timing.h"
#include "runnerproto/runner_hello.h"
#include "runnerproto/runner_resources.h"
#include "runnerproto/runtime_inventory.h"

namespace kelvara::runner {

class Client;
struct ClientConfig;
struct ControlRequestTiming;
struct MethodRow;

// Fills the Client's configuration before its first connection; cannot
// fail (Dial checks afterwards).
using DialOption = std::function<void(ClientConfig&)>;

struct MeasuredRuntimeHelloIdentity {
  std::string runtime_source_sha;
  runnerproto::RuntimeComponentInventory runtime_component_inventory;
  std::string runtime_component_inventory_digest;
};

struct ActivationHelloIdentity {
  std::string runner_process_instance_id;
  std::int64_t activation_generation = 0;
  std::string runtime_template_ref;
  std::string runtime_source_sha;
  runnerproto::RuntimeComponentInventory runtime_component_inventory;
  std::string runtime_component_inventory_digest;
};

// Resolves the engine URL before each redial.
using RedialEndpointFunc = std::function<base::Result<std::string>(const base::Context&)>;

// runSandboxCommand: runs argv with `stdin_text` as standard input.
using SandboxCommandRunner =
    std::function<base::Status(std::string_view stdin_text, const std::vector<std::string>& argv)>;

// Installs the sandbox gateway certificate authority; true when accepted.
using GatewayCAInstaller = std::function<bool(std::string_view pem)>;

inline constexpr std::string_view kSandboxGatewayCAFile =
    "/usr/local/share/ca-certificates/kelvara-sandbox-gateway.crt";
inline constexpr std::string_view kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

// What installSandboxGatewayCA works through, injected so tests never touch
// the trust store.
struct GatewayCAEnvironment {
  bool e2b_sandbox = false;  // E2B_SANDBOX is exactly "true"
  bool superuser = false;    // commands run without "sudo -n"
  SandboxCommandRunner run;
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::function<base::Status(std::string_view, std::string_view)> setenv;
};

// installSandboxGatewayCA: accepts a trimmed PEM text containing "BEGIN
// CERTIFICATE" and no "PRIVATE KEY". In an E2B sandbox it first writes the
// certificate into the system trust store and points the CA variables of
// the process environment at it, and accepts only when both succeeded.
bool InstallSandboxGatewayCA(std::string_view pem, const GatewayCAEnvironment& env);
// This process's: E2B_SANDBOX, the effective user, RunSandboxCommand and the
// process environment. What the default installer works through.
GatewayCAEnvironment ProcessGatewayCAEnvironment();

// The resource report configuration of one transport. Fresh and switched
// off for each transport, so nothing is reported until the engine
// configures it. Thread-safe; mu_ is a leaf lock.
class ResourceReporter {
 public:
  // Takes a configuration. Refused with "invalid resource configuration"
  // when the id is empty or over 128 bytes, the revision is 0, or an
  // enabled one has a work folder that is not absolute; with "stale
  // resource configuration" unless the revision is above the stored one
  // (which it then replaces, noting `now`) or the configuration is the
  // stored one unchanged.
  base::Status Configure(std::chrono::steady_clock::time_point now,
                         const runnerproto::SandboxResourcesConfigureRequest& request);

  // The configuration in force and when it was set; nullopt while none is
  // enabled.
  struct Current {
    runnerproto::SandboxResourcesConfigureRequest request;
    std::chrono::steady_clock::time_point configured_at;
  };
  std::optional<Current> Enabled() const;

  // The loop of one transport: on each tick (`wait_tick` returns false to
  // end) samples the enabled configuration with a sampler of this run (so
  // its sequence starts again on every transport) and sends it with `send`
  // while the configuration stays the same and `disconnected` says no. Ends
  // when a send fails.
  void Run(const base::Context& ctx, const std::function<bool()>& wait_tick,
           const std::function<bool()>& disconnected,
           const std::function<base::Status(const runnerproto::RunnerResources&)>& send) const;

 private:
  mutable base::Mutex mu_;
  std::optional<runnerproto::SandboxResourcesConfigureRequest> config_ KV_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point configured_at_ KV_GUARDED_BY(mu_);
};

// The sandbox process lister of the runner's own process as the Client's
// ProcessLister.
std::shared_ptr<ProcessLister> NewSandboxProcessLister(std::int64_t runner_pid);

// What Dial fixes for the life of the Client. The With… options fill it in
// the order given (a later option overwrites an earlier one); Dial then
// applies the defaults in one place. A null service means not configured.
struct ClientConfig {
  // Workspace services answering the engine's requests.
  std::shared_ptr<FileService> file_service;
  std::shared_ptr<GitService> git_service;
  std::shared_ptr<CommandService> command_service;
  std::shared_ptr<ProjectService> project_service;
  std::shared_ptr<SkillService> skill_service;
  std::shared_ptr<TerminalService> terminal_service;
  std::shared_ptr<WatchService> watch_service;
  std::shared_ptr<PreviewService> preview_service;
  std::shared_ptr<GitIdentityService> git_identity_service;
  // The ACP turn runner; the Client hands it session-event captures.
  std::shared_ptr<ACPTurnRunner> acp_runner;
  // Where turn attachments are kept; null: attachments are refused.
  std::shared_ptr<AttachmentStore> attachments;
  // Makes the tool executor of a direct LLM turn; empty: none.
  ToolExecutorFactory tool_factory;
  // Lists sandbox processes; default: this process's sandbox lister,
  // unless sandbox diagnostics are switched off.
  std::shared_ptr<ProcessLister> process_lister;
  // Default false: "sandbox/diagnostics" requests are answered.
  bool no_sandbox_diagnostics = false;
  // Installs the sandbox gateway CA; default: InstallSandboxGatewayCA on
  // this process's environment.
  GatewayCAInstaller install_gateway_ca;
  // The gateway CA PEM to install at each connection; empty: none.
  std::string sandbox_gateway_ca;
  // Bearer token of the WebSocket handshake; empty: none.
  std::string connect_token;
  // Hello identity, each trimmed; empty or 0: not reported.
  std::string runtime_bundle_sha256;
  std::string runner_process_instance_id;
  std::string runner_host_process_id;
  std::int64_t activation_generation = 0;
  std::string runtime_template_ref;
  std::string runtime_source_sha;
  std::optional<runnerproto::RuntimeComponentInventory> runtime_component_inventory;
  std::string runtime_component_inventory_digest;
  // How long the hello may take; default (0 or less): 5 s.
  std::chrono::nanoseconds hello_timeout{0};
  // Resolves the engine URL before each redial; empty: the last URL.
  RedialEndpointFunc redial_endpoint;
  // Byte limit of each turn outbox; 0 or less: 16 MiB.
  std::int64_t turn_outbox_limit = 0;
  // Folder of the durable turn journals; empty: in-memory journals.
  std::string turn_dispatch_state_root;
  // The runtime owner Dial attaches to; null: none.
  std::shared_ptr<RuntimeOwner> runtime_owner;
  // The process's work admission; null: the Client makes its own.
  std::shared_ptr<RuntimeWorkAdmission> work_admission;
  // Run by Dial once the Client exists, in option order, before the first
  // connection: options that bind the Client itself.
  std::vector<std::function<void(Client&)>> bind_client;
};

// The Client. Made by Dial and kept in a shared_ptr; destroying it closes
// the transport and waits for every task it started. Thread-safe.
class Client final : public EngineLink, public RuntimeOwnerClient, public std::enable_shared_from_this<Client> {
 public:
  // Dials the engine: applies the options in the given order, checks the
  // identities, opens the first transport and completes the hello. `ctx`
  // bounds the whole life of the link. Fails with the "runner dial: ..."
  // texts; on failure no task of the Client is left running.
  static base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx, std::string_view engine_url,
                                                    std::string_view runner_id, AdapterFactory adapter_for,
                                                    std::vector<DialOption> options);

  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a new transport once the previous one ended (waiting for its
  // clean-up). Fails with the "runner redial: ..." texts.
  base::Status Redial(const base::Context& ctx);

  // The disconnect signal of the transport current now; already fired
  // before the first connection.
  std::shared_ptr<const base::Signal> Done() const;

  // Ends the Client: stops control requests, closes the connection, waits
  // for the transport tasks and the clean-up, settles turns and shuts the
  // terminal and watch services down. Returns the failures joined.
  base::Status Close() override;

  // The current connection (null before the first); may be disconnected.
  std::shared_ptr<base::RPCConn> Transport() const override;
  // The current connection once usable: waits up to 300 s for a ready
  // transport. Fails with "runner_connection_lost", or the error of `ctx`
  // or of the base context.
  base::Result<std::shared_ptr<base::RPCConn>> AwaitTransport(const base::Context& ctx) const override;
  // The context given to Dial.
  base::Context BaseContext() const override { return base_ctx_; }

  // The trace identity of the current transport; `advance` first counts a
  // new connection attempt.
  ConnectionTrace ConnectionTraceSnapshot(bool advance);

  // The capability report of the hello, from what is configured.
  runnerproto::RunnerCapabilityReport CapabilityReport() const;
  // The hello request of the next connection.
  runnerproto::RunnerHelloRequest RunnerHelloRequest() const;

  // The resource reporter of the current transport (null before the first).
  std::shared_ptr<ResourceReporter> CurrentResourceReporter() const;

  // The Client's own callback port (`Call`): engine callbacks over the
  // link, waiting for a transport.
  CallbackPort& Callbacks() { return *callbacks_; }
  // Message emission (`emitMessage`, `notifyTurnMessage`).
  MessageEmitter& Emitter() { return *emitter_; }
  // emitMessage: sends the message on the current transport; a failure is
  // logged at debug level and the message dropped.
  void EmitMessage(const Message& message, std::string_view turn_id) { emitter_->EmitMessage(message, turn_id); }
  // The turn outboxes (`openTurnOutbox`, `deliverTurnMessage`, ...).
  TurnOutboxes& Outboxes() { return *outboxes_; }
  // The send timing of "turn/update" (`turnTiming`).
  TurnSendTiming& TurnTiming() { return turn_timing_; }

  // runtimeAdmission: the work admission, created on first use.
  std::shared_ptr<RuntimeWorkAdmission> WorkAdmission();
  // beginRuntimeWork / beginRuntimeCallback of the work admission.
  base::Result<ReleaseFunc> BeginRuntimeWork(std::string_view method);
  ReleaseFunc BeginRuntimeCallback();
  // The Client's own scope: runner id, admission id, generation id and
  // process instance id.
  runnerproto::RuntimeWorkScope WorkScope() const;

  // The turn state: admission, slots, running turns and the journals.
  TurnDispatcher& Turns() { return turns_; }
  // The turn journals, opened by Dial (file journals under a state root,
  // in-memory ones otherwise). The turn lock guards them.
  base::Mutex& TurnMu() KV_THREAD_ANNOTATION_(lock_returned(turns_.Mu())) { return turns_.Mu(); }
  std::shared_ptr<TurnDispatchReceiptJournal>& ReceiptJournalLocked() KV_REQUIRES(turns_.Mu()) {
    return turns_.ReceiptJournalLocked();
  }
  std::shared_ptr<TurnSelectionApplyJournal>& SelectionJournalLocked() KV_REQUIRES(turns_.Mu()) {
    return turns_.SelectionJournalLocked();
  }
  // ensureTurnJournals: opens the journals when missing (turn lock held).
  base::Status EnsureTurnJournalsLocked() KV_REQUIRES(turns_.Mu()) { return turns_.InitializeJournalsLocked(); }

  // The configured services and runners (null when not configured).
  const std::shared_ptr<FileService>& file_service() const { return config_.file_service; }
  const std::shared_ptr<GitService>& git_service() const { return config_.git_service; }
  const std::shared_ptr<CommandService>& command_service() const { return config_.command_service; }
  const std::shared_ptr<ProjectService>& project_service() const { return config_.project_service; }
  const std::shared_ptr<SkillService>& skill_service() const { return config_.skill_service; }
  const std::shared_ptr<TerminalService>& terminal_service() const { return config_.terminal_service; }
  const std::shared_ptr<WatchService>& watch_service() const { return config_.watch_service; }
  const std::shared_ptr<PreviewService>& preview_service() const { return config_.preview_service; }
  const std::shared_ptr<GitIdentityService>& git_identity_service() const { return config_.git_identity_service; }
  const std::shared_ptr<ACPTurnRunner>& acp_runner() const { return config_.acp_runner; }
  const std::shared_ptr<AttachmentStore>& attachment_store() const { return config_.attachments; }
  const ToolExecutorFactory& tool_executor_factory() const { return config_.tool_factory; }
  const AdapterFactory& adapter_factory() const { return adapter_for_; }
  bool no_sandbox_diagnostics() const { return config_.no_sandbox_diagnostics; }

  // --- request routing ---
  // Handles one engine request or notification where the connection
  // delivers it, in arrival order: a request of a known method is
  // registered under its id and runs as a task of its own, unless its row
  // answers it in line (here, unregistered); a notification runs here. A
  // request while the registry is closing, or with the id of a registered
  // one, closes the connection without a reply.
  void Handle(const base::Context& ctx, base::RPCConn& conn, const base::RPCRequest& req);
  // stopControlRequests: marks the registry closing and cancels the
  // request context (every registered request ends). Idempotent until the
  // next connection reopens the registry.
  void StopControlRequests();
  // Ends every registered request acting for the turn `turn_id` (compared
  // exactly): a "turn/apply" or a "session/connect" naming its execution.
  void CancelControlRequestsForTurn(std::string_view turn_id);
  // The registry's lock, for dispatch revocation and acknowledgement,
  // which hold it (then the turn lock) across their journal writes.
  base::Mutex& RequestMu() const KV_THREAD_ANNOTATION_(lock_returned(requests_.Mu())) { return requests_.Mu(); }
  // Whether a registered request acts for the turn `turn_id`.
  bool HasControlRequestForTurnLocked(std::string_view turn_id) const KV_REQUIRES(requests_.Mu()) {
    return requests_.HasRequestForTurnLocked(turn_id);
  }
  // The digests of the registered requests acting for `turn_id`.
  std::vector<std::string> ControlRequestDigestsForTurnLocked(std::string_view turn_id) const
      KV_REQUIRES(requests_.Mu()) {
    return requests_.DigestsForTurnLocked(turn_id);
  }
  // Hands a "sandbox/resources/configure" to the resource reporter of the
  // current transport; false when `conn` is not the current connection,
  // the scope is not this runner's or the reporter refuses it.
  bool ConfigureSandboxResources(const base::RPCConn& conn, const runnerproto::SandboxResourcesConfigureRequest& req);
  // --- end of request routing ---

  // --- snapshot authorities and session delivery ---
  std::optional<RunnerSessionPublicationAuthority> ReplaceSnapshotAuthority(RunnerSessionPublicationAuthority a) {
    return snapshot_authorities_.Replace(std::move(a));
  }
  bool InstallSnapshotAuthorityIfAbsent(RunnerSessionPublicationAuthority a) {
    return snapshot_authorities_.InstallIfAbsent(std::move(a));
  }
  bool ReplaceSnapshotAuthorityIfCurrent(const RunnerSessionPublicationAuthority& expected,
                                         RunnerSessionPublicationAuthority replacement) {
    return snapshot_authorities_.ReplaceIfCurrent(expected, std::move(replacement));
  }
  void RestoreSnapshotAuthorityIfCurrent(bool had_previous, const RunnerSessionPublicationAuthority& stored,
                                         const RunnerSessionPublicationAuthority& previous) {
    snapshot_authorities_.RestoreIfCurrent(had_previous, stored, previous);
  }
  void ForgetSnapshotAuthority(std::string_view chat_id) { snapshot_authorities_.Forget(chat_id); }
  bool ForgetSnapshotAuthorityIfCurrent(std::string_view chat_id, std::string_view authority_id) {
    return snapshot_authorities_.ForgetIfCurrent(chat_id, authority_id);
  }
  std::optional<RunnerSessionPublicationAuthority> SnapshotPublicationAuthorityForChat(std::string_view chat_id) const {
    return snapshot_authorities_.ForChat(chat_id);
  }
  Message StampCurrentSnapshotAuthority(Message m) const { return snapshot_authorities_.StampCurrent(std::move(m)); }
  template <typename Request>
  base::Result<runnerproto::ACPSessionStateSnapshot> ReplaySnapshotResponse(const base::Context& ctx,
                                                                            std::string_view method,
                                                                            std::string_view authority_id,
                                                                            const Request& request,
                                                                            const SnapshotOperation& op) {
    return snapshot_authorities_.Replay(ctx, method, authority_id, request, op);
  }
  // Closes the current engine connection, when there is one.
  void CloseSnapshotAuthorityViolation();
  std::shared_ptr<ACPSessionEventCapture> CaptureSessionEvent(std::string_view chat_id) {
    return session_delivery_.Capture(chat_id);
  }
  void EnqueueSessionMessage(const Message& m, std::string_view turn_id) { session_delivery_.Enqueue(m, turn_id); }
  void StopSessionMessageDelivery() { session_delivery_.Stop(); }
  // --- end of snapshot authorities and session delivery ---

  // Read access to the fixed fields, for the request handlers and tests.
  const std::string& runner_id() const override { return runner_id_; }
  const std::string& runner_process_instance_id() const override { return config_.runner_process_instance_id; }
  // The engine URL as given (or as the last redial endpoint gave it).
  std::string engine_ws_url() const override;
  // The owner's journals, state root and work admission, adopted at attach.
  void AdoptRuntimeOwnerState(RuntimeOwnerState state) override;
  // The runtime owner (null: none; always so on this build).
  const std::shared_ptr<RuntimeOwner>& runtime_owner() const { return config_.runtime_owner; }
  const std::string& runtime_template_ref() const { return config_.runtime_template_ref; }
  std::int64_t activation_generation() const { return config_.activation_generation; }
  const std::string& runtime_source_sha() const { return config_.runtime_source_sha; }
  const std::string& runtime_bundle_sha256() const { return config_.runtime_bundle_sha256; }
  const std::string& turn_dispatch_state_root() const { return config_.turn_dispatch_state_root; }
  const std::string& sandbox_generation_id() const { return sandbox_generation_id_; }
  const std::string& runner_admission_id() const { return runner_admission_id_; }
  const std::shared_ptr<ProcessLister>& process_lister() const { return config_.process_lister; }
  std::string dial_url() const;
  static constexpr std::chrono::seconds kHelloTimeout{5};
  static constexpr std::chrono::seconds kResourceReportInterval{5};
  static constexpr std::chrono::seconds kAwaitTransportLimit{300};
  static constexpr std::chrono::seconds kSettlementLimit{30};

 private:
  Client() = default;

  base::Status Connect(const base::Context& ctx);
  base::Status SendHello(const ConnectionTrace& trace, const std::shared_ptr<base::RPCConn>& rpc,
                         std::int64_t* interval_seconds);
  void StartHeartbeat(const ConnectionTrace& trace, std::shared_ptr<base::RPCConn> rpc,
                      std::string environment_id, std::chrono::seconds interval);
  void RunResourceTask(std::shared_ptr<base::RPCConn> rpc, std::shared_ptr<ResourceReporter> reporter,
                       base::Context transport_ctx);
  void RunCleanupTask(ConnectionTrace trace, std::shared_ptr<base::RPCConn> rpc,
                      std::shared_ptr<RunnerRPCObjectStream> stream,
                      std::shared_ptr<base::Signal> resource_done, base::CancelFunc end_resources,
                      std::shared_ptr<base::Signal> cleanup, std::string remote_addr,
                      std::string server_header, std::string cf_ray);
  void StartPreviewPortReports(const std::shared_ptr<base::RPCConn>& rpc);
  base::Status AdoptEngineURL(std::string_view raw, bool at_dial);

  // Fixed after Dial (the state root may change as Dial and the runtime
  // owner settle it).
  ClientConfig config_;
  std::string runner_id_;
  AdapterFactory adapter_for_;
  base::Context base_ctx_;
  std::string sandbox_generation_id_;
  std::string runner_admission_id_;

  // The link half: made by Dial after the options, destroyed in reverse.
  TurnSendTiming turn_timing_;
  std::unique_ptr<TurnOutboxes> outboxes_;
  std::unique_ptr<MessageEmitter> emitter_;
  std::unique_ptr<EngineCallbacks> callbacks_;
  std::string dial_header_token_;

  // Lock order, outermost first: the request lock (requests_.Mu()) or the
  // work admission's lock, never both; then the turn lock; then a turn
  // outbox's lock; then a journal's own lock. url_mu_ and rpc_mu_ are
  // leaves: nothing else is taken while one is held.
  mutable base::Mutex url_mu_ KV_ACQUIRED_AFTER(turns_.Mu());  // guards the two URLs
  std::string dial_url_ KV_GUARDED_BY(url_mu_);
  std::string engine_ws_url_ KV_GUARDED_BY(url_mu_);

  // --- request routing ---
  // The engine requests running as tasks of their own; its lock is the
  // request lock (see the lock order below).
  RequestRegistry requests_;
  base::TaskGroup request_wg_;
  // The turn a "turn/apply" or "session/connect" acts for.
  static std::optional<RequestRegistry::TurnIdentity> RequestExecution(const base::RPCRequest& req);
  // cancelControlRequest: ends the request a "request/cancel" names.
  void CancelControlRequest(const base::RPCRequest& req);
  // handle: the method switch; an empty result is sent as null.
  base::Result<base::RawJSON> HandleMethod(const base::Context& ctx, base::RPCConn& conn,
                                           const base::RPCRequest& req, const MethodRow* row);
  // Runs an admitted request under `ctx` and queues its answer, or the
  // error of a context that already ended.
  void Answer(const base::Context& ctx, base::RPCConn& conn, const base::RPCRequest& req, const MethodRow* row,
              ControlRequestTiming& timing);
  // --- end of request routing ---
  base::TaskGroup heartbeat_wg_;
  base::TaskGroup preview_reports_wg_;
  base::TaskGroup transport_tasks_;  // resource and clean-up tasks

  // The current connection and whether its hello completed; what
  // AwaitTransport waits on.
  TransportSlot slot_;
  // Guards rpc_, transport_cleanup_, transport_sequence_ and
  // resource_reporter_. A plain mutex: it is only held to swap or read.
  mutable base::Mutex rpc_mu_ KV_ACQUIRED_AFTER(turns_.Mu());
  std::shared_ptr<base::RPCConn> rpc_ KV_GUARDED_BY(rpc_mu_);
  std::shared_ptr<RunnerRPCObjectStream> stream_ KV_GUARDED_BY(rpc_mu_);
  std::shared_ptr<base::Signal> transport_cleanup_ KV_GUARDED_BY(rpc_mu_);
  std::uint64_t transport_sequence_ KV_GUARDED_BY(rpc_mu_) = 0;
  std::shared_ptr<ResourceReporter> resource_reporter_ KV_GUARDED_BY(rpc_mu_);

  // The turn state; its lock is the turn lock, taken after the request
  // lock or the work admission's.
  TurnDispatcher turns_{*this};
  std::shared_ptr<RuntimeWorkAdmission> work_admission_ KV_GUARDED_BY(turns_.Mu());

  // Their locks are leaves. The delivery comes last: destroyed first, it
  // stops its worker before anything the worker sends through goes.
  SnapshotAuthorities snapshot_authorities_{[this] { CloseSnapshotAuthorityViolation(); }};
  SessionDelivery session_delivery_{
      snapshot_authorities_, [this](const Message& m, std::string_view turn_id) { EmitMessage(m, turn_id); },
      [this]() -> base::Status {
        auto rpc = Transport();
        return rpc ? rpc->Close() : base::Ok();
      }};
};

// Dial options; a later option overwrites what an earlier one set.
DialOption WithProcessWorkAdmission(std::shared_ptr<RuntimeWorkAdmission> admission);
// The byte limit of every turn outbox (0 or less: 16 MiB).
DialOption WithTurnOutboxLimit(std::int64_t limit);
DialOption WithDurableTurnDispatchJournal();
// The runtime owner whose journals, state root and work admission the
// Client adopts; Dial attaches to it.
DialOption WithRuntimeOwner(std::shared_ptr<RuntimeOwner> owner);
// The turn-dispatch state root as given (tests; the durable option above
// picks the production folder).
DialOption WithTurnDispatchStateRoot(std::string root);
DialOption WithToolExecutorFactory(ToolExecutorFactory factory);
DialOption WithAttachmentStore(std::shared_ptr<AttachmentStore> store);
DialOption WithProjectService(std::shared_ptr<ProjectService> service);
DialOption WithFileService(std::shared_ptr<FileService> service);
DialOption WithGitService(std::shared_ptr<GitService> service);
DialOption WithCommandService(std::shared_ptr<CommandService> service);
DialOption WithSkillService(std::shared_ptr<SkillService> service);
DialOption WithTerminalService(std::shared_ptr<TerminalService> service);
DialOption WithWatchService(std::shared_ptr<WatchService> service);
DialOption WithoutSandboxDiagnostics();
DialOption WithGitIdentityService(std::shared_ptr<GitIdentityService> service);
DialOption WithRuntimeBundleSHA256(std::string digest);
DialOption WithSandboxGatewayCA(std::string pem);
DialOption WithRunnerHostProcessID(std::string pid);
DialOption WithRunnerProcessInstanceID(std::string id);
DialOption WithActivationHelloIdentity(ActivationHelloIdentity identity);
DialOption WithMeasuredRuntimeHelloIdentity(MeasuredRuntimeHelloIdentity identity);
DialOption WithConnectToken(std::string token);
DialOption WithACPTurnRunner(std::shared_ptr<ACPTurnRunner> runner);
DialOption WithPreviewService(std::shared_ptr<PreviewService> service);
DialOption WithRedialEndpoint(RedialEndpointFunc resolve);
// Test seams for fields no production option sets.
DialOption WithProcessLister(std::shared_ptr<ProcessLister> lister);
DialOption WithGatewayCAInstaller(GatewayCAInstaller installer);

}  // namespace kelvara::runner
