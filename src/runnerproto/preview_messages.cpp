/*
 * Pairs each KV_JSON_DECLARE of the preview header with its KV_JSON_DEFINE.
 */
#include "runnerproto/preview_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(PreviewPortsListRequest);
KV_JSON_DEFINE(PreviewListeningPort);
KV_JSON_DEFINE(PreviewPortsListResponse);

}  // namespace kelvara::runnerproto
