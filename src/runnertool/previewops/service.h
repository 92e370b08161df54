// The preview service: it runs the preview forwarder on an HTTP port of
// the runner and tells the engine which local ports can be previewed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "logging/logger.h"
#include "runnerproto/preview_messages.h"
#include "runnerservices/services.h"
#include "runnertool/previewops/forwarder.h"

namespace kelvara::previewops {

inline constexpr std::string_view kForwarderPortEnv = "KELVARA_PREVIEW_FORWARDER_PORT";

// The detail of a failed Start: "preview_forwarder_port_invalid" or
// "preview_forwarder_listen_failed". The error's text is "preview forwarder
// did not start: " and the cause's, and it wraps the cause.
struct StartError {
  std::string code;
};
// The StartError in the chain of `err`, or nullptr.
const StartError* FindStartError(const base::Error& err);

class Server;
class Service;
using Option = std::function<void(Service&)>;
using LookupEnv = std::function<std::optional<std::string>(std::string_view)>;

// A service over the process environment and logger, without a socket
// source (this platform has none); options are applied afterwards.
std::shared_ptr<Service> New(const std::vector<Option>& options = {});

// For tests only; the runner wiring passes no option.
Option WithListenAddressForTesting(std::string address);
Option WithLookupEnvForTesting(LookupEnv lookup);
Option WithSocketSourceForTesting(std::shared_ptr<SocketSource> source);
Option WithObserveEveryForTesting(std::chrono::milliseconds every);
Option WithLoggerForTesting(logging::Logger logger);

class Service final : public runnerservices::PreviewService {
 public:
  ~Service() override;

  // Starts the forwarder on the configured port (`ctx` is not kept).
  base::Status Start(const base::Context& ctx);
  // Stops it within a 2 s grace for running requests; it can start again.
  base::Status Shutdown(const base::Context& ctx);

  bool Available() override;
  base::Result<runnerproto::PreviewPortsListResponse> ListPorts(const base::Context& ctx) override;
  base::Status ObservePorts(const base::Context& ctx,
                            std::function<void(const runnerproto::PreviewPortsListResponse&)> report) override;

  // The kept sockets of a table: previewable listeners in table order.
  static std::vector<TCPSocket> Previewable(const SocketTable& table, int forwarder_port);

 private:
  friend std::shared_ptr<Service> New(const std::vector<Option>& options);
  friend Option WithListenAddressForTesting(std::string address);
  friend Option WithLookupEnvForTesting(LookupEnv lookup);
  friend Option WithSocketSourceForTesting(std::shared_ptr<SocketSource> source);
  friend Option WithObserveEveryForTesting(std::chrono::milliseconds every);
  friend Option WithLoggerForTesting(logging::Logger logger);
  Service();

  base::Result<int> ConfiguredPort() const;
  int ForwarderPort();
  base::Result<std::vector<TCPSocket>> ReadListeners(int forwarder_port);
  base::Result<runnerproto::PreviewPortsListResponse> Listing(const base::Context& ctx, int forwarder_port,
                                                              const std::vector<TCPSocket>& kept);
  runnerproto::PreviewPortsListResponse Unsupported();

  logging::Logger logger_;
  LookupEnv lookup_env_;
  std::string listen_address_;  // empty: every interface
  std::shared_ptr<SocketSource> sockets_;
  std::shared_ptr<RunnerPortCache> runner_ports_;
  std::chrono::milliseconds observe_every_ = std::chrono::seconds(1);

  base::Mutex mu_;
  std::shared_ptr<Server> server_ KV_GUARDED_BY(mu_);
  int port_ KV_GUARDED_BY(mu_) = 0;
  bool listening_ KV_GUARDED_BY(mu_) = false;
  std::thread serving_ KV_GUARDED_BY(mu_);  // joined: the served signal
};

}  // namespace kelvara::previewops
