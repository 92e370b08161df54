// The failure of a factory step whose agent does not have kelvara's tools.
#pragma once

#include <string_view>

#include "base/error.h"
#include "runnerproto/wire_error.h"

namespace kelvara::kelvaratools {

inline constexpr std::string_view kFactoryAgentToolsUnavailableText =
    "A factory step needs kelvara's tools, and they aren't available to this agent.";

// Detail of the error made by NewFactoryAgentToolsUnavailableError; find it
// with base::As<FactoryAgentToolsUnavailableError>.
struct FactoryAgentToolsUnavailableError {
  // The wire error shown to the user: the text above, classified as
  // "factory_agent_tools_unavailable" at stage "agent_start", summary
  // "kelvara tools unavailable", recovery "none" (not user actionable).
  runnerproto::WireError NativeControlFailure() const;
};

// An error with the text above and a FactoryAgentToolsUnavailableError
// detail.
base::Error NewFactoryAgentToolsUnavailableError();

}  // namespace kelvara::kelvaratools
