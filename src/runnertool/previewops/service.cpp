/*
 * Runs a preview forwarder on a background thread and lists the listening sockets that can be
 * previewed through it. Start reads the port from the environment, binds a Server and hands it to
 * the thread; Shutdown and the destructor take both out under mu_ and join after releasing it,
 * because the thread locks mu_ once Serve returns. Listings go from a socket table through
 * Previewable to Listing, which adds process details and keeps one entry per port. ObservePorts
 * repeats that at an interval and reports only differences. Without a socket source, callers get
 * an unsupported listing that still carries the forwarder port.
 */
#include "runnertool/previewops/service.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "base/quote.h"
#include "base/time.h"
#include "base/unicode.h"
#include "runnertool/previewops/server.h"

namespace kelvara::previewops {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(2);

// The code travels as a typed detail, so FindStartError can return it without parsing the text.
base::Error StartFailure(std::string code, const base::Error& cause) {
  return base::Error::WithDetail("preview forwarder did not start: " + cause.Text(), StartError{std::move(code)},
                                 {cause});
}

// Listening on every interface, or on a loopback address (IPv4-mapped
// addresses taken as IPv4).
bool PreviewableAddress(const std::string& text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.is_unspecified() || addr.is_loopback();
}

using Fingerprint = std::vector<std::pair<std::uint64_t, std::uint16_t>>;

// Sorted, so the same sockets in another table order compare equal: (2, 3001), (1, 3000) becomes
// (1, 3000), (2, 3001). Process details are left out, so a new start time alone is no change.
Fingerprint FingerprintOf(const std::vector<TCPSocket>& kept) {
  Fingerprint fp;
  for (const auto& s : kept) fp.emplace_back(s.inode, s.port);
  std::ranges::sort(fp);
  return fp;
}

// Needed besides the fingerprint: a socket reopened on the same port has a new inode but may give
// an equal listing.
bool SameListing(const runnerproto::PreviewPortsListResponse& a, const runnerproto::PreviewPortsListResponse& b) {
  return a.supported == b.supported && a.forwarder_port == b.forwarder_port && a.ports == b.ports;
}

}  // namespace

const StartError* FindStartError(const base::Error& err) { return base::As<StartError>(err); }

Service::Service()
    : logger_(logging::Default()), lookup_env_([](std::string_view name) -> std::optional<std::string> {
        // The copy supplies the terminating null that getenv needs and a string_view does not
        // promise.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      }) {}

// Closes at once, with no grace. The serving thread uses `this`, so it must be joined before the
// members are destroyed; destroying a joinable std::thread would also terminate the process.
Service::~Service() {
  std::thread serving;
  {
    base::MutexLock lock(mu_);
    serving = std::move(serving_);
    if (server_ != nullptr) (void)server_->Close();
  }
  if (serving.joinable()) serving.join();
}

std::shared_ptr<Service> New(const std::vector<Option>& options) {
  std::shared_ptr<Service> s(new Service());
  for (const auto& o : options) o(*s);
  // Built after the options have run, so the cache gets the socket source that an option may have
  // set.
  s->runner_ports_ = std::make_shared<RunnerPortCache>(s->sockets_);
  return s;
}

Option WithListenAddressForTesting(std::string address) {
  return [address = std::move(address)](Service& s) { s.listen_address_ = address; };
}
Option WithLookupEnvForTesting(LookupEnv lookup) {
  return [lookup = std::move(lookup)](Service& s) { s.lookup_env_ = lookup; };
}
Option WithSocketSourceForTesting(std::shared_ptr<SocketSource> source) {
  return [source = std::move(source)](Service& s) { s.sockets_ = source; };
}
Option WithObserveEveryForTesting(std::chrono::milliseconds every) {
  return [every](Service& s) { s.observe_every_ = every; };
}
Option WithLoggerForTesting(logging::Logger logger) {
  return [logger = std::move(logger)](Service& s) { s.logger_ = logger; };
}

// Unset and blank both give 0, which Start passes on for the server to choose a port. An explicit
// "0" is refused, and " 8080 " is read as 8080.
base::Result<int> Service::ConfiguredPort() const {
  auto value = lookup_env_(kForwarderPortEnv);
  std::string trimmed(base::TrimSpace(value.value_or("")));
  if (trimmed.empty()) return 0;
  auto port = ParsePort(trimmed);
  if (!port) {
    return std::unexpected(
        base::Error(std::string(kForwarderPortEnv) + "=" + base::Quote(trimmed) + " is not a port from 1 to 65535"));
  }
  if (IsReservedPort(*port)) {
    return std::unexpected(
        base::Error(std::string(kForwarderPortEnv) + "=" + std::to_string(*port) + " is reserved by the sandbox"));
  }
  return *port;
}

base::Status Service::Start(const base::Context&) {
  auto port = ConfiguredPort();
  if (!port) return std::unexpected(StartFailure("preview_forwarder_port_invalid", port.error()));
  base::MutexLock lock(mu_);
  // A server whose serving failed stays in server_, so Shutdown must come before the next Start.
  // This error carries no StartError.
  if (server_ != nullptr) return std::unexpected(base::Error("preview forwarder is already started"));
  ServerOptions o;
  o.address = listen_address_;
  o.port = *port;
  o.runner_ports = runner_ports_;
  o.logger = logger_;
  auto listened = Server::Listen(std::move(o));
  if (!listened) return std::unexpected(StartFailure("preview_forwarder_listen_failed", listened.error()));
  std::shared_ptr<Server> server = std::move(*listened);
  server_ = server;
  port_ = server->Port();
  listening_ = true;
  // The thread holds its own reference to the server, so Shutdown can empty server_ while Serve
  // runs. port_ is copied while mu_ is held, and the thread cannot clear listening_ until Start
  // releases the lock.
  serving_ = std::thread([this, server, bound = port_] {
    auto served = server->Serve();
    {
      base::MutexLock inner(mu_);
      // Once Shutdown has taken this server out, listening_ may belong to a newer one and must not
      // be touched.
      if (server_ == server) listening_ = false;
    }
    if (!served) {
      logger_.Warn("preview forwarder stopped listening", {{"event", "preview_forwarder_stopped"},
                                                           {"failure_code", "preview_forwarder_serve_failed"},
                                                           {"port", bound},
                                                           {"error", served.error()}});
    }
  });
  logger_.Info("preview forwarder listening", {{"event", "preview_forwarder_listening"}, {"port", port_}});
  return base::Ok();
}

// The state is moved out under the lock before the slow part, so ports read as 0 at once and a
// second call finds no server and returns Ok.
base::Status Service::Shutdown(const base::Context& ctx) {
  std::shared_ptr<Server> server;
  std::thread serving;
  {
    base::MutexLock lock(mu_);
    server = std::move(server_);
    server_ = nullptr;
    serving = std::move(serving_);
    port_ = 0;
    listening_ = false;
  }
  if (server == nullptr) {
    if (serving.joinable()) serving.join();
    return base::Ok();
  }
  auto [grace, cancel] = base::WithTimeout(ctx, kShutdownGrace);
  auto graceful = server->Shutdown(grace);
  cancel();
  server->CancelRequests();
  base::Status result = base::Ok();
  if (!graceful) {
    // The service is stopped even when this error is returned; a failing Close is joined to it
    // rather than replacing it.
    std::vector<base::Error> errs{base::Wrap(graceful.error(), "preview forwarder requests outlived the shutdown grace")};
    if (auto closed = server->Close(); !closed) errs.push_back(closed.error());
    result = std::unexpected(base::Join(std::move(errs)));
  }
  if (serving.joinable()) serving.join();
  logger_.Info("preview forwarder stopped", {{"event", "preview_forwarder_stopped"}});
  return result;
}

bool Service::Available() {
  base::MutexLock lock(mu_);
  return listening_;
}

int Service::ForwarderPort() {
  base::MutexLock lock(mu_);
  // port_ keeps its value when serving fails, so listening_ decides whether it may be shown.
  return listening_ ? port_ : 0;
}

runnerproto::PreviewPortsListResponse Service::Unsupported() {
  runnerproto::PreviewPortsListResponse r;
  r.supported = false;
  r.forwarder_port = ForwarderPort();
  // Engages the optional with an empty list, which encodes as "ports":[].
  r.ports.emplace();
  return r;
}

std::vector<TCPSocket> Service::Previewable(const SocketTable& table, int forwarder_port) {
  std::set<int> runner_ports;
  for (const auto& s : table.sockets) {
    if (s.state == kListenState && table.runner_inodes.contains(s.inode)) runner_ports.insert(s.port);
  }
  std::vector<TCPSocket> kept;
  for (const auto& s : table.sockets) {
    if (s.state != kListenState || !PreviewableAddress(s.address)) continue;
    if (runner_ports.contains(s.port) || IsReservedPort(s.port) || s.port == forwarder_port) continue;
    kept.push_back(s);
  }
  return kept;
}

base::Result<std::vector<TCPSocket>> Service::ReadListeners(int forwarder_port) {
  auto table = sockets_->Read();
  if (!table) return std::unexpected(table.error());
  return Previewable(*table, forwarder_port);
}

base::Result<runnerproto::PreviewPortsListResponse> Service::Listing(const base::Context& ctx, int forwarder_port,
                                                                     const std::vector<TCPSocket>& kept) {
  std::set<std::uint64_t> inodes;
  for (const auto& s : kept) inodes.insert(s.inode);
  auto processes = sockets_->Processes(ctx, inodes);
  // Checked after the lookup, so no listing is built from what it returned once the context has
  // ended.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  std::map<int, runnerproto::PreviewListeningPort> by_port;
  for (const auto& s : kept) {
    // The first kept socket of a port supplies its process details; the map then puts the ports in
    // ascending order.
    if (by_port.contains(s.port)) continue;
    runnerproto::PreviewListeningPort entry;
    entry.port = s.port;
    if (auto it = processes.find(s.inode); it != processes.end()) {
      entry.process_name = it->second.name;
      if (it->second.started_at) entry.started_at = base::Time::FromSystemClock(*it->second.started_at).FormatRFC3339Nano();
    }
    by_port.emplace(s.port, std::move(entry));
  }
  runnerproto::PreviewPortsListResponse r;
  r.supported = true;
  r.forwarder_port = forwarder_port;
  r.ports.emplace();
  for (auto& [port, entry] : by_port) r.ports->push_back(std::move(entry));
  return r;
}

base::Result<runnerproto::PreviewPortsListResponse> Service::ListPorts(const base::Context& ctx) {
  if (sockets_ == nullptr) return Unsupported();
  int forwarder_port = ForwarderPort();
  auto kept = ReadListeners(forwarder_port);
  if (!kept) return std::unexpected(base::Wrap(kept.error(), "list preview ports"));
  return Listing(ctx, forwarder_port, *kept);
}

// Blocks the caller, and runs report on its thread, until ctx ends. The first successful read is
// reported even when no port is found.
base::Status Service::ObservePorts(const base::Context& ctx,
                                   std::function<void(const runnerproto::PreviewPortsListResponse&)> report) {
  if (sockets_ == nullptr) {
    report(Unsupported());
    return base::Ok();
  }
  std::optional<runnerproto::PreviewPortsListResponse> last;
  Fingerprint last_fingerprint;
  bool failing = false;
  for (;;) {
    int forwarder_port = ForwarderPort();
    auto kept = ReadListeners(forwarder_port);
    if (!kept) {
      if (!failing) {
        logger_.Warn("preview port observation failed", {{"event", "preview_ports_observation_failed"},
                                                         {"failure_code", "preview_ports_read_failed"},
                                                         {"error", kept.error()}});
      }
      failing = true;
    } else {
      failing = false;
      auto fingerprint = FingerprintOf(*kept);
      // Skips the process lookup while sockets and forwarder port are unchanged.
      if (!(last && last->forwarder_port == forwarder_port && fingerprint == last_fingerprint)) {
        auto listing = Listing(ctx, forwarder_port, *kept);
        // Listing fails only when ctx has ended, which is the normal way out.
        if (!listing) return base::Ok();
        if (!(last && SameListing(*listing, *last))) {
          report(*listing);
          last = std::move(*listing);
        }
        // Stored even when nothing was reported, or the lookup would repeat each round.
        last_fingerprint = std::move(fingerprint);
      }
    }
    if (ctx.WaitFor(observe_every_)) return base::Ok();
  }
}

}  // namespace kelvara::previewops
