// The capabilities by which the runner tells failures apart when it answers
// the engine: interfaces that an error's detail implements, produced by the
// agent and model subsystems and read by the runner's error mapping.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "runnerproto/wire_error.h"

namespace kelvara::runnerservices {

// An error carries one of these capabilities when it, or an error it wraps,
// has a detail of type std::shared_ptr<const I> (attach one with
// WithCapability). The producers live in later subsystems.

// A native agent state (its home with credentials) that cannot be used.
class NativeStateFailure {
 public:
  virtual ~NativeStateFailure() = default;
  // "owner_unconfirmed" or "state_invalid".
  virtual std::string NativeStateReason() const = 0;
};

// An MCP bridge that must be reconnected before the session can go on.
class MCPReconnectFailure {
 public:
  virtual ~MCPReconnectFailure() = default;
  virtual std::string MCPReconnectMessage() const = 0;
};

// Why resuming an agent session failed.
class ResumeFailureDetails {
 public:
  virtual ~ResumeFailureDetails() = default;
  virtual std::string ResumeReason() const = 0;
  virtual std::string ResumeStage() const = 0;
  virtual std::string ResumeNativeMessage() const = 0;
  virtual std::int64_t ResumeNativeCode() const = 0;
};

// A device runner's agent program that is not available.
class DeviceAgentUnavailable {
 public:
  virtual ~DeviceAgentUnavailable() = default;
  virtual std::string DeviceAgentMessage() const = 0;
};

// A turn selection apply that the runner refused.
class TurnSelectionFailure {
 public:
  virtual ~TurnSelectionFailure() = default;
  virtual std::string TurnSelectionOptionID() const = 0;
  virtual std::string TurnSelectionReason() const = 0;
};

// Evidence: the user-facing wire error of a failure, when it has one.
class NativeControlFailure {
 public:
  virtual ~NativeControlFailure() = default;
  virtual std::optional<runnerproto::WireError> NativeControlWireError() const = 0;
};

// Evidence: what was observed of the agent process that failed.
class NativeProcessFailureEvidence {
 public:
  virtual ~NativeProcessFailureEvidence() = default;
  virtual std::string NativeProcessStage() const = 0;
  virtual std::optional<runnerproto::WireProcessDiagnostics> NativeProcessDiagnostics() const = 0;
};

// An error with the text of `cause` that wraps it and carries `capability`
// (base::Is and base::As still find what `cause` carries).
template <typename I>
base::Error WithCapability(const base::Error& cause, std::shared_ptr<const I> capability) {
  return base::Error::WithDetail(cause.Text(), std::move(capability), {cause});
}

// The first carrier of capability I in the chain of `err` (depth first),
// or nullptr.
template <typename I>
const I* FindCapability(const base::Error& err) {
  if (const auto* held = base::As<std::shared_ptr<const I>>(err)) return held->get();
  return nullptr;
}

}  // namespace kelvara::runnerservices
