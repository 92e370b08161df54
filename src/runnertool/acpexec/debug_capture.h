// The process-state reports of the agent processes: what the engine's debug
// panel shows of each one.
#pragma once

#include <string_view>

#include "providers/acp/events.h"
#include "providers/acp/process.h"
#include "runnerproto/session_state.h"

namespace kelvara::acpexec {

// The process's state with the chat's workspace and account ids; its PID
// is zero and it is inactive while stopping, stopped or in error.
runnerproto::ACPProcessState ProcessStateFromACP(std::string_view workspace_id, std::string_view account_id,
                                                 const acp::Process& process);
// The same, with the state an agent's process-state event names.
runnerproto::ACPProcessState ProcessStateFromACPEvent(std::string_view workspace_id, std::string_view account_id,
                                                      const acp::Process& process, const acp::ACPEvent& event);

}  // namespace kelvara::acpexec
