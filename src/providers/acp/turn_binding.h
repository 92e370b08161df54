// The turn that owns an agent process, and the router that hands the
// agent's capability calls to that turn's handler. A process installs one
// router on its first turn binding and keeps it; each turn rebinds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "providers/acp/capability_handler.h"
#include "providers/acp/message.h"
#include "runtime/runtimescope/execution_scope.h"

namespace kelvara::acp {

// The turn that owns a process and the handler that answers for it.
struct TurnBinding {
  runtimescope::ExecutionScope scope;
  std::shared_ptr<CapabilityHandler> handler;
};

// One Bind on one router: 1, 2, ... per router; 0 is no binding.
using BindingToken = std::uint64_t;

// "acp capability router: no active turn binding".
const base::Error& ErrNoActiveTurnBinding();

// What a handler may implement besides CapabilityHandler to answer methods
// outside the capability table. The result is written as the answer; an
// RPCError is written instead when set.
class ExtensionRequestHandler {
 public:
  virtual ~ExtensionRequestHandler() = default;
  virtual std::pair<base::RawJSON, std::optional<RPCError>> HandleExtensionRequest(
      const base::Context& ctx, const Request& request) = 0;
};

// A CapabilityHandler that passes every call to the handler of the current
// binding, outside its lock. Thread-safe.
class CapabilityRouter final : public CapabilityHandler {
 public:
  CapabilityRouter() = default;

  // Makes `binding` current and returns its token. A different handler
  // bound before is cleaned up after the lock is released.
  BindingToken Bind(TurnBinding binding);
  // Unbinds and cleans up the handler when `token` is still current; an
  // older token changes nothing.
  void Clear(BindingToken token);

  // A copy of the current binding; nullopt when unbound or without handler.
  std::optional<TurnBinding> Current() const;
  std::optional<runtimescope::ExecutionScope> CurrentScope() const;
  // The current token; 0 when unbound.
  BindingToken CurrentToken() const;

  // Cleans up the current handler and keeps the binding.
  void Cleanup() override;
  base::Result<std::string> HandleCreateTerminal(const base::Context& ctx,
                                                 const CreateTerminalParams& params) override;
  base::Result<PermissionOutcome> HandlePermissionRequest(
      const base::Context& ctx, const RequestPermissionParams& params) override;
  base::Result<std::string> HandleReadFile(const base::Context& ctx, std::string_view session_id,
                                           std::string_view path, std::optional<int64_t> line,
                                           std::optional<int64_t> limit) override;
  base::Status HandleTerminalKill(const base::Context& ctx, std::string_view session_id,
                                  std::string_view terminal_id) override;
  base::Result<TerminalOutputResult> HandleTerminalOutput(const base::Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view terminal_id) override;
  base::Status HandleTerminalRelease(const base::Context& ctx, std::string_view session_id,
                                     std::string_view terminal_id) override;
  base::Result<TerminalWaitResult> HandleTerminalWait(const base::Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view terminal_id) override;
  base::Status HandleWriteFile(const base::Context& ctx, std::string_view session_id,
                               std::string_view path, std::string_view content) override;

 private:
  struct ActiveBinding {
    BindingToken token = 0;
    TurnBinding binding;
  };
  base::Result<std::shared_ptr<CapabilityHandler>> Target() const;

  std::atomic<std::uint64_t> seq_{0};
  mutable base::SharedMutex mu_;
  ActiveBinding cur_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::acp
