// What answers an agent's own file, terminal and permission requests for
// the turn that owns them: the client capabilities and the turn-binding
// router implement it; the agent process hands it back for clean-up when
// it stops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "providers/acp/types.h"

namespace kelvara::acp {

class CapabilityHandler {
 public:
  virtual ~CapabilityHandler() = default;
  // Releases what the handler holds for the agent (terminals and the like).
  // Called once, on a task of its own, by the agent process's stop.
  virtual void Cleanup() = 0;
  virtual base::Result<std::string> HandleCreateTerminal(const base::Context& ctx,
                                                         const CreateTerminalParams& params) = 0;
  virtual base::Result<PermissionOutcome> HandlePermissionRequest(
      const base::Context& ctx, const RequestPermissionParams& params) = 0;
  virtual base::Result<std::string> HandleReadFile(const base::Context& ctx,
                                                   std::string_view session_id,
                                                   std::string_view path,
                                                   std::optional<int64_t> line,
                                                   std::optional<int64_t> limit) = 0;
  virtual base::Status HandleTerminalKill(const base::Context& ctx, std::string_view session_id,
                                          std::string_view terminal_id) = 0;
  virtual base::Result<TerminalOutputResult> HandleTerminalOutput(
      const base::Context& ctx, std::string_view session_id, std::string_view terminal_id) = 0;
  virtual base::Status HandleTerminalRelease(const base::Context& ctx,
                                             std::string_view session_id,
                                             std::string_view terminal_id) = 0;
  virtual base::Result<TerminalWaitResult> HandleTerminalWait(const base::Context& ctx,
                                                              std::string_view session_id,
                                                              std::string_view terminal_id) = 0;
  virtual base::Status HandleWriteFile(const base::Context& ctx, std::string_view session_id,
                                       std::string_view path, std::string_view content) = 0;
};

}  // namespace kelvara::acp
