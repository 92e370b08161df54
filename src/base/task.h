// Tasks on threads of their own, and a one-shot event to wait on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/context.h"

namespace kelvara::base {

namespace task_internal {
struct GroupState;
}  // namespace task_internal

// Go's goroutines with a sync.WaitGroup: each Go() starts its function on a
// new thread and counts it until it returns. Thread-safe; tasks may start
// more tasks in the same group. Every task's function (and what it
// captured) is destroyed before a Wait() that counted it returns. A task
// that throws ends the program, as a panicking goroutine does.
class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task.
  ~TaskGroup();

  // Starts fn on a new thread, counted by this group.
  void Go(std::function<void()> fn);
  // Blocks until no task of this group is running, including tasks started
  // while waiting. A task must not wait for its own group.
  void Wait();
  // As Wait(), but gives up when ctx ends first: returns false then.
  bool Wait(const Context& ctx);
  // Tasks started and not yet finished.
  std::size_t Running() const;

 private:
  // Shared with the task threads, which touch it after their function ends.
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

}  // namespace kelvara::base
