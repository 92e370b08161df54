/*
 * Settles a turn to one lifecycle and supplies the errors and kind strings recorded around it.
 * Executor messages pass through Capture, which holds back terminal lifecycles; Result then weighs
 * what was held against the run error, the turn id and the context. If nothing was held, Result
 * builds a lifecycle and sends it through the sink, which leads back into Capture, so both paths
 * end in the same checks. The stop errors are shared values used as cancel causes, and
 * TurnStopKind maps such a cause back to its string.
 */
#include "runner/chat_execution.h"

#include <array>
#include <utility>

#include "base/unicode.h"
#include "runner/engine_link.h"
#include "runnerservices/error_capabilities.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

constexpr std::string_view kBusyText = "The previous execution in this chat has not released its resources.";

// The detail inside the chat-busy error; Result finds it through the interface and takes its wire
// error in place of the generic one.
class BusyControlFailure final : public runnerservices::NativeControlFailure {
 public:
  std::optional<rp::WireError> NativeControlWireError() const override { return ChatExecutionBusyWireError(); }
};

// The issue kind also serves as the normalized name, and the message is stored both at the top and
// in the normalized part.
rp::WireError ExecutionWireError(std::string_view message, std::string_view issue_kind) {
  rp::WireError w;
  w.message = std::string(message);
  w.normalized.name = std::string(issue_kind);
  w.normalized.issue_kind = std::string(issue_kind);
  w.normalized.message = std::string(message);
  w.normalized.stage = "execution";
  return w;
}

// The failed lifecycle that replaces or stands in for the executor's.
rp::TurnLifecycle FailedLifecycle(std::string_view turn_id, std::string_view message, std::string_view issue_kind) {
  rp::TurnLifecycle l;
  l.turn_id = std::string(turn_id);
  l.status = std::string(rp::kTurnFailed);
  l.error = std::string(message);
  l.wire_error = ExecutionWireError(message, issue_kind);
  return l;
}

constexpr std::string_view kInconsistent = "The executor returned inconsistent terminal outcomes.";
constexpr std::string_view kOutcomeInvalid = "runner_execution_outcome_invalid";
constexpr std::string_view kExecutionFailed = "runner_execution_failed";

}  // namespace

const base::Error& ErrChatExecutionBusy() {
  // Built once on first use, so each caller gets the same value. The detail is held under the
  // interface type, which is the type Result asks FindCapability for.
  static const base::Error e = base::Error::WithDetail(
      std::string(kBusyText), std::shared_ptr<const runnerservices::NativeControlFailure>(
                                  std::make_shared<const BusyControlFailure>()));
  return e;
}

rp::WireError ChatExecutionBusyWireError() {
  rp::WireError w;
  w.message = std::string(kBusyText);
  w.normalized.name = "chat_execution_busy";
  w.normalized.issue_kind = "chat_execution_busy";
  w.normalized.message = std::string(kBusyText);
  w.normalized.stage = "execution_handoff";
  w.recovery.kind = "none";
  w.recovery.user_actionable = false;
  return w;
}

const base::Error& ErrTurnDispatchRevokedBeforeAdmission() {
  static const base::Error e("runner turn dispatch revoked before admission");
  return e;
}

const base::Error& ErrChatExecutionIdentityInvalid() {
  static const base::Error e("runner chat execution identity is invalid");
  return e;
}

const base::Error& ErrTurnStopped() {
  static const base::Error e("turn_stopped");
  return e;
}

const base::Error& ErrRunnerShutdown() {
  static const base::Error e("runner_shutdown");
  return e;
}

bool ValidExecutionIdentity(std::string_view turn_id, std::string_view digest) {
  // Trimming must not shorten the id: " t" goes from 2 bytes to 1 and is refused. Emptiness needs
  // its own test, since "" trims to the same size.
  auto canonical = [](std::string_view s) { return !s.empty() && base::TrimSpace(s).size() == s.size(); };
  return canonical(turn_id) && canonical(digest);
}

bool ValidExecutionIdentity(const rp::TurnExecutionIdentity& id) {
  return ValidExecutionIdentity(id.turn_id, id.dispatch_digest);
}

bool ExecutionOutcome::Capture(const Message& message) {
  const auto* lifecycle = std::get_if<rp::TurnLifecycle>(&message);
  // Whatever status is not "running" counts as terminal here, even an unknown one; Result turns
  // those into a failure later.
  if (lifecycle == nullptr || lifecycle->status == "running") return false;
  base::MutexLock lock(mu_);
  // A later terminal lifecycle is dropped but still reported as taken, so it goes no further. Even
  // an exact repeat of the first marks the conflict.
  if (terminal_) {
    conflict_ = true;
  } else {
    terminal_ = *lifecycle;
  }
  return true;
}

rp::TurnLifecycle ExecutionOutcome::Result(const base::Context& ctx, std::string_view turn_id,
                                           const std::optional<base::Error>& run_error,
                                           const std::function<void(Message)>& sink) {
  std::optional<rp::TurnLifecycle> terminal;
  bool conflict = false;
  {
    // Copies under the lock and releases it before the sink runs, because the sink calls Capture,
    // which locks mu_ itself.
    base::MutexLock lock(mu_);
    terminal = terminal_;
    conflict = conflict_;
  }
  if (!terminal) {
    rp::TurnLifecycle built =
        run_error ? FailedLifecycle(turn_id, run_error->Text(), kExecutionFailed)
                  : FailedLifecycle(turn_id, "The executor returned without a terminal outcome.",
                                    "runner_execution_outcome_missing");
    if (run_error) {
      // Only the wire error is swapped; the error text stays that of the run error.
      if (const auto* control = runnerservices::FindCapability<runnerservices::NativeControlFailure>(*run_error)) {
        if (auto w = control->NativeControlWireError()) built.wire_error = std::move(*w);
      }
    }
    // Comes last so that cancellation wins over the run error: the status and text then come from
    // the cancel cause, and a wire error set above is dropped.
    if (ctx.Done()) {
      built.status = std::string(rp::kTurnCancelled);
      built.error = ctx.Cause().value_or(base::ErrContextCanceled()).Text();
      built.wire_error.reset();
    }
    sink(Message(std::move(built)));
    // Reads back what Capture kept instead of using the built value, since an executor task may
    // have reported an outcome after the first read.
    base::MutexLock lock(mu_);
    terminal = terminal_;
  }
  // Reached when the sink did not hand the lifecycle to Capture; the turn still settles as failed.
  if (!terminal) return FailedLifecycle(turn_id, "The executor returned without a terminal outcome.",
                                        "runner_execution_outcome_missing");
  auto replaced = [&](std::string_view message, std::string_view kind) {
    rp::TurnLifecycle r = FailedLifecycle(turn_id, message, kind);
    r.execution_duration_ms = terminal->execution_duration_ms;
    return r;
  };
  // Checked before the status, so a "completed" for another turn cannot settle this one.
  if (conflict || terminal->turn_id != turn_id) return replaced(kInconsistent, kOutcomeInvalid);
  if (terminal->status == rp::kTurnCompleted) {
    // The run error outranks a reported success. Reported failures and cancellations below are
    // returned as they are, even beside a run error.
    if (run_error) return replaced(run_error->Text(), kExecutionFailed);
    return *terminal;
  }
  if (terminal->status == rp::kTurnFailed || terminal->status == rp::kTurnCancelled) return *terminal;
  return replaced(kInconsistent, kOutcomeInvalid);
}

// The recovery kind is looked at first, so "authenticate" decides the result whatever the issue
// kind says. Both are compared after trimming, but a kept issue kind is returned as received, with
// its blanks.
std::string TurnDispatchFailureKind(const std::optional<rp::WireError>& wire_error) {
  if (!wire_error) return "";
  if (base::TrimSpace(wire_error->recovery.kind) == "authenticate") return "provider_authentication_required";
  std::string_view kind = base::TrimSpace(wire_error->normalized.issue_kind);
  if (kind == "authentication_required") return "provider_authentication_required";
  // Only the kinds in this list are passed on; another one, such as "rate_limited", gives an empty
  // result.
  static constexpr std::array<std::string_view, 17> kKept = {
      "context_length", "model_stream_idle_timeout", "attachment_delivery_failed",
      "attachment_resource_unavailable", "attachment_execution_unsupported", "chat_execution_busy",
      "acp_steering_detached", "acp_steering_delivery_uncertain", "agent_state_unavailable",
      "runner_execution_failed", "runner_execution_outcome_invalid", "runner_execution_outcome_missing",
      "factory_agent_tools_unavailable", "runtime_software_storage_full", "runtime_software_install_failed",
      "runtime_software_integrity_failed", "runtime_software_toolchain_unavailable"};
  for (std::string_view k : kKept) {
    if (k == kind) return wire_error->normalized.issue_kind;
  }
  return "";
}

// The turn's own context must have ended, so an ended `base` alone gives an empty kind. The cause
// is tested before `base`: a turn stopped by request stays "turn_stopped" even if the runner is
// shutting down by then.
std::string TurnStopKind(const base::Context& ctx, const base::Context& base) {
  if (!ctx.Done()) return "";
  base::Error cause = ctx.Cause().value_or(base::ErrContextCanceled());
  if (base::Is(cause, ErrTurnStopped())) return "turn_stopped";
  if (base::Is(cause, ErrRunnerConnectionLost())) return "runner_connection_lost";
  if (base::Is(cause, ErrRunnerShutdown()) || base.Done()) return "runner_shutdown";
  return "";
}

}  // namespace kelvara::runner
