/*
 * Defines the JSON code that the header declares for CapabilityLease.
 */
#include "runnerproto/capability_lease.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(CapabilityLease);

}  // namespace kelvara::runnerproto
