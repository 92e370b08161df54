// The signed client of the service's device API: plain HTTPS requests with
// JSON bodies and the WebSocket of a served folder, each carrying this
// machine's Authorization header.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "device/private_key.h"
#include "platform/http_client.h"
#include "platform/websocket_client.h"

namespace kelvara::device {

// At most this much of an answer's body is read; the rest is dropped.
inline constexpr std::size_t kMaxAnswerBody = 4 << 20;
// At most this much of a refused WebSocket opening's body is kept.
inline constexpr std::size_t kMaxRefusalBody = 64 << 10;
inline constexpr std::chrono::seconds kDialHandshakeTimeout{15};

// An answer of the service: any status, and the body read.
struct DeviceResponse {
  int status_code = 0;
  std::string body;
};

// What Dial ends with. `status_code` is 0 when no HTTP answer arrived.
struct DialResult {
  std::unique_ptr<platform::WebSocketConn> conn;  // set exactly on success
  int status_code = 0;
  std::string body;  // the refused opening's body (at most kMaxRefusalBody)
  std::optional<base::Error> error;
};

// A value; copies share the HTTP client. Holds no state between requests
// (each gets a fresh nonce and time), so one Client may be used from
// several threads at once.
struct Client {
  std::string server;  // base address of the service, e.g. an https origin
  std::string device_id;
  PrivateKey key;
  // The HTTP client of Send (DefaultHTTPClient() when null). For Dial it
  // gives the proxy choice and trusted CAs; without one Dial connects
  // directly with the system's CAs.
  std::shared_ptr<platform::HTTPClient> http;
  // The clock; the current time when empty.
  std::function<base::Time()> now;

  base::Result<DeviceResponse> Get(const base::Context& ctx, std::string_view path) const {
    return Send(ctx, "GET", path, std::nullopt);
  }
  // Sends the JSON encoding of `payload`; an encoding failure is returned
  // unchanged.
  template <typename T>
  base::Result<DeviceResponse> Post(const base::Context& ctx, std::string_view path, const T& payload) const {
    KV_ASSIGN_OR_RETURN(std::string body, base::Encode(payload));
    return Send(ctx, "POST", path, std::move(body));
  }

  // Sends one signed request to Server + path (joined as they are) with
  // "Content-Type: application/json", and answers the status and up to
  // kMaxAnswerBody bytes of the body, whatever the status. Fails only when
  // no answer arrived ("kelvara could not be reached: %w", with the cause
  // of the HTTP client's URL error) or its body could not be read
  // ("kelvara's answer was cut short: %w"); a URL that does not parse or a
  // nonce that cannot be drawn fails with that error unchanged.
  base::Result<DeviceResponse> Send(const base::Context& ctx, std::string_view method, std::string_view path,
                                    std::optional<std::string> body) const;

  // Opens the signed WebSocket at Server (one trailing "/" removed) + path,
  // http turned into ws and https into wss; another scheme fails with
  // "<server> is not a kelvara address". The opening carries only the
  // Authorization header, asks for no compression and must finish within
  // kDialHandshakeTimeout. A refused opening answers its status, body and
  // the handshake error; a failure without an HTTP answer status 0 and
  // "kelvara could not be reached: %w".
  DialResult Dial(const base::Context& ctx, std::string_view path) const;
};

// The sentence to show for a non-success answer: the body's non-empty JSON
// "message", else "kelvara refused the request (HTTP <status>)."
std::string Refusal(int status_code, std::string_view body);

}  // namespace kelvara::device
