// The turn that owns an agent process: the admission of the agent's
// capability requests into the prompt's window, the release of a turn and
// its check, and steering content into the running turn.
#include "base/json_value.h"
#include "base/unicode.h"
#include "providers/acp/process.h"

namespace kelvara::acp {

using base::Error;
using base::Status;

const Error& ErrTurnReleaseOwnerMismatch() {
  static const Error err("ACP turn release does not match the process execution owner");
  return err;
}

const Error& ErrTurnReleaseUnfinished() {
  static const Error err("ACP turn execution has not finished releasing its resources");
  return err;
}

// ---- admission ----

std::optional<Process::CapabilityAdmission> Process::BeginCapabilityRequest() {
  base::MutexLock lock(capability_context_mu_);
  // Before the first prompt the window opens on first use.
  if (!capability_context_) {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    capability_context_ = ctx;
    capability_cancel_ = cancel;
  }
  if (!capability_calls_) capability_calls_ = std::make_shared<CapabilityCallGroup>();
  if (capability_calls_->closed || capability_context_->Done()) return std::nullopt;
  ++capability_calls_->calls;
  // The call counts in this group even when a later prompt opens another.
  auto done = [this, group = capability_calls_, once = std::make_shared<std::once_flag>()] {
    // Copies of the closure share one flag, so however many of them run, the call is counted out
    // once.
    std::call_once(*once, [this, &group] {
      base::MutexLock inner(capability_context_mu_);
      // With two calls open at closing, the first goes from 2 to 1 and fires nothing, the second
      // reaches 0 and fires. Reaching 0 in an open group means nothing, since more calls may be
      // admitted.
      if (--group->calls == 0 && group->closed) group->done->Fire();
    });
  };
  return CapabilityAdmission{*capability_context_, std::move(done)};
}

// ---- ownership and release ----

bool Process::OwnsTurn(std::string_view turn_id) const {
  base::MutexLock lock(turn_release_mu_);
  // Without the empty test an empty id would own a process whose bound_turn_id_ is empty. Space
  // around an id is refused, not trimmed.
  return !turn_id.empty() && base::TrimSpace(turn_id) == turn_id && turn_id == bound_turn_id_;
}

bool Process::Retired() const {
  base::ReaderLock state(state_mu_);
  return retired_;
}

// Does not wait. A process that is not retired passes at once; a retired one passes only when its
// stop has finished without error.
Status Process::ValidateRetirementRelease() const {
  if (!Retired()) return base::Ok();
  base::MutexLock lock(stop_mu_);
  if (stop_done_ && stop_done_->Fired()) {
    if (stop_err_) return base::Unexpected(*stop_err_);
    return base::Ok();
  }
  return base::Unexpected(ErrTurnReleaseUnfinished());
}

// The first caller starts the release and later ones join its record. A caller whose context ends
// leaves with an error while the release goes on, and a finished failure is handed out again, not
// retried.
Status Process::ReleaseTurn(const base::Context& ctx, std::string_view turn_id) {
  std::shared_ptr<ProcessTurnRelease> record;
  {
    base::MutexLock lock(turn_release_mu_);
    if (turn_id.empty() || base::TrimSpace(turn_id) != turn_id || turn_id != bound_turn_id_) {
      return base::Unexpected(ErrTurnReleaseOwnerMismatch());
    }
    record = turn_release_;
    // A clean release of a process retired since then must wait for the stop.
    if (record && record->done.Fired() && !record->err && !ValidateRetirementRelease()) {
      record.reset();
    }
    if (!record) {
      record = std::make_shared<ProcessTurnRelease>();
      record->turn_id = std::string(turn_id);
      turn_release_ = record;
      std::shared_ptr<base::DoneSignal> prompt_done = PromptDone();
      aux_.Go([this, record, prompt_done] {
        Status joined = JoinTurnRelease(record->turn_id, prompt_done);
        // The error is stored before Fire, so whoever sees done fired can read err without a lock.
        if (!joined) record->err = joined.error();
        record->done.Fire();
      });
    }
  }
  // Fired() is tested first, so a finished release counts even when ctx has already ended.
  if (!record->done.Fired() && base::WaitFirst({record->done, ctx}) != 0) {
    return base::Unexpected(base::Wrap(*ctx.Err(), "ACP turn release remains unconfirmed"));
  }
  if (record->err) return base::Unexpected(*record->err);
  return base::Ok();
}

// Runs on the aux_ task in a fixed order: wait for the prompt, close the capability window, wait
// for the admitted calls, then unbind the handler or stop the process. Unbinding earlier would
// clean up a handler that calls still use.
Status Process::JoinTurnRelease(const std::string& turn_id,
                                const std::shared_ptr<base::DoneSignal>& prompt_done) {
  // The prompt's own time-outs end it; the process's end stands in for a
  // prompt whose owner went away, so that the release cannot outlive it.
  if (prompt_done) (void)base::WaitFirst({*prompt_done, ctx_});
  std::shared_ptr<base::DoneSignal> calls_done;
  BindingToken token = 0;
  std::shared_ptr<CapabilityRouter> router;
  {
    base::MutexLock lock(turn_release_mu_);
    // Checked again because the wait above ran without the lock, and another turn may have been
    // bound meanwhile.
    if (bound_turn_id_ != turn_id) return base::Unexpected(ErrTurnReleaseOwnerMismatch());
    {
      base::MutexLock window(capability_context_mu_);
      ClosePromptCapabilitiesLocked();
      calls_done = capability_calls_->done;
    }
    router = std::dynamic_pointer_cast<CapabilityRouter>(CurrentCapabilityHandler());
    // Read under the same hold as the owner check. A later Bind makes this token stale, and Clear
    // then leaves the newer binding alone.
    if (router) token = router->CurrentToken();
  }
  // No lock may be held here: the admitted calls need capability_context_mu_ to count themselves
  // out.
  calls_done->Wait(base::Context::Background());
  if (!Retired()) {
    if (router) router->Clear(token);
    // The process may have been retired while the handler was being cleared; the release then has
    // to go through the stop as well.
    if (ValidateRetirementRelease()) return base::Ok();
  }
  return StopContext(base::Context::Background());
}

// Only looks at the record: it neither starts a release nor waits for one.
Status Process::ValidateTurnRelease(std::string_view turn_id) const {
  base::MutexLock lock(turn_release_mu_);
  if (turn_id.empty() || turn_id != bound_turn_id_) {
    return base::Unexpected(ErrTurnReleaseOwnerMismatch());
  }
  if (!turn_release_ || turn_release_->turn_id != turn_id || !turn_release_->done.Fired()) {
    return base::Unexpected(ErrTurnReleaseUnfinished());
  }
  if (turn_release_->err) return base::Unexpected(*turn_release_->err);
  return ValidateRetirementRelease();
}

// ---- steering ----

namespace {

const Error& UnknownSteeringResult() {
  static const Error err("unknown ACP steering result; consumption is uncertain");
  return err;
}

struct SteeringParams {
  std::string session_id;
  std::vector<base::RawJSON> prompt;
  base::RawJSON meta;
  static constexpr auto JsonFields() {
    using T = SteeringParams;
    return base::JsonRecord("acp.steeringParams", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("prompt", &T::prompt, base::kOmitEmpty),
                            base::JsonField("_meta", &T::meta));
  }
};

// Checks the envelope alone: {"type":""} and a bare string fail, while an object with an
// unfamiliar type passes.
bool ValidContentBlock(const base::RawJSON& block) {
  auto v = base::JsonValue::Parse(block.text);
  if (!v || !v->IsObject()) return false;
  const base::JsonValue* type = v->Find("type");
  return type != nullptr && type->IsString() && !type->AsString().empty();
}

}  // namespace

base::Result<SteeringResult> Process::SendSteering(const base::Context& ctx,
                                                    const std::vector<base::RawJSON>& blocks) {
  // Counted in wg_ under the same hold of stop_mu_ that retirement is set
  // under: a later stop waits for this call, an earlier one refuses it.
  auto result = std::make_shared<base::BoundedQueue<base::Result<SteeringResult>>>(1);
  {
    base::MutexLock stop(stop_mu_);
    if (Retired()) return base::Unexpected("ACP process is retired");
    wg_.Go([this, ctx, blocks, result] {
      // An inner lambda, so that every early return, the one inside KV_ASSIGN_OR_RETURN included,
      // still reaches the single TryOffer below. Without an answer the caller would go on waiting.
      auto answer = [&]() -> base::Result<SteeringResult> {
        if (std::optional<Error> err = ctx.Err()) return base::Unexpected(*err);
        if (!client_ || SessionID().empty()) {
          return base::Unexpected("ACP steering requires a connected session");
        }
        if (blocks.empty()) return base::Unexpected("ACP steering requires nonempty content");
        for (const base::RawJSON& block : blocks) {
          if (!ValidContentBlock(block)) {
            return base::Unexpected("ACP steering requires valid content blocks");
          }
        }
        SteeringParams params{SessionID(), blocks,
                              base::RawJSON(R"({"steering":{"idleBehavior":"promptRequired"}})")};
        KV_ASSIGN_OR_RETURN(base::RawJSON raw,
                            client_->Call(ctx, "_session/steering", base::Encode(params)));
        auto decoded = base::Decode<SteeringResult>(raw.text);
        if (!decoded) return base::Unexpected("malformed ACP steering result; consumption is uncertain");
        const std::string& outcome = decoded->outcome;
        // "failed" is a definite answer and goes back as a result, not an error. promptRequired
        // counts only with the reason noRunningTurn; any other reason or outcome leaves open
        // whether the content was used.
        if (outcome == "injected" || outcome == "startedNewTurn" || outcome == "failed" ||
            (outcome == "promptRequired" && decoded->reason == "noRunningTurn")) {
          return *decoded;
        }
        return base::Unexpected(UnknownSteeringResult());
      }();
      (void)result->TryOffer(std::move(answer));
    });
  }
  (void)base::WaitFirst({*result});
  return *result->TryTake();
}

}  // namespace kelvara::acp
