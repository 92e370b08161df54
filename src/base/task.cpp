#include "base/task.h"

#include <exception>
#include <thread>

namespace kelvara::base {
namespace task_internal {

struct GroupState {
  Mutex mu;
  CondVar cv;  // signalled when running drops to zero
  std::size_t running KV_GUARDED_BY(mu) = 0;
};

}  // namespace task_internal

TaskGroup::TaskGroup() : state_(std::make_shared<task_internal::GroupState>()) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  {
    MutexLock lock(state_->mu);
    ++state_->running;
  }
  try {
    std::thread([state = state_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // captures die before a waiter is released
      MutexLock lock(state->mu);
      if (--state->running == 0) state->cv.SignalAll();
    }).detach();
  } catch (...) {
    // No thread to be had: as fatal as a goroutine the runtime cannot start.
    std::terminate();
  }
}

void TaskGroup::Wait() {
  task_internal::GroupState& s = *state_;
  MutexLock lock(s.mu);
  s.cv.Wait(s.mu, [&s]() KV_NO_THREAD_SAFETY_ANALYSIS { return s.running == 0; });
}

bool TaskGroup::Wait(const Context& ctx) {
  task_internal::GroupState& s = *state_;
  MutexLock lock(s.mu);
  auto idle = [&s]() KV_NO_THREAD_SAFETY_ANALYSIS { return s.running == 0; };
  // The group's mutex is never held while a context ends.
  return context_internal::WaitConditionImpl(ctx, s.mu, s.cv, idle, true);
}

std::size_t TaskGroup::Running() const {
  MutexLock lock(state_->mu);
  return state_->running;
}

void Signal::Fire() {
  MutexLock lock(mu_);
  fired_ = true;
  cv_.SignalAll();
}

bool Signal::Fired() const {
  MutexLock lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() KV_NO_THREAD_SAFETY_ANALYSIS { return fired_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout,
                     [this]() KV_NO_THREAD_SAFETY_ANALYSIS { return fired_; });
}

bool Signal::Wait(const Context& ctx) const {
  MutexLock lock(mu_);
  auto fired = [this]() KV_NO_THREAD_SAFETY_ANALYSIS { return fired_; };
  // mu_ is never held while a context ends.
  return context_internal::WaitConditionImpl(ctx, mu_, cv_, fired, true);
}

}  // namespace kelvara::base
