// What the HTTP server's two units share; only they include Beast. The
// answer's half is a unit of its own so that neither costs much to build.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>

#include "runnertool/kelvaracommand/routes.h"

namespace kelvara::remotemcp::http_internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Writes the answer (its body moved out).
net::awaitable<error_code> WriteResponse(beast::tcp_stream& stream, unsigned version, bool keep,
                                         kelvaracommand::Response& answer);

// After an answer that ends the connection with the request's body
// unread: stops sending and reads what the client still sends for a
// while, so that closing does not reset the connection before the client
// has read the answer.
net::awaitable<void> Linger(beast::tcp_stream& stream, const std::atomic<bool>& closing);

}  // namespace kelvara::remotemcp::http_internal
