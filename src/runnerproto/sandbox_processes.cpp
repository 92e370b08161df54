/*
 * Defines the JSON support that the header declares for the four listing types.
 */
#include "runnerproto/sandbox_processes.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(SandboxProcessesListRequest);
KV_JSON_DEFINE(SandboxProcess);
KV_JSON_DEFINE(SandboxProcessGroup);
KV_JSON_DEFINE(SandboxProcessesListResponse);

}  // namespace kelvara::runnerproto
