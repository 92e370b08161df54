// The bridge's HTTP/1.1 server on the loopback interface. Beast stays in
// http_server.cpp; handlers run on the shared task pool, one task per
// request, and see a request context that ends when the client goes away
// or the server closes.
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
#include "runnertool/kelvaracommand/routes.h"

namespace kelvara::remotemcp {

struct HttpRequest {
  std::string method;
  std::string target;  // the request target as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // At most the server's body limit; nullopt when it could not be read or
  // was longer.
  std::optional<std::string> body;
  base::Context context = base::Context::Background();

  // The first value of the header (names compared without case), or "".
  std::string Header(std::string_view name) const;
};

using HttpHandler = std::function<kelvaracommand::Response(const HttpRequest&)>;

struct HttpServerOptions {
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t header_limit = 16384;
  std::size_t body_limit = kelvaracommand::kMaxBodyBytes;
};

class HttpServer {
 public:
  // Listens on 127.0.0.1 at a port the system chooses.
  static base::Result<std::unique_ptr<HttpServer>> Listen(HttpHandler handler,
                                                          HttpServerOptions options = {});
  // Closes and waits for the running handlers.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const;
  // Serves until Close; run on one task.
  void Serve();
  // Closes the listener and every connection, and ends the contexts of the
  // running requests. Safe from any task, more than once.
  void Close();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::remotemcp
