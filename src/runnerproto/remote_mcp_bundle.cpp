/*
 * Holds the KV_JSON_DEFINE lines that match the header's three KV_JSON_DECLARE lines.
 */
#include "runnerproto/remote_mcp_bundle.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(RemoteMCPTool);
KV_JSON_DEFINE(RemoteMCPServer);
KV_JSON_DEFINE(RemoteMCPBundle);

}  // namespace kelvara::runnerproto
