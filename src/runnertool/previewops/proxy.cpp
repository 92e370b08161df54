#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "runnertool/previewops/beast_internal.h"

namespace kelvara::previewops::beast_internal {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr std::uint32_t kHeaderLimit = 1 << 20;

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// As Go prints network errors.
std::string ErrText(const error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message) return "EOF";
  return Lowered(ec.message());
}

// Headers of one hop only (RFC 9110 §7.6.1), never passed on.
bool IsHopByHop(std::string_view name) {
  static const std::set<std::string, std::less<>> kHop{"connection",          "proxy-connection", "keep-alive",
                                                       "proxy-authenticate",  "proxy-authorization",
                                                       "te",                  "trailer",
                                                       "transfer-encoding",   "upgrade"};
  return kHop.contains(Lowered(name));
}

// The header names a Connection header lists, lower-cased.
std::set<std::string, std::less<>> ConnectionTokens(const http::fields& fields) {
  std::set<std::string, std::less<>> out;
  for (auto it = fields.find(http::field::connection); it != fields.end() && it->name() == http::field::connection;
       ++it) {
    for (auto token : http::token_list(it->value())) out.insert(Lowered(std::string_view(token.data(), token.size())));
  }
  return out;
}

enum class Failure { kNone, kCancelled, kNothingListening, kOther };

struct Outcome {
  Failure failure = Failure::kNone;
  std::string error;
};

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
  if (!v4) co_return Outcome{};
  auto v4_text = "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: " + ErrText(v4);
  if (v4 != net::error::connection_refused) {
    co_return Outcome{conn.cancelled ? Failure::kCancelled : Failure::kOther, v4_text};
  }
  error_code ec;
  up.socket().close(ec);
  const tcp::endpoint v6_at(net::ip::address_v6::loopback(), p);
  auto v6 = co_await Connect(up, v6_at);
  if (!v6) co_return Outcome{};
  if (conn.cancelled) co_return Outcome{Failure::kCancelled, ErrText(v6)};
  co_return Outcome{Failure::kNothingListening,
                    "nothing is listening on port " + std::to_string(port) + " (127.0.0.1: " + v4_text +
                        "; [::1]: dial tcp [::1]:" + std::to_string(port) + ": connect: " + ErrText(v6) + ")"};
}

struct RelayEnd {
  error_code read;
  error_code write;
};

// Streams the message that `parser` is reading from `in` (its header read)
// to `out` through `serializer` of `message`, in pieces of 16 KiB.
template <bool isRequest>
net::awaitable<RelayEnd> Relay(beast::tcp_stream& in, beast::flat_buffer& buffer,
                               http::parser<isRequest, http::buffer_body>& parser, beast::tcp_stream& out,
                               http::message<isRequest, http::buffer_body>& message,
                               http::serializer<isRequest, http::buffer_body>& serializer) {
  std::array<char, 16 * 1024> piece{};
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

// Copies bytes from `from` to `to` until either side ends, then closes both.
net::awaitable<void> Pipe(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> piece{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(piece), net::as_tuple(net::use_awaitable));
    if (n > 0) {
      auto [wec, wn] = co_await net::async_write(to, net::buffer(piece.data(), n), net::as_tuple(net::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
  error_code ec;
  from.close(ec);
  to.close(ec);
}

net::awaitable<error_code> WriteAll(tcp::socket& to, const beast::flat_buffer& buffer) {
  if (buffer.size() == 0) co_return error_code{};
  auto [ec, n] = co_await net::async_write(to, buffer.data(), net::as_tuple(net::use_awaitable));
  co_return ec;
}

net::awaitable<void> WritePage(Conn& conn, unsigned version, const std::string& title, const std::string& message) {
  http::response<http::string_body> res{http::status::bad_gateway, version};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = PageHTML(title, message);
  res.keep_alive(false);
  res.prepare_payload();
  (void)co_await http::async_write(conn.down, res, net::as_tuple(net::use_awaitable));
}

// The answer to a request that could not be delivered; the connection
// then ends, its request not fully read.
net::awaitable<void> AnswerFailure(const logging::Logger& logger, Conn& conn, unsigned version, int port,
                                   const Outcome& outcome) {
  switch (outcome.failure) {
    case Failure::kNone:
      break;
    case Failure::kCancelled: {
      logger.Debug("preview request ended by the browser", {{"event", "preview_forward_cancelled"}, {"port", port}});
      http::response<http::empty_body> res{http::status::bad_gateway, version};
      res.keep_alive(false);
      res.prepare_payload();
      (void)co_await http::async_write(conn.down, res, net::as_tuple(net::use_awaitable));
      break;
    }
    case Failure::kNothingListening: {
      logger.Debug("preview forwarder found nothing listening",
                   {{"event", "preview_forward_failed"}, {"failure_code", "nothing_listening"}, {"port", port}});
      const std::string title = "Nothing is listening on port " + std::to_string(port);
      const std::string message = title + " in this sandbox. Start the server, then reload this page.";
      co_await WritePage(conn, version, title, message);
      break;
    }
    case Failure::kOther: {
      logger.Warn("preview forwarder could not reach the app", {{"event", "preview_forward_failed"},
                                                                {"failure_code", "app_unreachable"},
                                                                {"port", port},
                                                                {"error", outcome.error}});
      const std::string title = "Port " + std::to_string(port) + " did not answer";
      const std::string message = "The server on port " + std::to_string(port) + " in this sandbox did not answer.";
      co_await WritePage(conn, version, title, message);
      break;
    }
  }
}

// Sets `up` as the connection's app side while it lives.
struct UpGuard {
  Conn& conn;
  UpGuard(Conn& c, beast::tcp_stream& up) : conn(c) { conn.up = &up; }
  ~UpGuard() { conn.up = nullptr; }
  UpGuard(const UpGuard&) = delete;
  UpGuard& operator=(const UpGuard&) = delete;
};

}  // namespace

net::awaitable<bool> ProxyRequest(const logging::Logger& logger, Conn& conn, beast::flat_buffer& buffer,
                                  RequestParser& parser, int port, const std::string& preview_host) {
  auto& req = parser.get();
  const unsigned version = req.version();
  bool keep = req.keep_alive();
  beast::tcp_stream up(conn.down.get_executor());
  UpGuard guard(conn, up);

  auto dialed = co_await Dial(conn, up, port);
  if (dialed.failure != Failure::kNone) {
    co_await AnswerFailure(logger, conn, version, port, dialed);
    co_return false;
  }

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
  if (expect_continue && !parser.is_done()) {
    // The browser waits for this before it sends the body.
    http::response<http::empty_body> cont{http::status::continue_, version};
    (void)co_await http::async_write(conn.down, cont, net::as_tuple(net::use_awaitable));
  }

  http::serializer<true, http::buffer_body> request_writer{out};
  auto sent = co_await Relay(conn.down, buffer, parser, up, out, request_writer);
  if (sent.read) {
    const Outcome failed{Failure::kCancelled, ErrText(sent.read)};
    co_await AnswerFailure(logger, conn, version, port, failed);
    co_return false;
  }
  if (sent.write) {
    const Outcome failed{conn.cancelled ? Failure::kCancelled : Failure::kOther, ErrText(sent.write)};
    co_await AnswerFailure(logger, conn, version, port, failed);
    co_return false;
  }

  // The app's answer; interim answers other than 101 are passed on first.
  beast::flat_buffer up_buffer;
  std::optional<http::response_parser<http::buffer_body>> response;
  for (;;) {
    response.emplace();
    response->header_limit(kHeaderLimit);
    response->body_limit(boost::none);
    if (req.method() == http::verb::head) response->skip(true);
    auto [ec, n] = co_await http::async_read_header(up, up_buffer, *response, net::as_tuple(net::use_awaitable));
    if (ec) {
      const Outcome failed{conn.cancelled ? Failure::kCancelled : Failure::kOther, ErrText(ec)};
    co_await AnswerFailure(logger, conn, version, port, failed);
      co_return false;
    }
    int status = response->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
    http::response<http::empty_body> interim{response->get().result(), version};
    for (const auto& field : response->get()) interim.insert(field.name_string(), field.value());
    auto [wec, wn] = co_await http::async_write(conn.down, interim, net::as_tuple(net::use_awaitable));
    if (wec) co_return false;
  }

  const auto& res = response->get();
  const int status = res.result_int();
  auto res_tokens = ConnectionTokens(res);
  http::response<http::buffer_body> back;
  back.version(version);
  back.result(res.result_int());
  back.reason(res.reason());
  for (const auto& field : res) {
    auto name = Lowered(field.name_string());
    if (IsHopByHop(name) || res_tokens.contains(name)) continue;
    if (name == "location" && !preview_host.empty()) {
      back.insert(field.name_string(), RewriteLocation(field.value(), port, preview_host));
      continue;
    }
    back.insert(field.name_string(), field.value());
  }

  if (status == 101) {
    if (!upgrade) co_return false;
    back.set(http::field::connection, "Upgrade");
    back.set(http::field::upgrade, res[http::field::upgrade]);
    http::response<http::empty_body> switching{std::move(back.base())};
    auto [wec, wn] = co_await http::async_write(conn.down, switching, net::as_tuple(net::use_awaitable));
    if (wec) co_return false;
    // Bytes either side sent past its header go first.
    if (co_await WriteAll(conn.down.socket(), up_buffer)) co_return false;
    if (co_await WriteAll(up.socket(), buffer)) co_return false;
    buffer.consume(buffer.size());
    co_await (Pipe(conn.down.socket(), up.socket()) && Pipe(up.socket(), conn.down.socket()));
    co_return false;
  }

  bool no_body = req.method() == http::verb::head || status == 204 || status == 304 || status < 200;
  if (!no_body) {
    if (response->chunked()) {
      back.chunked(true);
    } else if (response->content_length()) {
      back.content_length(*response->content_length());
    } else if (version >= 11) {
      back.chunked(true);
    } else {
      keep = false;  // the end of the body is the end of the connection
    }
  }
  back.keep_alive(keep);
  http::serializer<false, http::buffer_body> response_writer{back};
  auto relayed = co_await Relay(up, up_buffer, *response, conn.down, back, response_writer);
  if (relayed.read || relayed.write) co_return false;
  co_return keep;
}

}  // namespace kelvara::previewops::beast_internal
