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
    for (int i = 0; i < 3; ++i) group.Go([&fan_out, depth] { fan_out(depth - 1); });
  };
  group.Go([&fan_out] { fan_out(4); });
  group.Wait();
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
    release.Fire();
  }
  EXPECT_TRUE(finished.load());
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
    if (c.fire && c.cancel) actor.join();
    EXPECT_EQ(signal.Wait(ctx), c.want);
    if (actor.joinable()) actor.join();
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
