// A bounded first-in first-out queue between tasks, Go's buffered channel:
// offers that wait while it is full, takes that wait while it is empty, a
// close after which queued items are still taken, and readiness for
// WaitFirst.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wait_first.h"

namespace kelvara::base {

// "send on closed queue": an offer to a closed queue.
const Error& ErrQueueClosed();

// Thread-safe; any number of tasks may offer and take. It must outlive its
// waiters. Its mutex is never held while a context ends or a waker runs
// anything but its own leaf lock.
template <typename T>
class BoundedQueue final : public Waitable {
 public:
  // A capacity below 1 is taken as 1.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Queues v when there is room and the queue is open; false otherwise (v is
  // dropped).
  bool TryOffer(T v) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // Queues v, waiting while the queue is full. ctx's error when ctx ends
  // first, ErrQueueClosed() when the queue is or gets closed; v is dropped.
  Status Offer(const Context& ctx, T v) {
    MutexLock lock(mu_);
    auto room = [this]() KV_NO_THREAD_SAFETY_ANALYSIS {
      return closed_ || items_.size() < capacity_;
    };
    if (!context_internal::WaitConditionImpl(ctx, mu_, cv_, room, true)) {
      return Unexpected(*ctx.Err());
    }
    if (closed_) return Unexpected(ErrQueueClosed());
    PushLocked(std::move(v));
    return Ok();
  }

  // The oldest item, or nullopt when there is none (closed or not).
  std::optional<T> TryTake() {
    MutexLock lock(mu_);
    return PopLocked();
  }

  // The oldest item, waiting while the queue is empty and open; nullopt once
  // it is closed and drained; ctx's error when ctx ends first.
  Result<std::optional<T>> Take(const Context& ctx) {
    MutexLock lock(mu_);
    auto ready = [this]() KV_NO_THREAD_SAFETY_ANALYSIS { return closed_ || !items_.empty(); };
    if (!context_internal::WaitConditionImpl(ctx, mu_, cv_, ready, true)) {
      return Unexpected(*ctx.Err());
    }
    return PopLocked();
  }

  // Refuses further offers and wakes every waiter; queued items stay
  // takeable. Later calls do nothing.
  void Close() {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.SignalAll();
    wakers_.WakeAll();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

  bool ReadyNow() const override {
    MutexLock lock(mu_);
    return closed_ || !items_.empty();
  }
  void Attach(WaitWaker* w) const override {
    MutexLock lock(mu_);
    wakers_.Add(w);
  }
  void Detach(WaitWaker* w) const override {
    MutexLock lock(mu_);
    wakers_.Remove(w);
  }

 private:
  void PushLocked(T v) KV_REQUIRES(mu_) {
    items_.push_back(std::move(v));
    cv_.SignalAll();
    wakers_.WakeAll();
  }
  std::optional<T> PopLocked() KV_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    cv_.SignalAll();  // an offer may be waiting for room
    return v;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  mutable CondVar cv_;  // any change: room, an item, the close
  std::deque<T> items_ KV_GUARDED_BY(mu_);
  bool closed_ KV_GUARDED_BY(mu_) = false;
  mutable WakerList wakers_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::base
