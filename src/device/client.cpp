/*
 * Signs requests to the device API and carries them over HTTP or a WebSocket. Send and Dial both
 * parse the address, draw a nonce and sign the request URI with the current time before anything
 * goes out. Send then reports any HTTP status as a success, while Dial puts a refused opening's
 * status and body beside the error. Refusal turns such a status and body into one sentence to
 * show.
 */
#include "device/client.h"

#include <utility>

#include "base/url.h"
#include "device/request_proof.h"

namespace kelvara::device {
namespace {

struct RefusalBody {
  std::string message;
  static constexpr auto JsonFields() {
    using T = RefusalBody;
    return base::JsonRecord("device.refusalBody", base::JsonField("message", &T::message));
  }
};

int64_t NowSeconds(const Client& c) {
  base::Time t = c.now ? c.now() : base::Time::Now();
  return t.Unix();
}

// Drops the URL error's wrapper, so the text goes straight to the cause, as in "kelvara could not
// be reached: context canceled".
base::Error Unreachable(const base::Error& err) {
  return base::Wrap(base::InnerOfURLError(err), "kelvara could not be reached");
}

}  // namespace

base::Result<DeviceResponse> Client::Send(const base::Context& ctx, std::string_view method, std::string_view path,
                                          std::optional<std::string> body) const {
  // Nothing is trimmed: a server ending in "/" and the path "/two" give "//two", unlike in Dial.
  const std::string url_text = server + std::string(path);
  KV_ASSIGN_OR_RETURN(base::URL url, base::ParseURL(url_text));
  KV_ASSIGN_OR_RETURN(std::string nonce, NewNonce());
  // A missing body is signed as an empty one. This must run before `body` is moved into the
  // request below, since it only views the text.
  KV_ASSIGN_OR_RETURN(std::string authorization,
                      Authorization(key, device_id, method, url.RequestURI(), NowSeconds(*this), nonce,
                                    body ? std::string_view(*body) : std::string_view()));

  platform::HTTPRequest request;
  request.method = std::string(method);
  request.url = url_text;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}};
  request.body = std::move(body);
  request.max_body_bytes = kMaxAnswerBody;
  // The request line must carry the signed request URI byte for byte.
  request.path_as_is = true;

  const platform::HTTPClient& client = http ? *http : *platform::DefaultHTTPClient();
  base::Result<platform::HTTPResponse> response = client.Do(ctx, request);
  if (!response) {
    // Checked first, because here an answer had begun to arrive and "could not be reached" would
    // mislead.
    if (base::As<platform::HTTPBodyReadError>(response.error()) != nullptr) {
      return base::Unexpected(base::Wrap(response.error(), "kelvara's answer was cut short"));
    }
    return base::Unexpected(Unreachable(response.error()));
  }
  return DeviceResponse{response->status_code, std::move(response->body)};
}

DialResult Client::Dial(const base::Context& ctx, std::string_view path) const {
  DialResult result;
  // A view, so `server` itself stays whole for the error message below.
  std::string_view base_address = server;
  if (base_address.ends_with('/')) base_address.remove_suffix(1);
  base::Result<base::URL> url = base::ParseURL(std::string(base_address) + std::string(path));
  if (!url) {
    result.error = url.error();
    return result;
  }
  // Only http and https are taken; even an address already written with ws is refused, before a
  // nonce is drawn.
  if (url->scheme == "http") {
    url->scheme = "ws";
  } else if (url->scheme == "https") {
    url->scheme = "wss";
  } else {
    result.error = base::Error(server + " is not a kelvara address");
    return result;
  }
  base::Result<std::string> nonce = NewNonce();
  if (!nonce) {
    result.error = nonce.error();
    return result;
  }
  // The opening of a WebSocket is a GET without a body, so that is what gets signed.
  base::Result<std::string> authorization =
      Authorization(key, device_id, "GET", url->RequestURI(), NowSeconds(*this), *nonce, "");
  if (!authorization) {
    result.error = authorization.error();
    return result;
  }

  platform::WebSocketDialOptions options;
  options.headers = {{"Authorization", std::move(*authorization)}};
  options.handshake_timeout = kDialHandshakeTimeout;
  options.enable_compression = false;
  options.handshake_body_limit = kMaxRefusalBody;
  // Answers every lookup with nothing, so no proxy setting is found in the environment.
  const platform::EnvLookup no_proxy = [](std::string_view) { return std::optional<std::string>(); };
  if (http) {
    options.env = http->ProxyLookup();
    options.extra_ca_pem = http->Options().extra_ca_pem;
  } else {
    options.env = no_proxy;
  }

  base::Result<std::unique_ptr<platform::WebSocketConn>> conn =
      platform::DialWebSocket(ctx, url->String(), options);
  if (conn) {
    // Read before the move below, which leaves `*conn` null.
    result.status_code = (*conn)->Response().status_code;
    result.conn = std::move(*conn);
    return result;
  }
  // Separates a server that answered and refused from a failure without an answer; a status of 0
  // counts as the latter.
  const auto* answer = base::As<platform::WebSocketHandshakeResponse>(conn.error());
  if (answer != nullptr && answer->status_code != 0) {
    result.status_code = answer->status_code;
    result.body = answer->body.substr(0, kMaxRefusalBody);
    result.error = conn.error();
    return result;
  }
  result.error = Unreachable(conn.error());
  return result;
}

std::string Refusal(int status_code, std::string_view body) {
  // A body that is not JSON, or whose message is not a string, fails to decode and falls through
  // to the sentence with the status.
  base::Result<RefusalBody> decoded = base::Decode<RefusalBody>(body, base::DecodeMode::kLenient);
  if (decoded && !decoded->message.empty()) return decoded->message;
  return "kelvara refused the request (HTTP " + std::to_string(status_code) + ").";
}

}  // namespace kelvara::device
