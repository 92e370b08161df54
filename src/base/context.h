// Cancellation, deadlines and request-scoped values, in the manner of Go's
// context package.
//
// A Context is a cheap shared handle to an immutable node of a tree. A
// cancellable child registers with its nearest cancellable ancestor; ending
// an ancestor ends every descendant at once (no polling), and a child is
// released from its parent as soon as it ends, so a long-lived parent does
// not accumulate children. Deadlines are served by one shared timer thread.
// As in Go, a child that is never cancelled stays registered until its
// parent ends: always call the CancelFunc.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/sync.h"

namespace kelvara::base {

namespace context_internal {
struct Node;
struct State;
struct Access;
// Deadlines the timer service is holding. For leak tests.
std::size_t PendingTimersForTesting();
}  // namespace context_internal

// The key of a context value of type T. Keys are told apart by address:
// declare each as a static const object (`static const ContextKey<User>
// kUserKey;`) and never copy it.
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() noexcept {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;

 private:
  char unused_ = 0;  // gives every key its own address
};

// Go's context.Context. Cheap to copy; its const members are safe to call
// from any thread. A default-constructed Context is Background().
class Context {
 public:
  Context() = default;

  // The root: never done, no deadline, no values.
  static Context Background();

  // nullopt while live; ErrContextCanceled() or ErrContextDeadlineExceeded()
  // once done.
  std::optional<Error> Err() const;
  // The cause given to the cancel that ended this context (the first one
  // wins); equals Err() when it ended without a cause or by its deadline.
  // nullopt while live.
  std::optional<Error> Cause() const;
  bool Done() const;
  // When this context will end by itself, if ever.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks until done (forever for a context that can never end).
  void Wait() const;
  // True when done within `timeout` (or already done).
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // True when done before `deadline` passes (or already done).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // The value stored under `key` by this context or its nearest ancestor
  // that has one; nullptr when absent. The pointer stays valid while any
  // Context derived from the one holding the value exists.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // True when this context can ever end (false for Background() and
  // WithoutCancel() and values below them).
  bool CanEnd() const;

  // Children and callbacks currently registered on the cancel state this
  // context observes (0 for one that can never end). For leak tests.
  std::size_t RegisteredForTesting() const;

 private:
  friend struct context_internal::Access;
  template <typename T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);

  explicit Context(std::shared_ptr<const context_internal::Node> node)
      : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  static Context MakeValue(const Context& parent, const void* key,
                           std::shared_ptr<const void> value);

  // nullptr is Background().
  std::shared_ptr<const context_internal::Node> node_;
};

// Ends the context it came with. Copyable; calling it again, or after the
// context ended otherwise, does nothing. A default-constructed CancelFunc
// does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  // Cancels with cause ErrContextCanceled().
  void operator()() const;
  // Cancels with the given cause (Go's CancelCauseFunc); Err() is still
  // ErrContextCanceled().
  void operator()(Error cause) const;

 private:
  friend struct context_internal::Access;
  explicit CancelFunc(std::shared_ptr<context_internal::State> state)
      : state_(std::move(state)) {}
  std::shared_ptr<context_internal::State> state_;
};

// A child that ends when cancelled or when `parent` ends (with the parent's
// error and cause). Done at once when the parent already is.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, also ending with ErrContextDeadlineExceeded() at `deadline`
// (or at once when it has passed). A parent deadline that is earlier stays.
std::pair<Context, CancelFunc> WithDeadline(
    const Context& parent, std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout);

// A child carrying `value` under `key`; it ends with its parent.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::MakeValue(parent, &key,
                            std::make_shared<const T>(std::move(value)));
}

// A child that keeps the parent's values but never ends and has no deadline.
Context WithoutCancel(const Context& parent);

// Runs f on a thread of its own once ctx is done (at once if it already
// is). The returned stop function returns true when it prevented f from
// running; false when f was started or was already stopped. Stop never waits
// for f. As in Go, f still runs when the caller drops every handle of ctx
// and its deadline or an ancestor ends it later. f may capture ctx; that
// keeps ctx alive until f has run or was stopped.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f);

// Like AfterFunc, but f runs on the thread that ends ctx (in the caller when
// ctx is already done), with no context lock held. For short, non-blocking
// wake-ups (notify a condition variable, write an eventfd): the ending
// thread may be any thread that cancels ctx or an ancestor, or the timer
// thread, so f must not block, must not throw (the program ends), and must
// not take a lock that a canceller may hold. The returned stop function
// returns true when it prevented f from running; when f is running on
// another thread it waits for f to return, so once stop returned f no longer
// touches what it captured. Do not call stop from f, nor while holding a
// lock f takes.
std::function<bool()> OnDone(const Context& ctx, std::function<void()> f);

namespace context_internal {

// Signals `cv` under `mu` once ctx ends. By default from a thread of its
// own, so that whoever ends ctx may hold `mu`; `on_ending_thread` wakes on
// the ending thread instead (only for a mutex that is never held while a
// context is ended). The destructor withdraws the request and waits for a
// wake-up in flight: destroy it without holding `mu`.
class CondWaker {
 public:
  CondWaker(const Context& ctx, Mutex& mu, CondVar& cv, bool on_ending_thread);
  ~CondWaker();
  CondWaker(const CondWaker&) = delete;
  CondWaker& operator=(const CondWaker&) = delete;

 private:
  struct Flight;
  std::shared_ptr<Flight> flight_;
  std::function<bool()> stop_;
};

template <typename Pred>
bool WaitConditionImpl(const Context& ctx, Mutex& mu, CondVar& cv, Pred& pred,  // pred: as CondVar::Wait
                       bool on_ending_thread) KV_REQUIRES(mu) KV_NO_THREAD_SAFETY_ANALYSIS {
  if (!ctx.CanEnd()) {
    cv.Wait(mu, pred);
    return true;
  }
  for (;;) {
    if (pred()) return true;
    if (ctx.Done()) return false;
    mu.Unlock();
    {
      CondWaker waker(ctx, mu, cv, on_ending_thread);
      mu.Lock();
      while (!pred() && !ctx.Done()) cv.Wait(mu);
      mu.Unlock();
    }
    mu.Lock();
  }
}

}  // namespace context_internal

// Waits on `cv` until pred() holds or ctx is done. `mu` is held on entry and
// on return; it is released while waiting and briefly to register with ctx.
// Whoever makes pred() true must signal `cv` under `mu`; ctx may be ended by
// any thread, also one holding `mu`. Returns true when pred() holds on
// return, false when ctx ended first.
template <typename Pred>
bool WaitCondition(const Context& ctx, Mutex& mu, CondVar& cv, Pred pred)
    KV_REQUIRES(mu) {
  return context_internal::WaitConditionImpl(ctx, mu, cv, pred, false);
}

}  // namespace kelvara::base
