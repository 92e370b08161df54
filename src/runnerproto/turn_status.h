// Following a dispatched turn: status, acknowledgement, attach and cancel
// messages, and the identity of a turn's execution.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/turn_receipt.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// Reasons of a turn attach that did not attach.
inline constexpr std::string_view kTurnAttachTurnUnknown = "turn_unknown";
inline constexpr std::string_view kTurnAttachReplayUnavailable = "replay_unavailable";

// "turn/dispatch/status": the receipt of a dispatch. With
// `revoke_if_absent` the runner records the dispatch as revoked when it has
// no receipt for it.
struct TurnDispatchStatusRequest {
  std::string turn_id;
  std::string dispatch_digest;
  bool revoke_if_absent = false;

  // Nothing, or "turn dispatch status requires turn_id and dispatch_digest"
  // when either is blank.
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = TurnDispatchStatusRequest;
    return base::JsonRecord(
        "runnerproto.TurnDispatchStatusRequest", base::JsonField("turn_id", &T::turn_id),
        base::JsonField("dispatch_digest", &T::dispatch_digest),
        base::JsonField("revoke_if_absent", &T::revoke_if_absent, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(TurnDispatchStatusRequest);

// "turn/dispatch/acknowledge": the engine has the outcome of a finished
// dispatch, so the runner may forget it.
struct TurnDispatchAcknowledgeRequest {
  std::string turn_id;
  std::string dispatch_digest;

  // Nothing, or "turn dispatch acknowledgement requires turn_id and
  // dispatch_digest" when either is blank.
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = TurnDispatchAcknowledgeRequest;
    return base::JsonRecord("runnerproto.TurnDispatchAcknowledgeRequest",
                            base::JsonField("turn_id", &T::turn_id),
                            base::JsonField("dispatch_digest", &T::dispatch_digest));
  }
};
KV_JSON_DECLARE(TurnDispatchAcknowledgeRequest);

// The answer to "turn/dispatch/acknowledge".
struct TurnDispatchAcknowledgeResponse {
  std::string turn_id;
  std::string dispatch_digest;
  bool acknowledged = false;

  static constexpr auto JsonFields() {
    using T = TurnDispatchAcknowledgeResponse;
    return base::JsonRecord("runnerproto.TurnDispatchAcknowledgeResponse",
                            base::JsonField("turn_id", &T::turn_id),
                            base::JsonField("dispatch_digest", &T::dispatch_digest),
                            base::JsonField("acknowledged", &T::acknowledged));
  }
};
KV_JSON_DECLARE(TurnDispatchAcknowledgeResponse);

// "turn/attach": re-attach to a running turn and replay its events after
// sequence number `after_seq`.
struct TurnAttachRequest {
  std::string turn_id;
  std::string dispatch_digest;
  WireInt64 after_seq;

  // Nothing, "turn attach requires turn_id and dispatch_digest" when either
  // is blank, or "turn attach after_seq must not be negative".
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = TurnAttachRequest;
    return base::JsonRecord("runnerproto.TurnAttachRequest",
                            base::JsonField("turn_id", &T::turn_id),
                            base::JsonField("dispatch_digest", &T::dispatch_digest),
                            base::JsonField("after_seq", &T::after_seq));
  }
};
KV_JSON_DECLARE(TurnAttachRequest);

// The answer to "turn/attach": whether the turn was attached, why not, how
// many events were replayed, and the turn's receipt.
struct TurnAttachResult {
  std::string turn_id;
  std::string dispatch_digest;
  bool attached = false;
  std::string reason;
  WireInt64 replayed;
  TurnDispatchReceipt receipt;

  static constexpr auto JsonFields() {
    using T = TurnAttachResult;
    return base::JsonRecord(
        "runnerproto.TurnAttachResult", base::JsonField("turn_id", &T::turn_id),
        base::JsonField("dispatch_digest", &T::dispatch_digest),
        base::JsonField("attached", &T::attached),
        base::JsonField("reason", &T::reason, base::kOmitEmpty),
        base::JsonField("replayed", &T::replayed), base::JsonField("receipt", &T::receipt));
  }
};
KV_JSON_DECLARE(TurnAttachResult);

// "turn/cancel" (a notification from the engine): stop the turn.
struct CancelTurn {
  static constexpr std::string_view kMessageType = "runnerproto.CancelTurn";

  std::string turn_id;

  static constexpr auto JsonFields() {
    using T = CancelTurn;
    return base::JsonRecord("runnerproto.CancelTurn", base::JsonField("turn_id", &T::turn_id));
  }
};
KV_JSON_DECLARE(CancelTurn);

// Names the execution a session request belongs to.
struct TurnExecutionIdentity {
  std::string turn_id;
  std::string dispatch_digest;

  bool operator==(const TurnExecutionIdentity&) const = default;

  static constexpr auto JsonFields() {
    using T = TurnExecutionIdentity;
    return base::JsonRecord("runnerproto.TurnExecutionIdentity",
                            base::JsonField("turn_id", &T::turn_id),
                            base::JsonField("dispatch_digest", &T::dispatch_digest));
  }
};
KV_JSON_DECLARE(TurnExecutionIdentity);

}  // namespace kelvara::runnerproto
