// Asking the engine for a capability lease before an operation that
// changes the machine, and checking the lease it grants before use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "runner/callback_port.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/permission.h"

namespace kelvara::runner {

// The refusal texts and codes of the permission step.
inline constexpr std::string_view kPermissionNeedsChatID = "permission request requires scope.chat_id";
inline constexpr std::string_view kPermissionRequestFailed = "permission request failed";
inline constexpr std::string_view kPermissionDenied = "permission denied";
inline constexpr std::string_view kPermissionLeaseMissing = "permission response did not include a capability lease";
inline constexpr std::string_view kPermissionLeaseNotGranting = "permission response lease does not grant operation";
inline constexpr std::string_view kPermissionLeaseExpired = "permission response lease expired";
inline constexpr std::string_view kPermissionLeaseScopeMismatch =
    "permission response lease scope does not match operation";
inline constexpr std::string_view kCapabilityDenied = "capability_denied";
inline constexpr std::string_view kCapabilityExpired = "capability_expired";
inline constexpr std::string_view kCapabilityScopeMismatch = "capability_scope_mismatch";

// One operation for which a lease is asked: the request's own scope, the
// capability word it needs, and what the user is shown.
struct OperationPermissionRequest {
  runnerproto::ExecutionScope scope;
  std::string capability;
  std::string title;
  std::string description;
  std::string command;      // the command line, where there is one
  std::string working_dir;  // where there is one
};

// The answer of the permission step: a lease and a result with only `ok`
// true, or no lease and a refusal (`ok` false, `error`, `error_code`).
struct OperationPermissionOutcome {
  std::optional<runnerproto::CapabilityLease> lease;
  runnerproto::OperationResult result;
};

// Whether a request asks for permission: its mode, trimmed, is exactly
// "ask" (the word in capitals does not ask).
bool PermissionModeAsks(std::string_view permission_mode);

// The "permission/request" payload for `op`: scope, chat id (as sent),
// tool name = capability, title, description, the options "allow_once"
// and "reject_once", and the operation (capability, command, cwd).
runnerproto::PermissionRequestPayload OperationPermissionPayload(const OperationPermissionRequest& op);

// Whether an entry of the lease's capabilities, trimmed, equals
// `capability`, trimmed (exact in case).
bool PermissionLeaseHasCapability(const runnerproto::CapabilityLease& lease, std::string_view capability);

// Checks a granted lease against `op` at `now`; the first failing rule
// decides: no lease or a blank id, the capability missing, expired (zero
// or not after `now`), scope absent or different in any field but
// `execution_context_id`. A result with only `ok` true when it holds.
runnerproto::OperationResult ValidatePermissionOperationLease(const std::optional<runnerproto::CapabilityLease>& lease,
                                                              const OperationPermissionRequest& op, base::Time now);

// Asks the engine through `port` and checks the answer. Refuses without
// sending when the scope has no chat id, and at once with "permission
// request failed" when `ctx` is a notification's (nothing on the read loop
// may wait for an answer the read loop itself would deliver). Any failure
// of the call (engine error, lost link, `ctx` ended) is "permission request
// failed"; only "selected" with "allow_once" grants. `now` gives the time
// the lease is checked at (the wall clock when unset). Blocks the caller
// until the engine answers or `ctx` ends; holds no lock.
OperationPermissionOutcome RequestOperationPermission(CallbackPort& port, const base::Context& ctx,
                                                      const OperationPermissionRequest& op,
                                                      const std::function<base::Time()>& now = {});

}  // namespace kelvara::runner
