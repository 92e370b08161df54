/*
 * Asks over a callback port whether one operation may run, and turns the answer into either a
 * lease or a refusal. RequestOperationPermission leads: it checks that it can ask, sends the
 * payload, requires the one-time allow option, and then validates the returned lease against the
 * same request. Each failure on that path becomes a result with an error and a code and carries no
 * lease. No state is kept between calls.
 */
#include "runner/operation_permission.h"

#include <utility>

#include "base/unicode.h"
#include "runner/request_routing.h"

namespace kelvara::runner {
namespace {

runnerproto::OperationResult Refusal(std::string_view error, std::string_view code) {
  runnerproto::OperationResult result;
  result.ok = false;
  result.error = std::string(error);
  result.error_code = std::string(code);
  return result;
}

runnerproto::OperationResult Granted() {
  runnerproto::OperationResult result;
  result.ok = true;
  return result;
}

// Every field but execution_context_id, which names the engine's own
// bookkeeping and may differ between the request and the grant.
bool SameLeaseScope(const runnerproto::ExecutionScope& a, const runnerproto::ExecutionScope& b) {
  return a.account_id == b.account_id && a.workspace_id == b.workspace_id &&
         a.workspace_project_id == b.workspace_project_id && a.environment_id == b.environment_id &&
         a.runner_id == b.runner_id && a.root_chat_id == b.root_chat_id && a.chat_id == b.chat_id &&
         a.session_id == b.session_id && a.turn_id == b.turn_id && a.provider_type == b.provider_type &&
         a.provider_name == b.provider_name && a.acp_session_id == b.acp_session_id;
}

}  // namespace

// The match is exact once trimmed, so an empty mode or "Ask" gives false.
bool PermissionModeAsks(std::string_view permission_mode) { return base::TrimSpace(permission_mode) == "ask"; }

runnerproto::PermissionRequestPayload OperationPermissionPayload(const OperationPermissionRequest& op) {
  runnerproto::PermissionRequestPayload payload;
  payload.scope = op.scope;
  payload.chat_id = op.scope.chat_id;
  payload.tool_name = op.capability;
  payload.tool_title = op.title;
  payload.description = op.description;
  // RequestOperationPermission compares the chosen id with "allow_once", so the two places must
  // change together. "reject_once" needs no check of its own, because any other id counts as a
  // denial.
  payload.options = {
      {.id = "allow_once", .name = "Allow once", .kind = std::string(runnerproto::kPermissionOptionAllowOnce)},
      {.id = "reject_once", .name = "Reject", .kind = std::string(runnerproto::kPermissionOptionRejectOnce)},
  };
  payload.operation = runnerproto::PermissionOperation{
      .capability = op.capability, .command = op.command, .cwd = op.working_dir};
  return payload;
}

bool PermissionLeaseHasCapability(const runnerproto::CapabilityLease& lease, std::string_view capability) {
  // A lease without a capability list grants nothing, the same as one with an empty list.
  if (!lease.capabilities) return false;
  const std::string_view want = base::TrimSpace(capability);
  for (const std::string& granted : *lease.capabilities) {
    if (base::TrimSpace(granted) == want) return true;
  }
  return false;
}

// The first check that fails names the refusal. A lease that is expired and also lacks the
// capability is therefore reported as not granting, with the denied code, not the expired one.
runnerproto::OperationResult ValidatePermissionOperationLease(const std::optional<runnerproto::CapabilityLease>& lease,
                                                              const OperationPermissionRequest& op, base::Time now) {
  if (!lease || base::TrimSpace(lease->lease_id).empty()) return Refusal(kPermissionLeaseMissing, kCapabilityDenied);
  if (!PermissionLeaseHasCapability(*lease, op.capability)) {
    return Refusal(kPermissionLeaseNotGranting, kCapabilityDenied);
  }
  // The end is exclusive: a lease expiring exactly at `now` is already expired. An unset time is
  // refused too, not read as unlimited.
  if (lease->expires_at.IsZero() || !(lease->expires_at > now)) {
    return Refusal(kPermissionLeaseExpired, kCapabilityExpired);
  }
  // A lease without a scope is refused, not taken to fit every request. The fields are compared
  // untrimmed, so a stray blank is a mismatch.
  if (!lease->scope || !SameLeaseScope(*lease->scope, op.scope)) {
    return Refusal(kPermissionLeaseScopeMismatch, kCapabilityScopeMismatch);
  }
  return Granted();
}

OperationPermissionOutcome RequestOperationPermission(CallbackPort& port, const base::Context& ctx,
                                                      const OperationPermissionRequest& op,
                                                      const std::function<base::Time()>& now) {
  if (base::TrimSpace(op.scope.chat_id).empty()) {
    return {.lease = std::nullopt, .result = Refusal(kPermissionNeedsChatID, kCapabilityDenied)};
  }
  // In a notification context the port is not called, and the caller sees the same refusal as for
  // a failed call.
  if (IsNotificationContext(ctx)) {
    return {.lease = std::nullopt, .result = Refusal(kPermissionRequestFailed, kCapabilityDenied)};
  }
  runnerproto::PermissionRequestResult answer;
  base::Status called = port.Call(ctx, runnerproto::kMethodPermissionRequest, OperationPermissionPayload(op), &answer);
  // `answer` is read only after this check. The call's own error is not passed on; the caller gets
  // the fixed refusal.
  if (!called) return {.lease = std::nullopt, .result = Refusal(kPermissionRequestFailed, kCapabilityDenied)};
  // Both parts must hold: an outcome other than "selected" is a denial whatever option id comes
  // with it.
  if (answer.response.outcome != runnerproto::kPermissionOutcomeSelected || answer.response.option_id != "allow_once") {
    return {.lease = std::nullopt, .result = Refusal(kPermissionDenied, kCapabilityDenied)};
  }
  if (!answer.lease) return {.lease = std::nullopt, .result = Refusal(kPermissionLeaseMissing, kCapabilityDenied)};
  // The clock is read after the answer has arrived, so time spent waiting counts against the
  // lease. An empty `now` falls back to the real time.
  runnerproto::OperationResult checked =
      ValidatePermissionOperationLease(answer.lease, op, now ? now() : base::Time::Now());
  if (!checked.ok) return {.lease = std::nullopt, .result = std::move(checked)};
  // The lease is moved out only here, once validation has finished reading it.
  return {.lease = std::move(answer.lease), .result = Granted()};
}

}  // namespace kelvara::runner
