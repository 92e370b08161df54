// The forwarder's HTTP server: it accepts the gateway's connections and
// answers each request with the forwarder's rules, proxying it to a
// loopback port of this machine.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "runnertool/previewops/forwarder.h"

namespace kelvara::previewops {

struct ServerOptions {
  // The address to listen on; empty means every interface.
  std::string address;
  int port = 0;  // 0: any free port
  std::shared_ptr<RunnerPortCache> runner_ports;
  logging::Logger logger;
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
};

// Serve runs on one task; Shutdown, Close and CancelRequests may be called
// from any other task while it runs.
class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Listen(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // Serves until Shutdown or Close (then Ok), or until accepting fails.
  base::Status Serve();
  // Stops accepting, closes idle connections and waits for the running
  // requests to end; answers ctx's failure when it ends first.
  base::Status Shutdown(const base::Context& ctx);
  // Closes the listener and every connection at once.
  base::Status Close();
  // Ends every proxied request (their browsers get a bodiless 502).
  void CancelRequests();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::previewops
