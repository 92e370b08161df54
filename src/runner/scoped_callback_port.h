// The callback port of one dispatched turn: every callback that carries an
// execution scope reaches the engine with the turn's own scope, whatever
// the agent-side code put there. The Client routes a turn's permission
// requests by that scope, so it must be the dispatch's.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runner/callback_port.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/turn_dispatch.h"

namespace kelvara::runner {

// A CallbackPort over `inner` (the Client's own port, which must outlive
// it). Holds no lock; safe to call from any task of the turn.
class ScopedCallbackPort final : public CallbackPort {
 public:
  ScopedCallbackPort(CallbackPort& inner, runnerproto::ExecutionScope scope)
      : inner_(inner), scope_(std::move(scope)) {}

  // For "tool/execute", "mcp/tool/call", "permission/request",
  // "session/checkpoint", "session/history/get" and
  // "session/provider-event" with their own record, held by value or as a
  // set std::optional (the codec's reference), passes a copy whose whole
  // scope is this port's, by value; any other method, shape or an unset
  // optional passes unchanged. The caller's record never changes. Returns
  // the inner port's error.
  base::Status Call(const base::Context& ctx, std::string_view method,
                    const CallbackParams& params, const CallbackResult& result) override;

  const runnerproto::ExecutionScope& Scope() const { return scope_; }

 private:
  CallbackPort& inner_;
  const runnerproto::ExecutionScope scope_;
};

// The dispatch's own scope with account, workspace, root chat, chat and
// turn ids, "provider_type" (from "provider_family") and "provider_name"
// (from "provider") taken from the dispatch where the scope leaves them
// empty; every other field as the engine sent it.
runnerproto::ExecutionScope CallbackScopeFromDispatch(const runnerproto::DispatchTurn& dispatch);

}  // namespace kelvara::runner
