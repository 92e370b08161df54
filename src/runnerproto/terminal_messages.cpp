/*
 * Expands the JSON definition macro for each terminal struct, requests, responses and
 * notifications alike, matching the header's declarations.
 */
#include "runnerproto/terminal_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(TerminalOpenRequest);
KV_JSON_DEFINE(TerminalOpenResponse);
KV_JSON_DEFINE(TerminalCloseRequest);
KV_JSON_DEFINE(TerminalCloseResponse);
KV_JSON_DEFINE(TerminalInput);
KV_JSON_DEFINE(TerminalResize);
KV_JSON_DEFINE(TerminalOutput);
KV_JSON_DEFINE(TerminalExit);

}  // namespace kelvara::runnerproto
