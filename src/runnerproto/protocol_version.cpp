/*
 * Holds the JSON definition matching the declaration of ProtocolVersion.
 */
#include "runnerproto/protocol_version.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(ProtocolVersion);

}  // namespace kelvara::runnerproto
