#include "runnertool/previewops/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <memory>
#include <vector>

namespace kelvara::previewops::beast_internal {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Connections to two in-process "apps"; the app ends of them are kept to
// see what the pool did to each.
class PoolTest : public ::testing::Test {
 protected:
  struct Pair {
    std::shared_ptr<Upstream> up;
    std::shared_ptr<tcp::socket> app;
  };

  Pair Connect(int which) {
    auto& acceptor = which == 0 ? a_ : b_;
    Pair p{std::make_shared<Upstream>(ioc_.get_executor()), std::make_shared<tcp::socket>(ioc_)};
    p.up->port = acceptor.local_endpoint().port();
    p.up->stream.socket().connect(acceptor.local_endpoint());
    acceptor.accept(*p.app);
    return p;
  }

  // Whether the pool closed the connection (the app reads its end).
  static bool ClosedByPool(const Pair& p) {
    char byte = 0;
    boost::system::error_code ec;
    net::read(*p.app, net::buffer(&byte, 1), ec);
    return ec == net::error::eof;
  }

  // Runs the I/O until `done`.
  template <typename F>
  void RunUntil(F done) {
    while (!done()) ioc_.run_one();
  }

  net::io_context ioc_;
  tcp::acceptor a_{ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  tcp::acceptor b_{ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
};

TEST_F(PoolTest, KeepsWithinTheLimitsAndGivesTheLastKeptFirst) {
  Pool pool(PoolLimits{.max_idle = 3, .max_idle_per_port = 2, .idle_timeout = std::chrono::hours(1)});
  auto a1 = Connect(0);
  auto a2 = Connect(0);
  auto a3 = Connect(0);
  auto b1 = Connect(1);
  auto b2 = Connect(1);
  const int a = a1.up->port;
  const int b = b1.up->port;
  pool.Put(a1.up);
  pool.Put(a2.up);
  pool.Put(a3.up);  // past the per-port limit
  EXPECT_TRUE(ClosedByPool(a3));
  EXPECT_EQ(pool.Idle(a), 2u);
  pool.Put(b1.up);
  pool.Put(b2.up);  // past the limit in all: the longest waiting goes
  EXPECT_TRUE(ClosedByPool(a1));
  EXPECT_EQ(pool.Idle(), 3u);
  EXPECT_EQ(pool.Idle(a), 1u);

  EXPECT_EQ(pool.Take(b), b2.up);
  EXPECT_EQ(pool.Take(b), b1.up);
  EXPECT_EQ(pool.Take(b), nullptr);
  auto again = pool.Take(a);
  ASSERT_EQ(again, a2.up);
  EXPECT_TRUE(again->reused);
  EXPECT_TRUE(again->stream.socket().is_open());
}

TEST_F(PoolTest, DropsConnectionsThatWaitTooLongOrThatTheAppEnds) {
  Pool pool(PoolLimits{.max_idle = 64, .max_idle_per_port = 32, .idle_timeout = std::chrono::milliseconds(20)});
  auto timed = Connect(0);
  pool.Put(timed.up);
  RunUntil([&] { return pool.Idle() == 0; });
  EXPECT_TRUE(ClosedByPool(timed));

  Pool lasting;
  auto ended = Connect(0);
  auto kept = Connect(0);
  lasting.Put(kept.up);
  lasting.Put(ended.up);
  ended.app->close();
  RunUntil([&] { return lasting.Idle() == 1; });
  EXPECT_EQ(lasting.Take(kept.up->port), kept.up);
}

TEST_F(PoolTest, KeepsNothingOnceClosed) {
  Pool pool;
  auto waiting = Connect(0);
  auto later = Connect(0);
  pool.Put(waiting.up);
  pool.CloseIdle();
  EXPECT_TRUE(ClosedByPool(waiting));
  pool.Put(later.up);
  EXPECT_TRUE(ClosedByPool(later));
  EXPECT_EQ(pool.Idle(), 0u);
}

}  // namespace
}  // namespace kelvara::previewops::beast_internal
