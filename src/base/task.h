// Tasks on a shared pool of worker threads, and a one-shot event to wait on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"

namespace kelvara::base {

namespace task_internal {
struct GroupState;

// The pool's workers: all of them, and those waiting for a task.
struct PoolCounts {
  std::size_t workers = 0;
  std::size_t idle = 0;
};
PoolCounts PoolCountsForTesting();
// How long a worker waits for a task before it exits (30 s by default).
void SetPoolIdleTimeoutForTesting(std::chrono::nanoseconds timeout);
// Acts as if no thread could be started while the pool has `max` workers
// (as under a process limit); zero lifts it.
void SetPoolWorkerLimitForTesting(std::size_t max);
}  // namespace task_internal

// Runs fn on a worker of the shared pool: an idle worker takes it, or a new
// worker starts when none is idle. Tasks may block for as long as they need.
// When no thread can be started (a process or thread limit) fn waits for
// the next free worker instead. A worker idle for 30 s exits. A task that
// throws ends the program, as a panicking goroutine does.
void RunOnPool(std::function<void()> fn);

// Go's goroutines with a sync.WaitGroup: each Go() runs its function on the
// shared pool and counts it until it returns. Thread-safe; tasks may start
// more tasks in the same group. Every task's function (and what it
// captured) is destroyed before a Wait() that counted it returns.
class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task.
  ~TaskGroup();

  // Starts fn on the pool, counted by this group.
  void Go(std::function<void()> fn);
  // Blocks until no task of this group is running, including tasks started
  // while waiting. A task must not wait for its own group.
  void Wait();
  // As Wait(), but gives up when ctx ends first: returns false then.
  bool Wait(const Context& ctx);
  // Tasks started and not yet finished.
  std::size_t Running() const;

 private:
  // Shared with the tasks, which touch it after their function ends.
  std::shared_ptr<task_internal::GroupState> state_;
};

// A one-shot event, like a Go channel that is closed once. Thread-safe; it
// must outlive its waiters.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes every waiter; later calls do nothing.
  void Fire();
  bool Fired() const;
  // Blocks until fired.
  void Wait() const;
  // True when fired within `timeout` (or already fired).
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until fired or ctx ends; false when ctx ended first (true when
  // both have happened).
  bool Wait(const Context& ctx) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ KV_GUARDED_BY(mu_) = false;
};

// A status handed over once from another thread (the outcome of a queued
// write, say) and waited for there. Thread-safe.
class StatusSlot {
 public:
  // The first call sets the status and wakes the waiter; later calls do
  // nothing.
  void Set(const Status& st);
  // Blocks until set and returns the status.
  Status Wait() const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::optional<Status> st_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::base
