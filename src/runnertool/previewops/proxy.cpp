#include <string>
#include <utility>

#include "platform/tcp_keepalive.h"
#include "runnertool/previewops/beast_internal.h"

namespace kelvara::previewops::beast_internal {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kDialKeepAlive = std::chrono::seconds(30);

net::awaitable<error_code> Connect(beast::tcp_stream& stream, const tcp::endpoint& endpoint) {
  stream.expires_after(kDialTimeout);
  auto [ec] = co_await stream.async_connect(endpoint, net::as_tuple(net::use_awaitable));
  stream.expires_never();
  if (ec == beast::error::timeout) ec = net::error::timed_out;
  co_return ec;
}

// IPv4 first; [::1] only when 127.0.0.1 refused the connection.
net::awaitable<Outcome> Dial(Conn& conn, beast::tcp_stream& up, int port) {
  auto p = static_cast<unsigned short>(port);
  const tcp::endpoint v4_at(net::ip::address_v4::loopback(), p);
  auto v4 = co_await Connect(up, v4_at);
  if (!v4) {
    (void)platform::SetTCPKeepAlive(up.socket().native_handle(), kDialKeepAlive);
    co_return Outcome{};
  }
  auto v4_text = "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: " + ErrText(v4);
  if (v4 != net::error::connection_refused) {
    co_return Outcome{conn.cancelled ? Failure::kCancelled : Failure::kOther, v4_text};
  }
  error_code ec;
  up.socket().close(ec);
  const tcp::endpoint v6_at(net::ip::address_v6::loopback(), p);
  auto v6 = co_await Connect(up, v6_at);
  if (!v6) {
    (void)platform::SetTCPKeepAlive(up.socket().native_handle(), kDialKeepAlive);
    co_return Outcome{};
  }
  if (conn.cancelled) co_return Outcome{Failure::kCancelled, ErrText(v6)};
  co_return Outcome{Failure::kNothingListening,
                    "nothing is listening on port " + std::to_string(port) + " (127.0.0.1: " + v4_text +
                        "; [::1]: dial tcp [::1]:" + std::to_string(port) + ": connect: " + ErrText(v6) + ")"};
}

// Sets `up` as the connection's app side while it lives.
struct UpGuard {
  Conn& conn;
  UpGuard(Conn& c, beast::tcp_stream& up) : conn(c) { conn.up = &up; }
  ~UpGuard() { conn.up = nullptr; }
  UpGuard(const UpGuard&) = delete;
  UpGuard& operator=(const UpGuard&) = delete;
};

bool Idempotent(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::options ||
         method == http::verb::trace;
}

}  // namespace

struct BrowserWatch::State {
  explicit State(Conn& c) : conn(c) {}
  Conn& conn;
  bool active = false;
  net::cancellation_signal stop;
};

namespace {

void Arm(const std::shared_ptr<BrowserWatch::State>& state) {
  auto& socket = state->conn.down.socket();
  socket.async_wait(tcp::socket::wait_read,
                    net::bind_cancellation_slot(state->stop.slot(), [state](const error_code& waited) {
                      if (waited || !state->active) return;
                      error_code ec;
                      std::size_t n = PeekByte(state->conn.down.socket(), ec);
                      if (ec == net::error::would_block) {
                        Arm(state);
                        return;
                      }
                      state->active = false;
                      if (n > 0) return;  // the browser's next request
                      state->conn.cancelled = true;
                      if (state->conn.up != nullptr) state->conn.up->socket().close(ec);
                    }));
}

}  // namespace

BrowserWatch::BrowserWatch(Conn& conn) : state_(std::make_shared<State>(conn)) {}

void BrowserWatch::Start() {
  if (state_->active) return;
  state_->active = true;
  Arm(state_);
}

void BrowserWatch::Stop() {
  if (!state_->active) return;
  state_->active = false;
  state_->stop.emit(net::cancellation_type::terminal);
}

net::awaitable<bool> ProxyRequest(const logging::Logger& logger, Conn& conn, beast::flat_buffer& buffer,
                                  RequestParser& parser, int port, const std::string& preview_host) {
  auto& req = parser.get();
  const unsigned version = req.version();
  const bool keep = req.keep_alive();
  // Without a body the request can be sent again.
  const bool bodyless = parser.is_done();

  // The request as the app sees it.
  auto tokens = ConnectionTokens(req);
  bool upgrade = tokens.contains("upgrade") && req.count(http::field::upgrade) > 0;
  bool expect_continue = beast::iequals(req[http::field::expect], "100-continue");
  http::request<http::buffer_body> out;
  out.method_string(req.method_string());
  out.target(req.target());
  out.version(11);
  for (const auto& field : req) {
    auto name = Lowered(field.name_string());
    if (IsHopByHop(name) || tokens.contains(name) || IsGatewayHeader(name) || name == "host" ||
        name == "forwarded" || name.starts_with("x-forwarded-") || (expect_continue && name == "expect")) {
      continue;
    }
    out.insert(field.name_string(), field.value());
  }
  out.set(http::field::host, "localhost:" + std::to_string(port));
  if (!preview_host.empty()) out.set("X-Forwarded-Host", preview_host);
  out.set("X-Forwarded-Proto", "https");
  if (upgrade) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, req[http::field::upgrade]);
  }
  if (parser.chunked()) {
    out.chunked(true);
  } else if (parser.content_length()) {
    out.content_length(*parser.content_length());
  }

  BrowserWatch watch(conn);
  if (bodyless) watch.Start();
  bool continued = false;
  for (;;) {
    auto up = conn.pool.Take(port);
    if (up == nullptr) {
      up = std::make_shared<Upstream>(conn.down.get_executor());
      up->port = port;
      UpGuard dialing(conn, up->stream);
      auto dialed = co_await Dial(conn, up->stream, port);
      if (dialed.failure != Failure::kNone) {
        watch.Stop();
        co_await AnswerFailure(logger, conn, version, port, dialed);
        co_return false;
      }
    }
    UpGuard guard(conn, up->stream);
    if (expect_continue && !bodyless && !continued) {
      // The browser waits for this before it sends the body.
      continued = true;
      http::response<http::empty_body> cont{http::status::continue_, version};
      (void)co_await http::async_write(conn.down, cont, net::as_tuple(net::use_awaitable));
    }

    http::serializer<true, http::buffer_body> request_writer{out};
    auto sent = co_await Relay(conn.down, buffer, parser, up->stream, out, request_writer);
    if (sent.read) {
      const Outcome failed{Failure::kCancelled, ErrText(sent.read)};
      co_await AnswerFailure(logger, conn, version, port, failed);
      co_return false;
    }
    if (sent.write) {
      if (up->reused && bodyless && !conn.cancelled) continue;
      watch.Stop();
      const Outcome failed{conn.cancelled ? Failure::kCancelled : Failure::kOther, ErrText(sent.write)};
      co_await AnswerFailure(logger, conn, version, port, failed);
      co_return false;
    }
    watch.Start();

    const RequestSide side{version, keep,    upgrade, req.method() == http::verb::head,
                           up->reused && bodyless && Idempotent(req.method()), port, preview_host};
    auto next = co_await ForwardResponse(logger, conn, up, buffer, side, watch);
    if (next == Next::kRetry) continue;
    co_return next == Next::kKeep;
  }
}

}  // namespace kelvara::previewops::beast_internal
