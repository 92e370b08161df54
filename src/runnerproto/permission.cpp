/*
 * Holds the JSON definitions for the records of the permission question, its answer and their
 * nested parts.
 */
#include "runnerproto/permission.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(PermissionRequestOption);
KV_JSON_DEFINE(PermissionDiffContext);
KV_JSON_DEFINE(PermissionOperation);
KV_JSON_DEFINE(PermissionRequestPayload);
KV_JSON_DEFINE(PermissionResponsePayload);
KV_JSON_DEFINE(PermissionRequestResult);

}  // namespace kelvara::runnerproto
