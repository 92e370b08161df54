// Provider convergence of a chat's agent and the provider events a turn
// reports to the engine about its agent's start.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "providers/acp/process.h"
#include "runner/callback_port.h"
#include "runnerproto/callbacks.h"
#include "runnerproto/turn_dispatch.h"

namespace kelvara::acpexec {

// The process a provider switch stopped.
struct ReplacedACPProcess {
  std::string provider_name;
  std::string process_id;
  std::string acp_session_id;
};

// Sends one "session/provider-event"; a payload without chat id or event
// type, or no port, sends nothing and succeeds.
base::Status ReportProviderEvent(const base::Context& ctx, runner::CallbackPort* callback, std::string_view turn_id,
                                 runnerproto::ProviderEventPayload payload);

// The events of a started process: "process_started", then the session
// load attempt and its outcome, or the new session.
std::vector<runnerproto::ProviderEventPayload> ACPStartupProviderEventPayloadsFromDecision(
    const acp::StartupDecision& decision, std::string_view process_id, std::string_view session_id,
    const runnerproto::DispatchTurn& dispatch);
std::vector<runnerproto::ProviderEventPayload> ACPStartupProviderEventPayloads(
    const std::shared_ptr<acp::Process>& process, const runnerproto::DispatchTurn& dispatch);

// Informative reports: detached from the caller's cancellation, bounded by
// 10 s, and logged at debug level when they fail.
void ReportProviderReplacement(const base::Context& ctx, runner::CallbackPort* callback,
                               const std::optional<ReplacedACPProcess>& replaced,
                               const runnerproto::DispatchTurn& dispatch, const logging::Logger& logger);
void ReportProviderEvents(const base::Context& ctx, runner::CallbackPort* callback,
                          const std::shared_ptr<acp::Process>& process, const runnerproto::DispatchTurn& dispatch,
                          const logging::Logger& logger);

}  // namespace kelvara::acpexec
