// A direct-model turn: a dispatched turn run straight against an LLM API in
// rounds, with the model's tool calls run through the turn's tool executor
// and the results fed into the next round, until a round ends without tool
// calls, fails or is cancelled.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runner/client_services.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_lifecycle.h"

namespace kelvara::runner {

// executeDirectTurn. Emits exactly one terminal TurnLifecycle through `emit`
// on every path, from the calling task only. `tools` may be null (no tools
// offered; a call the model makes anyway gets an empty result); so may
// `adapter` (the turn fails). Returns "runner: stream: <cause>" when the
// request could not be started, a FactoryAgentToolsUnavailableError for a
// factory step whose provider refuses tools, the attachment errors, and no
// error otherwise: the outcome is the lifecycle.
base::Status ExecuteDirectTurn(const base::Context& ctx, const std::shared_ptr<LLMAdapter>& adapter,
                               const std::shared_ptr<ToolExecutor>& tools, const std::string& attachment_root,
                               const EmitFunc& emit, const runnerproto::DispatchTurn& dispatch);

// The system text of the turn; empty when there is none.
std::string DirectModelInstructions(const runnerproto::DispatchTurn& dispatch);

// The failed lifecycle of a stream failure, with the wire error of a
// context-length, authentication or idle time-out failure.
runnerproto::TurnLifecycle FailedLLMStreamLifecycle(std::string_view turn_id, const base::Error& err);

// The failed lifecycle of a factory step that cannot have kelvara's tools.
runnerproto::TurnLifecycle FactoryToolsUnavailableLifecycle(std::string_view turn_id);

}  // namespace kelvara::runner
