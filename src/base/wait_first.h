// Waiting for the first of several events (Go's select over receives), and
// the one-shot signal that such a wait can include.
//
//   switch (base::WaitFirst({client_ctx, responses, caller_ctx})) {
//     case 0: ...  // the client's context ended
//     case 1: ...  // a response can be taken (or the queue was closed)
//     case 2: ...  // the caller's context ended
//   }
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <vector>

#include "base/context.h"
#include "base/sync.h"

namespace kelvara::base {

// What one WaitFirst call sleeps on; sources wake it when they change.
// Internal to WaitFirst and the sources; its mutex is a leaf.
class WaitWaker {
 public:
  void Wake();
  // Blocks until woken since the last call, then clears the mark.
  void Sleep();

 private:
  Mutex mu_;
  CondVar cv_;
  bool woken_ KV_GUARDED_BY(mu_) = false;
};

// The wakers waiting on one source. Not thread-safe: the source guards it
// with its own mutex, which is taken before a waker's.
class WakerList {
 public:
  void Add(WaitWaker* w) { wakers_.push_back(w); }
  void Remove(WaitWaker* w);
  void WakeAll();

 private:
  std::vector<WaitWaker*> wakers_;
};

// A source a WaitFirst can wait on: a BoundedQueue (ready when it holds an
// item or is closed) or a DoneSignal (ready once fired).
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a wait on this source would end now.
  virtual bool ReadyNow() const = 0;
  // Registers / withdraws a waker that is woken at every change that may
  // make the source ready.
  virtual void Attach(WaitWaker* w) const = 0;
  virtual void Detach(WaitWaker* w) const = 0;
};

// One case of a WaitFirst: a source, or a context that is ready once done.
class WaitCase {
 public:
  WaitCase(const Waitable& source) : source_(&source) {}  // NOLINT: implicit on purpose
  WaitCase(const Context& ctx) : ctx_(&ctx) {}            // NOLINT

 private:
  friend std::size_t WaitFirst(std::initializer_list<WaitCase> cases);
  const Waitable* source_ = nullptr;
  const Context* ctx_ = nullptr;
};

// Blocks until one of the cases is ready and returns its index; when several
// are ready, the first in the list wins, so list a case that must be seen
// first (a queued response before a stop) ahead of the others. A queue that
// was ready may be emptied by another taker before the caller takes: with
// several takers, take without waiting and wait again on nullopt.
std::size_t WaitFirst(std::initializer_list<WaitCase> cases);

// A one-shot event that WaitFirst can wait on, like a Go channel that is
// closed once. Thread-safe; it must outlive its waiters.
class DoneSignal final : public Waitable {
 public:
  DoneSignal() = default;
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  // Wakes every waiter; later calls do nothing.
  void Fire();
  bool Fired() const;
  // Blocks until fired or ctx ends; false when ctx ended first.
  bool Wait(const Context& ctx) const;

  bool ReadyNow() const override { return Fired(); }
  void Attach(WaitWaker* w) const override;
  void Detach(WaitWaker* w) const override;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ KV_GUARDED_BY(mu_) = false;
  mutable WakerList wakers_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::base
