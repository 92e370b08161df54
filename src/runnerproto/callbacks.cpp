/*
 * Defines the JSON support for the parameters and results of the engine callbacks. Each
 * KV_JSON_DEFINE pairs with a KV_JSON_DECLARE in the header, so a new record needs both.
 */
#include "runnerproto/callbacks.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(ToolExecuteRequest);
KV_JSON_DEFINE(RemoteMCPToolCallResult);
KV_JSON_DEFINE(CommandResult);
KV_JSON_DEFINE(ToolExecuteResult);
KV_JSON_DEFINE(RemoteMCPToolCallRequest);
KV_JSON_DEFINE(SessionHistoryRequestPayload);
KV_JSON_DEFINE(SessionHistoryMessage);
KV_JSON_DEFINE(SessionHistoryResponsePayload);
KV_JSON_DEFINE(SessionCheckpointPayload);
KV_JSON_DEFINE(ProviderEventPayload);
KV_JSON_DEFINE(AuthorizeEvaluationRequest);
KV_JSON_DEFINE(AuthorizeEvaluationResult);
KV_JSON_DEFINE(ReportEvaluationFailureRequest);
KV_JSON_DEFINE(ReportEvaluationFailureResult);

}  // namespace kelvara::runnerproto
