/*
 * Defines the JSON support that the header declares for RuntimeWorkScope.
 */
#include "runnerproto/runtime_work_scope.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(RuntimeWorkScope);

}  // namespace kelvara::runnerproto
