// What answers an agent's own file, terminal and permission requests for
// the turn that owns them. Abstract: the client capabilities and the
// turn-binding router implement it; the agent process only needs to hand
// it back for clean-up when it stops.
#pragma once

namespace kelvara::acp {

class CapabilityHandler {
 public:
  virtual ~CapabilityHandler() = default;
  // Releases what the handler holds for the agent (terminals and the like).
  // Called once, on a task of its own, by the agent process's stop.
  virtual void Cleanup() = 0;
};

}  // namespace kelvara::acp
