/*
 * Defines the JSON support of the session control requests and the stop response. Each line pairs
 * with a KV_JSON_DECLARE in the header.
 */
#include "runnerproto/session_control.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(ConnectACPSessionRequest);
KV_JSON_DEFINE(ACPSessionStateRequest);
KV_JSON_DEFINE(SetACPSessionModeRequest);
KV_JSON_DEFINE(SetACPSessionConfigOptionRequest);
KV_JSON_DEFINE(SetACPDebugEnabledRequest);
KV_JSON_DEFINE(SetACPRuntimeConfigRequest);
KV_JSON_DEFINE(StopACPProcessRequest);
KV_JSON_DEFINE(StopACPProcessResponse);
KV_JSON_DEFINE(CancelRequest);

}  // namespace kelvara::runnerproto
