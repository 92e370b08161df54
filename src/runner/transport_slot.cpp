/*
 * Holds the current connection and its ready flag under mu_ and lets callers wait until it is
 * usable. Replace installs a connection as not ready, MarkReady opens it, and each change wakes
 * the callers in Await to test again.
 */
#include "runner/transport_slot.h"

#include <utility>

#include "runner/engine_link.h"
#include "runner/linked_context.h"

namespace kelvara::runner {

void TransportSlot::Replace(std::shared_ptr<base::RPCConn> conn) {
  base::MutexLock lock(mu_);
  conn_ = std::move(conn);
  ready_ = false;
  cv_.SignalAll();
}

void TransportSlot::MarkReady(const std::shared_ptr<base::RPCConn>& conn) {
  base::MutexLock lock(mu_);
  // A late call about a replaced connection must not change its successor's flag.
  if (conn_ != conn) return;
  ready_ = true;
  cv_.SignalAll();
}

void TransportSlot::MarkNotReady(const std::shared_ptr<base::RPCConn>& conn) {
  base::MutexLock lock(mu_);
  if (conn_ != conn) return;
  ready_ = false;
  cv_.SignalAll();
}

std::shared_ptr<base::RPCConn> TransportSlot::Current() const {
  base::MutexLock lock(mu_);
  return conn_;
}

bool TransportSlot::Ready() const {
  base::MutexLock lock(mu_);
  return ready_;
}

base::Result<std::shared_ptr<base::RPCConn>> TransportSlot::Await(
    const base::Context& ctx, const base::Context& base_ctx,
    std::chrono::nanoseconds limit) const {
  auto usable = [this]() KV_REQUIRES(mu_) {
    // A ready connection may have dropped before MarkNotReady is called.
    return ready_ && conn_ != nullptr && !conn_->Disconnected();
  };
  {
    base::MutexLock lock(mu_);
    if (usable()) return conn_;
  }
  // A connection that disconnects while ready is followed by MarkNotReady
  // and later a ready successor, each of which wakes the wait.
  LinkedContext wait(ctx, base::CondVar::DeadlineAfter(limit), &base_ctx, nullptr);
  {
    base::MutexLock lock(mu_);
    if (base::WaitCondition(wait.Ctx(), mu_, cv_, usable)) return conn_;
  }
  // When just the limit ran out, both contexts are clear and the lost-connection error is
  // returned.
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  if (auto err = base_ctx.Err()) return base::Unexpected(*err);
  return base::Unexpected(ErrRunnerConnectionLost());
}

}  // namespace kelvara::runner
