// Outgoing HTTP requests, in the manner of Go's net/http client, on
// libcurl.
//
// What a caller can count on, as with Go's client:
// - proxies are chosen from the environment by Go's ProxyFromEnvironment
//   rules (HTTPS_PROXY / HTTP_PROXY / NO_PROXY, never for loopback), never
//   by curl's own reading of the variables;
// - redirects (301, 302, 303, 307, 308) are followed as Go follows them: 301
//   to 303 turn every method but GET and HEAD into GET without a body, 307
//   and 308 repeat the method and body; Authorization, Www-Authenticate,
//   Cookie and Cookie2 are dropped once a redirect leaves the host (or its
//   subdomains); a Referer is set unless going from https to http;
// - a gzip body is decoded when the caller did not ask for an encoding
//   (Content-Encoding and Content-Length are then left out of the headers);
// - header names come back in Go's canonical form ("Content-Type").
//
// Waiting is done with the request's Context (and the client's time-out):
// its end stops the transfer promptly, with no polling.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/websocket_client.h"

namespace kelvara::platform {

// One request. Only `url` is required.
struct HTTPRequest {
  std::string method = "GET";
  // An absolute http:// or https:// URL. It is sent as Go sends it: the
  // escaped path and the query of the parsed URL.
  std::string url;
  HTTPHeaders headers;
  // The body; nullopt sends none (POST, PUT and PATCH still announce
  // "Content-Length: 0", as Go does).
  std::optional<std::string> body;
  // Read at most this many bytes of the answer's (decoded) body; the rest is
  // dropped without an error and HTTPResponse::body_truncated is set. Zero
  // means no bound.
  std::size_t max_body_bytes = 0;
  // Send the path exactly as given. Go never removes "." and ".." segments
  // but curl does unless told not to; set this where the request URI is
  // signed, so that the bytes on the request line are the signed ones.
  bool path_as_is = false;
};

// The final answer (after redirects).
struct HTTPResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  HTTPHeaders headers;
  // The body read; empty when it was handed to an HTTPStreamHandler.
  std::string body;
  bool body_truncated = false;
  // The URL of the request that got this answer.
  std::string url;
};

// Receives an answer while it arrives. Both functions run on the thread
// that called Do, one at a time; an error from either ends the transfer and
// Do returns that error unchanged.
struct HTTPStreamHandler {
  // Once, with the final answer's status and headers (body empty), before
  // any body bytes.
  std::function<base::Status(const HTTPResponse&)> on_response;
  // Each piece of the body, in order.
  std::function<base::Status(std::string_view)> on_data;
};

// Detail of an error that ended a transfer after the final answer's status
// and headers had arrived: the body could not be read to its end (Go's
// error from reading Response.Body). An early end of the body reads
// "unexpected EOF" and wraps base::ErrUnexpectedEOF().
struct HTTPBodyReadError {
  int status_code = 0;
};

struct HTTPClientOptions {
  // Limit on a whole exchange, redirects and reading the body included
  // (Go's Client.Timeout); zero means none. When it passes, the error wraps
  // base::ErrContextDeadlineExceeded() and carries a NetError with
  // `timeout` set.
  std::chrono::nanoseconds timeout{0};
  // Limit on opening each connection, TCP and TLS (Go's dialer); zero
  // means curl's default.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // Follow redirects. With Go's limit: a request chain holds at most
  // `max_redirects` requests, and a redirect answer to the last of them fails
  // with "stopped after 10 redirects". When false the redirect answer itself
  // is returned.
  bool follow_redirects = true;
  int max_redirects = 10;
  // PEM certificates trusted besides the system's store.
  std::string extra_ca_pem;
  // Take proxies from the environment; false always connects directly.
  bool proxy_from_environment = true;
  // Where the proxy variables are read; ProcessEnvironment() when empty.
  EnvLookup env;
};

// A client: options plus a small pool of curl handles whose connections are
// kept for reuse. Thread-safe: any number of requests may run at once, each
// on its caller's thread.
class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the whole answer (up to max_body_bytes).
  // Every HTTP status is a success. Errors, as Go's Client.Do gives them:
  // before the final answer arrived, `Get "http://x/y": <cause>` with a
  // base::URLError detail (op and URL with the password hidden) wrapping
  // the cause: ctx's error unchanged when ctx ended, the time-out above, or
  // curl's description of the failure; while reading the body, the cause
  // with an HTTPBodyReadError detail.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& request) const;

  // The same, handing the answer to `handler` as it arrives (max_body_bytes
  // bounds what on_data sees). The returned response has an empty body.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& request,
                                const HTTPStreamHandler& handler) const;

  const HTTPClientOptions& Options() const { return options_; }
  // Where this client reads its proxy variables: options.env, the
  // ProcessEnvironment(), or (proxies switched off) a lookup that finds
  // nothing. For connections made beside the client (WebSockets) that
  // should choose proxies the same way.
  EnvLookup ProxyLookup() const;

  struct Session;

 private:
  std::unique_ptr<Session> TakeSession() const;
  void ReturnSession(std::unique_ptr<Session> session) const;

  HTTPClientOptions options_;
  struct CAList;
  std::shared_ptr<const CAList> extra_ca_;
  mutable base::Mutex mu_;
  mutable std::vector<std::unique_ptr<Session>> idle_ KV_GUARDED_BY(mu_);
};

// A client with the default options, shared by the whole program (Go's
// http.DefaultClient).
const std::shared_ptr<HTTPClient>& DefaultHTTPClient();

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type";
// a name holding a byte that is not a token character is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kelvara::platform
