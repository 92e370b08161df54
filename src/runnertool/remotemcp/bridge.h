// A chat's loopback MCP bridge: an HTTP server on 127.0.0.1 that serves,
// under a secret random path prefix, one MCP endpoint (streamable HTTP,
// stateless, JSON answers, protocol "2026-07-28") per remote server of the
// chat's catalogue and the in-chat command routes under "cli/". Tool calls
// and command runs go anywhere only while a turn is bound, and then with
// that turn's callback, scope and catalogue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "runnerproto/execution_scope.h"
#include "runnerservices/callback_port.h"
#include "runnertool/remotemcp/catalogue.h"

namespace kelvara::remotemcp {

inline constexpr std::string_view kMCPProtocolVersion = "2026-07-28";

inline constexpr std::string_view kObservationConnected = "connected";
inline constexpr std::string_view kObservationDiscovered = "discovered";
inline constexpr std::string_view kObservationInvoked = "invoked";

// One event for the observation handler; TurnID only for "invoked".
struct Observation {
  std::string state;
  std::string server;
  std::string turn_id;
};

// The bridge's tool-listing counters; times are UTC wall clock.
struct DiscoveryObservation {
  std::int64_t tools_list_requests = 0;
  std::int64_t last_tool_count = 0;
  std::optional<base::Time> first_tools_list_at;
  std::optional<base::Time> last_tools_list_at;

  static constexpr auto JsonFields() {
    using T = DiscoveryObservation;
    return base::JsonRecord(
        "remotemcp.DiscoveryObservation",
        base::JsonField("tools_list_requests", &T::tools_list_requests),
        base::JsonField("last_tool_count", &T::last_tool_count),
        base::JsonField("first_tools_list_at", &T::first_tools_list_at, base::kNullable),
        base::JsonField("last_tools_list_at", &T::last_tools_list_at, base::kNullable));
  }
};
KV_JSON_DECLARE(DiscoveryObservation);

// Safe to use from any number of tasks at once.
class Bridge {
 public:
  // Opens the listener and starts serving at once.
  static base::Result<std::shared_ptr<Bridge>> New(CataloguePtr catalogue);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The MCP endpoint of one server (its name escaped as one path segment).
  std::string URL(std::string_view server_name) const;
  // The base of the in-chat command routes, without a trailing slash.
  std::string CLIURL() const;
  // "http://127.0.0.1:<port>".
  const std::string& BaseURL() const;
  // "/<48 hex>/".
  const std::string& Prefix() const;
  std::string RuntimeDigest() const;
  bool OffersKelvaraTools() const;
  const CataloguePtr& Catalogue() const;

  void SetObservationHandler(std::function<void(const Observation&)> handler);
  DiscoveryObservation Discovery() const;
  // Not closed, not draining, no turn bound.
  bool Idle() const;

  // Binds one live turn. The returned function unbinds it (once, however
  // often it is called) and waits for the turn's running calls.
  base::Result<std::function<void()>> Bind(const base::Context& ctx, CataloguePtr catalogue,
                                           runnerservices::CallbackPort* callback,
                                           const runnerproto::ExecutionScope& scope);
  // Stops the bridge for good; safe to call more than once.
  void Close();

  struct Impl;

 private:
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::remotemcp
