/*
 * Holds the JSON definitions behind the header's KV_JSON_DECLARE for OperationResult.
 */
#include "runnerproto/operation_result.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(OperationResult);

}  // namespace kelvara::runnerproto
