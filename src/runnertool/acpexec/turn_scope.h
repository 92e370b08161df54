// The scope and resume decision a dispatched turn carries to the agent
// manager and the engine callbacks.
#pragma once

#include <optional>

#include "providers/acp/manager.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/turn_dispatch.h"

namespace kelvara::acpexec {

// The turn's scope with each empty member among account, workspace, root
// chat, chat and turn filled from the turn, the provider type from its
// family and the provider name from its provider.
runnerproto::ExecutionScope CompletedTurnScope(const runnerproto::DispatchTurn& dispatch);

// The decision to load the engine's checkpointed session; none when the
// turn names no session to resume.
std::optional<acp::ResumeDecisionContext> ResumeDecisionFromDispatch(
    const runnerproto::DispatchTurn& dispatch);

}  // namespace kelvara::acpexec
