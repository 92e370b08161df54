/*
 * Holds the KV_JSON_DEFINE lines for the clock probe and its result.
 */
#include "runnerproto/runner_clock.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(RunnerClockRequest);
KV_JSON_DEFINE(RunnerClockResult);

}  // namespace kelvara::runnerproto
