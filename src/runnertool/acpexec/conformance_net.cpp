// The network side of the conformance run: the loopback trap servers and
// the address check of the direct-egress probe.
#include <atomic>
#include <boost/asio.hpp>
#include <memory>
#include <string>
#include <thread>

#include "base/unicode.h"
#include "fmt/format.h"
#include "runnertool/acpexec/conformance.h"
#include "runnertool/acpexec/conformance_internal.h"

namespace kelvara::acpexec {

namespace net = boost::asio;

// Handlers and the server thread hold references to this, so it stays at one heap address while
// its owner moves. The context is declared before the acceptor so that it is destroyed after it.
// The request count is atomic because the server thread raises it while callers read it.
struct TrapServer::State {
  net::io_context io;
  net::ip::tcp::acceptor acceptor{io};
  std::string response;
  std::string url;
  std::atomic<std::uint64_t> requests{0};
  std::thread thread;
  std::once_flag closed;
};

namespace {

// One connection: the request head is read, the fixed answer written, the
// connection closed.
void Serve(TrapServer::State& state, std::shared_ptr<net::ip::tcp::socket> socket) {
  // A request head over 64 KiB ends the read with an error, and the connection is dropped without
  // being counted or answered.
  auto buffer = std::make_shared<net::streambuf>(64 * 1024);
  net::async_read_until(*socket, *buffer, "\r\n\r\n",
                        [&state, socket, buffer](const boost::system::error_code& ec, std::size_t) {
                          if (ec) return;
                          // Counted before the answer is written, so a client that has seen the
                          // 502 is already in the count. A connection that never completes a
                          // request head is not.
                          state.requests.fetch_add(1);
                          net::async_write(*socket, net::buffer(state.response),
                                           [socket](const boost::system::error_code&, std::size_t) {
                                             boost::system::error_code ignored;
                                             socket->shutdown(net::ip::tcp::socket::shutdown_both, ignored);
                                             socket->close(ignored);
                                           });
                        });
}

// Keeps one accept pending and queues the next as soon as a connection is handed to Serve, so a
// slow client does not hold up others. A failed accept is skipped; an aborted one or a closed
// acceptor ends the chain.
void Accept(TrapServer::State& state) {
  auto socket = std::make_shared<net::ip::tcp::socket>(state.io);
  state.acceptor.async_accept(*socket, [&state, socket](const boost::system::error_code& ec) {
    if (ec == net::error::operation_aborted || !state.acceptor.is_open()) return;
    if (!ec) Serve(state, socket);
    Accept(state);
  });
}

}  // namespace

TrapServer::TrapServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

TrapServer::~TrapServer() { Close(); }

base::Result<std::unique_ptr<TrapServer>> TrapServer::Start(std::string message) {
  auto state = std::make_unique<State>();
  // The body is the message plus a newline, hence the extra one in the length: "gone" gives
  // Content-Length 5.
  state->response = fmt::format(
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      message.size() + 1, message + "\n");
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port; the URL reads the chosen one back once the socket is
  // bound.
  const net::ip::tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  if (state->acceptor.open(endpoint.protocol(), ec); !ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Unexpected(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()));
  state->url = fmt::format("http://127.0.0.1:{}", state->acceptor.local_endpoint().port());
  // The first accept must be queued before the thread starts, because run() returns at once when
  // the context has no work.
  Accept(*state);
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<TrapServer>(new TrapServer(std::move(state)));
}

const std::string& TrapServer::URL() const { return state_->url; }

std::uint64_t TrapServer::Requests() const { return state_->requests.load(); }

void TrapServer::Close() {
  // Close may be called by hand and again by the destructor; the second call does nothing. It
  // joins the server thread, so it must not be called from a handler. The listening socket itself
  // goes only with the state.
  std::call_once(state_->closed, [this] {
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
  });
}

namespace conformance_internal {

std::optional<std::pair<std::string, std::string>> IPLiteralHostPort(std::string_view address) {
  const std::string_view trimmed = base::TrimSpace(address);
  std::string_view host;
  std::string_view port;
  if (trimmed.starts_with("[")) {
    // "[::1]:443" has its "]:" at index 4, which gives host "::1" and port "443".
    const std::size_t close = trimmed.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = trimmed.substr(1, close - 1);
    port = trimmed.substr(close + 2);
  } else {
    const std::size_t colon = trimmed.rfind(':');
    // Without brackets exactly one colon is allowed, so "::1:443" is refused instead of being
    // split at a guess.
    if (colon == std::string_view::npos || trimmed.find(':') != colon) return std::nullopt;
    host = trimmed.substr(0, colon);
    port = trimmed.substr(colon + 1);
  }
  // Five digits at most keep the conversion below within int; 99999 still gets through here and is
  // refused by the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (std::stoi(std::string(port)) > 65535) return std::nullopt;
  // Only parses the text and looks no name up, so "localhost" fails here.
  boost::system::error_code ec;
  (void)net::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

}  // namespace conformance_internal

}  // namespace kelvara::acpexec
