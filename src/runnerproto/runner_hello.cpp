/*
 * Holds the KV_JSON_DEFINE lines for the header's hello, capability and heartbeat records.
 */
#include "runnerproto/runner_hello.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(RunnerCapabilityReport);
KV_JSON_DEFINE(RunnerHelloRequest);
KV_JSON_DEFINE(RunnerHelloResponse);
KV_JSON_DEFINE(RunnerHeartbeat);

}  // namespace kelvara::runnerproto
