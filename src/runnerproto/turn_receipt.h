// The runner's durable answer to a dispatched turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// The state of a dispatch receipt. Kept as text: a stored receipt with any
// other word must still be read so that ValidateExpected can name it.
using TurnDispatchState = std::string;
inline constexpr std::string_view kTurnDispatchAccepted = "accepted";
inline constexpr std::string_view kTurnDispatchRunning = "running";
inline constexpr std::string_view kTurnDispatchCompleted = "completed";
inline constexpr std::string_view kTurnDispatchFailed = "failed";
// Not a durable state: the receipt of a turn the runner does not know, in
// an attach answer.
inline constexpr std::string_view kTurnDispatchNotFound = "not_found";

// What the runner recorded of one dispatch: accepted (when), running, and
// finally completed or failed with the error, the failure kind and how long
// the turn ran.
struct TurnDispatchReceipt {
  std::string turn_id;
  std::string dispatch_digest;
  TurnDispatchState state;
  std::string accepted_at;  // RFC 3339 with up to nine fraction digits
  std::string error;
  std::string failure_kind;  // a turn failure kind, only in state "failed"
  std::optional<WireInt64> execution_duration_ms;  // only when completed or failed

  bool operator==(const TurnDispatchReceipt&) const = default;

  // Checks a stored receipt against the dispatch it was asked for (both
  // compared without surrounding white space) and its own consistency.
  // Fails with "turn dispatch receipt does not match request", "turn
  // dispatch receipt has invalid state %q", "turn dispatch receipt has
  // invalid accepted_at: <parse error>", "turn dispatch receipt failure_kind
  // is invalid for state %q", "turn dispatch receipt has invalid
  // failure_kind %q" or "turn dispatch receipt execution duration is
  // invalid", checked in that order.
  base::Status ValidateExpected(std::string_view expected_turn_id,
                                std::string_view expected_dispatch_digest) const;

  static constexpr auto JsonFields() {
    using T = TurnDispatchReceipt;
    return base::JsonRecord(
        "runnerproto.TurnDispatchReceipt", base::JsonField("turn_id", &T::turn_id),
        base::JsonField("dispatch_digest", &T::dispatch_digest),
        base::JsonField("state", &T::state),
        base::JsonField("accepted_at", &T::accepted_at, base::kOmitEmpty),
        base::JsonField("error", &T::error, base::kOmitEmpty),
        base::JsonField("failure_kind", &T::failure_kind, base::kOmitEmpty),
        base::JsonField("execution_duration_ms", &T::execution_duration_ms, base::kNullable));
  }
};
KV_JSON_DECLARE(TurnDispatchReceipt);

}  // namespace kelvara::runnerproto
