// The WebSocket client's parts that do not depend on the stream type.
#include "platform/websocket_client.h"

#include <cctype>
#include <exception>

#include "base/task.h"
#include "base/url.h"
#include "platform/websocket_client_internal.h"

namespace kelvara::platform {
namespace websocket_internal {

// Comparing sizes first keeps b[i] in range. The casts matter because tolower is undefined for
// negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The brackets keep the port's colon apart from those inside an IPv6 address.
std::string EndpointText(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6()) {
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

base::Error NetErr(std::string text, bool timeout) {
  return base::Error::WithDetail(std::move(text), NetError{timeout});
}

// The text of a failed operation's error code, lower-case as Go prints
// operating-system errors.
std::string CodeText(const error_code& ec) {
  // These two categories carry errno values, so they share ErrnoError's wording. Other categories,
  // such as the resolver's, use their own message with just the first letter lowered: "End of
  // file" becomes "end of file".
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::ErrnoError(ec.value()).Text();
  }
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// Asks the proxy for a tunnel over an already connected socket and succeeds only on a 200 with
// nothing behind it. `abort` is a reference because it can be set while the coroutine is
// suspended, so it is read again after each await. The referenced arguments must outlive the
// coroutine; Dial awaits it in place, which ensures that.
net::awaitable<base::Status> ProxyTunnel(tcp::socket& sock, const Target& target, const ProxyAddress& proxy,
                                         const std::optional<base::Error>& abort, const std::string& local_addr,
                                         const std::string& remote_addr) {
  // An abort from outside takes precedence over the error it caused.
  auto fail = [&abort](std::string text) { return abort ? *abort : NetErr(std::move(text)); };
  error_code ec;
  // With this token a failed operation fills `ec` instead of throwing. The next operation
  // overwrites it, so test it before awaiting again.
  auto token = net::redirect_error(net::use_awaitable, ec);
  // An IPv6 host is held without brackets: "::1" with port "443" becomes "[::1]:443".
  std::string authority = target.host.find(':') != std::string::npos
                              ? "[" + target.host + "]:" + target.port
                              : target.host + ":" + target.port;
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.has_user) {
    req += "Proxy-Authorization: Basic " + base::Base64StdEncode(proxy.username + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  co_await net::async_write(sock, net::buffer(req), token);
  // An abort can arrive even though the write itself succeeded, so both are tested.
  if (ec || abort) {
    co_return base::Unexpected(fail("write tcp " + local_addr + "->" + remote_addr + ": " + CodeText(ec)));
  }
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(sock, buf, parser, token);
  if (ec || abort) {
    co_return base::Unexpected(fail("proxy: CONNECT " + authority + ": " + CodeText(ec)));
  }
  const auto& res = parser.get();
  // Any other status is the proxy's refusal and is reported with its code and reason, as a plain
  // error without a NetError detail.
  if (res.result_int() != 200) {
    co_return base::Unexpected(base::Error("proxy: CONNECT " + authority + ": " +
                                           std::to_string(res.result_int()) + " " +
                                           std::string(res.reason())));
  }
  // `buf` dies with this function, so bytes read past the header would be lost to the TLS or
  // WebSocket handshake that follows on the socket. Failing here keeps that stream from starting
  // in the middle.
  if (buf.size() != 0) {
    co_return base::Unexpected(base::Error("proxy: CONNECT " + authority +
                                           ": unexpected data after the proxy's answer"));
  }
  co_return base::Ok();
}

namespace {

// Each text starts with a space so that it can be appended directly. An unlisted code adds
// nothing: 4000 reads "websocket: close 4000".
const char* CloseCodeText(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}

// Splits the URL into what the dial needs: `host` and `port` for connecting, `host_header` and
// `request_uri` for the upgrade request.
base::Result<Target> ParseTarget(std::string_view raw) {
  base::Result<base::URL> url = base::ParseURL(raw);
  if (!url) return base::Unexpected(url.error());
  Target t;
  if (url->scheme == "ws") {
    t.tls = false;
  } else if (url->scheme == "wss") {
    t.tls = true;
  } else {
    return base::Unexpected("malformed ws or wss URL");
  }
  // A host part can be non-empty and still name no host, as in ":8080", so both are tested.
  if (url->host.empty() || url->Hostname().empty()) {
    return base::Unexpected("malformed ws or wss URL");
  }
  t.host = url->Hostname();
  t.port = url->Port();
  // The default port goes into `port` only; `host_header` keeps the host as the URL gave it.
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  t.host_header = url->host;
  t.request_uri = url->RequestURI();
  return t;
}

}  // namespace
}  // namespace websocket_internal

using websocket_internal::CloseCodeText;
using websocket_internal::EqualFold;

// A missing field and one with an empty value look the same to the caller.
std::string HeaderValue(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const base::Error& ErrWebSocketBadHandshake() {
  static const base::Error* err = new base::Error("websocket: bad handshake");
  return *err;
}

// The text equals the sentinel's; the status and body are found only in the detail.
base::Error MakeBadHandshakeError(WebSocketHandshakeResponse response) {
  return base::Error::WithDetail(ErrWebSocketBadHandshake().Text(), std::move(response),
                                 {ErrWebSocketBadHandshake()});
}

base::Error MakeWebSocketCloseError(int code, std::string text) {
  // The message has to be complete before `text` is moved into the detail below.
  std::string msg = "websocket: close " + std::to_string(code) + CloseCodeText(code);
  if (!text.empty()) msg += ": " + text;
  return base::Error::WithDetail(std::move(msg), WebSocketCloseError{code, std::move(text)});
}

WebSocketConn::WebSocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Tolerates a null impl_, which the other methods dereference unchecked. The status is dropped
// because the connection may already be closed.
WebSocketConn::~WebSocketConn() {
  if (impl_) (void)impl_->Close();
}

base::Result<WebSocketMessage> WebSocketConn::ReadMessage() { return impl_->Read(); }

// Turns the queued write into a blocking one: the callback sets the slot and this thread waits on
// it. Caller and callback share ownership of the slot, so neither can outlive it. Never call this
// from the receive hook or a write callback: the I/O thread would wait for a write that only it
// can do.
base::Status WebSocketConn::WriteMessage(WebSocketMessageType type, std::string_view data) {
  auto outcome = std::make_shared<base::StatusSlot>();
  impl_->Queue(type, std::string(data), std::nullopt, [outcome](const base::Status& st) { outcome->Set(st); });
  return outcome->Wait();
}

// Waits the same way as WriteMessage, so the same ban on the I/O thread holds.
base::Status WebSocketConn::WriteClose(int code, std::string_view reason) {
  auto outcome = std::make_shared<base::StatusSlot>();
  impl_->QueueClose(code, std::string(reason), [outcome](const base::Status& st) { outcome->Set(st); });
  return outcome->Wait();
}

void WebSocketConn::QueueMessage(WebSocketMessageType type, std::string data, std::optional<bool> compress,
                                 WebSocketWriteDone done) {
  impl_->Queue(type, std::move(data), compress, std::move(done));
}

void WebSocketConn::SetReceiveHook(WebSocketReceiveHook hook) { impl_->receive_hook = std::move(hook); }

void WebSocketConn::EnableWriteCompression(bool enable) { impl_->compress_enabled = enable; }

void WebSocketConn::SetWriteTimeout(std::chrono::nanoseconds timeout) {
  impl_->write_timeout_ns = timeout.count();
}

base::Status WebSocketConn::Close() { return impl_->Close(); }

bool WebSocketConn::CompressionNegotiated() const { return impl_->compression_negotiated; }

// Refers into the connection's state; copy it if it must outlive the connection.
const std::string& WebSocketConn::RemoteAddr() const { return impl_->remote_addr; }

const WebSocketHandshakeResponse& WebSocketConn::Response() const { return impl_->response; }

// Bad URLs, an ended context and unusable proxy settings are reported before a connection is
// opened. The choice between OpenTLS and OpenTCP follows the URL's scheme, not the proxy's.
base::Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const base::Context& ctx,
                                                           std::string_view url,
                                                           const WebSocketDialOptions& options) {
  KV_ASSIGN_OR_RETURN(websocket_internal::Target target, websocket_internal::ParseTarget(url));
  if (std::optional<base::Error> err = ctx.Err()) {
    return base::Unexpected(base::Wrap(*err, "websocket: dial"));
  }
  // The target's scheme picks the proxy variables: wss looks up "https", ws looks up "http".
  KV_ASSIGN_OR_RETURN(std::optional<ProxyAddress> proxy,
                      ProxyFromEnvironment(target.tls ? "https" : "http", target.host,
                                           target.port, options.env));
  // ProxyTunnel writes CONNECT in plain text on the TCP socket, so a proxy that expects another
  // protocol cannot be used.
  if (proxy && proxy->scheme != "http") {
    return base::Unexpected("websocket: unsupported proxy scheme \"" + proxy->scheme + "\"");
  }
  // Setup code may throw, for example from Boost; callers get an error value instead.
  try {
    KV_ASSIGN_OR_RETURN(std::shared_ptr<WebSocketConn::Impl> impl,
                        target.tls ? websocket_internal::OpenTLS(ctx, target, proxy, options)
                                   : websocket_internal::OpenTCP(ctx, target, proxy, options));
    return std::make_unique<WebSocketConn>(std::move(impl));
  } catch (const std::exception& e) {
    return base::Unexpected(std::string("websocket: dial: ") + e.what());
  }
}

}  // namespace kelvara::platform
