/*
 * Drives BoundedQueue through its non-blocking calls, its blocking calls that take a context, and
 * closing, then puts four producers against one consumer. Worker tasks store results in locals
 * captured by reference, so a test calls Wait() on the group before it reads them. The blocking
 * tests do not force the worker to be asleep first: their expectations hold in either thread
 * order.
 */
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/task.h"

namespace kelvara::base {
namespace {

TEST(BoundedQueueTest, KeepsOrderAndRefusesWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryOffer(1));
  EXPECT_TRUE(q.TryOffer(2));
  EXPECT_FALSE(q.TryOffer(3));
  EXPECT_EQ(q.TryTake(), 1);
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.TryTake(), std::nullopt);
  // A capacity of 0 is raised to 1.
  EXPECT_EQ(BoundedQueue<int>(0).Capacity(), 1u);
}

TEST(BoundedQueueTest, CloseKeepsQueuedItemsAndRefusesOffers) {
  BoundedQueue<std::string> q(3);
  ASSERT_TRUE(q.TryOffer("a"));
  q.Close();
  // Closing twice is allowed, and the item queued before is still delivered below.
  q.Close();
  EXPECT_FALSE(q.TryOffer("b"));
  auto offered = q.Offer(Context::Background(), "c");
  ASSERT_FALSE(offered);
  EXPECT_TRUE(offered.error().SameAs(ErrQueueClosed()));
  auto first = q.Take(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a");
  auto end = q.Take(Context::Background());
  ASSERT_TRUE(end);
  // The end of a closed, drained queue is a success holding nullopt, not an error.
  EXPECT_EQ(*end, std::nullopt);
}

TEST(BoundedQueueTest, FullOfferWaitsForRoomOrContext) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryOffer(1));
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    TaskGroup tasks;
    Status offered;
    // Item 1 still fills the queue, so this offer can end only through the context.
    tasks.Go([&] { offered = q.Offer(ctx, 2); });
    cancel();
    tasks.Wait();
    ASSERT_FALSE(offered);
    EXPECT_TRUE(Is(offered.error(), ErrContextCanceled()));
  }
  TaskGroup tasks;
  // Starts as a failure, so the check after Wait() passes only if the task stored a success.
  Status offered = Unexpected("not run");
  tasks.Go([&] { offered = q.Offer(Context::Background(), 3); });
  // The offer can finish only once the first item is taken.
  auto taken = q.Take(Context::Background());
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1);
  tasks.Wait();
  EXPECT_TRUE(offered);
  EXPECT_EQ(q.TryTake(), 3);
}

TEST(BoundedQueueTest, TakeWaitsForItemCloseOrContext) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = q.Take(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrContextCanceled()));

  TaskGroup tasks;
  Result<std::optional<int>> got = std::optional<int>();
  tasks.Go([&] { got = q.Take(Context::Background()); });
  q.Close();
  tasks.Wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(BoundedQueueTest, ManyProducersOneConsumerLoseNothing) {
  constexpr int kPerProducer = 2000;
  BoundedQueue<int> q(4);
  TaskGroup producers;
  for (int p = 0; p < 4; ++p) {
    producers.Go([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Offer(Context::Background(), p));
    });
  }
  int counts[4] = {};
  // Takes exactly 4 * 2000 = 8000 items, so the loop ends without a Close().
  for (int n = 0; n < 4 * kPerProducer; ++n) {
    auto v = q.Take(Context::Background());
    ASSERT_TRUE(v && *v);
    // The item is its producer's number, 0 to 3, and so a valid index.
    ++counts[**v];
  }
  producers.Wait();
  for (int c : counts) EXPECT_EQ(c, kPerProducer);
}

}  // namespace
}  // namespace kelvara::base
