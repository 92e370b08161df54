// The session requests: connecting an agent session and changing its mode,
// options, debug switch and runtime configuration. Until the agent turn
// runner is wired in they answer that it is not configured, after checking
// their params.
#pragma once

#include "runnerproto/turn_status.h"

namespace kelvara::runner {

// Whether both ids of a turn's execution identity are present and carry no
// surrounding white space.
bool ValidExecutionIdentity(const runnerproto::TurnExecutionIdentity& id);

}  // namespace kelvara::runner
