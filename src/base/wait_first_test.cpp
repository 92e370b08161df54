#include "base/wait_first.h"

#include <gtest/gtest.h>

#include "base/bounded_queue.h"
#include "base/task.h"

namespace kelvara::base {
namespace {

TEST(WaitFirstTest, FirstReadyCaseInListOrderWins) {
  BoundedQueue<int> q(1);
  DoneSignal sig;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ASSERT_TRUE(q.TryOffer(7));
  sig.Fire();
  EXPECT_EQ(WaitFirst({ctx, q, sig}), 0u);
  EXPECT_EQ(WaitFirst({q, ctx}), 0u);
  EXPECT_EQ(WaitFirst({sig, q}), 0u);
  EXPECT_EQ(q.TryTake(), 7);
  EXPECT_EQ(WaitFirst({Context::Background(), q, sig}), 2u);
}

TEST(WaitFirstTest, WakesOnEachKindOfEvent) {
  struct Case {
    const char* name;
    std::size_t want;
  };
  for (const Case& c : {Case{"item", 1}, Case{"close", 1}, Case{"signal", 2}, Case{"context", 0}}) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(1);
    DoneSignal sig;
    auto [ctx, cancel] = WithCancel(Context::Background());
    TaskGroup tasks;
    std::size_t got = 99;
    tasks.Go([&] { got = WaitFirst({ctx, q, sig}); });
    const std::string name = c.name;
    if (name == "item") {
      ASSERT_TRUE(q.TryOffer(1));
    }
    if (name == "close") q.Close();
    if (name == "signal") sig.Fire();
    if (name == "context") cancel();
    tasks.Wait();
    EXPECT_EQ(got, c.want);
    cancel();
  }
}

TEST(WaitFirstTest, ContextWithoutEndIsNeverReady) {
  DoneSignal sig;
  TaskGroup tasks;
  std::size_t got = 99;
  tasks.Go([&] { got = WaitFirst({Context::Background(), WithoutCancel(Context::Background()), sig}); });
  sig.Fire();
  tasks.Wait();
  EXPECT_EQ(got, 2u);
}

TEST(DoneSignalTest, WaitReturnsFalseWhenContextEndsFirst) {
  DoneSignal sig;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(sig.Wait(ctx));
  sig.Fire();
  sig.Fire();
  EXPECT_TRUE(sig.Wait(Context::Background()));
  EXPECT_TRUE(sig.Fired());
}

}  // namespace
}  // namespace kelvara::base
