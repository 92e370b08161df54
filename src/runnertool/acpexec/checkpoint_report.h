// The "session/checkpoint" callback of a turn whose prompt reached the agent.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runner/callback_port.h"
#include "runnerproto/execution_scope.h"

namespace kelvara::acpexec {

// Sends the trimmed session id with the scope; sends nothing and succeeds
// for a blank id or without a callback port. The call's error otherwise.
base::Status ReportSessionCheckpoint(const base::Context& ctx, runner::CallbackPort* callback,
                                     std::string_view acp_session_id,
                                     const runnerproto::ExecutionScope& scope);

}  // namespace kelvara::acpexec
