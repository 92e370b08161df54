// Mutexes with clang thread-safety annotations, their scoped locks and a
// condition variable that waits on them.
//
// Declare the lock order next to the mutexes where several are taken
// together, with KV_ACQUIRED_AFTER / KV_ACQUIRED_BEFORE.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace kelvara::base {

// An exclusive lock (std::mutex) that clang's analysis can track. Not
// recursive. The lower-case members make it a Lockable for std::unique_lock
// and std::scoped_lock.
class KV_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KV_ACQUIRE() { mu_.lock(); }
  void Unlock() KV_RELEASE() { mu_.unlock(); }
  bool TryLock() KV_THREAD_ANNOTATION_(try_acquire_capability(true)) {
    return mu_.try_lock();
  }
  // Tells the analysis the caller holds the lock; checks nothing at run time.
  void AssertHeld() const KV_THREAD_ANNOTATION_(assert_capability(this)) {}

  void lock() KV_ACQUIRE() { mu_.lock(); }
  void unlock() KV_RELEASE() { mu_.unlock(); }
  bool try_lock() KV_THREAD_ANNOTATION_(try_acquire_capability(true)) {
    return mu_.try_lock();
  }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class KV_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  explicit MutexLock(Mutex* mu) KV_ACQUIRE(mu) : mu_(*mu) { mu_.Lock(); }
  ~MutexLock() KV_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable bound at each wait to a held Mutex. Waits may wake
// spuriously: wait in a loop or use the predicate forms.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu` while waiting; holds it again on return.
  void Wait(Mutex& mu) KV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  template <typename Pred>  // pred runs under mu; the analysis cannot tie it to the caller's name for it
  void Wait(Mutex& mu, Pred pred) KV_REQUIRES(mu) KV_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) Wait(mu);
  }

  // Returns false when `deadline` passed without a wake-up.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline)
      KV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  // Returns pred() as last seen: false means the deadline passed first.
  template <typename Pred>
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline,
                 Pred pred) KV_REQUIRES(mu) KV_NO_THREAD_SAFETY_ANALYSIS {  // as Wait above
    while (!pred()) {
      if (!WaitUntil(mu, deadline)) return pred();
    }
    return true;
  }
  template <typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::nanoseconds timeout, Pred pred)
      KV_REQUIRES(mu) {
    return WaitUntil(mu, DeadlineAfter(timeout), pred);
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

  // now + timeout, saturated so that huge time-outs do not overflow.
  static std::chrono::steady_clock::time_point DeadlineAfter(
      std::chrono::nanoseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout <= std::chrono::nanoseconds::zero()) return now;
    if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
      return std::chrono::steady_clock::time_point::max();
    }
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  }

 private:
  std::condition_variable cv_;
};

// A readers-writer lock (std::shared_mutex) that clang's analysis can track.
class KV_LOCKABLE SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() KV_ACQUIRE() { mu_.lock(); }
  void Unlock() KV_RELEASE() { mu_.unlock(); }
  void LockShared() KV_THREAD_ANNOTATION_(acquire_shared_capability()) {
    mu_.lock_shared();
  }
  void UnlockShared() KV_THREAD_ANNOTATION_(release_shared_capability()) {
    mu_.unlock_shared();
  }

  void lock() KV_ACQUIRE() { mu_.lock(); }
  void unlock() KV_RELEASE() { mu_.unlock(); }
  void lock_shared() KV_THREAD_ANNOTATION_(acquire_shared_capability()) {
    mu_.lock_shared();
  }
  void unlock_shared() KV_THREAD_ANNOTATION_(release_shared_capability()) {
    mu_.unlock_shared();
  }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared for its scope.
class KV_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu)
      KV_THREAD_ANNOTATION_(acquire_shared_capability(mu))
      : mu_(mu) {
    mu_.LockShared();
  }
  explicit ReaderLock(SharedMutex* mu)
      KV_THREAD_ANNOTATION_(acquire_shared_capability(mu))
      : mu_(*mu) {
    mu_.LockShared();
  }
  ~ReaderLock() KV_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class KV_SCOPED_LOCKABLE WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) KV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  explicit WriterLock(SharedMutex* mu) KV_ACQUIRE(mu) : mu_(*mu) { mu_.Lock(); }
  ~WriterLock() KV_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace kelvara::base
