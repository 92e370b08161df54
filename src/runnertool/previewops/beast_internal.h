// What server.cpp and proxy.cpp share; only they include Beast, each
// instantiating its own half so that neither unit is costly to compile.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "runnertool/previewops/forwarder.h"
#include "runnertool/previewops/pool.h"
#include "runnertool/previewops/tunnel.h"

namespace kelvara::previewops::beast_internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// One browser connection, touched only on the I/O thread.
struct Conn {
  Conn(tcp::socket s, Pool& p) : down(std::move(s)), pool(p) {}
  beast::tcp_stream down;
  Pool& pool;                       // the server's kept app connections
  beast::tcp_stream* up = nullptr;  // the app's connection while proxying
  bool idle = true;
  bool cancelled = false;  // the server or the browser ended the request
};

// Notices a browser that leaves while the app has not answered yet (its
// connection turns readable at its end) and then ends the request: the
// app's connection is closed and `cancelled` set. A browser that sends its
// next request meanwhile is not watched further.
class BrowserWatch {
 public:
  explicit BrowserWatch(Conn& conn);
  ~BrowserWatch() { Stop(); }
  BrowserWatch(const BrowserWatch&) = delete;
  BrowserWatch& operator=(const BrowserWatch&) = delete;

  void Start();
  // Before anything else waits on or writes to the browser's connection.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

using RequestParser = http::request_parser<http::buffer_body>;

// A text answer: the message and a line feed.
// (GCC 12 mishandles temporaries in co_await expressions: awaited calls
// here take references to named values.)
net::awaitable<error_code> WriteText(Conn& conn, unsigned version, bool keep, http::status status,
                                     const std::string& message);

// Proxies the request whose header `parser` has read to `port` on the
// loopback interface. Answers whether the connection may serve another
// request.
net::awaitable<bool> ProxyRequest(const logging::Logger& logger, Conn& conn, beast::flat_buffer& buffer,
                                  RequestParser& parser, int port, const std::string& preview_host);


std::string Lowered(std::string_view s);
// As Go prints network errors.
std::string ErrText(const error_code& ec);
// Headers of one hop only (RFC 9110 §7.6.1), never passed on.
bool IsHopByHop(std::string_view name);
// The header names a Connection header lists, lower-cased.
std::set<std::string, std::less<>> ConnectionTokens(const http::fields& fields);

enum class Failure { kNone, kCancelled, kNothingListening, kOther };

struct Outcome {
  Failure failure = Failure::kNone;
  std::string error;
};

// The answer to a request that could not be delivered; the connection
// then ends, its request not fully read.
net::awaitable<void> AnswerFailure(const logging::Logger& logger, Conn& conn, unsigned version, int port,
                                   const Outcome& outcome);

struct RelayEnd {
  error_code read;
  error_code write;
};

// Streams the message that `parser` is reading from `in` (its header read)
// to `out` through `serializer` of `message`, in pieces of 32 KiB.
template <bool isRequest>
net::awaitable<RelayEnd> Relay(beast::tcp_stream& in, beast::flat_buffer& buffer,
                               http::parser<isRequest, http::buffer_body>& parser, beast::tcp_stream& out,
                               http::message<isRequest, http::buffer_body>& message,
                               http::serializer<isRequest, http::buffer_body>& serializer) {
  std::array<char, 32 * 1024> piece{};
  // A read takes what room the buffer has: without this a body would come
  // in reads of a few hundred bytes.
  buffer.reserve(piece.size());
  RelayEnd end;
  do {
    if (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      auto [ec, n] = co_await http::async_read(in, buffer, parser, net::as_tuple(net::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        end.read = ec;
        co_return end;
      }
      message.body().data = piece.data();
      message.body().size = piece.size() - parser.get().body().size;
      message.body().more = !parser.is_done();
    } else {
      message.body().data = nullptr;
      message.body().size = 0;
      message.body().more = false;
    }
    auto [ec, n] = co_await http::async_write(out, serializer, net::as_tuple(net::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      end.write = ec;
      co_return end;
    }
  } while (!serializer.is_done());
  co_return end;
}

// What the answer's half of a proxied request needs of the request.
struct RequestSide {
  unsigned version = 11;
  bool keep = true;
  bool upgrade = false;
  bool head = false;
  bool retry = false;  // a bodyless, idempotent request on a kept connection
  int port = 0;
  std::string preview_host;
};

// What follows an answer.
enum class Next {
  kClose,  // the browser's connection ends
  kKeep,   // it may serve another request
  kRetry,  // a kept app connection was found closed: send the request again
};

// Reads the app's answer from `up` and passes it to the browser, carrying
// an upgraded connection through, and keeps `up` for another request when
// it allows. kRetry only when `retry` and nothing was answered yet.
net::awaitable<Next> ForwardResponse(const logging::Logger& logger, Conn& conn, std::shared_ptr<Upstream> up,
                                     beast::flat_buffer& buffer, const RequestSide& side, BrowserWatch& watch);

}  // namespace kelvara::previewops::beast_internal
