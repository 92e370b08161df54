// What server.cpp and proxy.cpp share; only they include Beast, each
// instantiating its own half so that neither unit is costly to compile.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "logging/logger.h"
#include "runnertool/previewops/forwarder.h"

namespace kelvara::previewops::beast_internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// One browser connection, touched only on the I/O thread.
struct Conn {
  explicit Conn(tcp::socket s) : down(std::move(s)) {}
  beast::tcp_stream down;
  beast::tcp_stream* up = nullptr;  // the app's connection while proxying
  bool idle = true;
  bool cancelled = false;  // the server ended its requests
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

}  // namespace kelvara::previewops::beast_internal
