// The turn-binding router and the binding of a turn to an agent process.
#include "providers/acp/process.h"
#include "providers/acp/turn_binding.h"

namespace kelvara::acp {

// Lets an agent process keep one capability handler while the turns behind it change. The router
// holds the current binding under a lock and forwards each request to that binding's handler; with
// none bound, the request gets this error. The process installs a router on the first bind,
// replacing a configured handler that is not one, and later binds reuse it. Handlers that are
// replaced or cleared are cleaned up after the lock is released. The error is one static object,
// so callers can compare against it.
const base::Error& ErrNoActiveTurnBinding() {
  static const base::Error err("acp capability router: no active turn binding");
  return err;
}

// ---- router ----

BindingToken CapabilityRouter::Bind(TurnBinding binding) {
  // Tokens count up from 1, which leaves 0 to mean that nothing is bound.
  const BindingToken token = seq_.fetch_add(1) + 1;
  std::shared_ptr<CapabilityHandler> previous;
  // Copied before the binding is moved away, for the comparison after the lock.
  std::shared_ptr<CapabilityHandler> next = binding.handler;
  {
    base::WriterLock lock(mu_);
    previous = std::move(cur_.binding.handler);
    cur_ = ActiveBinding{token, std::move(binding)};
  }
  // Binding the same handler for another turn must not clean it up, since it is still in use. The
  // clean-up runs outside the lock, so a slow one does not block requests or a handler that calls
  // back into the router.
  if (previous && previous != next) previous->Cleanup();
  return token;
}

void CapabilityRouter::Clear(BindingToken token) {
  std::shared_ptr<CapabilityHandler> taken;
  {
    base::WriterLock lock(mu_);
    // A token from an earlier binding changes nothing, so a late clear for turn 1 cannot remove
    // the binding of turn 2.
    if (token != cur_.token) return;
    taken = std::move(cur_.binding.handler);
    cur_ = ActiveBinding{};
  }
  if (taken) taken->Cleanup();
}

// Returns a copy, which stays valid after the lock is released. A binding with a null handler
// counts as none, here and in the lookups of scope and target.
std::optional<TurnBinding> CapabilityRouter::Current() const {
  base::ReaderLock lock(mu_);
  if (!cur_.binding.handler) return std::nullopt;
  return cur_.binding;
}

std::optional<runtimescope::ExecutionScope> CapabilityRouter::CurrentScope() const {
  base::ReaderLock lock(mu_);
  if (!cur_.binding.handler) return std::nullopt;
  return cur_.binding.scope;
}

BindingToken CapabilityRouter::CurrentToken() const {
  base::ReaderLock lock(mu_);
  return cur_.token;
}

// Returns a shared pointer, so the handler outlives a rebinding during the call. The forwarding
// methods use it with the lock already released; otherwise a long terminal wait would block the
// next Bind.
base::Result<std::shared_ptr<CapabilityHandler>> CapabilityRouter::Target() const {
  base::ReaderLock lock(mu_);
  if (!cur_.binding.handler) return base::Unexpected(ErrNoActiveTurnBinding());
  return cur_.binding.handler;
}

void CapabilityRouter::Cleanup() {
  // Cleans the handler but leaves it bound, unlike Clear. With nothing bound there is nothing to
  // do.
  if (auto h = Target()) (*h)->Cleanup();
}

base::Result<std::string> CapabilityRouter::HandleCreateTerminal(const base::Context& ctx,
                                                                 const CreateTerminalParams& params) {
  // With no binding, the macro returns Target's error from this method; the forwarding methods
  // below work the same way.
  KV_ASSIGN_OR_RETURN(auto h, Target());
  return h->HandleCreateTerminal(ctx, params);
}

base::Result<PermissionOutcome> CapabilityRouter::HandlePermissionRequest(
    const base::Context& ctx, const RequestPermissionParams& params) {
  KV_ASSIGN_OR_RETURN(auto h, Target());
  return h->HandlePermissionRequest(ctx, params);
}

base::Result<std::string> CapabilityRouter::HandleReadFile(const base::Context& ctx,
                                                           std::string_view session_id,
                                                           std::string_view path,
                                                           std::optional<int64_t> line,
                                                           std::optional<int64_t> limit) {
  KV_ASSIGN_OR_RETURN(auto h, Target());
  return h->HandleReadFile(ctx, session_id, path, line, limit);
}

base::Status CapabilityRouter::HandleTerminalKill(const base::Context& ctx, std::string_view session_id,
                                                  std::string_view terminal_id) {
  KV_ASSIGN_OR_RETURN(auto h, Target());
  return h->HandleTerminalKill(ctx, session_id, terminal_id);
}

base::Result<TerminalOutputResult> CapabilityRouter::HandleTerminalOutput(const base::Context& ctx,
                                                                          std::string_view session_id,
                                                                          std::string_view terminal_id) {
  KV_ASSIGN_OR_RETURN(auto h, Target());
  return h->HandleTerminalOutput(ctx, session_id, terminal_id);
}

base::Status CapabilityRouter::HandleTerminalRelease(const base::Context& ctx,
                                                     std::string_view session_id,
                                                     std::string_view terminal_id) {
  KV_ASSIGN_OR_RETURN(auto h, Target());
  return h->HandleTerminalRelease(ctx, session_id, terminal_id);
}

base::Result<TerminalWaitResult> CapabilityRouter::HandleTerminalWait(const base::Context& ctx,
                                                                      std::string_view session_id,
                                                                      std::string_view terminal_id) {
  KV_ASSIGN_OR_RETURN(auto h, Target());
  return h->HandleTerminalWait(ctx, session_id, terminal_id);
}

base::Status CapabilityRouter::HandleWriteFile(const base::Context& ctx, std::string_view session_id,
                                               std::string_view path, std::string_view content) {
  KV_ASSIGN_OR_RETURN(auto h, Target());
  return h->HandleWriteFile(ctx, session_id, path, content);
}

// ---- the process's handler and its turn ----

std::shared_ptr<CapabilityHandler> Process::CurrentCapabilityHandler() const {
  base::ReaderLock lock(handler_mu_);
  return handler_;
}

// Looks and installs under one writer lock, so two callers at once cannot each put in a router and
// lose the other's binding.
std::shared_ptr<CapabilityRouter> Process::EnsureCapabilityRouter() {
  std::shared_ptr<CapabilityHandler> replaced;
  std::shared_ptr<CapabilityRouter> router;
  {
    base::WriterLock lock(handler_mu_);
    router = std::dynamic_pointer_cast<CapabilityRouter>(handler_);
    if (router) return router;
    router = std::make_shared<CapabilityRouter>();
    replaced = std::exchange(handler_, router);
  }
  // The configured handler no longer receives requests, so it is cleaned here, after the lock is
  // released.
  if (replaced) replaced->Cleanup();
  return router;
}

// Moves the process to a new turn. The old turn's id and release state go first, then the old
// turn's sub-agents are forgotten, then the router switches handlers, and the new id is stored
// last. The locks are taken one after another and not nested.
BindingToken Process::BindTurnBinding(TurnBinding binding) {
  {
    base::MutexLock lock(turn_release_mu_);
    bound_turn_id_.clear();
    turn_release_.reset();
  }
  std::shared_ptr<CapabilityRouter> router = EnsureCapabilityRouter();
  {
    base::MutexLock lock(session_route_mu_);
    ForgetTurnSubagentsLocked();
  }
  // Copied here because the binding is moved into the router on the next line.
  std::string turn_id = binding.scope.turn_id;
  const BindingToken token = router->Bind(std::move(binding));
  {
    base::MutexLock lock(turn_release_mu_);
    bound_turn_id_ = std::move(turn_id);
  }
  return token;
}

// Asks the router and not bound_turn_id_. The two can differ: after a release nothing is bound any
// more, yet the process still owns the turn.
std::optional<std::string> Process::BoundTurn() const {
  auto router = std::dynamic_pointer_cast<CapabilityRouter>(CurrentCapabilityHandler());
  if (!router) return std::nullopt;
  std::optional<runtimescope::ExecutionScope> scope = router->CurrentScope();
  if (!scope) return std::nullopt;
  return scope->turn_id;
}

}  // namespace kelvara::acp
