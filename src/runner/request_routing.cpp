#include "runner/request_routing.h"

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>

#include "base/json_value.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/time.h"
#include "base/unicode.h"
#include "logging/logger.h"
#include "runner/client.h"
#include "runner/git_mutation_requests.h"
#include "runner/runtime_owner.h"
#include "runner/sandbox_requests.h"
#include "runner/work_admission_requests.h"
#include "runner/workspace_handlers.h"
#include "runnerproto/preview_messages.h"
#include "runnerproto/runner_clock.h"
#include "runnerproto/runner_resources.h"
#include "runnerproto/runtime_retirement.h"
#include "runnerproto/runtime_work_admission.h"
#include "runnerproto/session_control.h"
#include "runnerproto/turn_status.h"

namespace kelvara::runner {
namespace {

const base::ContextKey<bool> kNotificationContextKey;

constexpr MethodForm kReq = MethodForm::kRequest;
constexpr MethodForm kReqOnly = MethodForm::kRequestOnly;
constexpr MethodForm kNote = MethodForm::kNotification;
constexpr ParamsDecoding kPlain = ParamsDecoding::kPlain;
constexpr ParamsDecoding kStrict = ParamsDecoding::kStrict;

// A JSON object being assembled from raw member texts, written with its
// keys in ascending byte order as a Go map is.
class DataObject {
 public:
  void SetRaw(std::string key, std::string raw) { members_[std::move(key)] = std::move(raw); }
  base::Status Set(std::string key, const base::JsonValue& v) {
    KV_ASSIGN_OR_RETURN(std::string raw, v.Encode());
    SetRaw(std::move(key), std::move(raw));
    return base::Ok();
  }
  bool Has(std::string_view key) const { return members_.find(key) != members_.end(); }
  base::Result<std::string> Encode() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, raw] : members_) {
      if (!first) out += ',';
      first = false;
      KV_ASSIGN_OR_RETURN(std::string k, base::Encode(key));
      out += k;
      out += ':';
      out += raw;
    }
    out += '}';
    return out;
  }

 private:
  std::map<std::string, std::string, std::less<>> members_;
};

base::RPCErrorObject WithData(std::int64_t code, std::string message, const DataObject& data) {
  base::RPCErrorObject obj{code, std::move(message), {}};
  if (auto text = data.Encode()) obj.data = base::RawJSON(*text);
  return obj;
}

std::string Str(std::string_view s) { return std::string(s); }

}  // namespace

bool IsNotificationContext(const base::Context& ctx) {
  const bool* v = ctx.Value(kNotificationContextKey);
  return v != nullptr && *v;
}

base::Context WithNotificationContext(const base::Context& ctx) {
  return base::WithValue(ctx, kNotificationContextKey, true);
}

const std::vector<MethodRow>& MethodTable() {
  static const std::vector<MethodRow> table = {
      {"turn/dispatch", kReqOnly, kStrict, false},
      {"turn/dispatch/status", kReqOnly, kPlain, false},
      {"turn/dispatch/acknowledge", kReqOnly, kPlain, false},
      {"turn/attach", kReqOnly, kPlain, false},
      {"turn/cancel", kNote, kPlain, false},
      {"turn/apply", kReqOnly, kStrict, true},
      {"turn/steer", kReqOnly, kPlain, false},
      {"turn/steer/status", kReqOnly, kPlain, false},
      {"session/connect", kReq, kPlain, true},
      {"session/state/get", kReq, kPlain, true},
      {"session/mode/set", kReq, kPlain, true},
      {"session/config/set", kReq, kPlain, true},
      {"session/debug/set", kReq, kPlain, true},
      {"session/runtime-config/set", kReq, kPlain, true},
      {"session/process/stop", kReq, kPlain, false},
      {"runtime/block_new_work", kReqOnly, kStrict, false},
      {"runtime/allow_new_work", kReqOnly, kStrict, false},
      {"runtime/retirement/status", kReqOnly, kStrict, false},
      {"runtime/git-identity/configure", kReqOnly, kStrict, true},
      {"sandbox/processes/list", kReq, kPlain, false},
      {"sandbox/resources/configure", kReq, kStrict, false},
      {"runner/clock", kReq, kStrict, false},
      {"preview/ports.list", kReq, kPlain, false},
      {"environment/capabilities", kReq, kPlain, true},
      {"project/probe", kReq, kPlain, true},
      {"project/materialize", kReq, kPlain, true},
      {"project/materialization/status", kReq, kPlain, true},
      {"fs/stat", kReq, kPlain, true},
      {"fs/list", kReq, kPlain, true},
      {"fs/read", kReq, kPlain, true},
      {"fs/raw/read", kReq, kPlain, true},
      {"fs/write", kReq, kPlain, true},
      {"fs/search", kReq, kPlain, true},
      {"git/status", kReq, kPlain, true},
      {"git/history", kReq, kPlain, true},
      {"git/commit-files", kReq, kPlain, true},
      {"git/diffs", kReq, kPlain, true},
      {"git/stage", kReq, kPlain, true},
      {"git/commit", kReq, kPlain, true},
      {"git/switch", kReq, kPlain, true},
      {"git/restore", kReq, kPlain, true},
      {"git/branches", kReq, kPlain, true},
      {"git/apply-hunk", kReq, kPlain, true},
      {"git/fetch", kReq, kPlain, true},
      {"git/push", kReq, kPlain, true},
      {"git/sync", kReq, kPlain, true},
      {"git/publish", kReq, kPlain, true},
      {"command/run", kReq, kPlain, true},
      {"skill/list", kReq, kPlain, true},
      {"skill/resolve", kReq, kPlain, true},
      {"skill/install", kReq, kPlain, true},
      {"terminal/open", kReq, kPlain, true},
      {"terminal/close", kReq, kPlain, false},
      {"terminal/input", kNote, kPlain, false},
      {"terminal/resize", kNote, kPlain, false},
      {"watch/start", kReq, kPlain, true},
      {"watch/stop", kReq, kPlain, false},
      {"request/cancel", kNote, kPlain, false},
  };
  return table;
}

const MethodRow* FindMethodRow(std::string_view method) {
  static const std::map<std::string_view, const MethodRow*, std::less<>> index = [] {
    std::map<std::string_view, const MethodRow*, std::less<>> m;
    for (const MethodRow& row : MethodTable()) m.emplace(row.method, &row);
    return m;
  }();
  auto it = index.find(method);
  return it == index.end() ? nullptr : it->second;
}

bool AcceptsRequest(std::string_view method) {
  const MethodRow* row = FindMethodRow(method);
  return row != nullptr && row->form != MethodForm::kNotification;
}

bool IsRequestOnly(std::string_view method) {
  const MethodRow* row = FindMethodRow(method);
  return row != nullptr && row->form == MethodForm::kRequestOnly;
}

std::optional<base::RPCID> CancelTargetID(const runnerproto::RequestID& id) {
  if (id.kind == runnerproto::kRequestIDKindString) return base::RPCID::String(id.value);
  if (id.kind != runnerproto::kRequestIDKindNumber) return std::nullopt;
  auto n = base::ParseUint(id.value, 10, 64);
  // Only the text the number prints back to names it: no sign, no leading
  // zeros, no blanks.
  if (!n || std::to_string(*n) != id.value) return std::nullopt;
  return base::RPCID::Number(*n);
}

base::Error InvalidParamsError(std::string_view method) {
  return base::MakeRPCError(
      base::RPCErrorObject{base::kRPCInvalidParams, "runner client: invalid " + Str(method) + " params", {}});
}

base::RPCErrorObject DecidingErrorToRPC(const base::Error& err) {
  if (const auto* native = FindCapability<NativeStateFailure>(err)) {
    std::string reason = native->NativeStateReason();
    DataObject data;
    (void)data.Set("kind", base::JsonValue("native_state_unavailable"));
    (void)data.Set("reason", base::JsonValue(reason));
    return WithData(base::kRPCInternalError,
                    reason == "owner_unconfirmed"
                        ? "Native agent ownership could not be confirmed; saved state was preserved."
                        : "Retained native agent state could not be validated; saved state was preserved.",
                    data);
  }
  if (FindCapability<MCPReconnectFailure>(err) != nullptr) {
    DataObject data;
    (void)data.Set("kind", base::JsonValue("mcp_reconnect_required"));
    if (const auto* resume = FindCapability<ResumeFailureDetails>(err)) {
      (void)data.Set("reason", base::JsonValue(resume->ResumeReason()));
      (void)data.Set("stage", base::JsonValue(resume->ResumeStage()));
      (void)data.Set("native_message", base::JsonValue(resume->ResumeNativeMessage()));
      data.SetRaw("native_code", std::to_string(resume->ResumeNativeCode()));
    }
    return WithData(base::kRPCInternalError, err.Text(), data);
  }
  if (const auto* device = FindCapability<DeviceAgentUnavailable>(err)) {
    std::string message = device->DeviceAgentMessage();
    DataObject data;
    (void)data.Set("kind", base::JsonValue("device_agent_unavailable"));
    (void)data.Set("message", base::JsonValue(message));
    return WithData(base::kRPCInternalError, message, data);
  }
  if (const auto* selection = FindCapability<TurnSelectionFailure>(err)) {
    DataObject data;
    (void)data.Set("kind", base::JsonValue("turn_selection_rejected"));
    (void)data.Set("option_id", base::JsonValue(selection->TurnSelectionOptionID()));
    (void)data.Set("reason", base::JsonValue(selection->TurnSelectionReason()));
    return WithData(base::kRPCInternalError, "runner refused turn selection apply", data);
  }
  if (const auto* rpc = base::As<base::RPCErrorObject>(err)) return *rpc;
  return base::RPCErrorObject{base::kRPCInternalError, err.Text(), {}};
}

base::RPCErrorObject ErrorToRPC(const base::Error& err) {
  base::RPCErrorObject base_obj = DecidingErrorToRPC(err);
  DataObject data;
  if (!base_obj.data.text.empty()) {
    auto parsed = base::JsonValue::Parse(base_obj.data.text);
    if (!parsed || !parsed->IsObject()) return base_obj;
    for (const auto& [key, value] : parsed->AsObject()) {
      if (!data.Set(key, value)) return base_obj;
    }
  }
  bool added = false;
  if (const auto* control = FindCapability<NativeControlFailure>(err)) {
    if (auto wire = control->NativeControlWireError()) {
      auto raw = base::Encode(*wire);
      if (!raw) return base_obj;
      data.SetRaw("wire_error", std::move(*raw));
      added = true;
    }
  }
  if (const auto* evidence = FindCapability<NativeProcessFailureEvidence>(err)) {
    if (auto diagnostics = evidence->NativeProcessDiagnostics()) {
      auto raw = base::Encode(*diagnostics);
      if (!raw) return base_obj;
      if (!data.Has("stage")) (void)data.Set("stage", base::JsonValue(evidence->NativeProcessStage()));
      data.SetRaw("process_diagnostics", std::move(*raw));
      added = true;
    }
  }
  if (!added) return base_obj;
  auto text = data.Encode();
  if (!text) return base_obj;
  base::RPCErrorObject out = base_obj;
  out.data = base::RawJSON(*text);
  return out;
}

std::int64_t ElapsedMS(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const std::chrono::steady_clock::time_point unset{};
  if (from == unset || to == unset) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bool ControlRequestTiming::Due(std::chrono::steady_clock::time_point finish) const {
  if (method == "turn/dispatch" || method == "turn/dispatch/status") return true;
  return finish - received >= std::chrono::seconds(1);
}

std::vector<logging::Attr> ControlRequestTiming::Attrs(std::chrono::steady_clock::time_point finish,
                                                       const std::optional<base::Error>& err) const {
  std::vector<logging::Attr> attrs = {
      logging::String("event", "runner_control_request_timing"),
      logging::String("method", method),
      logging::Int64("reserve_wait_ms", ElapsedMS(received, reserved)),
      logging::Int64("schedule_wait_ms", ElapsedMS(reserved, started)),
      logging::Int64("handle_ms", ElapsedMS(started, finish)),
      logging::Int64("duration_ms", ElapsedMS(received, finish)),
  };
  if (err) attrs.push_back(logging::String("error", err->Text()));
  return attrs;
}

void ControlRequestTiming::Log(std::chrono::steady_clock::time_point finish,
                               const std::optional<base::Error>& err) const {
  if (!Due(finish)) return;
  logging::Default().LogAttrs(logging::Level::kInfo, "runner control request timing", Attrs(finish, err));
}

std::vector<logging::Attr> TurnDispatchTiming::Fields(std::string_view turn_id, std::string_view chat_id,
                                                      const runnerproto::TurnDispatchReceipt& receipt,
                                                      const std::optional<base::Error>& err,
                                                      std::chrono::steady_clock::time_point now) const {
  std::vector<logging::Attr> attrs = {
      logging::String("turn_id", Str(base::TrimSpace(turn_id))),
      logging::String("state", receipt.state),
      logging::Int64("client_lock_wait_ms", ElapsedMS(lock_wait_started, lock_held)),
      logging::Int64("journal_ms", ElapsedMS(lock_held, now)),
      logging::Int64("duration_ms", ElapsedMS(started, now)),
  };
  std::string chat(base::TrimSpace(chat_id));
  if (!chat.empty()) attrs.push_back(logging::String("chat_id", chat));
  if (err) attrs.push_back(logging::String("error", err->Text()));
  return attrs;
}

const base::Error& ErrTurnDispatchNotConfigured() {
  static const base::Error err("runner client: turn dispatch is not configured");
  return err;
}

// ---- the method switch ----

namespace {

using Route = base::Result<base::RawJSON> (*)(Client&, const base::Context&, const base::RPCRequest&);

template <typename T>
base::Result<base::RawJSON> EncodeResult(const base::Result<T>& result) {
  if (!result) return base::Unexpected(result.error());
  KV_ASSIGN_OR_RETURN(std::string text, base::Encode(*result));
  return base::RawJSON(std::move(text));
}

base::Result<base::RawJSON> EncodeResult(const base::Status& status) {
  if (!status) return base::Unexpected(status.error());
  return base::RawJSON();
}

// The plain decoding with the method's own decode message.
template <typename Req>
base::Status DecodePlain(const base::RPCRequest& req, Req& out) {
  if (auto st = UnmarshalPlainParams(req, out); !st) {
    return base::Unexpected(base::Wrap(st.error(), "runner client: decode " + req.method));
  }
  return base::Ok();
}

template <typename Req>
base::Status DecodeStrict(const base::RPCRequest& req, Req& out) {
  if (!UnmarshalStrictParams(req, out)) return base::Unexpected(InvalidParamsError(req.method));
  return base::Ok();
}

// A row answered by a handler of the shape (client, context, request).
template <typename Req, auto Handler>
base::Result<base::RawJSON> PlainRoute(Client& client, const base::Context& ctx, const base::RPCRequest& req) {
  Req decoded;
  KV_RETURN_IF_ERROR(DecodePlain(req, decoded));
  return EncodeResult(Handler(client, ctx, decoded));
}

// A git network row: its decode failure hides the decoder's text.
template <typename Req, auto Handler>
base::Result<base::RawJSON> GitNetworkRoute(Client& client, const base::Context& ctx, const base::RPCRequest& req) {
  Req decoded;
  if (!UnmarshalPlainParams(req, decoded)) return base::Unexpected(InvalidGitNetworkRequestError(req.method));
  return EncodeResult(Handler(client, ctx, decoded));
}

// A row whose handling is not built yet: decoded, then refused with
// `refusal`.
template <typename Req, const base::Error& (*Refusal)()>
base::Result<base::RawJSON> RefusedRoute(Client&, const base::Context&, const base::RPCRequest& req) {
  Req decoded;
  KV_RETURN_IF_ERROR(DecodePlain(req, decoded));
  return base::Unexpected(Refusal());
}

base::Result<base::RawJSON> TurnDispatch(Client&, const base::Context&, const base::RPCRequest& req) {
  runnerproto::DispatchTurn turn;
  KV_RETURN_IF_ERROR(DecodeStrict(req, turn));
  if (!turn.ValidateDurableAdmission()) return base::Unexpected(InvalidParamsError(req.method));
  return base::Unexpected(ErrTurnDispatchNotConfigured());
}

base::Result<base::RawJSON> TurnAttach(Client& client, const base::Context&, const base::RPCRequest& req) {
  runnerproto::TurnAttachRequest decoded;
  KV_RETURN_IF_ERROR(DecodePlain(req, decoded));
  TurnReceiptReader read = [&client](std::string_view turn_id)
      -> base::Result<std::optional<runnerproto::TurnDispatchReceipt>> {
    base::MutexLock lock(client.TurnMu());
    KV_RETURN_IF_ERROR(client.EnsureTurnJournalsLocked());
    return client.ReceiptJournalLocked()->Read(turn_id);
  };
  return EncodeResult(client.Outboxes().AttachTurn(client.Emitter(), decoded, read));
}

base::Result<base::RawJSON> TurnCancel(Client& client, const base::Context&, const base::RPCRequest& req) {
  runnerproto::CancelTurn decoded;
  KV_RETURN_IF_ERROR(DecodePlain(req, decoded));
  if (auto* steering = dynamic_cast<SteeringCanceller*>(client.acp_runner().get())) {
    steering->CancelSteeringTurn(decoded.turn_id);
  }
  // The admitted turn itself is cancelled once turn execution is wired in.
  client.CancelControlRequestsForTurn(decoded.turn_id);
  return base::RawJSON();
}

base::Result<base::RawJSON> TurnApply(Client& client, const base::Context&, const base::RPCRequest& req) {
  runnerproto::TurnSelectionApplyRequest decoded;
  KV_RETURN_IF_ERROR(DecodeStrict(req, decoded));
  if (!decoded.Validate()) return base::Unexpected(InvalidParamsError(req.method));
  if (dynamic_cast<ACPTurnSelectionApplier*>(client.acp_runner().get()) == nullptr) {
    return base::Unexpected("runner client: ACP turn selection apply is unavailable");
  }
  // A selection apply reserves the chat's set-up, which belongs to turn
  // dispatch.
  return base::Unexpected(ErrTurnDispatchNotConfigured());
}

template <typename Req>
base::Result<base::RawJSON> SteeringRoute(Client& client, const base::Context& ctx, const base::RPCRequest& req) {
  Req decoded;
  if (!UnmarshalPlainParams(req, decoded)) return base::Unexpected(InvalidParamsError(req.method));
  KV_RETURN_IF_ERROR(decoded.Validate());
  auto* steering = dynamic_cast<ACPTurnSteering*>(client.acp_runner().get());
  if (steering == nullptr) return base::Unexpected("steering_receipt_unavailable");
  if constexpr (std::is_same_v<Req, runnerproto::TurnSteerRequest>) {
    return EncodeResult(steering->SteerTurn(ctx, decoded));
  } else {
    return EncodeResult(steering->SteeringStatus(decoded, client.runner_process_instance_id()));
  }
}

bool ValidExecutionIdentity(const runnerproto::TurnExecutionIdentity& id) {
  auto canonical = [](const std::string& s) { return !s.empty() && base::TrimSpace(s).size() == s.size(); };
  return canonical(id.turn_id) && canonical(id.dispatch_digest);
}

base::Result<base::RawJSON> SessionConnect(Client&, const base::Context&, const base::RPCRequest& req) {
  runnerproto::ConnectACPSessionRequest decoded;
  KV_RETURN_IF_ERROR(DecodePlain(req, decoded));
  if (decoded.execution && !ValidExecutionIdentity(*decoded.execution)) {
    return base::Unexpected("runner chat execution identity is invalid");
  }
  return base::Unexpected(ErrACPRunnerNotConfigured());
}

base::Result<base::RawJSON> BlockNewWorkRoute(Client& client, const base::Context&, const base::RPCRequest& req) {
  runnerproto::RuntimeWorkAdmissionRequest decoded;
  KV_RETURN_IF_ERROR(DecodeStrict(req, decoded));
  return EncodeResult(BlockNewWork(client, decoded));
}

base::Result<base::RawJSON> AllowNewWorkRoute(Client& client, const base::Context&, const base::RPCRequest& req) {
  runnerproto::RuntimeWorkAdmissionRequest decoded;
  KV_RETURN_IF_ERROR(DecodeStrict(req, decoded));
  return EncodeResult(AllowNewWork(client, decoded));
}

base::Result<base::RawJSON> RetirementStatusRoute(Client& client, const base::Context&,
                                                  const base::RPCRequest& req) {
  runnerproto::RuntimeRetirementStatusRequest decoded;
  KV_RETURN_IF_ERROR(DecodeStrict(req, decoded));
  return EncodeResult(RetirementStatusResponse(client.runtime_owner().get(), decoded.runner_process_instance_id));
}

base::Result<base::RawJSON> GitIdentityRoute(Client& client, const base::Context& ctx, const base::RPCRequest& req) {
  runnerproto::RuntimeGitIdentityConfigureRequest decoded;
  KV_RETURN_IF_ERROR(DecodeStrict(req, decoded));
  return EncodeResult(ConfigureGitIdentity(client, ctx, decoded));
}

base::Result<base::RawJSON> ProcessesListRoute(Client& client, const base::Context& ctx, const base::RPCRequest& req) {
  runnerproto::SandboxProcessesListRequest decoded;
  KV_RETURN_IF_ERROR(DecodePlain(req, decoded));
  return EncodeResult(SandboxProcessesList(client, ctx));
}

base::Result<base::RawJSON> RunnerClock(Client& client, const base::Context&, const base::RPCRequest& req) {
  base::Time received = base::Time::Now();
  runnerproto::RunnerClockRequest decoded;
  KV_RETURN_IF_ERROR(DecodeStrict(req, decoded));
  TurnSendSnapshot snapshot = client.TurnTiming().Snapshot();
  runnerproto::RunnerClockResult result;
  result.received_at_unix_ms = runnerproto::WireInt64(received.UnixNano() / 1000000);
  result.send_samples_ms = std::move(snapshot.samples_ms);
  result.send_samples_dropped = runnerproto::WireInt64(snapshot.dropped);
  result.send_failures = runnerproto::WireInt64(snapshot.failures);
  result.sent_at_unix_ms = runnerproto::WireInt64(base::Time::Now().UnixNano() / 1000000);
  return EncodeResult(base::Result<runnerproto::RunnerClockResult>(std::move(result)));
}

base::Result<base::RawJSON> PreviewPortsList(Client& client, const base::Context& ctx, const base::RPCRequest& req) {
  runnerproto::PreviewPortsListRequest decoded;
  KV_RETURN_IF_ERROR(DecodePlain(req, decoded));
  if (!client.preview_service()) return base::Unexpected(ErrPreviewServiceNotConfigured());
  return EncodeResult(client.preview_service()->ListPorts(ctx));
}

const std::map<std::string_view, Route, std::less<>>& Routes() {
  namespace rp = runnerproto;
  static const std::map<std::string_view, Route, std::less<>> routes = {
      {"turn/dispatch", &TurnDispatch},
      {"turn/dispatch/status", &RefusedRoute<rp::TurnDispatchStatusRequest, ErrTurnDispatchNotConfigured>},
      {"turn/dispatch/acknowledge",
       &RefusedRoute<rp::TurnDispatchAcknowledgeRequest, ErrTurnDispatchNotConfigured>},
      {"turn/attach", &TurnAttach},
      {"turn/cancel", &TurnCancel},
      {"turn/apply", &TurnApply},
      {"turn/steer", &SteeringRoute<rp::TurnSteerRequest>},
      {"turn/steer/status", &SteeringRoute<rp::TurnSteerStatusRequest>},
      {"session/connect", &SessionConnect},
      {"session/state/get", &RefusedRoute<rp::ACPSessionStateRequest, ErrACPRunnerNotConfigured>},
      {"session/mode/set", &RefusedRoute<rp::SetACPSessionModeRequest, ErrACPRunnerNotConfigured>},
      {"session/config/set", &RefusedRoute<rp::SetACPSessionConfigOptionRequest, ErrACPRunnerNotConfigured>},
      {"session/debug/set", &RefusedRoute<rp::SetACPDebugEnabledRequest, ErrACPRunnerNotConfigured>},
      {"session/runtime-config/set", &RefusedRoute<rp::SetACPRuntimeConfigRequest, ErrACPRunnerNotConfigured>},
      {"session/process/stop", &RefusedRoute<rp::StopACPProcessRequest, ErrACPRunnerNotConfigured>},
      {"runtime/block_new_work", &BlockNewWorkRoute},
      {"runtime/allow_new_work", &AllowNewWorkRoute},
      {"runtime/retirement/status", &RetirementStatusRoute},
      {"runtime/git-identity/configure", &GitIdentityRoute},
      {"sandbox/processes/list", &ProcessesListRoute},
      {"runner/clock", &RunnerClock},
      {"preview/ports.list", &PreviewPortsList},
      {"environment/capabilities", &PlainRoute<rp::EnvironmentCapabilitiesRequest, &EnvironmentCapabilities>},
      {"project/probe", &PlainRoute<rp::ProjectProbeRequest, &ProjectProbe>},
      {"project/materialize", &PlainRoute<rp::ProjectMaterializeRequest, &ProjectMaterialize>},
      {"project/materialization/status",
       &PlainRoute<rp::ProjectMaterializationStatusRequest, &ProjectMaterializationStatus>},
      {"fs/stat", &PlainRoute<rp::FSStatRequest, &FsStat>},
      {"fs/list", &PlainRoute<rp::FSListRequest, &FsList>},
      {"fs/read", &PlainRoute<rp::FSReadRequest, &FsRead>},
      {"fs/raw/read", &PlainRoute<rp::FSRawReadRequest, &FsRawRead>},
      {"fs/write", &PlainRoute<rp::FSWriteRequest, &FsWrite>},
      {"fs/search", &PlainRoute<rp::FSSearchRequest, &FsSearch>},
      {"git/status", &PlainRoute<rp::GitStatusRequest, &GitStatus>},
      {"git/history", &PlainRoute<rp::GitHistoryRequest, &GitHistory>},
      {"git/commit-files", &PlainRoute<rp::GitCommitFilesRequest, &GitCommitFiles>},
      {"git/diffs", &PlainRoute<rp::GitDiffsRequest, &GitDiffs>},
      {"git/stage", &PlainRoute<rp::GitStageRequest, &GitStage>},
      {"git/commit", &PlainRoute<rp::GitCommitRequest, &GitCommit>},
      {"git/switch", &PlainRoute<rp::GitSwitchRequest, &GitSwitch>},
      {"git/restore", &PlainRoute<rp::GitRestoreRequest, &GitRestore>},
      {"git/branches", &PlainRoute<rp::GitBranchesRequest, &GitBranches>},
      {"git/apply-hunk", &PlainRoute<rp::GitApplyHunkRequest, &GitApplyHunk>},
      {"git/fetch", &GitNetworkRoute<rp::GitFetchRequest, &GitFetch>},
      {"git/push", &GitNetworkRoute<rp::GitPushRequest, &GitPush>},
      {"git/sync", &GitNetworkRoute<rp::GitSyncRequest, &GitSync>},
      {"git/publish", &GitNetworkRoute<rp::GitPublishRequest, &GitPublish>},
      {"command/run", &PlainRoute<rp::CommandRunRequest, &CommandRun>},
      {"skill/list", &PlainRoute<rp::SkillListRequest, &SkillList>},
      {"skill/resolve", &PlainRoute<rp::SkillResolveRequest, &SkillResolve>},
      {"skill/install", &PlainRoute<rp::SkillInstallRequest, &SkillInstall>},
      {"terminal/open", &PlainRoute<rp::TerminalOpenRequest, &TerminalOpen>},
      {"terminal/close", &PlainRoute<rp::TerminalCloseRequest, &TerminalClose>},
      {"terminal/input", &PlainRoute<rp::TerminalInput, &TerminalInput>},
      {"terminal/resize", &PlainRoute<rp::TerminalResize, &TerminalResize>},
      {"watch/start", &PlainRoute<rp::WatchStartRequest, &WatchStart>},
      {"watch/stop", &PlainRoute<rp::WatchStopRequest, &WatchStop>},
  };
  return routes;
}

// The turn a "turn/apply" or "session/connect" acts for, from a strict
// reading of its params; none when they do not decode (the task reports
// that when it decodes them again).
template <typename Identity>
std::optional<Identity> RequestExecution(const base::RPCRequest& req) {
  if (req.method == "turn/apply") {
    runnerproto::TurnSelectionApplyRequest apply;
    if (!UnmarshalStrictParams(req, apply) || !apply.Validate()) return std::nullopt;
    return Identity{std::string(base::TrimSpace(apply.turn_id)), std::string(base::TrimSpace(apply.dispatch_digest))};
  }
  if (req.method == "session/connect") {
    runnerproto::ConnectACPSessionRequest connect;
    if (!UnmarshalStrictParams(req, connect) || !connect.execution ||
        !ValidExecutionIdentity(*connect.execution)) {
      return std::nullopt;
    }
    return Identity{connect.execution->turn_id, connect.execution->dispatch_digest};
  }
  return std::nullopt;
}

}  // namespace

bool HasRoute(std::string_view method) {
  return method == "sandbox/resources/configure" || Routes().contains(method);
}

// ---- Client ----

void Client::StopControlRequests() {
  base::MutexLock lock(request_mu_);
  if (request_closing_) return;
  request_closing_ = true;
  request_cancel_();
}

void Client::CancelControlRequestsForTurn(std::string_view turn_id) {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lock(request_mu_);
    for (const auto& [id, request] : control_requests_) {
      if (request->execution && request->execution->turn_id == turn_id) cancels.push_back(request->cancel);
    }
  }
  for (const base::CancelFunc& cancel : cancels) cancel();
}

bool Client::HasControlRequestForTurnLocked(std::string_view turn_id) const {
  for (const auto& [id, request] : control_requests_) {
    if (request->execution && request->execution->turn_id == turn_id) return true;
  }
  return false;
}

base::Result<Client::ReservedRequest> Client::ReserveControlRequest(const base::RPCRequest& req) {
  base::MutexLock lock(request_mu_);
  if (request_closing_) return base::Unexpected(base::ErrContextCanceled());
  if (control_requests_.contains(*req.id)) return base::Unexpected("duplicate active request ID");
  auto [ctx, cancel] = base::WithCancel(request_ctx_);
  auto request = std::make_shared<ControlRequest>();
  request->cancel = cancel;
  request->execution = RequestExecution<TurnSelectionIdentity>(req);
  control_requests_[*req.id] = request;
  base::RPCID id = *req.id;
  std::function<void()> release = [this, id, request] {
    request->cancel();
    base::MutexLock relock(request_mu_);
    auto it = control_requests_.find(id);
    if (it != control_requests_.end() && it->second == request) control_requests_.erase(it);
  };
  return ReservedRequest{ctx, std::move(release)};
}

void Client::CancelControlRequest(const base::RPCRequest& req) {
  if (req.params.text.empty()) return;
  auto decoded = base::Decode<runnerproto::CancelRequest>(req.params.text, base::DecodeMode::kLenient);
  if (!decoded) return;
  std::optional<base::RPCID> id = CancelTargetID(decoded->request_id);
  if (!id) return;
  base::CancelFunc cancel;
  {
    base::MutexLock lock(request_mu_);
    auto it = control_requests_.find(*id);
    if (it == control_requests_.end()) return;
    cancel = it->second->cancel;
  }
  cancel();
}

base::Result<base::RawJSON> Client::ConfigureSandboxResources(const base::RPCConn& conn,
                                                              const base::RPCRequest& req) {
  if (no_sandbox_diagnostics_) {
    return base::Unexpected("runner client: a Runner on a member's machine measures no sandbox resources");
  }
  runnerproto::SandboxResourcesConfigureRequest decoded;
  KV_RETURN_IF_ERROR(DecodeStrict(req, decoded));
  base::MutexLock lock(rpc_mu_);
  if (rpc_.get() != &conn || !resource_reporter_ || decoded.scope != WorkScope()) {
    return base::Unexpected(InvalidParamsError(req.method));
  }
  if (!resource_reporter_->Configure(std::chrono::steady_clock::now(), decoded)) {
    return base::Unexpected(InvalidParamsError(req.method));
  }
  runnerproto::OperationResult ok;
  ok.ok = true;
  return EncodeResult(base::Result<runnerproto::OperationResult>(ok));
}

base::Result<base::RawJSON> Client::HandleMethod(const base::Context& ctx, base::RPCConn& conn,
                                                 const base::RPCRequest& req) {
  KV_ASSIGN_OR_RETURN(ReleaseFunc release, BeginRuntimeWork(req.method));
  struct Releaser {
    ReleaseFunc& f;
    ~Releaser() { f(); }
  } releaser{release};
  if (req.method == "sandbox/resources/configure") return ConfigureSandboxResources(conn, req);
  auto it = Routes().find(req.method);
  if (it == Routes().end()) {
    logging::Default().Debug("runner client: ignoring unexpected method", {{"method", req.method}});
    return base::RawJSON();
  }
  return it->second(*this, ctx, req);
}

void Client::Handle(const base::Context& ctx, base::RPCConn& conn, const base::RPCRequest& req) {
  if (req.IsNotification()) {
    if (req.method == runnerproto::kMethodRequestCancel) {
      CancelControlRequest(req);
      return;
    }
    if (IsRequestOnly(req.method)) {
      logging::Default().Error("runner client: operation requires a JSON-RPC request", {{"method", req.method}});
      return;
    }
    auto result = HandleMethod(WithNotificationContext(ctx), conn, req);
    if (!result) {
      logging::Default().Error("runner client: notification handling failed",
                               {{"method", req.method}, {"error", result.error()}});
    }
    return;
  }
  if (!AcceptsRequest(req.method)) {
    (void)conn.ReplyWithError(*req.id, base::RPCErrorObject{base::kRPCMethodNotFound,
                                                            "runner client: unknown request method " +
                                                                base::Quote(req.method),
                                                            {}});
    return;
  }
  ControlRequestTiming timing;
  timing.method = req.method;
  timing.received = std::chrono::steady_clock::now();
  auto reserved = ReserveControlRequest(req);
  if (!reserved) {
    (void)conn.Close();
    return;
  }
  timing.reserved = std::chrono::steady_clock::now();
  std::shared_ptr<base::RPCConn> rc = conn.shared_from_this();
  request_wg_.Go([this, rc, req, timing, reserved = std::move(*reserved)]() mutable {
    timing.started = std::chrono::steady_clock::now();
    if (std::optional<base::Error> ended = reserved.ctx.Err()) {
      timing.Log(std::chrono::steady_clock::now(), ended);
      if (auto st = rc->ReplyWithError(*req.id, ErrorToRPC(*ended)); !st) {
        logging::Default().Debug("runner client: control error reply dropped", {{"error", st.error()}});
      }
      reserved.release();
      return;
    }
    auto result = HandleMethod(reserved.ctx, *rc, req);
    timing.Log(std::chrono::steady_clock::now(),
               result ? std::nullopt : std::optional<base::Error>(result.error()));
    if (!result) {
      if (auto st = rc->ReplyWithError(*req.id, ErrorToRPC(result.error())); !st) {
        logging::Default().Debug("runner client: control error reply dropped", {{"error", st.error()}});
      }
    } else if (auto st = rc->Reply(*req.id, *result); !st) {
      logging::Default().Debug("runner client: control reply dropped",
                               {{"method", req.method}, {"error", st.error()}});
    }
    reserved.release();
  });
}

}  // namespace kelvara::runner
