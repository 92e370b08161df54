/*
 * Moves one slot across two connections to check that a wait yields only the current, ready one,
 * then checks how a wait fails. In the first test a second thread waits while the main thread
 * retires the dropped connection and readies its successor; the result is read only after the
 * join. The second test never gives the slot a connection, so a wait there can end only through a
 * context or the limit.
 */
#include "runner/transport_slot.h"

#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runner/engine_link.h"
#include "runner/link_testing.h"

namespace kelvara::runner {
namespace {

TEST(TransportSlotTest, ReturnsOnlyAReadyConnectedTransport) {
  TransportSlot slot;
  EXPECT_EQ(slot.Current(), nullptr);
  linktest::EngineConn first;
  slot.Replace(first.conn);
  EXPECT_FALSE(slot.Ready());
  slot.MarkReady(first.conn);
  EXPECT_EQ(slot.Await(base::Context::Background(), base::Context::Background()).value(),
            first.conn);

  // A ready transport that disconnected is not handed out; the next one is.
  first.Drop();
  linktest::EngineConn second;
  base::Result<std::shared_ptr<base::RPCConn>> got;
  std::thread waiter(
      [&] { got = slot.Await(base::Context::Background(), base::Context::Background()); });
  slot.MarkNotReady(first.conn);
  slot.Replace(second.conn);
  slot.MarkReady(first.conn);  // not current: ignored
  EXPECT_FALSE(slot.Ready());
  slot.MarkReady(second.conn);
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second.conn);
}

TEST(TransportSlotTest, WaitEnds) {
  TransportSlot slot;
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [expired, stop] =
      base::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now());
  struct Case {
    base::Context ctx;
    base::Context base_ctx;
    std::chrono::nanoseconds limit;
    std::string error;
  };
  // One cause ends each wait: the first two cases keep the 300 s limit, so the error must come
  // from the ended context, and the third keeps both contexts live and lets 20 ms run out.
  const std::vector<Case> cases = {
      {expired, base::Context::Background(), kTransportWaitLimit, "context deadline exceeded"},
      {base::Context::Background(), cancelled, kTransportWaitLimit, "context canceled"},
      {base::Context::Background(), base::Context::Background(), std::chrono::milliseconds(20),
       "runner_connection_lost"},
  };
  for (const Case& c : cases) {
    base::Result<std::shared_ptr<base::RPCConn>> got = slot.Await(c.ctx, c.base_ctx, c.limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
  stop();
}

}  // namespace
}  // namespace kelvara::runner
