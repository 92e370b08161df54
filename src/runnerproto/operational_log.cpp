/*
 * Holds the JSON definitions behind the header's KV_JSON_DECLARE for RunnerOperationalLog.
 */
#include "runnerproto/operational_log.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(RunnerOperationalLog);

}  // namespace kelvara::runnerproto
