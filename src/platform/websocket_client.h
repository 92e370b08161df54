// A WebSocket client connection (RFC 6455) over TCP or TLS, with
// per-message deflate, HTTP proxies taken from the environment and a time
// limit on every write.
//
// The connection is blocking for its callers: one caller thread at a time
// reads, any number of caller threads write (serialised inside). The network
// work runs on one I/O thread owned by the connection; of the callers' code
// it runs only the write-outcome callbacks and the receive hook, which must
// not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvara::platform {

// HTTP header fields in the order given or received.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first field called `name` (case-insensitive), or "".
std::string HeaderValue(const HTTPHeaders& headers, std::string_view name);

enum class WebSocketMessageType { kText = 1, kBinary = 2 };

struct WebSocketMessage {
  WebSocketMessageType type = WebSocketMessageType::kText;
  std::string data;
};

// Detail of the error that ends a connection the peer closed: the close
// frame's code and reason, or code 1006 with the text "unexpected EOF" when
// the network connection ended without a close frame. The error's text is
// "websocket: close 1008 (policy violation): reason".
struct WebSocketCloseError {
  int code = 0;
  std::string text;
};

// Detail of a network error (Go's net.Error); `timeout` is true when a time
// limit ended the operation ("i/o timeout").
struct NetError {
  bool timeout = false;
};

// Detail of ErrWebSocketBadHandshake: the server's HTTP answer to an opening
// handshake it refused (or answered wrongly). `body` holds at most the first
// WebSocketDialOptions::handshake_body_limit bytes.
struct WebSocketHandshakeResponse {
  int status_code = 0;
  std::string status;  // "401 Unauthorized"
  HTTPHeaders headers;
  std::string body;
};

// "websocket: bad handshake"; the error returned by a refused handshake wraps
// this sentinel and carries a WebSocketHandshakeResponse.
const base::Error& ErrWebSocketBadHandshake();

// An error wrapping ErrWebSocketBadHandshake with `response` as its detail.
base::Error MakeBadHandshakeError(WebSocketHandshakeResponse response);

// Builds the error a read returns for a received close frame (or, with code
// 1006 and text "unexpected EOF", for an abrupt end).
base::Error MakeWebSocketCloseError(int code, std::string text);

// Learns the outcome of one queued write: called once, on the I/O thread
// (or at once, on the caller's thread, when the connection has already
// failed). It must not block.
using WebSocketWriteDone = std::function<void(const base::Status& st)>;

// Offered each message that arrives while a reader waits in ReadMessage
// with nothing queued before it; true when it took the message, which is
// then never read. It runs on the I/O thread, where every read and write
// of the connection is done: it must not block or wait for a write.
using WebSocketReceiveHook = std::function<bool(WebSocketMessage& msg)>;

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct WebSocketDialOptions {
  // Sent as "Authorization: Bearer <token>" when not empty.
  std::string bearer_token;
  // Further handshake header fields, sent as given.
  HTTPHeaders headers;
  // PEM certificates trusted for wss:// besides the system's trust store.
  std::string extra_ca_pem;
  // Limit on the whole opening: proxy, TCP, TLS and HTTP upgrade.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(45);
  // Limit on each write, counted from the moment the frame is handed to the
  // network; zero means none. SetWriteTimeout changes it later.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(5);
  // Offer per-message deflate (without context takeover).
  bool enable_compression = true;
  // With compression negotiated and enabled, messages of at least this many
  // bytes are compressed and smaller ones are not.
  std::size_t compression_threshold = 1024;
  // How much of a refused handshake's body is kept.
  std::size_t handshake_body_limit = 1024;
  // Largest message accepted from the peer; zero means no limit.
  std::size_t read_limit = 0;
  // Where the proxy variables are read; the process environment when empty.
  EnvLookup env;
};

// One open WebSocket connection. Destroy it only when no thread is inside
// one of its calls; destruction closes the network connection.
class WebSocketConn {
 public:
  struct Impl;
  explicit WebSocketConn(std::shared_ptr<Impl> impl);
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // Blocks until the next data message arrives (control frames are answered
  // on the way). One reader at a time. Once a read has failed every later
  // read returns the same error. Errors: a WebSocketCloseError when the peer
  // closed (1006 "unexpected EOF" for an abrupt end), the write time-out
  // that broke the connection, or a NetError.
  base::Result<WebSocketMessage> ReadMessage();

  // Sends one message and blocks until it is handed to the network, the
  // write time-out passes (the connection is then closed and every later
  // read and write fails with that time-out: "write tcp A->B: i/o
  // timeout", a NetError with `timeout` set) or the connection fails.
  // Thread-safe; writes go out one at a time in call order.
  base::Status WriteMessage(WebSocketMessageType type, std::string_view data);
  // WriteMessage without the wait: queues the message behind those queued
  // before it and tells `done` (when set) its outcome. With `compress` set
  // it decides this message's compression in place of
  // EnableWriteCompression; the threshold still applies. The write's time
  // limit is the one set when it was queued.
  void QueueMessage(WebSocketMessageType type, std::string data, std::optional<bool> compress,
                    WebSocketWriteDone done);

  // Sends a close frame with `code` and `reason` behind the messages queued
  // before it and blocks as WriteMessage does. The network connection stays
  // open until Close() or the peer's answer ends it.
  base::Status WriteClose(int code, std::string_view reason);

  // Installs the receive hook; call it before the first ReadMessage, once.
  void SetReceiveHook(WebSocketReceiveHook hook);

  // Switches compression of the following messages on or off (it is on
  // after the dial); messages below the threshold are never compressed.
  void EnableWriteCompression(bool enable);
  // The limit of each following write; zero means none.
  void SetWriteTimeout(std::chrono::nanoseconds timeout);

  // Closes the network connection at once, without a close frame, waking
  // any blocked read or write. A second close fails with "use of closed
  // network connection".
  base::Status Close();

  // True when per-message deflate was negotiated.
  bool CompressionNegotiated() const;
  // The peer's address, "127.0.0.1:8080" ("[::1]:8080"); the proxy's when
  // one was used.
  const std::string& RemoteAddr() const;
  // The server's accepting response (status 101) with its header fields.
  const WebSocketHandshakeResponse& Response() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a connection to a ws:// or wss:// URL. The context bounds the
// opening only; its end fails the dial with an error wrapping its Err().
// A refused handshake returns an error wrapping ErrWebSocketBadHandshake
// with the server's answer as detail; a handshake time-out is a NetError
// with `timeout` set.
base::Result<std::unique_ptr<WebSocketConn>> DialWebSocket(
    const base::Context& ctx, std::string_view url,
    const WebSocketDialOptions& options);

}  // namespace kelvara::platform
