/*
 * Instantiates the JSON support of the runtime configuration record.
 */
#include "runnerproto/runner_runtime_config.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(RunnerRuntimeConfig);

}  // namespace kelvara::runnerproto
