// The WebSocket client on Boost.Beast. Beast and Asio stay inside this file:
// they are costly to compile and their types must not leak into callers.
#include "platform/websocket_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <exception>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/task.h"
#include "base/url.h"
#include "platform/websocket_client_proxy.h"

namespace kelvara::platform {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {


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

std::string EndpointText(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6()) {
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

base::Error NetErr(std::string text, bool timeout = false) {
  return base::Error::WithDetail(std::move(text), NetError{timeout});
}

// The text of a failed operation's error code, lower-case as Go prints
// operating-system errors.
std::string CodeText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::ErrnoError(ec.value()).Text();
  }
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// What a ws:// or wss:// URL asks for.
struct Target {
  bool tls = false;
  std::string host;         // to connect to, without IPv6 brackets
  std::string port;
  std::string host_header;  // as written in the URL
  std::string request_uri;
};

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
  if (url->host.empty() || url->Hostname().empty()) {
    return base::Unexpected("malformed ws or wss URL");
  }
  t.host = url->Hostname();
  t.port = url->Port();
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  t.host_header = url->host;
  t.request_uri = url->RequestURI();
  return t;
}

// Runs the I/O of one connection. Caller code never runs here.
class IoThread {
 public:
  IoThread() : work_(net::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IoThread() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  net::io_context& ioc() { return ioc_; }

 private:
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

std::string HeaderValue(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

const base::Error& ErrWebSocketBadHandshake() {
  static const base::Error* err = new base::Error("websocket: bad handshake");
  return *err;
}

base::Error MakeBadHandshakeError(WebSocketHandshakeResponse response) {
  return base::Error::WithDetail(ErrWebSocketBadHandshake().Text(), std::move(response),
                                 {ErrWebSocketBadHandshake()});
}

base::Error MakeWebSocketCloseError(int code, std::string text) {
  std::string msg = "websocket: close " + std::to_string(code) + CloseCodeText(code);
  if (!text.empty()) msg += ": " + text;
  return base::Error::WithDetail(std::move(msg), WebSocketCloseError{code, std::move(text)});
}

// The state shared by the caller threads and the I/O thread. The stream
// type differs between ws:// and wss://.
struct WebSocketConn::Impl {
  virtual ~Impl() = default;
  virtual base::Result<WebSocketMessage> Read() = 0;
  virtual base::Status Write(WebSocketMessageType type, std::string_view data) = 0;
  virtual base::Status Close() = 0;

  std::atomic<bool> compress_enabled{true};
  std::atomic<int64_t> write_timeout_ns{0};
  size_t compression_threshold = 1024;
  bool compression_negotiated = false;
  std::string remote_addr;
  std::string local_addr;
  WebSocketHandshakeResponse response;
};

namespace {

template <class NextLayer>
class ConnImpl final : public WebSocketConn::Impl {
 public:
  static constexpr bool kTLS = !std::is_same_v<NextLayer, tcp::socket>;

  explicit ConnImpl(const WebSocketDialOptions& options)
      : options_(options), write_timer_(io_.ioc()), resolver_(io_.ioc()) {
    compression_threshold = options.compression_threshold;
    write_timeout_ns = options.write_timeout.count();
  }

  ~ConnImpl() override {
    // Stop the I/O thread before the objects its handlers use go away; the
    // io_context outlives the stream.
    io_.Stop();
    ws_.reset();
  }

  // Opens the connection; blocks the caller.
  base::Status Open(const base::Context& ctx, const Target& target,
                    const std::optional<ProxyAddress>& proxy) {
    if constexpr (kTLS) {
      KV_RETURN_IF_ERROR(MakeTLSContext());
      ws_.emplace(io_.ioc(), *tls_);
    } else {
      ws_.emplace(io_.ioc());
    }
    base::Signal done;
    std::optional<base::Error> result;
    net::post(io_.ioc(), [&] {
      net::co_spawn(io_.ioc(), Dial(target, proxy), [&](std::exception_ptr ep, base::Status st) {
        // From here on an abort must not touch the opened connection.
        dial_finished_ = true;
        if (ep) {
          result = base::Error("websocket: dial failed unexpectedly");
        } else if (!st) {
          result = st.error();
        }
        done.Fire();
      });
    });
    // The context and the handshake limit abort the dial from outside by
    // closing what it waits on.
    std::function<bool()> stop = base::OnDone(ctx, [this, ctx] {
      std::optional<base::Error> err = ctx.Err();
      net::post(io_.ioc(), [this, err] {
        AbortDial(base::Wrap(err.value_or(base::ErrContextCanceled()), "websocket: dial"));
      });
    });
    if (options_.handshake_timeout.count() > 0) {
      net::post(io_.ioc(), [this] {
        write_timer_.expires_after(options_.handshake_timeout);
        write_timer_.async_wait([this](const error_code& ec) {
          if (ec) return;
          AbortDial(NetErr(DialOp() + ": i/o timeout", true));
        });
      });
    }
    done.Wait();
    stop();
    base::Signal timer_stopped;
    net::post(io_.ioc(), [&] {
      write_timer_.cancel();
      timer_stopped.Fire();
    });
    timer_stopped.Wait();
    if (result) return base::Unexpected(*result);
    return base::Ok();
  }

  base::Result<WebSocketMessage> Read() override {
    std::lock_guard<std::mutex> lock(read_mu_);
    if (read_err_) return base::Unexpected(*read_err_);
    base::Signal done;
    error_code ec;
    std::optional<base::Error> err;
    WebSocketMessage msg;
    net::post(io_.ioc(), [&] {
      ws_->async_read(read_buf_, [&](const error_code& e, size_t) {
        if (e) {
          err = MapError(e, "read");
        } else {
          msg.type = ws_->got_text() ? WebSocketMessageType::kText : WebSocketMessageType::kBinary;
          auto data = read_buf_.data();
          msg.data.assign(static_cast<const char*>(data.data()), data.size());
          read_buf_.consume(read_buf_.size());
        }
        done.Fire();
      });
    });
    done.Wait();
    if (err) {
      read_err_ = err;
      return base::Unexpected(*err);
    }
    return msg;
  }

  base::Status Write(WebSocketMessageType type, std::string_view data) override {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (write_err_) return base::Unexpected(*write_err_);
    bool compress = compress_enabled.load() && data.size() >= compression_threshold;
    auto timeout = std::chrono::nanoseconds(write_timeout_ns.load());
    base::Signal done;
    std::optional<base::Error> err;
    net::post(io_.ioc(), [&] {
      if (failure_) {
        err = *failure_;
        done.Fire();
        return;
      }
      ws_->text(type == WebSocketMessageType::kText);
      ws_->compress(compress);
      uint64_t seq = ++write_seq_;
      write_in_flight_ = true;
      if (timeout.count() > 0) {
        // The write's own timer: Beast's stream timer cannot be used while
        // a read is always pending.
        write_timer_.expires_after(timeout);
        write_timer_.async_wait([this, seq](const error_code& ec) {
          if (ec || !write_in_flight_ || seq != write_seq_) return;
          Fail(NetErr("write tcp " + local_addr + "->" + remote_addr + ": i/o timeout", true));
        });
      }
      ws_->async_write(net::buffer(data.data(), data.size()), [&](const error_code& e, size_t) {
        write_in_flight_ = false;
        write_timer_.cancel();
        // A time-out that fired as the write completed still broke the
        // connection: report it, as every later call will.
        if (e || failure_) err = failure_ ? *failure_ : MapError(e, "write");
        done.Fire();
      });
    });
    done.Wait();
    if (err) {
      write_err_ = err;
      return base::Unexpected(*err);
    }
    return base::Ok();
  }

  base::Status Close() override {
    {
      std::lock_guard<std::mutex> lock(close_mu_);
      if (closed_) {
        return base::Unexpected(NetErr("close tcp " + local_addr + "->" + remote_addr +
                                       ": use of closed network connection"));
      }
      closed_ = true;
    }
    net::post(io_.ioc(), [this] {
      Fail(NetErr("read tcp " + local_addr + "->" + remote_addr +
                  ": use of closed network connection"));
    });
    return base::Ok();
  }

 private:
  // The op name Go's dialer would print for a failure before the network
  // connection is up, and the read that follows once it is.
  std::string DialOp() const {
    if (local_addr.empty()) return "dial tcp " + dial_addr_;
    return "read tcp " + local_addr + "->" + remote_addr;
  }

  // On the I/O thread: ends a dial in progress with `err`.
  void AbortDial(base::Error err) {
    if (dial_finished_ || dial_abort_) return;
    dial_abort_ = std::move(err);
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  // On the I/O thread: breaks the connection with `cause` (the first cause
  // wins), which every pending and later read and write then reports.
  void Fail(base::Error cause) {
    if (!failure_) failure_ = std::move(cause);
    error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  base::Error MapError(const error_code& ec, std::string_view op) {
    if (failure_) return *failure_;
    if (ec == ws::error::closed) {
      if (op == "write") return base::Error("websocket: close sent");
      const ws::close_reason& reason = ws_->reason();
      int code = reason.code == ws::close_code::none ? 1005 : static_cast<int>(reason.code);
      return MakeWebSocketCloseError(code, std::string(reason.reason.c_str(), reason.reason.size()));
    }
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      if (op == "read") return MakeWebSocketCloseError(1006, base::ErrUnexpectedEOF().Text());
    }
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) {
      return base::Error("websocket: read limit exceeded");
    }
    if (ec.category() == ws::make_error_code(ws::error::closed).category()) {
      return base::Error("websocket: " + ec.message());
    }
    return NetErr(std::string(op) + " tcp " + local_addr + "->" + remote_addr + ": " + CodeText(ec));
  }

  base::Status MakeTLSContext() {
    tls_.emplace(ssl::context::tls_client);
    error_code ec;
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                      ssl::context::no_tlsv1_1, ec);
    tls_->set_default_verify_paths(ec);
    if (ec) return base::Unexpected("tls: loading the system trust store: " + CodeText(ec));
    if (!options_.extra_ca_pem.empty()) {
      tls_->add_certificate_authority(net::buffer(options_.extra_ca_pem), ec);
      if (ec) return base::Unexpected("tls: invalid extra certificate authority: " + CodeText(ec));
    }
    tls_->set_verify_mode(ssl::verify_peer);
    return base::Ok();
  }

  // A failure during the dial; an abort from outside takes precedence over
  // the error it caused.
  base::Error DialError(const error_code& ec, std::string text) {
    if (dial_abort_) return *dial_abort_;
    (void)ec;
    return NetErr(std::move(text));
  }

  net::awaitable<base::Status> Dial(Target target, std::optional<ProxyAddress> proxy) {
    error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    std::string connect_host = proxy ? proxy->host : target.host;
    std::string connect_port = proxy ? proxy->port : target.port;
    dial_addr_ = connect_host + ":" + connect_port;
    if (connect_host.find(':') != std::string::npos) dial_addr_ = "[" + connect_host + "]:" + connect_port;

    auto endpoints = co_await resolver_.async_resolve(connect_host, connect_port, token);
    if (ec || dial_abort_) {
      std::string why = ec == net::error::host_not_found || ec == net::error::host_not_found_try_again
                            ? "no such host"
                            : CodeText(ec);
      co_return base::Unexpected(DialError(ec, "dial tcp: lookup " + connect_host + ": " + why));
    }
    if (dial_abort_) co_return base::Unexpected(*dial_abort_);
    tcp::socket& sock = beast::get_lowest_layer(*ws_);
    tcp::endpoint ep = co_await net::async_connect(sock, endpoints, token);
    if (ec || dial_abort_) {
      co_return base::Unexpected(DialError(ec, "dial tcp " + dial_addr_ + ": connect: " + CodeText(ec)));
    }
    sock.set_option(tcp::no_delay(true), ec);
    remote_addr = EndpointText(ep);
    local_addr = EndpointText(sock.local_endpoint(ec));

    if (proxy) {
      base::Status st = co_await Connect(sock, target, *proxy);
      if (!st) co_return st;
    }

    if constexpr (kTLS) {
      SSL* native = ws_->next_layer().native_handle();
      error_code addr_ec;
      net::ip::make_address(target.host, addr_ec);
      bool is_ip = !addr_ec;
      if (!is_ip) {
        SSL_set_tlsext_host_name(native, target.host.c_str());
        SSL_set1_host(native, target.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
      }
      co_await ws_->next_layer().async_handshake(ssl::stream_base::client, token);
      if (ec || dial_abort_) {
        if (dial_abort_) co_return base::Unexpected(*dial_abort_);
        long verify = SSL_get_verify_result(native);
        if (verify != X509_V_OK) {
          co_return base::Unexpected(base::Error(std::string("tls: failed to verify certificate: ") +
                                                 X509_verify_cert_error_string(verify)));
        }
        co_return base::Unexpected(base::Error("tls: " + CodeText(ec)));
      }
    }

    ws::stream_base::timeout no_timeouts{ws::stream_base::none(), ws::stream_base::none(), false};
    ws_->set_option(no_timeouts);
    if (options_.enable_compression) {
      ws::permessage_deflate pmd;
      pmd.client_enable = true;
      pmd.server_no_context_takeover = true;
      pmd.client_no_context_takeover = true;
      pmd.compLevel = 1;
      ws_->set_option(pmd);
    }
    ws_->auto_fragment(false);
    ws_->read_message_max(options_.read_limit);
    ws_->set_option(ws::stream_base::decorator([this](ws::request_type& req) {
      req.erase(http::field::user_agent);
      if (!options_.bearer_token.empty()) {
        req.set(http::field::authorization, "Bearer " + options_.bearer_token);
      }
      for (const auto& [k, v] : options_.headers) req.insert(k, v);
    }));

    ws::response_type res;
    co_await ws_->async_handshake(res, target.host_header, target.request_uri, token);
    response.status_code = static_cast<int>(res.result_int());
    response.status = std::to_string(res.result_int()) + " " + std::string(res.reason());
    for (const auto& field : res) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (ec || dial_abort_) {
      if (dial_abort_) co_return base::Unexpected(*dial_abort_);
      if (res.result_int() != 0 && res.result_int() != 101) {
        response.body = res.body().substr(0, options_.handshake_body_limit);
        co_return base::Unexpected(MakeBadHandshakeError(response));
      }
      if (ec == ws::condition::handshake_failed) {
        co_return base::Unexpected(MakeBadHandshakeError(response));
      }
      co_return base::Unexpected(DialError(ec, DialOp() + ": " + CodeText(ec)));
    }
    compression_negotiated = false;
    for (const auto& [k, v] : response.headers) {
      if (EqualFold(k, "Sec-WebSocket-Extensions") && v.find("permessage-deflate") != std::string::npos) {
        compression_negotiated = true;
      }
    }
    co_return base::Ok();
  }

  // Opens a tunnel through an HTTP proxy with CONNECT.
  net::awaitable<base::Status> Connect(tcp::socket& sock, const Target& target,
                                       const ProxyAddress& proxy) {
    error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    std::string authority = target.host.find(':') != std::string::npos
                                ? "[" + target.host + "]:" + target.port
                                : target.host + ":" + target.port;
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy.has_user) {
      req += "Proxy-Authorization: Basic " + base::Base64StdEncode(proxy.username + ":" + proxy.password) + "\r\n";
    }
    req += "\r\n";
    co_await net::async_write(sock, net::buffer(req), token);
    if (ec || dial_abort_) {
      co_return base::Unexpected(DialError(ec, "write tcp " + local_addr + "->" + remote_addr + ": " + CodeText(ec)));
    }
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(sock, buf, parser, token);
    if (ec || dial_abort_) {
      co_return base::Unexpected(DialError(ec, "proxy: CONNECT " + authority + ": " + CodeText(ec)));
    }
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      co_return base::Unexpected(base::Error("proxy: CONNECT " + authority + ": " +
                                             std::to_string(res.result_int()) + " " +
                                             std::string(res.reason())));
    }
    if (buf.size() != 0) {
      co_return base::Unexpected(base::Error("proxy: CONNECT " + authority +
                                             ": unexpected data after the proxy's answer"));
    }
    co_return base::Ok();
  }

  WebSocketDialOptions options_;
  IoThread io_;  // declared before what its handlers use
  std::optional<ssl::context> tls_;
  std::optional<ws::stream<NextLayer>> ws_;
  net::steady_timer write_timer_;  // the handshake limit, then each write's limit
  tcp::resolver resolver_;
  beast::flat_buffer read_buf_;

  // I/O thread only.
  std::string dial_addr_;
  bool dial_finished_ = false;
  std::optional<base::Error> dial_abort_;
  std::optional<base::Error> failure_;
  uint64_t write_seq_ = 0;
  bool write_in_flight_ = false;

  std::mutex read_mu_;  // one reader at a time; guards read_err_
  std::optional<base::Error> read_err_;
  std::mutex write_mu_;  // one writer at a time; guards write_err_
  std::optional<base::Error> write_err_;
  std::mutex close_mu_;  // guards closed_
  bool closed_ = false;
};

}  // namespace

WebSocketConn::WebSocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConn::~WebSocketConn() {
  if (impl_) (void)impl_->Close();
}

base::Result<WebSocketMessage> WebSocketConn::ReadMessage() { return impl_->Read(); }

base::Status WebSocketConn::WriteMessage(WebSocketMessageType type, std::string_view data) {
  return impl_->Write(type, data);
}

void WebSocketConn::EnableWriteCompression(bool enable) { impl_->compress_enabled = enable; }

void WebSocketConn::SetWriteTimeout(std::chrono::nanoseconds timeout) {
  impl_->write_timeout_ns = timeout.count();
}

base::Status WebSocketConn::Close() { return impl_->Close(); }

bool WebSocketConn::CompressionNegotiated() const { return impl_->compression_negotiated; }

const std::string& WebSocketConn::RemoteAddr() const { return impl_->remote_addr; }

const WebSocketHandshakeResponse& WebSocketConn::Response() const { return impl_->response; }

base::Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const base::Context& ctx,
                                                           std::string_view url,
                                                           const WebSocketDialOptions& options) {
  KV_ASSIGN_OR_RETURN(Target target, ParseTarget(url));
  if (std::optional<base::Error> err = ctx.Err()) {
    return base::Unexpected(base::Wrap(*err, "websocket: dial"));
  }
  KV_ASSIGN_OR_RETURN(std::optional<ProxyAddress> proxy,
                      ProxyFromEnvironment(target.tls ? "https" : "http", target.host,
                                           target.port, options.env));
  if (proxy && proxy->scheme != "http") {
    return base::Unexpected("websocket: unsupported proxy scheme \"" + proxy->scheme + "\"");
  }
  try {
    std::shared_ptr<WebSocketConn::Impl> impl;
    base::Status st;
    if (target.tls) {
      auto conn = std::make_shared<ConnImpl<beast::ssl_stream<tcp::socket>>>(options);
      st = conn->Open(ctx, target, proxy);
      impl = conn;
    } else {
      auto conn = std::make_shared<ConnImpl<tcp::socket>>(options);
      st = conn->Open(ctx, target, proxy);
      impl = conn;
    }
    if (!st) return base::Unexpected(st.error());
    return std::make_unique<WebSocketConn>(std::move(impl));
  } catch (const std::exception& e) {
    return base::Unexpected(std::string("websocket: dial: ") + e.what());
  }
}

}  // namespace kelvara::platform
