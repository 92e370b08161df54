/*
 * Carries an upgraded connection in two stages over the same pair of sockets. Tunnel first writes
 * out the bytes already held in the two buffers, then runs one copy loop per direction at the same
 * time. The loops share both sockets, so the one that ends first closes them and thereby ends the
 * other.
 */
#include "runnertool/previewops/tunnel.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kelvara::previewops::beast_internal {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Copies bytes from `from` to `to` until either side ends, then closes both.
net::awaitable<void> Pipe(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> piece{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(piece), net::as_tuple(net::use_awaitable));
    // The bytes go out before ec is looked at, so a read that reports both loses nothing.
    if (n > 0) {
      auto [wec, wn] = co_await net::async_write(to, net::buffer(piece.data(), n), net::as_tuple(net::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
  error_code ec;
  // Closing makes the other loop's pending operation fail; without it the && in Tunnel would go on
  // waiting.
  from.close(ec);
  to.close(ec);
}

net::awaitable<error_code> WriteAll(tcp::socket& to, boost::beast::flat_buffer& buffer) {
  if (buffer.size() == 0) co_return error_code{};
  auto [ec, n] = co_await net::async_write(to, buffer.data(), net::as_tuple(net::use_awaitable));
  buffer.consume(buffer.size());
  co_return ec;
}

}  // namespace

net::awaitable<void> Tunnel(tcp::socket& down, boost::beast::flat_buffer& down_buffer, tcp::socket& up,
                            boost::beast::flat_buffer& up_buffer) {
  auto to_down = co_await WriteAll(down, up_buffer);
  // A failed first write skips the second and hands its error on, so one check covers both.
  auto to_up = to_down ? to_down : co_await WriteAll(up, down_buffer);
  if (to_up) {
    error_code ec;
    down.close(ec);
    up.close(ec);
    co_return;
  }
  co_await (Pipe(down, up) && Pipe(up, down));
}

}  // namespace kelvara::previewops::beast_internal
