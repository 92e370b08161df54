// The "permission/request" callback: the runner asks the engine (and
// through it the user) whether a tool call or a runner operation may go
// ahead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/turn_event.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodPermissionRequest = "permission/request";

// Option kinds in use.
inline constexpr std::string_view kPermissionOptionAllowOnce = "allow_once";
inline constexpr std::string_view kPermissionOptionRejectOnce = "reject_once";

// One choice offered to the user.
struct PermissionRequestOption {
  std::string id;
  std::string name;
  std::string kind;

  static constexpr auto JsonFields() {
    using T = PermissionRequestOption;
    return base::JsonRecord("runnerproto.PermissionRequestOption", base::JsonField("id", &T::id),
                            base::JsonField("name", &T::name, base::kOmitEmpty),
                            base::JsonField("kind", &T::kind, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(PermissionRequestOption);

// The file change to approve.
struct PermissionDiffContext {
  std::string file_path;
  std::string old_content;
  std::string new_content;
  bool is_new_file = false;
  bool is_delete = false;

  static constexpr auto JsonFields() {
    using T = PermissionDiffContext;
    return base::JsonRecord("runnerproto.PermissionDiffContext",
                            base::JsonField("file_path", &T::file_path),
                            base::JsonField("old_content", &T::old_content),
                            base::JsonField("new_content", &T::new_content),
                            base::JsonField("is_new_file", &T::is_new_file, base::kOmitEmpty),
                            base::JsonField("is_delete", &T::is_delete, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(PermissionDiffContext);

// A runner operation that needs a capability: the capability word and, for
// a command run, the command and its folder.
struct PermissionOperation {
  std::string capability;
  std::string command;
  std::string cwd;

  static constexpr auto JsonFields() {
    using T = PermissionOperation;
    return base::JsonRecord("runnerproto.PermissionOperation",
                            base::JsonField("capability", &T::capability, base::kOmitEmpty),
                            base::JsonField("command", &T::command, base::kOmitEmpty),
                            base::JsonField("cwd", &T::cwd, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(PermissionOperation);

// The question: which tool asks (normalised and as the agent named it),
// with what input, content and locations, the file change if any, the
// choices, and the runner operation if the question is the runner's own.
// "tool_locations_null" records that the agent sent its locations as null,
// which an unset "tool_locations" cannot tell from no locations at all.
struct PermissionRequestPayload {
  ExecutionScope scope;
  std::string chat_id;
  std::string tool_name;
  std::string native_tool_name;
  std::string tool_title;
  std::string description;
  std::string mcp_server_name;
  std::string mcp_tool_name;
  std::string tool_call_id;
  std::string tool_parent_call_id;
  base::RawJSON raw_input;
  std::vector<ToolContentBlock> tool_content;
  std::optional<std::vector<ToolLocationBlock>> tool_locations;
  bool tool_locations_null = false;
  std::optional<PermissionDiffContext> diff;
  std::vector<PermissionRequestOption> options;
  std::optional<PermissionOperation> operation;

  static constexpr auto JsonFields() {
    using T = PermissionRequestPayload;
    return base::JsonRecord(
        "runnerproto.PermissionRequestPayload", base::JsonField("scope", &T::scope),
        base::JsonField("chat_id", &T::chat_id),
        base::JsonField("tool_name", &T::tool_name, base::kOmitEmpty),
        base::JsonField("native_tool_name", &T::native_tool_name, base::kOmitEmpty),
        base::JsonField("tool_title", &T::tool_title, base::kOmitEmpty),
        base::JsonField("description", &T::description, base::kOmitEmpty),
        base::JsonField("mcp_server_name", &T::mcp_server_name, base::kOmitEmpty),
        base::JsonField("mcp_tool_name", &T::mcp_tool_name, base::kOmitEmpty),
        base::JsonField("tool_call_id", &T::tool_call_id, base::kOmitEmpty),
        base::JsonField("tool_parent_call_id", &T::tool_parent_call_id, base::kOmitEmpty),
        base::JsonField("raw_input", &T::raw_input, base::kOmitEmpty),
        base::JsonField("tool_content", &T::tool_content, base::kOmitEmpty),
        base::JsonField("tool_locations", &T::tool_locations, base::kNullable),
        base::JsonField("tool_locations_null", &T::tool_locations_null, base::kOmitEmpty),
        base::JsonField("diff", &T::diff, base::kNullable),
        base::JsonField("options", &T::options, base::kOmitEmpty),
        base::JsonField("operation", &T::operation, base::kNullable));
  }
};
KV_JSON_DECLARE(PermissionRequestPayload);

// Outcomes of a permission question (open text on the wire). Only
// "selected" with an option the request offered can approve anything.
using PermissionResponseOutcome = std::string;
inline constexpr std::string_view kPermissionOutcomeSelected = "selected";
inline constexpr std::string_view kPermissionOutcomeCancelled = "cancelled";

// The user's answer: the outcome and the chosen option.
struct PermissionResponsePayload {
  PermissionResponseOutcome outcome;
  std::string option_id;

  static constexpr auto JsonFields() {
    using T = PermissionResponsePayload;
    return base::JsonRecord("runnerproto.PermissionResponsePayload",
                            base::JsonField("outcome", &T::outcome),
                            base::JsonField("option_id", &T::option_id, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(PermissionResponsePayload);

// The engine's answer to "permission/request": the answer (flattened),
// whether the engine put the question to the user, and the grant an
// approved runner operation needs.
struct PermissionRequestResult {
  PermissionResponsePayload response;
  bool input_raised = false;
  std::optional<CapabilityLease> lease;

  static constexpr auto JsonFields() {
    using T = PermissionRequestResult;
    return base::JsonRecord("runnerproto.PermissionRequestResult", base::JsonEmbedded(&T::response),
                            base::JsonField("input_raised", &T::input_raised),
                            base::JsonField("lease", &T::lease, base::kNullable));
  }
};
KV_JSON_DECLARE(PermissionRequestResult);

}  // namespace kelvara::runnerproto
