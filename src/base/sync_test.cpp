/*
 * Runs the locks and the condition variable with real threads and the steady clock. Exclusion is
 * shown by plain, non-atomic counters, whose totals come out exact only if no increment is lost.
 * The timeout tests stay on one thread, with predicates of fixed outcome.
 */
#include "base/sync.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, MutexLockExcludes) {
  Mutex mu;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        MutexLock lock(mu);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  // The second attempt comes from another thread, so the test does not depend on what TryLock does
  // for a thread that already holds the mutex. The join keeps mu held until that attempt is over.
  if (mu.TryLock()) {
    std::thread([&mu] {
      if (mu.TryLock()) {
        ADD_FAILURE() << "locked twice";
        mu.Unlock();
      }
    }).join();
    mu.Unlock();
  } else {
    ADD_FAILURE() << "free mutex not taken";
  }
}

TEST(SyncTest, ReadersShareWritersExclude) {
  SharedMutex mu;
  Mutex state_mu;
  CondVar cv;
  int readers_in = 0;
  // Two readers each wait inside their read lock for the other: this only
  // finishes when read locks are shared.
  auto reader = [&] {
    ReaderLock read(mu);
    MutexLock lock(state_mu);
    ++readers_in;
    cv.SignalAll();
    cv.Wait(state_mu, [&] { return readers_in == 2; });
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  EXPECT_EQ(readers_in, 2);

  int value = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        WriterLock write(mu);
        ++value;
      }
    });
  }
  for (auto& t : writers) t.join();
  ReaderLock read(&mu);
  EXPECT_EQ(value, 20000);
}

TEST(SyncTest, CondVarTimeouts) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.WaitFor(mu, 1ms, [] { return false; }));
  EXPECT_TRUE(cv.WaitFor(mu, 0ns, [] { return true; }));
  EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::steady_clock::now() - 1s, [] { return false; }));
}

TEST(SyncTest, DeadlineAfterSaturates) {
  const auto now = std::chrono::steady_clock::now();
  // Adding the largest duration to the current time would overflow the clock's count, so the
  // result must stop at max().
  EXPECT_EQ(CondVar::DeadlineAfter(std::chrono::nanoseconds::max()),
            std::chrono::steady_clock::time_point::max());
  const auto past = CondVar::DeadlineAfter(-1s);
  EXPECT_LE(past, std::chrono::steady_clock::now());
  // With the check above, this pins a negative timeout between two clock readings: it counts as
  // zero, since now - 1s would fail here.
  EXPECT_GE(past, now);
  EXPECT_GE(CondVar::DeadlineAfter(1h), now + 1h);
}

}  // namespace
}  // namespace kelvara::base
