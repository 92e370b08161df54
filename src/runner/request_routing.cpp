/*
 * Takes each message from the engine to its handler and turns the outcome into a reply. Handle
 * sorts notifications from requests, looks up the method's row and either answers on the calling
 * thread or reserves the id and starts a task; both ways meet in Answer, which runs HandleMethod
 * and queues the reply. Errors pass through ErrorToRPC, which picks the code and message and
 * attaches structured details. The request registry ties running requests to their ids and turns,
 * and the timing types measure the stages for the log.
 */
#include "runner/request_routing.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/json_value.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/unicode.h"
#include "logging/logger.h"
#include "runner/client.h"
#include "runner/method_table.h"
#include "runner/session_requests.h"
#include "runnerproto/runner_resources.h"
#include "runnerproto/session_control.h"
#include "runnerproto/turn_selection.h"

namespace kelvara::runner {
namespace {

// Private to this namespace, so the flag is set and read through the two functions below.
const base::ContextKey<bool> kNotificationContextKey;

// A JSON object being assembled from raw member texts, written with its
// keys in ascending byte order as a Go map is.
class DataObject {
 public:
  // The text is written out unchanged, so it must already be valid JSON. A key that is set twice
  // keeps the later value.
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
  // The transparent comparison lets Has search with a string_view without building a string.
  std::map<std::string, std::string, std::less<>> members_;
};

// When the data cannot be encoded the error still goes out, with its code and message and without
// data.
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

// Built once on first use and not changed afterwards, so pointers to its rows stay valid for the
// life of the program. The index below and the request tasks hold such pointers.
const std::vector<MethodRow>& MethodTable() {
  static const std::vector<MethodRow> table = [] {
    std::vector<MethodRow> rows;
    for (std::span<const MethodRow> family :
         {TurnDispatchRows(), TurnRows(), SessionRows(), WorkAdmissionRows(), SandboxRows(), ControlRows(),
          WorkspaceRows(), GitMutationRows()}) {
      rows.insert(rows.end(), family.begin(), family.end());
    }
    return rows;
  }();
  return table;
}

const MethodRow* FindMethodRow(std::string_view method) {
  // Looked up several times for every request.
  static const std::unordered_map<std::string_view, const MethodRow*> index = [] {
    std::unordered_map<std::string_view, const MethodRow*> m;
    // If two families listed the same method, the first row would win, since emplace does not
    // replace an existing key.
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
  // The number 7 arrives as the text "7" and matches. "007" also parses to 7, but 7 prints as "7",
  // so the text names no request.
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

// The cause is dropped on purpose of the signature: the caller learns which method's params were
// invalid, but not why.
base::Error InvalidParamsFailure(std::string_view method, const base::Error&) { return InvalidParamsError(method); }

// Strictly decoded methods report bad params under the invalid-params code. For the others the
// cause is kept and wrapped with the method's name.
base::Error DefaultDecodeFailure(const MethodRow& row, const base::Error& cause) {
  if (row.decoding == ParamsDecoding::kStrict) return InvalidParamsError(row.method);
  return base::Wrap(cause, "runner client: decode " + Str(row.method));
}

// The order of the tests is the precedence, as an error may offer more than one capability and the
// first match decides. The specific failures come before an embedded RPC error, which is passed on
// as it is. An error that matches nothing becomes an internal error with its own text.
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
    // The reconnect failure may also carry details of a failed resume. Without them the data holds
    // the kind alone.
    if (const auto* resume = FindCapability<ResumeFailureDetails>(err)) {
      (void)data.Set("reason", base::JsonValue(resume->ResumeReason()));
      (void)data.Set("stage", base::JsonValue(resume->ResumeStage()));
      (void)data.Set("native_message", base::JsonValue(resume->ResumeNativeMessage()));
      // Set raw because the decimal text of an integer is already a JSON number.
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

// Starts from the deciding object and adds what the error knows about native control and the
// native process. If existing data is not an object, or something cannot be encoded, the deciding
// object is returned unextended, so a reply is never lost for the sake of extra detail.
base::RPCErrorObject ErrorToRPC(const base::Error& err) {
  base::RPCErrorObject base_obj = DecidingErrorToRPC(err);
  DataObject data;
  if (!base_obj.data.text.empty()) {
    auto parsed = base::JsonValue::Parse(base_obj.data.text);
    if (!parsed || !parsed->IsObject()) return base_obj;
    // Existing members are copied first, so that the extras join them and do not take their place.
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
      // A stage that is already there, such as the one from the resume details, is kept.
      if (!data.Has("stage")) (void)data.Set("stage", base::JsonValue(evidence->NativeProcessStage()));
      data.SetRaw("process_diagnostics", std::move(*raw));
      added = true;
    }
  }
  // With nothing to add, the original is returned, so its data text is not rewritten with sorted
  // keys.
  if (!added) return base_obj;
  auto text = data.Encode();
  if (!text) return base_obj;
  base::RPCErrorObject out = base_obj;
  out.data = base::RawJSON(*text);
  return out;
}

// A default time point marks a moment that was not reached, and a span that touches one counts as
// 0. Parts of a millisecond are cut off: 1.9 ms gives 1.
std::int64_t ElapsedMS(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const std::chrono::steady_clock::time_point unset{};
  if (from == unset || to == unset) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The two dispatch methods are logged however fast they were. Any other method needs a full
// second: 999 ms is not logged, 1000 ms is.
bool ControlRequestTiming::Due(std::chrono::steady_clock::time_point finish) const {
  if (method == "turn/dispatch" || method == "turn/dispatch/status") return true;
  return finish - received >= std::chrono::seconds(1);
}

// The three stages follow one another and together make up the duration, apart from rounding. With
// moments at 0, 2, 5 and 45 ms the waits are 2 and 3, the handling 40 and the duration 45.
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

// The journal time starts when the lock was obtained, so waiting for the lock is not counted in
// it. The chat id appears only when it is not blank, while the turn id is written in any case.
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

// One static object, so the returned reference stays valid after the call.
const base::Error& ErrTurnDispatchNotConfigured() {
  static const base::Error err("runner client: turn dispatch is not configured");
  return err;
}

// A method may have a row and still no handler. HandleMethod gives such a method an empty result
// and not an error.
bool HasRoute(std::string_view method) {
  const MethodRow* row = FindMethodRow(method);
  return row != nullptr && row->handler != nullptr;
}

// ---- Client ----

void Client::StopControlRequests() { requests_.Stop(); }

void Client::CancelControlRequestsForTurn(std::string_view turn_id) { requests_.CancelForTurn(turn_id); }

// From a strict reading of the params; none when they do not decode (the
// task reports that when it decodes them again).
std::optional<RequestRegistry::TurnIdentity> Client::RequestExecution(const base::RPCRequest& req) {
  if (req.method == "turn/apply") {
    runnerproto::TurnSelectionApplyRequest apply;
    if (!UnmarshalStrictParams(req, apply) || !apply.Validate()) return std::nullopt;
    // Trimmed here because CancelForTurn compares turn ids exactly: " t1 " would not be found
    // under "t1".
    return RequestRegistry::TurnIdentity{std::string(base::TrimSpace(apply.turn_id)),
                                         std::string(base::TrimSpace(apply.dispatch_digest))};
  }
  if (req.method == "session/connect") {
    runnerproto::ConnectACPSessionRequest connect;
    if (!UnmarshalStrictParams(req, connect) || !connect.execution ||
        !ValidExecutionIdentity(*connect.execution)) {
      return std::nullopt;
    }
    // These two are taken as sent, once ValidExecutionIdentity has accepted them.
    return RequestRegistry::TurnIdentity{connect.execution->turn_id, connect.execution->dispatch_digest};
  }
  return std::nullopt;
}

// Every way out is silent, since the cancel message is a notification and has no reply to carry an
// error. An id that is not registered, for instance because the request has already finished,
// changes nothing.
void Client::CancelControlRequest(const base::RPCRequest& req) {
  if (req.params.text.empty()) return;
  auto decoded = base::Decode<runnerproto::CancelRequest>(req.params.text, base::DecodeMode::kLenient);
  if (!decoded) return;
  std::optional<base::RPCID> id = CancelTargetID(decoded->request_id);
  if (id) requests_.Cancel(*id);
}

bool Client::ConfigureSandboxResources(const base::RPCConn& conn,
                                       const runnerproto::SandboxResourcesConfigureRequest& req) {
  base::MutexLock lock(rpc_mu_);
  // Comparing addresses makes sure that the request came over the current connection and not over
  // one that has since been replaced. The scope must also match the client's own. The lock is held
  // through Configure, so neither can change in between.
  if (rpc_.get() != &conn || !resource_reporter_ || req.scope != WorkScope()) return false;
  return resource_reporter_->Configure(std::chrono::steady_clock::now(), req).has_value();
}

base::Result<base::RawJSON> Client::HandleMethod(const base::Context& ctx, base::RPCConn& conn,
                                                 const base::RPCRequest& req, const MethodRow* row) {
  // A refusal here is returned before the row is looked at, so it applies to unknown methods as
  // well.
  KV_ASSIGN_OR_RETURN(ReleaseFunc release, BeginRuntimeWork(req.method));
  // Gives the work back on each way out, after the handler has returned. Without it, an early
  // return would leave the work marked as running.
  struct Releaser {
    ReleaseFunc& f;
    ~Releaser() { f(); }
  } releaser{release};
  if (row == nullptr || row->handler == nullptr) {
    logging::Default().Debug("runner client: ignoring unexpected method", {{"method", req.method}});
    // Reached by unknown notifications and by rows without a handler. Handle refuses unknown
    // requests before they get here.
    return base::RawJSON();
  }
  return row->handler(*row, MethodCall{*this, ctx, req, &conn});
}

// Tells for a bare method name what Handle will do with a request for it, so the two conditions
// must change together.
bool AnswersInline(std::string_view method) {
  const MethodRow* row = FindMethodRow(method);
  return row != nullptr && row->run == MethodRun::kInline && row->form != MethodForm::kNotification;
}

// Needs a row and a request id, both of which Handle has made sure of. Runs on the calling thread
// for inline methods and on a task of its own for the rest.
void Client::Answer(const base::Context& ctx, base::RPCConn& conn, const base::RPCRequest& req,
                    const MethodRow* row, ControlRequestTiming& timing) {
  // For a task, this is the moment it got to run, which ends the scheduling wait. Inline requests
  // had it set by Handle.
  if (row->run != MethodRun::kInline) timing.started = std::chrono::steady_clock::now();
  // Nobody waits for the answer's write: a failed write ends the connection.
  if (std::optional<base::Error> ended = ctx.Err()) {
    timing.Log(std::chrono::steady_clock::now(), ended);
    if (auto st = conn.QueueReplyWithError(*req.id, ErrorToRPC(*ended)); !st) {
      logging::Default().Debug("runner client: control error reply dropped", {{"error", st.error()}});
    }
    return;
  }
  // Reached only while the context is live. A request cancelled while waiting for its task is
  // answered above with the cancellation error, and its handler does not run.
  auto result = HandleMethod(ctx, conn, req, row);
  // Logged before the reply is queued, so the handling time covers the handler and not the
  // sending.
  timing.Log(std::chrono::steady_clock::now(), result ? std::nullopt : std::optional<base::Error>(result.error()));
  if (!result) {
    if (auto st = conn.QueueReplyWithError(*req.id, ErrorToRPC(result.error())); !st) {
      logging::Default().Debug("runner client: control error reply dropped", {{"error", st.error()}});
    }
  } else if (auto st = conn.QueueReply(*req.id, *result); !st) {
    logging::Default().Debug("runner client: control reply dropped", {{"method", req.method}, {"error", st.error()}});
  }
}

void Client::Handle(const base::Context& ctx, base::RPCConn& conn, const base::RPCRequest& req) {
  if (req.IsNotification()) {
    // Dealt with before the general path, so a cancel takes effect without BeginRuntimeWork having
    // to admit it.
    if (req.method == runnerproto::kMethodRequestCancel) {
      CancelControlRequest(req);
      return;
    }
    if (IsRequestOnly(req.method)) {
      logging::Default().Error("runner client: operation requires a JSON-RPC request", {{"method", req.method}});
      return;
    }
    // The mark on the context lets code further down see that it runs for a notification, where
    // waiting for an answer from the engine must be refused. The row may be null here, which
    // HandleMethod accepts. A successful result is dropped, as there is nobody to send it to.
    auto result = HandleMethod(WithNotificationContext(ctx), conn, req, FindMethodRow(req.method));
    if (!result) {
      logging::Default().Error("runner client: notification handling failed",
                               {{"method", req.method}, {"error", result.error()}});
    }
    return;
  }
  const MethodRow* row = FindMethodRow(req.method);
  // A method that exists only as a notification is reported as unknown when it is sent as a
  // request.
  if (row == nullptr || row->form == MethodForm::kNotification) {
    (void)conn.QueueReplyWithError(*req.id, base::RPCErrorObject{base::kRPCMethodNotFound,
                                                                 "runner client: unknown request method " +
                                                                     base::Quote(req.method),
                                                                 {}});
    return;
  }
  ControlRequestTiming timing;
  timing.method = req.method;
  timing.received = std::chrono::steady_clock::now();
  if (row->run == MethodRun::kInline) {
    // Done before the next message is read, so it needs no registration,
    // only an id no registered request holds.
    auto admitted = requests_.Admit(*req.id);
    // Fails when the registry is closing or the id is in use. The connection is closed without a
    // reply, since an answer under a duplicate id could not be told from that of the request
    // already running.
    if (!admitted) {
      (void)conn.Close();
      return;
    }
    // Answered at once: the three moments are one.
    timing.reserved = timing.received;
    timing.started = timing.received;
    Answer(*admitted, conn, req, row, timing);
    return;
  }
  // Reserved before the task starts and before the next message is handled, so a cancel that
  // follows at once already finds the id.
  auto reserved = requests_.Reserve(*req.id, RequestExecution(req));
  if (!reserved) {
    (void)conn.Close();
    return;
  }
  timing.reserved = std::chrono::steady_clock::now();
  // Keeps the connection object alive until the task has queued its reply, even if the client has
  // let go of it by then.
  std::shared_ptr<base::RPCConn> rc = conn.shared_from_this();
  // The request is copied, because the caller's reference may not outlive the call. The row
  // pointer can be shared, as it points into the static table. The lambda is mutable because
  // Answer writes to the timing.
  request_wg_.Go([this, rc, req, row, timing, reserved = std::move(*reserved)]() mutable {
    Answer(reserved.ctx, *rc, req, row, timing);
    // Comes last, so the id stays taken and the context live until the reply is queued.
    reserved.release();
  });
}

}  // namespace kelvara::runner
