/*
 * Defines the JSON code for the environment capabilities request and response.
 */
#include "runnerproto/environment_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(EnvironmentCapabilitiesRequest);
KV_JSON_DEFINE(EnvironmentCapabilitiesResponse);

}  // namespace kelvara::runnerproto
