/*
 * Defines the JSON support that the header declares for AttachmentPayload.
 */
#include "runnerproto/attachment_payload.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(AttachmentPayload);

}  // namespace kelvara::runnerproto
