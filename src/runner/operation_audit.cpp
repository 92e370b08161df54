/*
 * Turns the result of a workspace operation into an audit event for its turn and hands that event
 * to a message sink. The emitting functions pass scope and result to the event builder, which
 * first insists on a complete scope, then maps the result to a status and lets the caller's
 * mutator finish the event. The detail helpers stand beside that path and work on plain maps and
 * strings. Nothing is kept between calls.
 */
#include "runner/operation_audit.h"

#include <utility>

#include "base/ulid.h"
#include "base/unicode.h"
#include "runner/client.h"

namespace kelvara::runner {
namespace {

// Trimming can only shorten, so equal sizes mean no outer white space was cut: " sess" goes from 5
// to 4 and fails. The empty check is needed because "" also keeps its size.
bool Exact(std::string_view field) { return !field.empty() && base::TrimSpace(field).size() == field.size(); }

}  // namespace

bool HasCompleteTurnAuditScope(const runnerproto::ExecutionScope& scope) {
  // The views borrow from `scope`, so no string is copied. execution_context_id, environment_id
  // and acp_session_id are not in the list and may be empty.
  for (std::string_view field : {std::string_view(scope.account_id), std::string_view(scope.workspace_id),
                                 std::string_view(scope.workspace_project_id), std::string_view(scope.runner_id),
                                 std::string_view(scope.root_chat_id), std::string_view(scope.chat_id),
                                 std::string_view(scope.session_id), std::string_view(scope.turn_id),
                                 std::string_view(scope.provider_type), std::string_view(scope.provider_name)}) {
    if (!Exact(field)) return false;
  }
  return true;
}

runnerproto::AuditEventStatus AuditStatusFromOperationResult(const runnerproto::OperationResult& result) {
  // Success is settled before the code is read, so an ok result carrying "capability_denied" still
  // counts as a success.
  if (result.ok) return std::string(runnerproto::kAuditStatusSuccess);
  const std::string_view code = base::TrimSpace(result.error_code);
  if (code == "cancelled" || code == "context_cancelled") return std::string(runnerproto::kAuditStatusCancelled);
  if (code == "capability_denied" || code == "capability_expired" || code == "capability_scope_mismatch") {
    return std::string(runnerproto::kAuditStatusDenied);
  }
  // A failure with no code ends here, and so does "Capability_Denied", because the comparison is
  // case-sensitive.
  return std::string(runnerproto::kAuditStatusError);
}

void MergeAuditDetails(AuditDetails& target, const AuditDetails& source) {
  for (const auto& [key, value] : source) {
    const std::string_view k = base::TrimSpace(key);
    const std::string_view v = base::TrimSpace(value);
    // A blank value is skipped, not written, so it cannot wipe out what the target already holds
    // under that key.
    if (k.empty() || v.empty()) continue;
    target[std::string(k)] = std::string(v);
  }
}

// The list holds views only. A temporary string passed in it lives until the caller's full
// expression ends, long enough for the copy returned here.
std::string FirstAuditValue(std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    const std::string_view trimmed = base::TrimSpace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string AuditBool(bool value) { return value ? "true" : "false"; }

std::string SkillInstallRefForAudit(const runnerproto::SkillInstallRequest& req) {
  const std::string source(base::TrimSpace(req.source));
  const std::string skill(base::TrimSpace(req.skill_id));
  if (source.empty()) return skill;
  // An "@" anywhere in the source marks it as already complete, so "owner/repo@pdf" with skill
  // "other" stays as it is.
  if (source.find('@') == std::string::npos && !skill.empty()) return source + "@" + skill;
  return source;
}

AuditDetails SkillInstallAuditDetails(const runnerproto::SkillInstallRequest& req,
                                      const runnerproto::SkillInstallResponse& resp) {
  AuditDetails details;
  // The merge does the trimming and drops blanks, so an unset chat_provider leaves no key.
  // "global" is present either way, since "false" is not blank.
  MergeAuditDetails(details, {
                                 {"chat_provider", req.chat_provider},
                                 {"global", AuditBool(req.global)},
                                 {"install_ref", FirstAuditValue({resp.install_ref, SkillInstallRefForAudit(req)})},
                                 {"skill_id", req.skill_id},
                                 {"source", req.source},
                             });
  return details;
}

std::optional<runnerproto::AuditEvent> TurnScopedControlAuditEvent(std::string_view op,
                                                                   const AuditEventMutator& mutate,
                                                                   const runnerproto::ExecutionScope& scope,
                                                                   const runnerproto::OperationResult& result) {
  // Tested before an id is made or the mutator runs, so an incomplete scope has no side effects.
  if (!HasCompleteTurnAuditScope(scope)) return std::nullopt;
  runnerproto::AuditEvent event;
  event.audit_id = std::string(base::TrimSpace(result.audit_id));
  if (event.audit_id.empty()) event.audit_id = "audit_" + base::NewULID();
  event.scope = scope;
  event.turn_id = scope.turn_id;
  event.chat_id = scope.chat_id;
  event.op = std::string(op);
  event.status = AuditStatusFromOperationResult(result);
  event.duration_ms = result.duration_ms;
  const std::string_view error = base::TrimSpace(result.error);
  // The error text is kept only for a failure, while the code below is recorded for an ok result
  // too.
  if (!result.ok && !error.empty()) event.error_message = std::string(error);
  const std::string_view code = base::TrimSpace(result.error_code);
  if (!code.empty()) event.details["error_code"] = std::string(code);
  // Runs after the other fields are set, so it can override them, the audit id included. An empty
  // function is allowed and skipped.
  if (mutate) mutate(event);
  return event;
}

std::string EmitTurnScopedControlAudit(const MessageSink& emit, std::string_view op,
                                       const AuditEventMutator& mutate, const runnerproto::ExecutionScope& scope,
                                       const runnerproto::OperationResult& result) {
  std::optional<runnerproto::AuditEvent> event = TurnScopedControlAuditEvent(op, mutate, scope, result);
  if (!event) return {};
  // Copied before the event is moved into the message, since the moved-from string could no longer
  // be relied on. It is read after the mutator ran, so it matches the id that is sent.
  std::string id = event->audit_id;
  emit(Message(std::move(*event)), scope.turn_id);
  return id;
}

std::string EmitTurnScopedControlAudit(Client& client, std::string_view op, const AuditEventMutator& mutate,
                                       const runnerproto::ExecutionScope& scope,
                                       const runnerproto::OperationResult& result) {
  // Capturing the client by reference is enough because the sink is called before this function
  // returns and is not stored.
  return EmitTurnScopedControlAudit(
      [&client](const Message& message, std::string_view turn_id) { client.EmitMessage(message, turn_id); }, op,
      mutate, scope, result);
}

}  // namespace kelvara::runner
