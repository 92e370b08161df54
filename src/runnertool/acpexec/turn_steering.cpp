// Steering a running turn: the user's further messages delivered into the
// agent's prompt, their receipts, and what the turn's end, cancellation,
// release and acknowledgement do to the turn's steering record.
#include "runnertool/acpexec/turn_steering.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/task.h"
#include "executionplane/turnattachments/store.h"
#include "providers/acp/history_formatter.h"
#include "providers/acp/message.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {

namespace rp = runnerproto;

// The one shared instance answers for a turn without a record, a chat without a live process, and
// an acknowledgement that comes too early.
const base::Error& ErrSteeringReceiptUnavailable() {
  static const base::Error err("steering_receipt_unavailable");
  return err;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Both members are views, so they must point at constants or literals; the text is copied into
// strings when the attempt is settled.
struct Outcome {
  std::string_view outcome;
  std::string_view reason;
};

// With these outcomes the message may still be at work in the agent, so the record takes no
// further steering and its process is retired.
bool Fences(std::string_view outcome) {
  return outcome == rp::kSteeringUncertain || outcome == rp::kSteeringDetached;
}

// The grace after the prompt ended: 5 s, less when the process's
// cancellation deadline is nearer.
SteadyClock::time_point GraceEnd(acp::Process& process) {
  return std::min(SteadyClock::now() + kSteeringGrace, process.CancellationDeadline());
}

// The stop of a retired process, bounded by its cancellation deadline.
void StopByDeadline(acp::Process& process, SteadyClock::time_point deadline) {
  // Built on the background context because the turn's own context may already have ended, which
  // would cut the stop short.
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
  (void)process.StopContext(ctx);
  cancel();
}

// The agent's answer, or its failure, as the attempt's outcome. A failure
// while the request's own context had ended is the lost transport.
Outcome MapSteeringAnswer(const base::Result<acp::SteeringResult>& answer, const base::Context& request) {
  if (!answer) {
    // JSON-RPC code -32601 means the method was not found: the agent has no steering, so the
    // message was certainly not consumed and the process need not be fenced.
    if (const auto* rpc = base::As<acp::RPCError>(answer.error()); rpc != nullptr && rpc->code == -32601) {
      return {rp::kSteeringNotConsumed, rp::kSteeringReasonLocalRefusal};
    }
    if (request.Done()) return {rp::kSteeringUncertain, rp::kSteeringReasonTransportLost};
    return {rp::kSteeringUncertain, rp::kSteeringReasonRPCError};
  }
  if (answer->outcome == "injected") return {rp::kSteeringInjected, ""};
  if (answer->outcome == "promptRequired" && answer->reason == "noRunningTurn") {
    // Returns the literal and not `answer->reason`, because a view into the answer would dangle
    // once the caller's answer is gone.
    return {rp::kSteeringNotConsumed, "noRunningTurn"};
  }
  if (answer->outcome == "startedNewTurn") return {rp::kSteeringDetached, ""};
  // An outcome not recognised above, or promptRequired with another reason, proves nothing about
  // delivery, so it counts as uncertain.
  return {rp::kSteeringUncertain, rp::kSteeringReasonRPCError};
}

// Sends the blocks and waits for the answer; the request is given up when
// the prompt has ended and its grace ran out, or when `ctx` ends.
Outcome DeliverSteering(const base::Context& ctx, const std::shared_ptr<acp::Process>& process,
                        std::vector<base::RawJSON> blocks) {
  // A child context lets this delivery be given up without ending the caller's context.
  auto [child, cancel] = base::WithCancel(ctx);
  auto answer = std::make_shared<base::BoundedQueue<base::Result<acp::SteeringResult>>>(1);
  base::TaskGroup tasks;
  tasks.Go([process, child, blocks = std::move(blocks), answer] {
    (void)answer->TryOffer(process->SendSteering(child, blocks));
  });
  // Index 0 means the child context ended first, so there is nothing left to limit. Otherwise the
  // prompt has ended, and the request is cancelled unless the child ends within the grace. Without
  // a prompt signal the request is bounded by `ctx` alone.
  tasks.Go([process, child, cancel] {
    std::shared_ptr<base::DoneSignal> prompt_done = process->PromptDone();
    if (prompt_done == nullptr || base::WaitFirst({child, *prompt_done}) == 0) return;
    if (!child.WaitUntil(GraceEnd(*process))) cancel();
  });
  // This stands when the child context ends with no answer in the queue.
  Outcome outcome{rp::kSteeringUncertain, rp::kSteeringReasonTransportLost};
  (void)base::WaitFirst({*answer, child});
  // The queue is checked whichever of the two waits ended first, so an answer that arrives
  // together with the cancellation still counts.
  if (auto got = answer->TryTake()) outcome = MapSteeringAnswer(*got, child);
  // Both tasks end with the child context.
  cancel();
  tasks.Wait();
  return outcome;
}

rp::WireError SteeringWireError(std::string_view code, std::string message) {
  rp::WireError w;
  w.message = message;
  w.normalized.name = std::string(code);
  w.normalized.issue_kind = std::string(code);
  w.normalized.message = std::move(message);
  w.normalized.stage = "steering";
  w.recovery.kind = "none";
  w.recovery.user_actionable = true;
  return w;
}

}  // namespace

// Shares the record between the map and the caller, so a caller that still holds it can go on
// using it after an acknowledgement erases the entry. A second capture for the same turn id
// replaces the entry.
std::shared_ptr<SteeringExecution> Runner::CaptureSteeringExecution(const base::Context& ctx,
                                                                    const std::shared_ptr<acp::Process>& process,
                                                                    const rp::DispatchTurn& dispatch) {
  auto record = std::make_shared<SteeringExecution>();
  record->chat_id = dispatch.chat_id;
  record->digest = dispatch.dispatch_digest;
  record->project_id = dispatch.scope.workspace_project_id;
  record->working_dir = dispatch.working_dir;
  record->process = process;
  record->ctx = ctx;
  base::MutexLock lock(steering_mu_);
  steering_executions_[dispatch.turn_id] = record;
  return record;
}

// The caller holds steering_mu_. The first outcome wins: once the turn's end has settled an
// attempt as lost, a late answer from the agent changes nothing. The signal fires last, so whoever
// waits on it finds the receipt and the fence already written.
void Runner::SettleSteeringLocked(SteeringExecution& record, SteeringAttempt& attempt, std::string_view outcome,
                                  std::string_view reason) {
  if (attempt.settled) return;
  attempt.receipt.outcome = std::string(outcome);
  attempt.receipt.reason = std::string(reason);
  attempt.settled = true;
  if (Fences(outcome)) {
    record.fenced = true;
    record.process->Quarantine();
  }
  attempt.done->Fire();
}

// Works from a snapshot of the record, so the attachments are written without holding
// steering_mu_.
base::Result<std::vector<base::RawJSON>> Runner::SteeringPrompt(const rp::TurnSteerRequest& req,
                                                                const SteeringExecution& snapshot) const {
  turnattachments::Store store{AttachmentStoreRoot()};
  // The attempt id keys the files: each attempt writes a folder of its own.
  KV_ASSIGN_OR_RETURN(std::vector<turnattachments::File> files,
                      store.Materialize(req.attachments, snapshot.chat_id, req.attempt_id, snapshot.project_id,
                                        snapshot.working_dir));
  return acp::HistoryFormatter{}.FormatNewMessage(req.content, files);
}

// Works in three steps: the attempt is registered or refused under the lock, the message is
// prepared and sent without it, and the outcome is settled under the lock again. That keeps
// status, cancel and finish calls from being blocked while the agent answers.
base::Result<rp::TurnSteerReceipt> Runner::SteerTurn(const base::Context& ctx, const rp::TurnSteerRequest& req) {
  KV_RETURN_IF_ERROR(req.Validate());
  std::shared_ptr<SteeringExecution> record;
  std::shared_ptr<base::DoneSignal> repeated;
  SteeringExecution snapshot;
  {
    base::MutexLock lock(steering_mu_);
    auto found = steering_executions_.find(req.turn_id);
    if (found == steering_executions_.end()) return base::Unexpected(ErrSteeringReceiptUnavailable());
    record = found->second;
    if (record->digest != req.dispatch_digest) return base::Unexpected(rp::ErrSteeringIdentityConflict());
    if (auto known = record->attempts.find(req.attempt_id); known != record->attempts.end()) {
      // An attempt id stands for one content. Reusing it with another digest is a conflict, not a
      // second message.
      if (known->second.content_digest != req.content_digest) {
        return base::Unexpected(rp::ErrSteeringIdentityConflict());
      }
      repeated = known->second.done;
    } else {
      // Computed before the new attempt is inserted, which is itself unsettled and would otherwise
      // count as in flight and refuse itself.
      const bool in_flight = std::ranges::any_of(record->attempts, [](const auto& a) { return !a.second.settled; });
      // Inserted before the refusal check, so a refused attempt is recorded too and repeating it
      // returns the same receipt.
      SteeringAttempt& attempt = record->attempts[req.attempt_id];
      attempt.content_digest = req.content_digest;
      attempt.receipt = {req.attempt_id, req.turn_id, req.dispatch_digest, req.content_digest, "", ""};
      // One message is in flight at a time, and the chat's registered process must still be the
      // one captured for this turn; otherwise the text could reach a process that serves another
      // turn.
      const bool refused = ctx.Done() || record->ctx.Done() || record->terminal || record->fenced ||
                           !record->available || in_flight ||
                           manager_->GetRegistry().Get(record->chat_id) != record->process;
      if (refused) {
        // This outcome does not fence, so a later attempt with a new id may still be accepted.
        SettleSteeringLocked(*record, attempt, rp::kSteeringNotConsumed, rp::kSteeringReasonLocalRefusal);
        return attempt.receipt;
      }
      snapshot.chat_id = record->chat_id;
      snapshot.project_id = record->project_id;
      snapshot.working_dir = record->working_dir;
      snapshot.process = record->process;
    }
  }
  if (repeated != nullptr) {
    // A repeated request waits for the first one's outcome and never sends.
    if (base::WaitFirst({*repeated, ctx}) == 1) return base::Unexpected(*ctx.Err());
    base::MutexLock lock(steering_mu_);
    return record->attempts.at(req.attempt_id).receipt;
  }

  // Returns the stored receipt, which may differ from the outcome passed in when the turn's end
  // settled the attempt first.
  auto settle = [&](Outcome o) {
    base::MutexLock lock(steering_mu_);
    SteeringAttempt& attempt = record->attempts.at(req.attempt_id);
    SettleSteeringLocked(*record, attempt, o.outcome, o.reason);
    return attempt.receipt;
  };
  auto blocks = SteeringPrompt(req, snapshot);
  if (!blocks) {
    logger_.Warn("steering message refused: its attachments could not be delivered",
                 {{"turn_id", req.turn_id}, {"attempt_id", req.attempt_id}, {"error", blocks.error()}});
    // Nothing has been sent yet, so the attempt is known not to be consumed and the process is
    // left running.
    return settle({rp::kSteeringNotConsumed, rp::kSteeringReasonLocalRefusal});
  }
  rp::TurnSteerReceipt receipt = settle(DeliverSteering(ctx, snapshot.process, std::move(*blocks)));
  // Tests the stored receipt, so a delivery that the turn's end already declared lost also stops
  // the process. The lock is free by now, and a slow stop holds up no other steering call.
  if (Fences(receipt.outcome)) {
    snapshot.process->CancelPromptContext();
    (void)snapshot.process->Stop();
  }
  return receipt;
}

// Reports without waiting: an attempt still being delivered is answered as in flight. The reply
// echoes the current runner instance and session id, not the ones asked about, so the caller can
// see what changed.
base::Result<rp::TurnSteerStatusResponse> Runner::SteeringStatus(const rp::TurnSteerStatusRequest& req,
                                                                 std::string_view runner_process_instance_id) {
  KV_RETURN_IF_ERROR(req.Validate());
  base::MutexLock lock(steering_mu_);
  auto found = steering_executions_.find(req.turn_id);
  if (found == steering_executions_.end()) return base::Unexpected(ErrSteeringReceiptUnavailable());
  const SteeringExecution& record = *found->second;
  if (record.digest != req.dispatch_digest) return base::Unexpected(rp::ErrSteeringIdentityConflict());
  std::shared_ptr<acp::Process> live = manager_->GetRegistry().Get(record.chat_id);
  if (live == nullptr) return base::Unexpected(ErrSteeringReceiptUnavailable());

  rp::TurnSteerStatusResponse resp;
  resp.request = {req.attempt_id,
                  req.turn_id,
                  req.dispatch_digest,
                  req.content_digest,
                  std::string(runner_process_instance_id),
                  live->SessionID()};
  // Stands when the execution matches but the attempt id is unknown, which means this record never
  // registered it.
  resp.state = "missing";
  // Checked before the attempt is looked up: a receipt from an earlier process or session says
  // nothing about the one now live, so it is not reported.
  if (req.runner_process_instance_id != runner_process_instance_id || live != record.process ||
      req.provider_session_id != resp.request.provider_session_id) {
    resp.state = std::string(rp::kSteeringExecutionReplaced);
    return resp;
  }
  auto attempt = record.attempts.find(req.attempt_id);
  if (attempt == record.attempts.end()) return resp;
  if (attempt->second.content_digest != req.content_digest) return base::Unexpected(rp::ErrSteeringIdentityConflict());
  if (attempt->second.settled) {
    resp.state = std::string(rp::kSteeringSettled);
    resp.receipt = rp::SteeringOutcome{attempt->second.receipt.outcome, attempt->second.receipt.reason};
  } else {
    resp.state = std::string(rp::kSteeringInFlight);
  }
  return resp;
}

// Acts on a turn that has at least one steering attempt; otherwise it returns and leaves the
// process alone. The quarantine happens under the lock, while the stop runs in a background task
// so that the caller does not wait for it.
void Runner::CancelSteeringTurn(std::string_view turn_id) {
  std::shared_ptr<acp::Process> process;
  {
    base::MutexLock lock(steering_mu_);
    auto found = steering_executions_.find(turn_id);
    if (found == steering_executions_.end() || found->second->attempts.empty()) return;
    // A late cancel of an ended turn must not retire the process that the
    // chat's next turn may already use.
    if (found->second->terminal) return;
    // Makes SteerTurn refuse new attempts from here on, even before the process has stopped.
    found->second->available = false;
    process = found->second->process;
    process->Quarantine();
  }
  steering_stoppers_.Go([process] {
    // Read before the wait, so the grace is taken out of the same deadline: if the prompt takes 3
    // s to end, the stop has 3 s less.
    const SteadyClock::time_point deadline = process->CancellationDeadline();
    if (std::shared_ptr<base::DoneSignal> prompt_done = process->PromptDone()) {
      auto [grace, cancel] = base::WithTimeout(base::Context::Background(), kSteeringGrace);
      (void)base::WaitFirst({*prompt_done, grace});
      cancel();
    }
    StopByDeadline(*process, deadline);
  });
}

// Closes the turn to steering, gives unsettled attempts a last chance to report, and returns an
// error when the record ends up fenced. Without a fence the result is empty and steering adds no
// failure to the turn.
std::optional<rp::WireError> Runner::FinishSteeringExecution(const std::shared_ptr<SteeringExecution>& record) {
  std::vector<std::pair<std::string, std::shared_ptr<base::DoneSignal>>> unsettled;
  bool fenced = false;
  {
    base::MutexLock lock(steering_mu_);
    // Set under the same lock that lists the unsettled attempts. SteerTurn refuses once it sees
    // this flag, so no delivery can start after the list is made.
    record->terminal = true;
    for (const auto& [id, attempt] : record->attempts) {
      if (!attempt.settled) unsettled.emplace_back(id, attempt.done);
    }
    fenced = record->fenced;
  }
  // The common case, with nothing in flight and no fence, returns without waiting.
  if (unsettled.empty() && !fenced) return std::nullopt;

  const SteadyClock::time_point deadline = record->process->CancellationDeadline();
  // One timer covers the whole list, so several waits together cannot exceed a single grace.
  auto [timer, cancel_timer] = base::WithDeadline(base::Context::Background(), GraceEnd(*record->process));
  for (const auto& [id, done] : unsettled) {
    // Index 0 is the attempt's own signal. Any other result means the grace ran out, so the whole
    // list is settled as lost; attempts that settled meanwhile keep their outcome.
    if (base::WaitFirst({*done, timer}) == 0) continue;
    {
      base::MutexLock lock(steering_mu_);
      for (const auto& [lost, unused] : unsettled) {
        SettleSteeringLocked(*record, record->attempts.at(lost), rp::kSteeringUncertain,
                             rp::kSteeringReasonReceiptLost);
      }
    }
    cancel_timer();
    StopByDeadline(*record->process, deadline);
    return SteeringFailure(*record);
  }
  cancel_timer();
  {
    base::MutexLock lock(steering_mu_);
    // Read again because an attempt may have fenced the record during the wait: it can be false
    // above, then true once a delivery settles as uncertain.
    fenced = record->fenced;
  }
  if (fenced) StopByDeadline(*record->process, deadline);
  return SteeringFailure(*record);
}

// Takes steering_mu_ itself, so the caller must have released it.
std::optional<rp::WireError> Runner::SteeringFailure(const SteeringExecution& record) {
  base::MutexLock lock(steering_mu_);
  if (!record.fenced) return std::nullopt;
  // Detached takes precedence when the attempts hold both kinds, since it is the more definite
  // account of what happened to a message.
  const bool detached = std::ranges::any_of(
      record.attempts, [](const auto& a) { return a.second.receipt.outcome == rp::kSteeringDetached; });
  if (detached) {
    return SteeringWireError("acp_steering_detached",
                             "The agent started a separate prompt for your steering message, so kelvara stopped "
                             "this turn. Check your message and send it again if you still want it.");
  }
  return SteeringWireError("acp_steering_delivery_uncertain",
                           "kelvara couldn't confirm the agent received your steering message, so it stopped this "
                           "turn. Check your message and send it again if you still want it.");
}

// Closes the turn to steering, then asks the process to release it. The call to the process is
// made without the lock, so a long release does not block steering of other turns. A turn without
// a record has nothing to release and succeeds.
base::Status Runner::AwaitTurnRelease(const base::Context& ctx, std::string_view turn_id,
                                      std::string_view dispatch_digest) {
  std::shared_ptr<acp::Process> process;
  {
    base::MutexLock lock(steering_mu_);
    auto found = steering_executions_.find(turn_id);
    if (found == steering_executions_.end()) return base::Ok();
    SteeringExecution& record = *found->second;
    if (record.digest != dispatch_digest) return base::Unexpected(rp::ErrSteeringIdentityConflict());
    record.available = false;
    record.terminal = true;
    process = record.process;
  }
  return process->ReleaseTurn(ctx, turn_id);
}

// The caller holds steering_mu_. The turn must be terminal with its attempts settled, and the
// process must agree to the release. A missing record is accepted, so repeating an acknowledgement
// succeeds.
base::Status Runner::ValidateSteeringAcknowledgementLocked(std::string_view turn_id,
                                                           std::string_view dispatch_digest) {
  auto found = steering_executions_.find(turn_id);
  if (found == steering_executions_.end()) return base::Ok();
  const SteeringExecution& record = *found->second;
  if (record.digest != dispatch_digest) return base::Unexpected(rp::ErrSteeringIdentityConflict());
  const bool all_settled = std::ranges::all_of(record.attempts, [](const auto& a) { return a.second.settled; });
  if (!record.terminal || !all_settled) return base::Unexpected(ErrSteeringReceiptUnavailable());
  return record.process->ValidateTurnRelease(turn_id);
}

// Makes the same check as AcknowledgeSteering but keeps the record, so the receipts can still be
// read.
base::Status Runner::ValidateSteeringAcknowledgement(std::string_view turn_id, std::string_view dispatch_digest) {
  base::MutexLock lock(steering_mu_);
  return ValidateSteeringAcknowledgementLocked(turn_id, dispatch_digest);
}

// Checks and erases under one lock, so no attempt can be added in between. Afterwards a status
// request for the turn is answered as unavailable.
base::Status Runner::AcknowledgeSteering(std::string_view turn_id, std::string_view dispatch_digest) {
  base::MutexLock lock(steering_mu_);
  KV_RETURN_IF_ERROR(ValidateSteeringAcknowledgementLocked(turn_id, dispatch_digest));
  // Looked up again because the check also passes when there is no record to erase.
  if (auto found = steering_executions_.find(turn_id); found != steering_executions_.end()) {
    steering_executions_.erase(found);
  }
  return base::Ok();
}

}  // namespace kelvara::acpexec
