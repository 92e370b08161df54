// "environment/capabilities": what the runner's environment offers and
// whether it is ready.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/protocol_version.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodEnvironmentCapabilities = "environment/capabilities";

// Asks for the environment's capabilities in a scope.
struct EnvironmentCapabilitiesRequest {
  ExecutionScope scope;

  static constexpr auto JsonFields() {
    using T = EnvironmentCapabilitiesRequest;
    return base::JsonRecord("runnerproto.EnvironmentCapabilitiesRequest",
                            base::JsonField("scope", &T::scope));
  }
};
KV_JSON_DECLARE(EnvironmentCapabilitiesRequest);

// The protocol spoken, the capability words, and whether the runner's
// bootstrap and the environment are ready.
struct EnvironmentCapabilitiesResponse {
  OperationResult result;
  ProtocolVersion protocol;
  std::vector<std::string> capabilities;
  bool runner_bootstrap_ready = false;
  bool environment_ready = false;

  static constexpr auto JsonFields() {
    using T = EnvironmentCapabilitiesResponse;
    return base::JsonRecord("runnerproto.EnvironmentCapabilitiesResponse",
                            base::JsonEmbedded(&T::result),
                            base::JsonField("protocol", &T::protocol),
                            base::JsonField("capabilities", &T::capabilities, base::kOmitEmpty),
                            base::JsonField("runner_bootstrap_ready", &T::runner_bootstrap_ready),
                            base::JsonField("environment_ready", &T::environment_ready));
  }
};
KV_JSON_DECLARE(EnvironmentCapabilitiesResponse);

}  // namespace kelvara::runnerproto
