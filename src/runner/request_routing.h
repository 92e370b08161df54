// Routing of the engine's requests and notifications: the method table
// joined from the families' rows (runner/method_table.h), the registry of
// running requests under their ids, request cancellation, and the mapping
// of errors to JSON-RPC error objects.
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
#include "runner/method_table.h"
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

// "runner client: turn dispatch is not configured": the answer of the
// turn-dispatch rows until turn dispatch is wired in.
const base::Error& ErrTurnDispatchNotConfigured();

// ---- request ids ----

// The id a "request/cancel" names: kind "number" with the canonical decimal
// text of a 64-bit id (no sign, no leading zeros, no blanks), or kind
// "string" with any text. nullopt for every other form, which matches
// nothing. The number 7 and the text "7" are different ids.
std::optional<base::RPCID> CancelTargetID(const runnerproto::RequestID& id);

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
