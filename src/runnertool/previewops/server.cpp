/*
 * Runs the forwarder's HTTP server on one Asio loop. Listen binds the socket and queues the accept
 * coroutine; Serve then runs the loop, where Accept starts a ServeConn coroutine per connection.
 * That coroutine reads requests in turn, has Handle check them, and the permitted ones go on to
 * ProxyRequest. Connection state belongs to the thread inside Serve, so Shutdown, Close and
 * CancelRequests post their work there. The count of live connections is kept under a mutex, which
 * lets Shutdown wait for zero from another thread.
 */
#include "runnertool/previewops/server.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "runnertool/previewops/beast_internal.h"

namespace kelvara::previewops {

using namespace beast_internal;

namespace {

bool EqualFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The gateway's request header allows Go's server's 1 MiB.
constexpr std::uint32_t kHeaderLimit = 1 << 20;

// Accepting pauses after a passing failure, as Go's server does.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLastAcceptPause{1000};

// Shortage of descriptors or memory, or a peer that gave up early, says nothing against the
// listener itself. An error not named here ends Accept and becomes Serve's result.
bool TemporaryAcceptFailure(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == net::error::no_descriptors || ec == errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset || ec == net::error::try_again || ec == net::error::interrupted ||
         ec == net::error::timed_out;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  int port = 0;
  Pool pool;  // I/O thread only

  // I/O thread only.
  std::set<std::shared_ptr<Conn>> conns;
  // Set by posted handlers and read by the coroutines, all on the I/O thread, hence no lock.
  bool shutting = false;
  std::optional<base::Error> serve_err;

  base::Mutex mu;
  base::CondVar cv;
  // Follows the size of `conns`, so that Shutdown can wait on another thread without touching the
  // set.
  int active KV_GUARDED_BY(mu) = 0;

  net::steady_timer accept_pause{ioc};

  net::awaitable<void> Accept() {
    auto pause = kFirstAcceptPause;
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      if (ec && TemporaryAcceptFailure(ec) && !shutting) {
        // Out of descriptors or memory for a moment: the server goes on.
        options.logger.Warn("http: Accept error: accept tcp: " + ec.message() + "; retrying in " +
                            std::to_string(pause.count()) + "ms");
        accept_pause.expires_after(pause);
        auto waited = co_await accept_pause.async_wait(net::as_tuple(net::use_awaitable));
        (void)waited;
        // Failures in a row wait 5, 10, 20 and so on to 640 ms, then 1000, since 1280 is over the
        // cap. A successful accept starts again at 5.
        pause = std::min(pause * 2, kLastAcceptPause);
        // A stop during the pause falls through with `ec` still set, so Accept ends below without
        // recording a serve error.
        if (!shutting) continue;
      }
      if (!ec) pause = kFirstAcceptPause;
      if (ec) {
        if (ec != net::error::operation_aborted && !shutting) {
          serve_err = base::Error("accept tcp: " + ec.message());
        }
        // Serving ends with the running requests; nothing is kept for later ones.
        pool.CloseIdle();
        co_return;
      }
      // The socket just accepted closes as it goes out of scope; the next accept then fails on the
      // closed acceptor and ends the loop.
      if (shutting) continue;
      auto conn = std::make_shared<Conn>(std::move(sock), pool);
      {
        base::MutexLock lock(mu);
        ++active;
      }
      conns.insert(conn);
      net::co_spawn(ioc, ServeConn(conn), net::detached);
    }
  }

  // Socket errors are ignored because Shutdown or CloseAll may have closed the socket already. The
  // caller's own shared_ptr keeps the connection alive past the erase.
  void Ended(const std::shared_ptr<Conn>& conn) {
    error_code ec;
    conn->down.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->down.socket().close(ec);
    conns.erase(conn);
    base::MutexLock lock(mu);
    --active;
    cv.SignalAll();
  }

  net::awaitable<void> ServeConn(std::shared_ptr<Conn> conn) {
    // Lives as long as the connection: a read may take in bytes beyond one header, and those
    // belong to the body or the next request.
    beast::flat_buffer buffer;
    bool first = true;
    while (!shutting) {
      RequestParser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      conn->idle = true;
      // The deadline covers both the wait and the reading of the header: by default 30 seconds for
      // the first request and 120 for later ones.
      conn->down.expires_after(first ? options.header_timeout : options.idle_timeout);
      first = false;
      auto [ec, n] = co_await http::async_read_header(conn->down, buffer, parser, net::as_tuple(net::use_awaitable));
      // Lifted at once, or the header's deadline would also cut off a long answer.
      conn->down.expires_never();
      if (ec) {
        // Peers that leave, time out or are closed by this server get no reply; what remains is
        // mostly a malformed header, answered with 400.
        if (ec != http::error::end_of_stream && ec != net::error::operation_aborted && ec != beast::error::timeout &&
            ec != net::error::eof && ec != net::error::connection_reset && ec != net::error::bad_descriptor) {
          const std::string text = "Bad Request";
          (void)co_await WriteText(*conn, 11, false, http::status::bad_request, text);
        }
        break;
      }
      // From here Shutdown lets the connection finish its request instead of closing it.
      conn->idle = false;
      if (!co_await Handle(*conn, buffer, parser)) break;
    }
    Ended(conn);
  }

  // Answers one request; whether the connection can go on.
  net::awaitable<bool> Handle(Conn& conn, beast::flat_buffer& buffer, RequestParser& parser) {
    const auto& req = parser.get();
    // A refused request's body is not read: the connection ends with it.
    bool keep = req.keep_alive() && parser.is_done();
    std::vector<std::string_view> port_values;
    std::vector<std::string_view> host_values;
    for (const auto& field : req) {
      if (EqualFold(field.name_string(), kPortHeader)) port_values.push_back(field.value());
      if (EqualFold(field.name_string(), kHostHeader)) host_values.push_back(field.value());
    }
    auto target = ParsePortHeader(port_values);
    if (!target) {
      const std::string text(kPortHeaderInvalid);
      co_await WriteText(conn, req.version(), keep, http::status::bad_request, text);
      co_return keep;
    }
    std::string preview_host;
    // The host header is optional. Without it preview_host stays empty, and ForwardResponse then
    // leaves Location values unchanged.
    if (!host_values.empty()) {
      if (host_values.size() != 1 || !ValidPreviewHost(host_values.front())) {
        const std::string text(kHostHeaderInvalid);
        co_await WriteText(conn, req.version(), keep, http::status::bad_request, text);
        co_return keep;
      }
      preview_host = std::string(host_values.front());
    }
    // Decided before the port cache is asked, so a reserved port gets its 403 even when the
    // Runner's ports cannot be read.
    bool refused = IsReservedPort(*target) || *target == port;
    if (!refused && options.runner_ports != nullptr) {
      auto held = options.runner_ports->Held(*target);
      if (!held) {
        options.logger.Warn("preview forwarder could not read the Runner's ports",
                            {{"event", "preview_forward_refused"},
                             {"failure_code", "runner_ports_unreadable"},
                             {"port", *target},
                             {"error", held.error()}});
        const std::string text = "Port " + std::to_string(*target) +
                                 " cannot be previewed right now: the sandbox's listening ports could not be read.";
        co_await WriteText(conn, req.version(), keep, http::status::service_unavailable, text);
        co_return keep;
      }
      refused = *held;
    }
    if (refused) {
      options.logger.Info("preview forwarder refused a port", {{"event", "preview_forward_refused"},
                                                              {"failure_code", "port_not_previewable"},
                                                              {"port", *target}});
      const std::string text = "Port " + std::to_string(*target) + " is not available for previews.";
      co_await WriteText(conn, req.version(), keep, http::status::forbidden, text);
      co_return keep;
    }
    bool more = co_await ProxyRequest(options.logger, conn, buffer, parser, *target, preview_host);
    co_return more && !shutting;
  }

  // Runs `fn` on the I/O thread.
  template <typename F>
  void Post(F fn) {
    net::post(ioc, std::move(fn));
  }

  void CloseAll() {
    error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    pool.CloseIdle();
    // Closing only queues the failed reads and writes. The coroutines resume later and call Ended
    // themselves, so `conns` does not change during this loop.
    for (const auto& conn : conns) {
      conn->down.socket().close(ec);
      if (conn->up != nullptr) conn->up->socket().close(ec);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const auto& o = impl->options;
  error_code ec;
  auto fail = [&](std::string_view op) {
    return base::Error("listen tcp " + o.address + ":" + std::to_string(o.port) + ": " + std::string(op) + ": " +
                       ec.message());
  };
  tcp::endpoint endpoint;
  bool dual = false;
  if (o.address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(o.port));
    dual = true;
  } else {
    auto addr = net::ip::make_address(o.address, ec);
    if (ec) return std::unexpected(fail("parse address"));
    endpoint = tcp::endpoint(addr, static_cast<unsigned short>(o.port));
  }
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec && dual) {
    // No IPv6 here: every IPv4 interface then.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(o.port));
    dual = false;
    impl->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return std::unexpected(fail("socket"));
  // Has to precede bind. It lets the one IPv6 socket take IPv4 connections too.
  if (dual) impl->acceptor.set_option(net::ip::v6_only(false), ec);
  impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(fail("bind"));
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fail("listen"));
  // For a requested port 0 this is the port the system chose. Handle compares targets with it to
  // refuse the forwarder's own port.
  impl->port = impl->acceptor.local_endpoint().port();
  // Nothing is accepted until Serve runs the loop; connections made before that wait in the
  // system's backlog.
  net::co_spawn(impl->ioc, impl->Accept(), net::detached);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }

base::Status Server::Serve() {
  // Returns when no work is left, that is after Accept and the connection coroutines have ended,
  // so serve_err can be read without a lock.
  impl_->ioc.run();
  if (impl_->serve_err) return std::unexpected(*impl_->serve_err);
  return base::Ok();
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl* impl = impl_.get();
  impl->Post([impl] {
    impl->shutting = true;
    error_code ec;
    impl->acceptor.close(ec);
    impl->accept_pause.cancel();
    impl->pool.CloseIdle();
    for (const auto& conn : impl->conns) {
      // Wakes the pending header read with an error; ServeConn then leaves its loop and lowers the
      // count that Shutdown waits for.
      if (conn->idle) conn->down.socket().close(ec);
    }
  });
  base::MutexLock lock(impl->mu);
  if (!base::WaitCondition(ctx, impl->mu, impl->cv, [impl]() KV_REQUIRES(impl->mu) { return impl->active == 0; })) {
    return std::unexpected(ctx.Err().value_or(base::Error("context canceled")));
  }
  return base::Ok();
}

base::Status Server::Close() {
  Impl* impl = impl_.get();
  impl->Post([impl] {
    impl->shutting = true;
    impl->CloseAll();
  });
  return base::Ok();
}

void Server::CancelRequests() {
  Impl* impl = impl_.get();
  impl->Post([impl] {
    error_code ec;
    for (const auto& conn : impl->conns) {
      if (conn->up == nullptr) continue;
      // Set before the close, so that the read it breaks off is answered as cancelled and not sent
      // again. The browser's socket stays open for that answer.
      conn->cancelled = true;
      conn->up->socket().close(ec);
    }
  });
}

namespace beast_internal {

net::awaitable<error_code> WriteText(Conn& conn, unsigned version, bool keep, http::status status,
                                     const std::string& message) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = message + "\n";
  res.keep_alive(keep);
  // Needs the finished body, as it sets Content-Length from it.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(conn.down, res, net::as_tuple(net::use_awaitable));
  co_return ec;
}

}  // namespace beast_internal

}  // namespace kelvara::previewops
