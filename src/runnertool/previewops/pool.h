// The forwarder's kept connections to the apps: after an answer, a
// connection that may serve another request waits here for the next one to
// the same port. Touched only on the server's I/O thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

namespace kelvara::previewops::beast_internal {

// One connection to an app on the loopback interface.
struct Upstream {
  explicit Upstream(const boost::asio::any_io_executor& executor) : stream(executor) {}
  boost::beast::tcp_stream stream;
  int port = 0;
  bool reused = false;  // it served a request before
};

// Peeks at one byte of `socket` without blocking or taking it: the count
// (0 at the connection's end), would_block when nothing came yet. The
// socket stays non-blocking: switching back would also turn off the mode
// Asio keeps for its operations still waiting on it.
std::size_t PeekByte(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

struct PoolLimits {
  std::size_t max_idle = 64;
  std::size_t max_idle_per_port = 32;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
};

class Pool {
 public:
  explicit Pool(PoolLimits limits = {}) : limits_(limits) {}
  ~Pool() { CloseIdle(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The connection to `port` that waited least, or null. One the app closed
  // meanwhile is dropped on the way.
  std::shared_ptr<Upstream> Take(int port);
  // Keeps `up` for the next request to its port. When its port has
  // max_idle_per_port waiting, it is closed; past max_idle in all, the one
  // that waited longest goes. Closed at once after CloseIdle.
  void Put(std::shared_ptr<Upstream> up);
  // Closes every waiting connection and keeps none from now on.
  void CloseIdle();

  std::size_t Idle() const { return idle_.size(); }
  std::size_t Idle(int port) const;

 private:
  struct Entry;
  void Drop(std::shared_ptr<Entry> entry);  // by value: it may be a list element

  PoolLimits limits_;
  bool closed_ = false;
  std::list<std::shared_ptr<Entry>> idle_;  // the longest waiting first
};

}  // namespace kelvara::previewops::beast_internal
