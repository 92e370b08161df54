/*
 * Holds the KV_JSON_DEFINE that matches the header's KV_JSON_DECLARE for RequestID.
 */
#include "runnerproto/request_id.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(RequestID);

}  // namespace kelvara::runnerproto
