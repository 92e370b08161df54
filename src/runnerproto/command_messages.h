// "command/run": one shell command line run in a project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/project_ref.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodCommandRun = "command/run";

// The "audit_mode" in which the engine records the audit itself, so the
// runner sends no audit event.
inline constexpr std::string_view kAuditModeEngine = "engine";

// Run `command` through the shell in `cwd` (relative to the project),
// within the time-out and output limit when given (0: the service's
// default).
struct CommandRunRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string command;
  std::string cwd;
  std::int64_t timeout_seconds = 0;
  std::int64_t max_output_bytes = 0;
  std::string purpose;
  std::string audit_mode;
  std::string permission_mode;

  static constexpr auto JsonFields() {
    using T = CommandRunRequest;
    return base::JsonRecord(
        "runnerproto.CommandRunRequest", base::JsonField("scope", &T::scope),
        base::JsonField("project", &T::project),
        base::JsonField("lease", &T::lease, base::kNullable),
        base::JsonField("command", &T::command), base::JsonField("cwd", &T::cwd, base::kOmitEmpty),
        base::JsonField("timeout_seconds", &T::timeout_seconds, base::kOmitEmpty),
        base::JsonField("max_output_bytes", &T::max_output_bytes, base::kOmitEmpty),
        base::JsonField("purpose", &T::purpose, base::kOmitEmpty),
        base::JsonField("audit_mode", &T::audit_mode, base::kOmitEmpty),
        base::JsonField("permission_mode", &T::permission_mode, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(CommandRunRequest);

// How the command ended and what it printed.
struct CommandRunResponse {
  OperationResult result;
  std::int64_t exit_code = 0;
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  std::string cwd;
  std::string command;

  static constexpr auto JsonFields() {
    using T = CommandRunResponse;
    return base::JsonRecord("runnerproto.CommandRunResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("exit_code", &T::exit_code),
                            base::JsonField("stdout", &T::stdout_text, base::kOmitEmpty),
                            base::JsonField("stderr", &T::stderr_text, base::kOmitEmpty),
                            base::JsonField("cwd", &T::cwd, base::kOmitEmpty),
                            base::JsonField("command", &T::command, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(CommandRunResponse);

}  // namespace kelvara::runnerproto
