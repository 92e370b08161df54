/*
 * Pairs each KV_JSON_DECLARE of the header with its KV_JSON_DEFINE.
 */
#include "providers/llm/message.h"

namespace kelvara::llm {

KV_JSON_DEFINE(Attachment);
KV_JSON_DEFINE(ToolCall);
KV_JSON_DEFINE(ToolResultData);
KV_JSON_DEFINE(Message);

}  // namespace kelvara::llm
