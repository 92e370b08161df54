/*
 * Supplies the JSON definitions for the watch records that the header declares.
 */
#include "runnerproto/watch_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(WatchStartRequest);
KV_JSON_DEFINE(WatchStartResponse);
KV_JSON_DEFINE(WatchStopRequest);
KV_JSON_DEFINE(WatchStopResponse);
KV_JSON_DEFINE(WorkspaceChange);
KV_JSON_DEFINE(WorkspaceChanged);

}  // namespace kelvara::runnerproto
