// The record of one guarded operation, sent as "audit/event".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// What an audited operation did (open text on the wire; these are the
// values in use).
using AuditOpKind = std::string;
inline constexpr std::string_view kAuditOpFileRead = "file_read";
inline constexpr std::string_view kAuditOpFileWrite = "file_write";
inline constexpr std::string_view kAuditOpGitStage = "git_stage";
inline constexpr std::string_view kAuditOpCommandExec = "command_exec";
inline constexpr std::string_view kAuditOpProjectMaterialize = "project_materialize";
inline constexpr std::string_view kAuditOpSkillInstall = "skill_install";
inline constexpr std::string_view kAuditOpTerminalOpen = "terminal_open";
inline constexpr std::string_view kAuditOpTerminalClose = "terminal_close";
inline constexpr std::string_view kAuditOpPermissionDecision = "permission_decision";

// The outcome of an audited operation.
using AuditEventStatus = std::string;
inline constexpr std::string_view kAuditStatusSuccess = "success";
inline constexpr std::string_view kAuditStatusError = "error";
inline constexpr std::string_view kAuditStatusDenied = "denied";
inline constexpr std::string_view kAuditStatusCancelled = "cancelled";

// One guarded operation: what was done, in which scope, with what outcome,
// and for permission decisions what was granted.
struct AuditEvent {
  static constexpr std::string_view kMessageType = "runnerproto.AuditEvent";

  std::string audit_id;  // "audit_" + ULID when the operation had none
  ExecutionScope scope;
  std::string turn_id;
  std::string chat_id;
  AuditOpKind op;
  std::string path;
  std::string command;
  AuditEventStatus status;
  WireInt64 duration_ms;
  std::optional<std::string> error_message;
  bool granted = false;
  std::string tool_kind;
  std::string scope_type;
  std::string scope_value;
  std::map<std::string, std::string> details;

  static constexpr auto JsonFields() {
    using T = AuditEvent;
    return base::JsonRecord(
        "runnerproto.AuditEvent", base::JsonField("audit_id", &T::audit_id, base::kOmitEmpty),
        base::JsonField("scope", &T::scope), base::JsonField("turn_id", &T::turn_id),
        base::JsonField("chat_id", &T::chat_id), base::JsonField("op", &T::op),
        base::JsonField("path", &T::path, base::kOmitEmpty),
        base::JsonField("command", &T::command, base::kOmitEmpty),
        base::JsonField("status", &T::status, base::kOmitEmpty),
        base::JsonField("duration_ms", &T::duration_ms, base::kOmitEmpty),
        base::JsonField("error_message", &T::error_message, base::kNullable),
        base::JsonField("granted", &T::granted, base::kOmitEmpty),
        base::JsonField("tool_kind", &T::tool_kind, base::kOmitEmpty),
        base::JsonField("scope_type", &T::scope_type, base::kOmitEmpty),
        base::JsonField("scope_value", &T::scope_value, base::kOmitEmpty),
        base::JsonField("details", &T::details, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(AuditEvent);


}  // namespace kelvara::runnerproto
