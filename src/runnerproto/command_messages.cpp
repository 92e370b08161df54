/*
 * Defines the JSON code for the command request and response.
 */
#include "runnerproto/command_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(CommandRunRequest);
KV_JSON_DEFINE(CommandRunResponse);

}  // namespace kelvara::runnerproto
