#include "base/task.h"

#include <deque>
#include <limits>
#include <system_error>
#include <thread>

namespace kelvara::base {
namespace task_internal {

struct GroupState {
  Mutex mu;
  CondVar cv;  // signalled when running drops to zero
  std::size_t running KV_GUARDED_BY(mu) = 0;
};

namespace {

// Worker threads shared by every task of the process. A thread start costs
// far more than a short task, so finished workers wait a while for the next
// one. There is no cap: tasks may block for minutes on one another, and a
// cap could leave a task that others wait for without a thread.
class Pool {
 public:
  void Submit(std::function<void()> fn) {
    {
      MutexLock lock(mu_);
      queue_.push_back(std::move(fn));
      // Idle workers not yet claimed by an earlier task take this one.
      if (idle_ >= queue_.size()) {
        cv_.Signal();
        return;
      }
      if (workers_ >= limit_) return;  // acts as a failed start
      ++workers_;
    }
    try {
      std::thread([this] { Work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: the task waits in the queue for the next
      // worker that finishes.
      MutexLock lock(mu_);
      --workers_;
    }
  }

  PoolCounts Counts() {
    MutexLock lock(mu_);
    return PoolCounts{workers_, idle_};
  }

  void SetIdleTimeout(std::chrono::nanoseconds timeout) {
    MutexLock lock(mu_);
    idle_timeout_ = timeout;
    cv_.SignalAll();  // waiting workers take the new limit
  }

  void SetLimit(std::size_t max) {
    MutexLock lock(mu_);
    limit_ = max == 0 ? std::numeric_limits<std::size_t>::max() : max;
  }

 private:
  void Work() KV_NO_THREAD_SAFETY_ANALYSIS {
    mu_.Lock();
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        const bool woken = cv_.WaitUntil(mu_, CondVar::DeadlineAfter(idle_timeout_));
        --idle_;
        if (!woken && queue_.empty()) {
          --workers_;
          mu_.Unlock();
          return;
        }
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      mu_.Unlock();
      fn();
      fn = nullptr;  // what the task captured dies here, unlocked
      mu_.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;  // signalled when a task is queued for an idle worker
  std::deque<std::function<void()>> queue_ KV_GUARDED_BY(mu_);
  std::size_t workers_ KV_GUARDED_BY(mu_) = 0;
  std::size_t idle_ KV_GUARDED_BY(mu_) = 0;
  std::chrono::nanoseconds idle_timeout_ KV_GUARDED_BY(mu_) = std::chrono::seconds(30);
  std::size_t limit_ KV_GUARDED_BY(mu_) = std::numeric_limits<std::size_t>::max();
};

// Never destroyed: detached workers may outlive static destruction.
Pool& SharedPool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

PoolCounts PoolCountsForTesting() { return SharedPool().Counts(); }

void SetPoolIdleTimeoutForTesting(std::chrono::nanoseconds timeout) {
  SharedPool().SetIdleTimeout(timeout);
}

void SetPoolWorkerLimitForTesting(std::size_t max) { SharedPool().SetLimit(max); }

}  // namespace task_internal

void RunOnPool(std::function<void()> fn) { task_internal::SharedPool().Submit(std::move(fn)); }

TaskGroup::TaskGroup() : state_(std::make_shared<task_internal::GroupState>()) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  {
    MutexLock lock(state_->mu);
    ++state_->running;
  }
  RunOnPool([state = state_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // captures die before a waiter is released
    MutexLock lock(state->mu);
    if (--state->running == 0) state->cv.SignalAll();
  });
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

void StatusSlot::Set(const Status& st) {
  MutexLock lock(mu_);
  if (st_) return;
  st_ = st;
  cv_.SignalAll();
}

Status StatusSlot::Wait() const {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() KV_NO_THREAD_SAFETY_ANALYSIS { return st_.has_value(); });
  return *st_;
}

}  // namespace kelvara::base
