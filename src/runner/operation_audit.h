// Turn-scoped audit of workspace operations: the "audit/event" a guarded
// operation reports when its request belongs to a fully identified turn,
// and the helpers that fill the event's fields and details.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runner/runner_message.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/skill_messages.h"

namespace kelvara::runner {

class Client;

using AuditDetails = std::map<std::string, std::string>;

// Sends a message to the engine naming `turn_id` ("" for none); a failed
// send is dropped.
using MessageSink = std::function<void(const Message&, std::string_view turn_id)>;

// Changes an event before it is sent (path, command, status, error message,
// details).
using AuditEventMutator = std::function<void(runnerproto::AuditEvent&)>;

// Whether the scope names a whole turn: account, workspace, project,
// runner, root chat, chat, session, turn, provider type and provider name
// all non-empty and without surrounding white space.
bool HasCompleteTurnAuditScope(const runnerproto::ExecutionScope& scope);

// "success" when ok; "cancelled" for the codes "cancelled" and
// "context_cancelled"; "denied" for "capability_denied",
// "capability_expired" and "capability_scope_mismatch"; else "error"
// (codes compared trimmed).
runnerproto::AuditEventStatus AuditStatusFromOperationResult(const runnerproto::OperationResult& result);

// Copies each entry of `source`, key and value trimmed, into `target` when
// both are non-empty, overwriting an existing key.
void MergeAuditDetails(AuditDetails& target, const AuditDetails& source);

// The first of `values` that is not blank, trimmed; "" when none is.
std::string FirstAuditValue(std::initializer_list<std::string_view> values);

// "true" / "false".
std::string AuditBool(bool value);

// The install reference of a skill install: source and skill id trimmed;
// the skill id alone when there is no source, "source@skill" when the
// source has no "@" and there is a skill id, else the source.
std::string SkillInstallRefForAudit(const runnerproto::SkillInstallRequest& req);
// chat_provider, global, install_ref (the response's, else the reference
// above), skill_id and source, blank values left out.
AuditDetails SkillInstallAuditDetails(const runnerproto::SkillInstallRequest& req,
                                      const runnerproto::SkillInstallResponse& resp);

// The event for `result` of operation `op` in `scope`, or nullopt when the
// scope is not a complete turn scope. Its id is the result's audit id,
// trimmed, else "audit_" and a new ULID; `error_message` is the trimmed
// error of a failed result; the trimmed error code becomes the detail
// "error_code"; `mutate` runs last; empty details are left out.
std::optional<runnerproto::AuditEvent> TurnScopedControlAuditEvent(std::string_view op,
                                                                   const AuditEventMutator& mutate,
                                                                   const runnerproto::ExecutionScope& scope,
                                                                   const runnerproto::OperationResult& result);

// Builds the event above and sends it as "audit/event" naming the scope's
// turn (a failed send is dropped). Returns its audit id, or "" when no event
// was made. Safe to call concurrently.
std::string EmitTurnScopedControlAudit(const MessageSink& emit, std::string_view op,
                                       const AuditEventMutator& mutate, const runnerproto::ExecutionScope& scope,
                                       const runnerproto::OperationResult& result);
// The same through the Client's emission.
std::string EmitTurnScopedControlAudit(Client& client, std::string_view op, const AuditEventMutator& mutate,
                                       const runnerproto::ExecutionScope& scope,
                                       const runnerproto::OperationResult& result);

}  // namespace kelvara::runner
