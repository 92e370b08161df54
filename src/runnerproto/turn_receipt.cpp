/*
 * Checks a stored dispatch receipt against the request it should answer, then against its own
 * rules. ValidateExpected returns at the first broken rule, so later checks can rely on earlier
 * ones.
 */
#include "runnerproto/turn_receipt.h"

#include "base/quote.h"
#include "base/time.h"
#include "base/unicode.h"
#include "runnerproto/turn_failure.h"

namespace kelvara::runnerproto {

namespace {

// "not_found" is left out on purpose: a receipt in that state can be decoded but does not
// validate.
bool IsDurableState(std::string_view state) {
  return state == kTurnDispatchAccepted || state == kTurnDispatchRunning ||
         state == kTurnDispatchCompleted || state == kTurnDispatchFailed;
}

}  // namespace

base::Status TurnDispatchReceipt::ValidateExpected(
    std::string_view expected_turn_id, std::string_view expected_dispatch_digest) const {
  if (base::TrimSpace(turn_id) != base::TrimSpace(expected_turn_id) ||
      base::TrimSpace(dispatch_digest) != base::TrimSpace(expected_dispatch_digest)) {
    return base::Unexpected("turn dispatch receipt does not match request");
  }
  // The state is compared untrimmed, so "failed " is refused here.
  if (!IsDurableState(state)) {
    return base::Unexpected("turn dispatch receipt has invalid state " + base::Quote(state));
  }
  // An empty time does not parse, so accepted_at is required here although the JSON may omit it.
  if (auto at = base::ParseRFC3339(base::TrimSpace(accepted_at)); !at.has_value()) {
    return base::Unexpected(base::Wrap(at.error(), "turn dispatch receipt has invalid accepted_at"));
  }
  // IsTurnFailureKind compares exactly, so the kind is trimmed first; a blank one counts as none.
  std::string_view kind = base::TrimSpace(failure_kind);
  if (!kind.empty()) {
    if (state != kTurnDispatchFailed) {
      return base::Unexpected("turn dispatch receipt failure_kind is invalid for state " +
                              base::Quote(state));
    }
    if (!IsTurnFailureKind(kind)) {
      return base::Unexpected("turn dispatch receipt has invalid failure_kind " +
                              base::Quote(kind));
    }
  }
  // Zero is a valid duration: 0 passes when completed, -1 does not.
  if (execution_duration_ms.has_value() &&
      (execution_duration_ms->value < 0 ||
       (state != kTurnDispatchCompleted && state != kTurnDispatchFailed))) {
    return base::Unexpected("turn dispatch receipt execution duration is invalid");
  }
  return base::Ok();
}

KV_JSON_DEFINE(TurnDispatchReceipt);

}  // namespace kelvara::runnerproto
