/*
 * Defines the JSON code that the header declares for ExecutionScope.
 */
#include "runnerproto/execution_scope.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(ExecutionScope);

}  // namespace kelvara::runnerproto
