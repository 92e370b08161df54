/*
 * Instantiates the JSON support of the resource messages, whose field lists stand in the header.
 */
#include "runnerproto/runner_resources.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(ResourceValue);
KV_JSON_DEFINE(ResourceEvidence);
KV_JSON_DEFINE(SandboxResourcesResponse);
KV_JSON_DEFINE(RunnerResources);
KV_JSON_DEFINE(SandboxResourcesConfigureRequest);

}  // namespace kelvara::runnerproto
