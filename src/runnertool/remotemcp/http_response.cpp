/*
 * Writes one finished answer to a connection and, when asked, drains what the client still sends
 * before the socket is closed. The caller runs WriteResponse first and Linger only after a write
 * that succeeded; the drain ends at a time limit, a byte limit or the server's closing flag.
 */
#include <array>
#include <chrono>
#include <tuple>

#include "runnertool/remotemcp/http_server_internal.h"

namespace kelvara::remotemcp::http_internal {

namespace {
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
}  // namespace

net::awaitable<error_code> WriteResponse(beast::tcp_stream& stream, unsigned version, bool keep,
                                         kelvaracommand::Response& answer) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  for (const auto& [k, v] : answer.headers) res.insert(k, v);
  res.body() = std::move(answer.body);
  res.keep_alive(keep);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
  co_return ec;
}

net::awaitable<void> Linger(beast::tcp_stream& stream, const std::atomic<bool>& closing) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 64 * 1024> scratch{};
  std::size_t drained = 0;
  // Set once before the loop, so the deadline covers the whole drain and not each read; when it
  // passes, the pending read fails and ends the loop.
  stream.expires_after(kLingerTime);
  while (!ec && drained < kLingerBytes && !closing) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream.async_read_some(net::buffer(scratch), net::as_tuple(net::use_awaitable));
    drained += n;
  }
  stream.expires_never();
}

}  // namespace kelvara::remotemcp::http_internal
