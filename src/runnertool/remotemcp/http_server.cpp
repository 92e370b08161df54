/*
 * Serves HTTP from one io_context, which Serve drives, while handlers run as tasks elsewhere.
 * Accept starts a ServeConn coroutine per connection; that reads a request, hands it to a handler
 * task, sleeps on a timer until the answer is posted back, writes it and loops for the next
 * request. The connection set and the answer's hand-over are used only on the I/O thread and so
 * need no lock; the closing flag is atomic because Close may be called from other threads.
 */
#include "runnertool/remotemcp/http_server.h"

#include <atomic>
#include <set>

#include "base/task.h"
#include "runnertool/remotemcp/http_server_internal.h"

namespace kelvara::remotemcp {

namespace {

using namespace http_internal;

// One client connection; touched only on the I/O thread.
struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // The running request's cancel, while its handler runs.
  std::optional<base::CancelFunc> in_flight;
};

// The handler's answer, handed back to the I/O thread.
struct Pending {
  // The timer is set to a time that never comes, so it serves as an event: cancelling it is what
  // wakes the waiting coroutine.
  explicit Pending(net::io_context& ioc) : wake(ioc, net::steady_timer::time_point::max()) {}
  net::steady_timer wake;
  kelvaracommand::Response response;
  bool done = false;
};

// Errors after which ServeConn sends no 400 or 431: the client left, ran out of time or was cut
// off by Close. Other header errors do get an answer.
bool QuietEnd(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
         ec == beast::error::timeout || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::bad_descriptor || ec == http::error::partial_message;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return "";
}

struct HttpServer::Impl {
  HttpHandler handler;
  HttpServerOptions options;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string address;
  std::set<std::shared_ptr<Conn>> conns;  // I/O thread only
  std::atomic<bool> closing{false};
  base::TaskGroup handlers;

  net::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) {
        if (closing || ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
          co_return;
        }
        continue;  // a passing failure (descriptors, a reset before accept)
      }
      // A socket accepted while the server closes is dropped here; once CloseAll has closed the
      // acceptor, the next accept fails and ends the loop.
      if (closing) continue;
      auto conn = std::make_shared<Conn>(std::move(sock));
      conns.insert(conn);
      net::co_spawn(ioc, ServeConn(conn), net::detached);
    }
  }

  // Whether the client began another request within the idle time.
  net::awaitable<bool> AwaitNextRequest(const std::shared_ptr<Conn>& conn) {
    // Shared with the timer's handler, which may already be queued as expired when data arrives.
    // Without the flag that late handler would cancel the header read that follows.
    auto woke = std::make_shared<bool>(false);
    net::steady_timer idle(ioc);
    idle.expires_after(options.idle_timeout);
    idle.async_wait([conn, woke](const error_code& ec) {
      error_code ignored;
      if (!ec && !*woke) conn->stream.socket().cancel(ignored);
    });
    // Waits for readability without taking any bytes, so the header read still finds the whole
    // request. A client that closes also ends this wait; the header read then reports the end.
    auto [ec] = co_await conn->stream.socket().async_wait(tcp::socket::wait_read,
                                                          net::as_tuple(net::use_awaitable));
    *woke = true;
    idle.cancel();
    co_return !ec;
  }

  net::awaitable<void> ServeConn(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer;
    bool first = true;
    while (!closing) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      // The limit is checked once the whole header is in, so that a request
      // with a declared length over it is still answered.
      parser.body_limit(boost::none);
      // Between requests the client has the idle time to begin its next
      // one, and then the header time to send its header.
      if (!first && buffer.size() == 0 && !co_await AwaitNextRequest(conn)) break;
      first = false;
      conn->stream.expires_after(options.header_timeout);
      auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser,
                                                      net::as_tuple(net::use_awaitable));
      conn->stream.expires_never();
      if (ec) {
        if (!QuietEnd(ec)) {
          kelvaracommand::Response bad;
          bad.status = ec == http::error::header_limit ? 431 : 400;
          bad.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
          bad.body = bad.status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
          (void)co_await http_internal::WriteResponse(conn->stream, 11, false, bad);
        }
        break;
      }
      const auto declared = parser.content_length();
      // A declared length over the limit leaves the body unread, and the handler still runs, with
      // no body. With a limit of 100, a length of 101 is too long and 100 is not.
      const bool too_long = declared && *declared > options.body_limit;
      // From here the limit holds for a body without a declared length too, such as a chunked one,
      // which fails with body_limit while it is read.
      parser.body_limit(options.body_limit);
      bool keep = parser.get().keep_alive() && !too_long;
      if (!too_long && !parser.is_done()) {
        auto [body_ec, m] =
            co_await http::async_read(conn->stream, buffer, parser, net::as_tuple(net::use_awaitable));
        if (body_ec && body_ec != http::error::body_limit) break;  // the client is gone
        if (body_ec) keep = false;  // the rest of the body is never read
      }

      HttpRequest req;
      const auto& msg = parser.get();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& field : msg) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      // An unfinished parser means the body was too long, so req.body stays nullopt and the
      // handler can tell this from an empty body.
      if (parser.is_done()) req.body = parser.release().body();
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      req.context = ctx;
      // Lets CloseAll end this request's context while the handler runs.
      conn->in_flight = cancel;
      const unsigned version = msg.version();

      auto pending = std::make_shared<Pending>(ioc);
      // A client that leaves while its request runs ends the request's
      // context; one that sends its next request meanwhile is not watched
      // further.
      conn->stream.socket().async_wait(
          tcp::socket::wait_read, [conn, pending, cancel = cancel](const error_code& wait_ec) {
            // The wait is aborted when the socket is cancelled or closed, and once done is set the
            // answer is already in hand.
            if (wait_ec == net::error::operation_aborted || pending->done) return;
            error_code avail_ec;
            // A readable socket with no bytes available means that the peer has closed its side;
            // bytes available mean an early next request, which stays in the socket for the next
            // round.
            if (wait_ec || conn->stream.socket().available(avail_ec) == 0 || avail_ec) cancel();
          });
      // The handler runs off the I/O thread and posts its answer back, so pending is filled and
      // the timer cancelled on the thread that waits for them. The task uses this, so Impl must
      // outlive it.
      handlers.Go([this, pending, req = std::move(req)] {
        auto answer = handler(req);
        net::post(ioc, [pending, answer = std::move(answer)]() mutable {
          pending->response = std::move(answer);
          pending->done = true;
          pending->wake.cancel();
        });
      });
      // The done flag decides, not the timer's result, so a wake without an answer just waits
      // again.
      while (!pending->done) {
        (void)co_await pending->wake.async_wait(net::as_tuple(net::use_awaitable));
      }
      conn->in_flight.reset();
      cancel();
      error_code cancel_ec;
      // Ends the disconnect watch if it is still waiting, so that it does not last into the next
      // request on this connection.
      conn->stream.socket().cancel(cancel_ec);
      auto write_ec = co_await http_internal::WriteResponse(conn->stream, version, keep && !closing, pending->response);
      if (!write_ec && !keep && !closing) co_await http_internal::Linger(conn->stream, closing);
      if (write_ec || !keep || closing) break;
    }
    error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->stream.socket().close(ec);
    conns.erase(conn);
  }

  // Runs on the I/O thread. Closing a socket makes its pending operations fail, but their
  // coroutines resume only after this returns, so the erase at the end of ServeConn does not
  // disturb the loop.
  void CloseAll() {
    closing = true;
    error_code ec;
    acceptor.close(ec);
    for (const auto& conn : conns) {
      conn->stream.socket().close(ec);
      if (conn->in_flight) (*conn->in_flight)();
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Handler tasks hold a plain pointer to the Impl, so they must finish before impl_ is freed.
HttpServer::~HttpServer() {
  Close();
  impl_->handlers.Wait();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(HttpHandler handler,
                                                             HttpServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
  error_code ec;
  // Reads ec when called, so the message carries the error of the step that just failed.
  auto fail = [&ec](std::string_view op) {
    return base::Error("listen tcp 127.0.0.1:0: " + std::string(op) + ": " + ec.message());
  };
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(fail("socket"));
  impl->acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(fail("bind"));
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fail("listen"));
  // Port 0 let the system choose, so the real port is known only after the bind and is read back
  // here.
  impl->address = "127.0.0.1:" + std::to_string(impl->acceptor.local_endpoint().port());
  // Only queued here; connections are accepted once Serve runs the io_context.
  net::co_spawn(impl->ioc, impl->Accept(), net::detached);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::Address() const { return impl_->address; }

// Returns when no work is left. A handler still running at Close keeps its connection's timer wait
// pending, so this waits for its answer too.
void HttpServer::Serve() { impl_->ioc.run(); }

void HttpServer::Close() {
  Impl* impl = impl_.get();
  // Only the first call posts CloseAll; later ones find the flag set and return.
  if (impl->closing.exchange(true)) return;
  net::post(impl->ioc, [impl] { impl->CloseAll(); });
}

}  // namespace kelvara::remotemcp
