// Parameters and results of the callbacks the runner makes to the engine
// while a turn runs (besides "permission/request"): product and remote MCP
// tool calls, the chat's history, checkpoints, provider events and the
// structured-evaluation authority.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/turn_dispatch.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodToolExecute = "tool/execute";
inline constexpr std::string_view kMethodMCPToolCall = "mcp/tool/call";
inline constexpr std::string_view kMethodSessionHistoryGet = "session/history/get";
inline constexpr std::string_view kMethodSessionCheckpoint = "session/checkpoint";
inline constexpr std::string_view kMethodSessionProviderEvent = "session/provider-event";
inline constexpr std::string_view kMethodToolAuthorizeEvaluation = "tool/authorizeEvaluation";
inline constexpr std::string_view kMethodToolReportEvaluationFailure =
    "tool/reportEvaluationFailure";

// Result formats of a product tool call: "mcp" when the remote MCP bridge
// calls, "command" when the in-chat command does; empty from the
// direct-model tool executor.
inline constexpr std::string_view kToolResultFormatMCP = "mcp";
inline constexpr std::string_view kToolResultFormatCommand = "command";

// "tool/execute": one call of a product tool, under the catalogue digest it
// was made with.
struct ToolExecuteRequest {
  std::string result_format;
  std::string catalogue_digest;
  ExecutionScope scope;
  std::string chat_id;
  std::string tool_name;
  base::RawJSON tool_input;
  std::string tool_call_id;

  static constexpr auto JsonFields() {
    using T = ToolExecuteRequest;
    return base::JsonRecord(
        "runnerproto.ToolExecuteRequest",
        base::JsonField("result_format", &T::result_format, base::kOmitEmpty),
        base::JsonField("catalogue_digest", &T::catalogue_digest, base::kOmitEmpty),
        base::JsonField("scope", &T::scope), base::JsonField("chat_id", &T::chat_id),
        base::JsonField("tool_name", &T::tool_name),
        base::JsonField("tool_input", &T::tool_input, base::kOmitEmpty),
        base::JsonField("tool_call_id", &T::tool_call_id, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ToolExecuteRequest);

// The result of a remote MCP tool call, in the Model Context Protocol's own
// spelling ("structuredContent", "isError", "_meta").
struct RemoteMCPToolCallResult {
  std::optional<std::vector<base::RawJSON>> content;
  base::RawJSON structured_content;
  bool is_error = false;
  base::RawJSON meta;

  static constexpr auto JsonFields() {
    using T = RemoteMCPToolCallResult;
    return base::JsonRecord(
        "runnerproto.RemoteMCPToolCallResult", base::JsonField("content", &T::content),
        base::JsonField("structuredContent", &T::structured_content, base::kOmitEmpty),
        base::JsonField("isError", &T::is_error, base::kOmitEmpty),
        base::JsonField("_meta", &T::meta, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(RemoteMCPToolCallResult);

// The answer of an in-chat command.
struct CommandResult {
  base::RawJSON output;
  std::string error;

  static constexpr auto JsonFields() {
    using T = CommandResult;
    return base::JsonRecord("runnerproto.CommandResult",
                            base::JsonField("output", &T::output, base::kOmitEmpty),
                            base::JsonField("error", &T::error, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(CommandResult);

// The result of "tool/execute" in the form the caller asked for: an MCP
// result, a command result, or plain text; or an error text.
struct ToolExecuteResult {
  std::optional<RemoteMCPToolCallResult> mcp_result;
  std::optional<CommandResult> command_result;
  std::string result;
  std::string error;

  static constexpr auto JsonFields() {
    using T = ToolExecuteResult;
    return base::JsonRecord("runnerproto.ToolExecuteResult",
                            base::JsonField("mcp_result", &T::mcp_result, base::kNullable),
                            base::JsonField("command_result", &T::command_result, base::kNullable),
                            base::JsonField("result", &T::result, base::kOmitEmpty),
                            base::JsonField("error", &T::error, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ToolExecuteResult);

// "mcp/tool/call": one call of a remote MCP tool of the bundle the turn was
// given.
struct RemoteMCPToolCallRequest {
  ExecutionScope scope;
  std::string chat_id;
  std::string bundle_digest;
  std::string definition_id;
  std::string tool_name;
  base::RawJSON arguments;

  static constexpr auto JsonFields() {
    using T = RemoteMCPToolCallRequest;
    return base::JsonRecord(
        "runnerproto.RemoteMCPToolCallRequest", base::JsonField("scope", &T::scope),
        base::JsonField("chat_id", &T::chat_id),
        base::JsonField("bundle_digest", &T::bundle_digest),
        base::JsonField("definition_id", &T::definition_id),
        base::JsonField("tool_name", &T::tool_name), base::JsonField("arguments", &T::arguments));
  }
};
KV_JSON_DECLARE(RemoteMCPToolCallRequest);

// "session/history/get": the chat's history.
struct SessionHistoryRequestPayload {
  ExecutionScope scope;
  std::string chat_id;

  static constexpr auto JsonFields() {
    using T = SessionHistoryRequestPayload;
    return base::JsonRecord("runnerproto.SessionHistoryRequestPayload",
                            base::JsonField("scope", &T::scope),
                            base::JsonField("chat_id", &T::chat_id));
  }
};
KV_JSON_DECLARE(SessionHistoryRequestPayload);

// One message of the chat's history.
struct SessionHistoryMessage {
  std::string role;
  std::string content;

  static constexpr auto JsonFields() {
    using T = SessionHistoryMessage;
    return base::JsonRecord("runnerproto.SessionHistoryMessage", base::JsonField("role", &T::role),
                            base::JsonField("content", &T::content));
  }
};
KV_JSON_DECLARE(SessionHistoryMessage);

// The chat's history.
struct SessionHistoryResponsePayload {
  std::vector<SessionHistoryMessage> history;

  static constexpr auto JsonFields() {
    using T = SessionHistoryResponsePayload;
    return base::JsonRecord("runnerproto.SessionHistoryResponsePayload",
                            base::JsonField("history", &T::history, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(SessionHistoryResponsePayload);

// "session/checkpoint": the agent session to resume the chat from.
struct SessionCheckpointPayload {
  ExecutionScope scope;
  std::string chat_id;
  std::string acp_session_id;

  static constexpr auto JsonFields() {
    using T = SessionCheckpointPayload;
    return base::JsonRecord("runnerproto.SessionCheckpointPayload",
                            base::JsonField("scope", &T::scope),
                            base::JsonField("chat_id", &T::chat_id),
                            base::JsonField("acp_session_id", &T::acp_session_id));
  }
};
KV_JSON_DECLARE(SessionCheckpointPayload);

// Provider event types in use.
inline constexpr std::string_view kProviderEventProcessStarted = "process_started";
inline constexpr std::string_view kProviderEventSessionLoadAttempt = "session_load_attempt";
inline constexpr std::string_view kProviderEventSessionLoadSucceeded = "session_load_succeeded";
inline constexpr std::string_view kProviderEventSessionLoadFailed = "session_load_failed";
inline constexpr std::string_view kProviderEventSessionNewFallback = "session_new_fallback";
inline constexpr std::string_view kProviderEventSessionNew = "session_new";

// "session/provider-event": something that happened to the agent process
// or its session, with further facts in "metadata" (keys such as
// "strategy", "reason", "target_session_id", "new_session_id").
struct ProviderEventPayload {
  ExecutionScope scope;
  std::string chat_id;
  std::string message_id;
  std::string event_type;
  std::string provider_type;
  std::string provider_name;
  std::string provider_model;
  std::string process_id;
  std::string acp_session_id;
  std::map<std::string, std::string> metadata;

  static constexpr auto JsonFields() {
    using T = ProviderEventPayload;
    return base::JsonRecord("runnerproto.ProviderEventPayload", base::JsonField("scope", &T::scope),
                            base::JsonField("chat_id", &T::chat_id),
                            base::JsonField("message_id", &T::message_id, base::kOmitEmpty),
                            base::JsonField("event_type", &T::event_type),
                            base::JsonField("provider_type", &T::provider_type),
                            base::JsonField("provider_name", &T::provider_name),
                            base::JsonField("provider_model", &T::provider_model, base::kOmitEmpty),
                            base::JsonField("process_id", &T::process_id, base::kOmitEmpty),
                            base::JsonField("acp_session_id", &T::acp_session_id, base::kOmitEmpty),
                            base::JsonField("metadata", &T::metadata, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ProviderEventPayload);

// "tool/authorizeEvaluation": may the structured evaluation of one tool
// call go ahead in this phase with this assistance? "phase" is the
// engine's and passed through.
struct AuthorizeEvaluationRequest {
  ExecutionScope scope;
  std::string tool_call_id;
  std::string catalogue_digest;
  std::string phase;
  SorvelAssistance assistance;

  static constexpr auto JsonFields() {
    using T = AuthorizeEvaluationRequest;
    return base::JsonRecord(
        "runnerproto.AuthorizeEvaluationRequest", base::JsonField("scope", &T::scope),
        base::JsonField("tool_call_id", &T::tool_call_id),
        base::JsonField("catalogue_digest", &T::catalogue_digest),
        base::JsonField("phase", &T::phase), base::JsonField("assistance", &T::assistance));
  }
};
KV_JSON_DECLARE(AuthorizeEvaluationRequest);

// The engine's decision, and why when refused.
struct AuthorizeEvaluationResult {
  bool authorized = false;
  std::string reason;

  static constexpr auto JsonFields() {
    using T = AuthorizeEvaluationResult;
    return base::JsonRecord("runnerproto.AuthorizeEvaluationResult",
                            base::JsonField("authorized", &T::authorized),
                            base::JsonField("reason", &T::reason, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(AuthorizeEvaluationResult);

// "tool/reportEvaluationFailure": a structured evaluation failed with
// "code" (for example "authorization_rejected").
struct ReportEvaluationFailureRequest {
  ExecutionScope scope;
  std::string tool_call_id;
  std::string catalogue_digest;
  SorvelAssistance assistance;
  std::string code;

  static constexpr auto JsonFields() {
    using T = ReportEvaluationFailureRequest;
    return base::JsonRecord(
        "runnerproto.ReportEvaluationFailureRequest", base::JsonField("scope", &T::scope),
        base::JsonField("tool_call_id", &T::tool_call_id),
        base::JsonField("catalogue_digest", &T::catalogue_digest),
        base::JsonField("assistance", &T::assistance), base::JsonField("code", &T::code));
  }
};
KV_JSON_DECLARE(ReportEvaluationFailureRequest);

// Whether the engine recorded the failure.
struct ReportEvaluationFailureResult {
  bool recorded = false;

  static constexpr auto JsonFields() {
    using T = ReportEvaluationFailureResult;
    return base::JsonRecord("runnerproto.ReportEvaluationFailureResult",
                            base::JsonField("recorded", &T::recorded));
  }
};
KV_JSON_DECLARE(ReportEvaluationFailureResult);

}  // namespace kelvara::runnerproto
