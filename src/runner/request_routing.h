// Routing of the engine's requests and notifications: the method table with
// each method's form and parameter decoding, the registry of running
// requests under their ids, request cancellation, the control requests
// answered in line, and the mapping of errors to JSON-RPC error objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonrpc.h"
#include "logging/value.h"
#include "runnerproto/request_id.h"
#include "runnerproto/turn_receipt.h"
#include "runnerproto/wire_error.h"
#include "runnerservices/error_capabilities.h"

namespace kelvara::runner {

// ---- handling on the read loop ----

// True when `ctx` is the context of a request method that arrived as a
// notification and therefore runs on the connection's read loop. Such a
// handler must never wait for an answer from the engine (the read loop that
// would deliver it is the one it blocks): a step that would ask the engine
// for permission refuses at once, as a denied permission.
bool IsNotificationContext(const base::Context& ctx);
// `ctx` marked as the context of a notification (see above).
base::Context WithNotificationContext(const base::Context& ctx);

// ---- the method table ----

// How a method is accepted.
enum class MethodForm {
  kRequest,           // as a request (own task); as a notification in line, result dropped
  kRequestOnly,       // as a request; refused as a notification
  kNotification,      // only as a notification; a request is -32601
};

// How a method's params are decoded.
enum class ParamsDecoding {
  kPlain,   // unknown keys ignored; no params decode as the zero record
  kStrict,  // params required, unknown keys refused, no trailing value
};

// One row of the method table.
struct MethodRow {
  std::string_view method;
  MethodForm form;
  ParamsDecoding decoding;
  // Counted in the work census and refused while new work is blocked.
  bool work;
};

// The row of `method` (exact name), or nullptr for a method outside the
// table.
const MethodRow* FindMethodRow(std::string_view method);
// Every row, in table order (58 methods).
const std::vector<MethodRow>& MethodTable();
// Whether a request of `method` is accepted (a row whose form is a request
// form).
bool AcceptsRequest(std::string_view method);
// Whether `method` arriving as a notification is refused.
bool IsRequestOnly(std::string_view method);

// Whether the method switch answers `method` (every row but
// "request/cancel", which the entry point handles itself).
bool HasRoute(std::string_view method);

// "runner client: turn dispatch is not configured": the answer of the
// turn-dispatch rows until turn dispatch is wired in.
const base::Error& ErrTurnDispatchNotConfigured();

// ---- request ids ----

// The id a "request/cancel" names: kind "number" with the canonical decimal
// text of a 64-bit id (no sign, no leading zeros, no blanks), or kind
// "string" with any text. nullopt for every other form, which matches
// nothing. The number 7 and the text "7" are different ids.
std::optional<base::RPCID> CancelTargetID(const runnerproto::RequestID& id);

// ---- params ----

// unmarshalStrictParams: exactly one JSON value, unknown keys refused at
// any depth, nothing but white space after it. Fails with "params are
// required" when there are none, "params contain trailing JSON values", or
// the decoder's error.
template <typename T>
base::Status UnmarshalStrictParams(const base::RPCRequest& req, T& out) {
  KV_ASSIGN_OR_RETURN(out, base::DecodeStrictParams<T>(req.params.text));
  return base::Ok();
}

// The plain decoding of a request's params: none give the zero record;
// unknown keys are ignored.
template <typename T>
base::Status UnmarshalPlainParams(const base::RPCRequest& req, T& out) {
  out = T{};
  if (req.params.text.empty()) return base::Ok();
  return base::DecodeInto(req.params.text, out, base::DecodeMode::kLenient);
}

// -32602 "runner client: invalid <method> params".
base::Error InvalidParamsError(std::string_view method);

// ---- errors the engine must tell apart (see runnerservices) ----
using runnerservices::DeviceAgentUnavailable;
using runnerservices::FindCapability;
using runnerservices::MCPReconnectFailure;
using runnerservices::NativeControlFailure;
using runnerservices::NativeProcessFailureEvidence;
using runnerservices::NativeStateFailure;
using runnerservices::ResumeFailureDetails;
using runnerservices::TurnSelectionFailure;
using runnerservices::WithCapability;

// decidingErrorToRPC: the base error object of `err`: a native-state,
// MCP-reconnect, device-agent or turn-selection failure with its data
// kind, an RPC error object carried as it is, else -32603 with the text.
base::RPCErrorObject DecidingErrorToRPC(const base::Error& err);
// errorToRPC: DecidingErrorToRPC, then the evidence ("wire_error", "stage",
// "process_diagnostics") added to data that is absent or a JSON object.
base::RPCErrorObject ErrorToRPC(const base::Error& err);

// ---- timing ----

// elapsedMS: whole milliseconds from `from` to `to`, truncated toward zero;
// 0 when either is unset (the epoch of the clock).
std::int64_t ElapsedMS(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// The timing of one control request (controlRequestTiming).
struct ControlRequestTiming {
  std::string method;
  std::chrono::steady_clock::time_point received;
  std::chrono::steady_clock::time_point reserved;
  std::chrono::steady_clock::time_point started;

  // Whether Log writes a record for a request finished at `finish`: always
  // for "turn/dispatch" and "turn/dispatch/status", else from one second
  // on.
  bool Due(std::chrono::steady_clock::time_point finish) const;
  // Writes "runner control request timing" at info level when due.
  void Log(std::chrono::steady_clock::time_point finish, const std::optional<base::Error>& err) const;
  // The attributes of that record, in order.
  std::vector<logging::Attr> Attrs(std::chrono::steady_clock::time_point finish,
                                   const std::optional<base::Error>& err) const;
};

// The timing of one turn-dispatch journal operation (turnDispatchTiming):
// when it started, began to wait for the client lock, and held it.
struct TurnDispatchTiming {
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point lock_wait_started;
  std::chrono::steady_clock::time_point lock_held;

  // turn_id (trimmed), state, client_lock_wait_ms, journal_ms,
  // duration_ms, then chat_id (trimmed) when not empty and error when the
  // operation failed; `now` closes the intervals.
  std::vector<logging::Attr> Fields(std::string_view turn_id, std::string_view chat_id,
                                    const runnerproto::TurnDispatchReceipt& receipt,
                                    const std::optional<base::Error>& err,
                                    std::chrono::steady_clock::time_point now) const;
};

}  // namespace kelvara::runner
