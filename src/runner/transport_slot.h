// The engine link's current JSON-RPC connection and its readiness, with the
// wait for a connected transport that callbacks make.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc.h"
#include "base/sync.h"

namespace kelvara::runner {

// How long a callback waits for a connected transport.
inline constexpr std::chrono::seconds kTransportWaitLimit{300};

// Holds the current connection (replaced at each connection, never
// cleared) and whether it completed its hello. Waiters wake on every change
// of readiness, never by polling. Thread-safe; mu_ is a leaf lock.
class TransportSlot {
 public:
  // A new connection becomes current, not yet ready.
  void Replace(std::shared_ptr<base::RPCConn> conn);
  // `conn` completed its hello: ready, when it is still current.
  void MarkReady(const std::shared_ptr<base::RPCConn>& conn);
  // `conn` ended: not ready, when it is still current.
  void MarkNotReady(const std::shared_ptr<base::RPCConn>& conn);

  // The current connection (nullptr before the first); it may be
  // disconnected.
  std::shared_ptr<base::RPCConn> Current() const;
  bool Ready() const;

  // The current connection as soon as it is ready and not disconnected,
  // waiting at most `limit` from the call. Fails with
  // ErrRunnerConnectionLost() when the limit passes, with ctx's error when
  // ctx ends, or with base_ctx's error when the Client is closing.
  base::Result<std::shared_ptr<base::RPCConn>> Await(
      const base::Context& ctx, const base::Context& base_ctx,
      std::chrono::nanoseconds limit = kTransportWaitLimit) const;

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::shared_ptr<base::RPCConn> conn_ KV_GUARDED_BY(mu_);
  bool ready_ KV_GUARDED_BY(mu_) = false;
};

}  // namespace kelvara::runner
