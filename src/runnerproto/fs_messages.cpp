/*
 * Defines the JSON code for the file messages, one line for each KV_JSON_DECLARE in the header, so
 * a new message type needs a line in both places.
 */
#include "runnerproto/fs_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(FSOperationRequest);
KV_JSON_DEFINE(FSStatRequest);
KV_JSON_DEFINE(FSStatResponse);
KV_JSON_DEFINE(FSListRequest);
KV_JSON_DEFINE(FileEntry);
KV_JSON_DEFINE(FSListResponse);
KV_JSON_DEFINE(FSReadRequest);
KV_JSON_DEFINE(FSReadResponse);
KV_JSON_DEFINE(FSRawReadRequest);
KV_JSON_DEFINE(FSRawReadResponse);
KV_JSON_DEFINE(FSWriteRequest);
KV_JSON_DEFINE(FSWriteResponse);
KV_JSON_DEFINE(FSSearchRequest);
KV_JSON_DEFINE(FileMatch);
KV_JSON_DEFINE(FSSearchResponse);

}  // namespace kelvara::runnerproto
