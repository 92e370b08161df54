// The engine callbacks a turn installs for its agent: the permission
// question, the chat history fetch and the audit records of the agent's
// file and command work.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "providers/acp/default_capability_handler.h"
#include "providers/acp/prompt_envelope.h"
#include "providers/acp/types.h"
#include "runner/callback_port.h"
#include "runner/client_services.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/permission.h"

namespace kelvara::acpexec {

// Asks the engine through "permission/request". Never fails towards the
// agent: any failure is the deny answer. `record_durable_input` runs when
// the engine put the question to the user. A null port always denies.
acp::PermissionCallback CallbackPermission(runner::CallbackPort* callback, std::string chat_id,
                                           std::string turn_id, std::function<void()> record_durable_input);

runnerproto::PermissionRequestPayload EncodePermissionRequest(std::string_view chat_id,
                                                              const acp::RequestPermissionParams* request);
// "selected" with an offered option, or "cancelled"; errors for an option
// that was not offered and for an unknown outcome.
base::Result<acp::PermissionOutcome> PermissionOutcomeFromResponse(std::string_view outcome,
                                                                   std::string_view option_id,
                                                                   const acp::RequestPermissionParams* request);
bool PermissionOptionExists(const acp::RequestPermissionParams* request, std::string_view option_id);
// The agent's single "reject_once" option, else "cancelled".
acp::PermissionOutcome DenyPermission(const acp::RequestPermissionParams* request);

// Fetches the chat's earlier messages through "session/history/get" with a
// 10 s limit; every message must be a non-blank user or assistant message.
acp::HistoryProvider CallbackHistoryProvider(runner::CallbackPort* callback, std::string chat_id,
                                             std::string turn_id);

// The agent's audited work as the turn's audit events; without an emitter
// the records are dropped.
class CallbackAuditSink final : public acp::AuditSink {
 public:
  CallbackAuditSink(runner::EmitFunc emit, runnerproto::ExecutionScope scope)
      : emit_(std::move(emit)), scope_(std::move(scope)) {}
  void LogCommandExec(const base::Context& ctx, std::string_view command, std::string_view status,
                      int64_t duration_ms, std::optional<std::string_view> error) override;
  void LogFileOperation(const base::Context& ctx, std::string_view operation, std::string_view path,
                        std::string_view status, int64_t duration_ms,
                        std::optional<std::string_view> error) override;
  void LogPermission(const base::Context& ctx, bool granted, std::string_view tool_kind,
                     std::string_view scope_type, std::string_view scope_value) override;

 private:
  void Send(runnerproto::AuditEvent event);
  const runner::EmitFunc emit_;
  const runnerproto::ExecutionScope scope_;
};

}  // namespace kelvara::acpexec
