/*
 * Carries the app's answer back to the browser, or writes a 502 when none can be had.
 * ForwardResponse reads answer headers from the app, passes interim answers on, filters and
 * reframes the final one, then relays its body or tunnels an upgrade. Its result tells the caller
 * whether the browser's connection goes on, ends, or the request is to be sent again.
 * AnswerFailure turns an Outcome into a log line and a closing 502. The string helpers decide
 * which headers belong to one hop and how errors read.
 */
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "runnertool/previewops/beast_internal.h"

namespace kelvara::previewops::beast_internal {

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;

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

}  // namespace

// ASCII letters only, whatever the locale: "X-Custom" becomes "x-custom", and bytes outside A to Z
// stay as they are.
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
  // The name is lowered before the lookup, so a key added to the set with a capital letter would
  // never match.
  return kHop.contains(Lowered(name));
}

// The header names a Connection header lists, lower-cased.
std::set<std::string, std::less<>> ConnectionTokens(const http::fields& fields) {
  std::set<std::string, std::less<>> out;
  // Beast keeps fields of one name next to each other, so the walk can end at the first other
  // name. "Connection: close, X-Trace" yields "close" and "x-trace".
  for (auto it = fields.find(http::field::connection); it != fields.end() && it->name() == http::field::connection;
       ++it) {
    for (auto token : http::token_list(it->value())) out.insert(Lowered(std::string_view(token.data(), token.size())));
  }
  return out;
}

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


net::awaitable<Next> ForwardResponse(const logging::Logger& logger, Conn& conn, std::shared_ptr<Upstream> up_conn,
                                     beast::flat_buffer& buffer, const RequestSide& side, BrowserWatch& watch) {
  const unsigned version = side.version;
  const int port = side.port;
  const std::string& preview_host = side.preview_host;
  bool keep = side.keep;
  beast::tcp_stream& up = up_conn->stream;
  // The app's answer; interim answers other than 101 are passed on first.
  beast::flat_buffer up_buffer;
  // A parser reads one message, so each round builds a new one. up_buffer outlives them because it
  // may already hold the start of the next answer.
  std::optional<http::response_parser<http::buffer_body>> response;
  // Set once an interim answer has come: the app then has the request, and sending it again could
  // run it twice.
  bool answered = false;
  for (;;) {
    response.emplace();
    response->header_limit(kHeaderLimit);
    response->body_limit(boost::none);
    // An answer to HEAD may give a Content-Length with no body after it; without the skip the
    // parser would wait for those bytes.
    if (side.head) response->skip(true);
    auto [ec, n] = co_await http::async_read_header(up, up_buffer, *response, net::as_tuple(net::use_awaitable));
    if (ec) {
      // A kept connection the app closed before this request reached it.
      bool closed = ec == http::error::end_of_stream || ec == net::error::connection_reset;
      if (side.retry && closed && !answered && !conn.cancelled) co_return Next::kRetry;
      watch.Stop();
      // CancelRequests sets the flag before it closes the app's socket, so the read error that
      // follows is told apart from an app that failed.
      const Outcome failed{conn.cancelled ? Failure::kCancelled : Failure::kOther, ErrText(ec)};
      co_await AnswerFailure(logger, conn, version, port, failed);
      co_return Next::kClose;
    }
    int status = response->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
    answered = true;
    http::response<http::empty_body> interim{response->get().result(), version};
    for (const auto& field : response->get()) interim.insert(field.name_string(), field.value());
    auto [wec, wn] = co_await http::async_write(conn.down, interim, net::as_tuple(net::use_awaitable));
    if (wec) co_return Next::kClose;
  }
  watch.Stop();

  const auto& res = response->get();
  const int status = res.result_int();
  auto res_tokens = ConnectionTokens(res);
  http::response<http::buffer_body> back;
  back.version(version);
  back.result(res.result_int());
  back.reason(res.reason());
  for (const auto& field : res) {
    auto name = Lowered(field.name_string());
    // With "Connection: X-Trace" from the app, both that field and "X-Trace: 1" are dropped.
    if (IsHopByHop(name) || res_tokens.contains(name)) continue;
    if (name == "location" && !preview_host.empty()) {
      back.insert(field.name_string(), RewriteLocation(field.value(), port, preview_host));
      continue;
    }
    back.insert(field.name_string(), field.value());
  }

  if (status == 101) {
    if (!side.upgrade) co_return Next::kClose;
    // The loop above dropped both fields as hop-by-hop, yet the browser needs them to accept the
    // switch.
    back.set(http::field::connection, "Upgrade");
    back.set(http::field::upgrade, res[http::field::upgrade]);
    http::response<http::empty_body> switching{std::move(back.base())};
    auto [wec, wn] = co_await http::async_write(conn.down, switching, net::as_tuple(net::use_awaitable));
    if (wec) co_return Next::kClose;
    // Either buffer may hold bytes read past the headers. Both go along, or the first bytes of the
    // new protocol would be lost.
    co_await Tunnel(conn.down.socket(), buffer, up.socket(), up_buffer);
    co_return Next::kClose;
  }

  // These answers get no framing of their own. A Content-Length from the app was already copied
  // above, so a HEAD still tells the size.
  bool no_body = side.head || status == 204 || status == 304 || status < 200;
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
  // Comes after the framing choice, which may have turned `keep` off for a body that ends with the
  // connection.
  back.keep_alive(keep);
  http::serializer<false, http::buffer_body> response_writer{back};
  auto relayed = co_await Relay(up, up_buffer, *response, conn.down, back, response_writer);
  // Part of the answer may already be with the browser, so no error page can follow, and the app's
  // connection stays out of the pool.
  if (relayed.read || relayed.write) co_return Next::kClose;
  // Read to its end, the connection can serve the next request to the app.
  if (response->keep_alive() && up_buffer.size() == 0) conn.pool.Put(up_conn);
  // The two sides are judged apart: the app's connection can be back in the pool while the
  // browser's closes.
  co_return keep ? Next::kKeep : Next::kClose;
}

}  // namespace kelvara::previewops::beast_internal
