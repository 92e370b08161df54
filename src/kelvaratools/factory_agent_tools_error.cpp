/*
 * Builds the error for a factory step without kelvara's tools and its form on the wire. The error
 * carries an empty struct as detail, so its type alone identifies the failure, and code that finds
 * it can call NativeControlFailure. Text and failure code come from shared constants, keeping both
 * forms alike.
 */
#include "kelvaratools/factory_agent_tools_error.h"

#include <string>

#include "runnerproto/turn_failure.h"

namespace kelvara::kelvaratools {

runnerproto::WireError FactoryAgentToolsUnavailableError::NativeControlFailure() const {
  runnerproto::WireError wire;
  wire.message = std::string(kFactoryAgentToolsUnavailableText);
  wire.normalized.name = std::string(runnerproto::kFailureFactoryAgentToolsUnavailable);
  wire.normalized.issue_kind = std::string(runnerproto::kFailureFactoryAgentToolsUnavailable);
  wire.normalized.message = std::string(kFactoryAgentToolsUnavailableText);
  wire.normalized.stage = std::string(runnerproto::kStageAgentStart);
  wire.normalized.display_summary = "kelvara tools unavailable";
  wire.recovery.kind = "none";
  wire.recovery.user_actionable = false;
  return wire;
}

base::Error NewFactoryAgentToolsUnavailableError() {
  return base::Error::WithDetail(std::string(kFactoryAgentToolsUnavailableText),
                                 FactoryAgentToolsUnavailableError{});
}

}  // namespace kelvara::kelvaratools
