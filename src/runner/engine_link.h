// What turn delivery, message emission and engine callbacks need of the
// Client's engine link, and the error of a link that did not come back.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc.h"

namespace kelvara::runner {

// "runner_connection_lost": no connected transport (or no attached turn
// outbox) came within the wait's limit. Compare with base::Is.
const base::Error& ErrRunnerConnectionLost();

// The Client's side of the link as the outboxes, the emitter and the
// callbacks see it. Abstract so that tests can stand in for the Client.
// Implementations are safe for concurrent use.
class EngineLink {
 public:
  virtual ~EngineLink() = default;

  // The current JSON-RPC connection, read under the transport lock; nullptr
  // before the first. It may already be disconnected.
  virtual std::shared_ptr<base::RPCConn> Transport() const = 0;

  // The current connection once its hello completed and it is still
  // connected, waiting at most 300 s from the call; fails with
  // ErrRunnerConnectionLost() when none comes in time, with the base
  // context's error when the Client is closing, or with ctx's error.
  virtual base::Result<std::shared_ptr<base::RPCConn>> AwaitTransport(
      const base::Context& ctx) const = 0;

  // The context given to Dial; it ends when the Client closes.
  virtual base::Context BaseContext() const = 0;
};

}  // namespace kelvara::runner
