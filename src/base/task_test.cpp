/*
 * Tests task groups, the worker pool behind them and the one-shot signal. Signals hold tasks at
 * known points, so that counts can be checked while the tasks are certain to be running or queued.
 * The pool tests start from an emptied pool where exact worker numbers matter, and poll for states
 * that workers reach only after a group's Wait has returned.
 */
#include "base/task.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

using namespace std::chrono_literals;

// Safety net only: every wait below ends long before this unless broken.
constexpr auto kPatience = 30s;

TEST(TaskGroupTest, WaitsForEveryTask) {
  std::atomic<int> count{0};
  TaskGroup group;
  group.Wait();  // nothing started: returns at once
  for (int i = 0; i < 50; ++i) group.Go([&count] { count.fetch_add(1); });
  group.Wait();
  EXPECT_EQ(count.load(), 50);
  EXPECT_EQ(group.Running(), 0u);
  group.Go([&count] { count.fetch_add(1); });  // reusable after Wait
  group.Wait();
  EXPECT_EQ(count.load(), 51);
}

TEST(TaskGroupTest, TasksStartTasks) {
  std::atomic<int> count{0};
  TaskGroup group;
  std::function<void(int)> fan_out = [&](int depth) {
    count.fetch_add(1);
    if (depth == 0) return;
    // A child is counted by Go before its parent returns, so the running count cannot touch zero
    // while part of the tree is still to come.
    for (int i = 0; i < 3; ++i) group.Go([&fan_out, depth] { fan_out(depth - 1); });
  };
  group.Go([&fan_out] { fan_out(4); });
  // Needed before the scope ends: fan_out is declared after group and so dies first, while the
  // tasks hold it by reference.
  group.Wait();
  // Depth 4 runs once and each level starts three times as many, down to 81 calls at depth 0: 121
  // in all.
  EXPECT_EQ(count.load(), 1 + 3 + 9 + 27 + 81);
}

TEST(TaskGroupTest, CapturesAreGoneWhenWaitReturns) {
  auto token = std::make_shared<int>(1);
  TaskGroup group;
  for (int i = 0; i < 10; ++i) group.Go([token] {});
  group.Wait();
  EXPECT_EQ(token.use_count(), 1);
}

TEST(TaskGroupTest, WaitWithContext) {
  Signal release;
  TaskGroup group;
  group.Go([&release] { release.Wait(); });
  EXPECT_EQ(group.Running(), 1u);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  // The only task is still blocked on release, so nothing but the cancellation can end this wait.
  EXPECT_FALSE(group.Wait(ctx));
  canceller.join();

  auto [live, cancel_live] = WithTimeout(Context::Background(), kPatience);
  release.Fire();
  EXPECT_TRUE(group.Wait(live));
  EXPECT_TRUE(group.Wait(ctx));  // both done: the tasks count
}

TEST(TaskGroupTest, DestructorWaits) {
  Signal release;
  std::atomic<bool> finished{false};
  {
    TaskGroup group;
    group.Go([&] {
      release.Wait();
      finished = true;
    });
    // Must come before the closing brace: the group's destructor waits for the task, which waits
    // for this.
    release.Fire();
  }
  EXPECT_TRUE(finished.load());
}

// The pool is shared by the whole process; these tests set its knobs and
// put them back.
class PoolTest : public ::testing::Test {
 protected:
  // Runs also when a failed ASSERT ends the test early, so a limit or short timeout cannot leak
  // into later tests.
  void TearDown() override {
    task_internal::SetPoolWorkerLimitForTesting(0);
    task_internal::SetPoolIdleTimeoutForTesting(30s);
  }

  // Polls until the pool's counts satisfy `pred`; false after kPatience.
  template <typename Pred>
  static bool AwaitCounts(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred(task_internal::PoolCountsForTesting())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Lets every idle worker exit, so that a test starts from none.
  static bool Drain() {
    task_internal::SetPoolIdleTimeoutForTesting(1ms);
    const bool drained = AwaitCounts([](task_internal::PoolCounts c) { return c.workers == 0; });
    // Put back before the test starts its own tasks; with 1 ms, workers could exit between two of
    // its checks.
    task_internal::SetPoolIdleTimeoutForTesting(30s);
    return drained;
  }
};

TEST_F(PoolTest, IdleWorkersTakeTheNextTasks) {
  ASSERT_TRUE(Drain());
  TaskGroup group;
  Signal release;
  for (int i = 0; i < 8; ++i) group.Go([&release] { release.Wait(); });
  // Needs no polling: Submit counts a new worker under the pool's lock before it starts the
  // thread, so the number is right once Go returns.
  EXPECT_EQ(task_internal::PoolCountsForTesting().workers, 8u);  // blocked tasks each hold one
  release.Fire();
  group.Wait();
  // Wait returns when the group's count drops to zero, which is before the workers lock the pool
  // again and count themselves idle. Hence the polling.
  ASSERT_TRUE(AwaitCounts([](task_internal::PoolCounts c) { return c.idle == 8; }));
  // Eight waiting workers serve the next eight blocked tasks: no thread starts.
  Signal again;
  // Submit reuses a worker while idle workers are at least as many as queued tasks. If none has
  // woken by the eighth call, that is 8 against 8, which still starts no thread.
  for (int i = 0; i < 8; ++i) group.Go([&again] { again.Wait(); });
  EXPECT_EQ(task_internal::PoolCountsForTesting().workers, 8u);
  again.Fire();
  group.Wait();
}

TEST_F(PoolTest, IdleWorkersExit) {
  TaskGroup group;
  for (int i = 0; i < 4; ++i) group.Go([] {});
  group.Wait();
  // Set while workers may already be in a 30 s wait; the setter wakes them so that they start over
  // with 5 ms.
  task_internal::SetPoolIdleTimeoutForTesting(5ms);
  EXPECT_TRUE(AwaitCounts([](task_internal::PoolCounts c) { return c.workers == 0; }));
  group.Go([] {});  // a task after they left starts a worker again
  group.Wait();
}

TEST_F(PoolTest, TasksWaitForAWorkerWhenNoThreadCanStart) {
  // The limit only stops new starts, so workers left from earlier tests could push the count above
  // 2.
  ASSERT_TRUE(Drain());
  task_internal::SetPoolWorkerLimitForTesting(2);
  TaskGroup group;
  Signal release;
  std::atomic<int> done{0};
  std::atomic<std::size_t> most{0};
  for (int i = 0; i < 2; ++i) group.Go([&] { release.Wait(); });
  // Neither the thread limit nor the blocked workers stop Go.
  for (int i = 0; i < 30; ++i) {
    group.Go([&] {
      std::size_t now = task_internal::PoolCountsForTesting().workers;
      std::size_t seen = most.load();
      // Keeps the largest count seen. A failed exchange reloads `seen`, so the loop ends as soon
      // as another task has stored a value at least as large.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      done.fetch_add(1);
    });
  }
  EXPECT_EQ(group.Running(), 32u);
  // Both permitted workers sit in release.Wait(), so the 30 counting tasks can only be queued.
  EXPECT_EQ(done.load(), 0);
  release.Fire();
  group.Wait();
  EXPECT_EQ(done.load(), 30);
  EXPECT_LE(most.load(), 2u);
}

TEST_F(PoolTest, AfterFuncAndContextWaitsRunOnThePool) {
  ASSERT_TRUE(Drain());
  Signal ran;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::function<bool()> stop = AfterFunc(ctx, [&ran] { ran.Fire(); });
  cancel();
  ran.Wait();
  // The pool was empty, so this one worker is the one that ran the callback; it stays counted
  // while it idles.
  EXPECT_EQ(task_internal::PoolCountsForTesting().workers, 1u);
  stop();
}

TEST(SignalTest, FireWakesWaiters) {
  Signal signal;
  EXPECT_FALSE(signal.Fired());
  EXPECT_FALSE(signal.WaitFor(1ms));
  std::atomic<int> woken{0};
  TaskGroup waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.Go([&] {
      signal.Wait();
      woken.fetch_add(1);
    });
  }
  signal.Fire();
  signal.Fire();  // idempotent
  waiters.Wait();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(signal.Fired());
  EXPECT_TRUE(signal.WaitFor(0ns));
}

TEST(SignalTest, WaitWithContext) {
  struct Case {
    const char* name;
    bool fire;
    bool cancel;
    bool want;
  };
  const Case cases[] = {
      {"fired", true, false, true},
      {"context ended", false, true, false},
      {"both", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signal signal;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread actor([&, cancel = cancel] {
      if (c.cancel) cancel();
      if (c.fire) signal.Fire();
    });
    // For "both", the two events must precede the wait. The thread cancels first, so a wait
    // already under way could see the context end alone and return false.
    if (c.fire && c.cancel) actor.join();
    EXPECT_EQ(signal.Wait(ctx), c.want);
    if (actor.joinable()) actor.join();
    // A finished wait must leave nothing registered with the context, whichever event ended it.
    EXPECT_EQ(ctx.RegisteredForTesting(), 0u);
  }
}

TEST(SignalTest, WaitWithContextThatNeverEnds) {
  Signal signal;
  std::thread firer([&signal] { signal.Fire(); });
  EXPECT_TRUE(signal.Wait(Context::Background()));
  firer.join();
}

}  // namespace
}  // namespace kelvara::base
