/*
 * Expands the JSON definition macro for each struct the header declares with KV_JSON_DECLARE, so a
 * new message needs a line in both places.
 */
#include "runnerproto/session_state.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(ACPSessionProcessStatus);
KV_JSON_DEFINE(ACPAgentInfo);
KV_JSON_DEFINE(ACPAvailableCommandInput);
KV_JSON_DEFINE(ACPAvailableCommand);
KV_JSON_DEFINE(ACPSessionMode);
KV_JSON_DEFINE(ACPSessionModes);
KV_JSON_DEFINE(ACPConfigOptionValue);
KV_JSON_DEFINE(ACPConfigOption);
KV_JSON_DEFINE(ACPSessionStateSnapshot);
KV_JSON_DEFINE(ACPProcessState);
KV_JSON_DEFINE(ACPDebugEvent);

}  // namespace kelvara::runnerproto
