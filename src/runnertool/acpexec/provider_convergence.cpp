/*
 * Stops a chat's agent when a turn asks for another provider, and tells the engine how the turn's
 * agent came to run. The stop leaves the old process's identity in the chat's lifecycle record, in
 * the form that the replacement report takes as input. Startup events are derived from the
 * process's startup decision and sent one by one in order. The reports are best effort: a failed
 * one is logged and does not fail the turn.
 */
#include "runnertool/acpexec/provider_convergence.h"

#include <chrono>
#include <utility>

#include "base/unicode.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {

namespace {

// One deadline covers a whole report call, so several startup events share these seconds instead
// of getting them each.
constexpr std::chrono::seconds kProviderEventTimeout{10};

// Fills what the events have in common. The process id, session id and metadata differ per event
// and are left to the caller.
runnerproto::ProviderEventPayload BasePayload(const runnerproto::DispatchTurn& dispatch, std::string event_type) {
  runnerproto::ProviderEventPayload p;
  p.chat_id = dispatch.chat_id;
  p.event_type = std::move(event_type);
  p.provider_type = "acp";
  p.provider_name = dispatch.provider;
  p.provider_model = dispatch.model;
  return p;
}

}  // namespace

base::Status ReportProviderEvent(const base::Context& ctx, runner::CallbackPort* callback, std::string_view turn_id,
                                 runnerproto::ProviderEventPayload payload) {
  if (callback == nullptr || payload.chat_id.empty() || payload.event_type.empty()) return base::Ok();
  // Whatever scope the caller filled in is dropped first, so only the chat and turn ids set here
  // go out in it.
  payload.scope = runnerproto::ExecutionScope{};
  payload.scope.chat_id = payload.chat_id;
  payload.scope.turn_id = std::string(turn_id);
  return callback->Call(ctx, runnerproto::kMethodSessionProviderEvent, std::move(payload), nullptr);
}

// Pure translation of a decision into events, kept apart from the process so it can be tested with
// plain values. The order of the result is the order of sending.
std::vector<runnerproto::ProviderEventPayload> ACPStartupProviderEventPayloadsFromDecision(
    const acp::StartupDecision& decision, std::string_view process_id, std::string_view session_id,
    const runnerproto::DispatchTurn& dispatch) {
  // Two session ids are in play: the one the turn wanted to resume and the one the agent now has.
  // Attempt and failure carry the first, success and new sessions the second.
  const std::string& target = dispatch.resume_acp_session_id;
  const std::string started(session_id);
  std::vector<runnerproto::ProviderEventPayload> out;
  const auto add = [&](std::string type, const std::string& acp_session,
                       std::map<std::string, std::string> metadata) {
    auto p = BasePayload(dispatch, std::move(type));
    p.process_id = std::string(process_id);
    p.acp_session_id = acp_session;
    p.metadata = std::move(metadata);
    out.push_back(std::move(p));
  };
  add("process_started", started, {{"reason", decision.reason}, {"strategy", decision.strategy}});
  if (decision.load_attempted) {
    add("session_load_attempt", target, {{"reason", decision.reason}, {"target_session_id", target}});
  }
  // The strategy is looked at before the failure reason, so a loaded session counts as a success.
  // A "new_session" decision with the reason "not found" gives a failure and a fallback; without a
  // reason it is simply a new session.
  if (decision.strategy == "load_session") {
    add("session_load_succeeded", started, {{"reason", decision.reason}, {"target_session_id", target}});
  } else if (!decision.load_failure_reason.empty()) {
    const std::string& failure = decision.load_failure_reason;
    add("session_load_failed", target, {{"reason", failure}, {"target_session_id", target}});
    // The fallback repeats the load's failure as its reason rather than the decision's own, and
    // names both sessions so the engine can link the old one to its successor.
    add("session_new_fallback", started,
        {{"reason", failure}, {"target_session_id", target}, {"new_session_id", started}});
  } else {
    add("session_new", started, {{"reason", decision.reason}, {"new_session_id", started}});
  }
  return out;
}

std::vector<runnerproto::ProviderEventPayload> ACPStartupProviderEventPayloads(
    const std::shared_ptr<acp::Process>& process, const runnerproto::DispatchTurn& dispatch) {
  // Without a process there are no events, which ReportProviderEvents takes as nothing to send.
  if (process == nullptr) return {};
  return ACPStartupProviderEventPayloadsFromDecision(process->GetStartupDecision(), process->ID(),
                                                     process->SessionID(), dispatch);
}

void ReportProviderReplacement(const base::Context& ctx, runner::CallbackPort* callback,
                               const std::optional<ReplacedACPProcess>& replaced,
                               const runnerproto::DispatchTurn& dispatch, const logging::Logger& logger) {
  if (callback == nullptr || !replaced) return;
  // Dropping the caller's cancellation lets the report go out even when the turn has already been
  // cancelled. The timeout then has to provide the bound that the caller's context no longer does.
  auto [report_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kProviderEventTimeout);
  auto payload = BasePayload(dispatch, "process_replaced");
  payload.metadata = {{"reason", "provider_switch"},
                      {"replaced_provider_name", replaced->provider_name},
                      {"replaced_process_id", replaced->process_id},
                      {"replaced_acp_session_id", replaced->acp_session_id}};
  auto sent = ReportProviderEvent(report_ctx, callback, dispatch.turn_id, std::move(payload));
  // Frees the timeout's resources as soon as the call is back, before the result is looked at.
  cancel();
  if (!sent) {
    logger.Debug("acpexec: provider replacement report failed", {{"turn_id", dispatch.turn_id},
                                                                 {"chat_id", dispatch.chat_id},
                                                                 {"replaced_provider_name", replaced->provider_name},
                                                                 {"error", sent.error()}});
  }
}

void ReportProviderEvents(const base::Context& ctx, runner::CallbackPort* callback,
                          const std::shared_ptr<acp::Process>& process, const runnerproto::DispatchTurn& dispatch,
                          const logging::Logger& logger) {
  auto payloads = ACPStartupProviderEventPayloads(process, dispatch);
  if (payloads.empty()) return;
  auto [report_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kProviderEventTimeout);
  for (auto& payload : payloads) {
    // Copied because the payload is moved into the call below, and the log line still needs the
    // type afterwards.
    const std::string event_type = payload.event_type;
    // A failure does not end the loop, so later events are still tried. Once the shared deadline
    // has passed, they are tried with an expired context.
    if (auto sent = ReportProviderEvent(report_ctx, callback, dispatch.turn_id, std::move(payload)); !sent) {
      logger.Debug("acpexec: provider event report failed", {{"turn_id", dispatch.turn_id},
                                                            {"chat_id", dispatch.chat_id},
                                                            {"event_type", event_type},
                                                            {"error", sent.error()}});
    }
  }
  cancel();
}

// The caller must already hold the chat's process-resource lifecycle lock. It is not taken here,
// and the record written at the end relies on it.
base::Status Runner::ConvergeLiveACPProcessToProvider(std::string_view chat_id, std::string_view provider_name) {
  const std::string chat(base::TrimSpace(chat_id));
  const std::string provider(base::TrimSpace(provider_name));
  // Blank input is success without action, as the ids are trimmed first: " codex " equals a
  // running "codex" and stops nothing.
  if (manager_ == nullptr || chat.empty() || provider.empty()) return base::Ok();
  auto lifecycle = ProcessResourceLifecycleFor(chat);
  return manager_->WithChatProcessLifecycle(
      chat, [&](acp::ChatProcessLifecycle& chat_lifecycle) KV_NO_THREAD_SAFETY_ANALYSIS -> base::Status {
        // The caller holds the chat's process-resource lifecycle lock.
        auto status = manager_->GetSessionProcessStatus(chat);
        // Checked inside the manager's chat lifecycle, so the decision and the stop that follows
        // belong to the same step.
        if (!status || status->provider_name == provider) return base::Ok();
        // Placed after the early return, so a chat that keeps its agent is not marked.
        MarkTemporaryWorkdirStart(chat);
        // On failure the function returns before the replacement is recorded, so a process that
        // could not be stopped is not reported as replaced.
        if (auto stopped = chat_lifecycle.StopCurrentProcess(); !stopped) {
          return base::Unexpected(base::Wrap(stopped.error(), "acpexec: stop " + status->provider_name +
                                                                  " before starting " + provider + " on chat " + chat));
        }
        // Uses the status read before the stop, the last point at which the old process could be
        // asked about its identity.
        lifecycle->provider_replacement =
            ProcessResourceLifecycle::Replaced{status->provider_name, status->process_id, status->session_id};
        return base::Ok();
      });
}

}  // namespace kelvara::acpexec
