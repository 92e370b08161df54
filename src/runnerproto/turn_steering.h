// Steering: a user message added to a running turn, its receipt and its
// status, and the digest that names its content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/attachment_payload.h"

namespace kelvara::runnerproto {

// Outcomes of a steering attempt.
inline constexpr std::string_view kSteeringInjected = "injected";
inline constexpr std::string_view kSteeringNotConsumed = "not_consumed";
inline constexpr std::string_view kSteeringDetached = "detached";
inline constexpr std::string_view kSteeringUncertain = "uncertain";
// Reasons given with an outcome.
inline constexpr std::string_view kSteeringReasonLocalRefusal = "local_refusal";
inline constexpr std::string_view kSteeringReasonRPCError = "rpc_error";
inline constexpr std::string_view kSteeringReasonTransportLost = "transport_lost";
inline constexpr std::string_view kSteeringReasonReceiptLost = "receipt_lost";
// States of a steering status answer.
inline constexpr std::string_view kSteeringInFlight = "in_flight";
inline constexpr std::string_view kSteeringSettled = "settled";  // with a receipt
inline constexpr std::string_view kSteeringExecutionReplaced = "execution_replaced";

// The one error of every steering identity or content mismatch, whichever
// field caused it ("steering_identity_conflict"). Compare with base::Is.
const base::Error& ErrSteeringIdentityConflict();

// "turn/steer": add a user message (text and attachments) to a running
// turn. `content_digest` must be DigestSteeringContent of the content.
struct TurnSteerRequest {
  std::string attempt_id;
  std::string turn_id;
  std::string dispatch_digest;
  std::string content_digest;
  std::string content;
  std::vector<AttachmentPayload> attachments;

  // Nothing when the four ids are non-empty and free of surrounding white
  // space and the content digest matches; else ErrSteeringIdentityConflict.
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = TurnSteerRequest;
    return base::JsonRecord("runnerproto.TurnSteerRequest",
                            base::JsonField("attempt_id", &T::attempt_id),
                            base::JsonField("turn_id", &T::turn_id),
                            base::JsonField("dispatch_digest", &T::dispatch_digest),
                            base::JsonField("content_digest", &T::content_digest),
                            base::JsonField("content", &T::content),
                            base::JsonField("attachments", &T::attachments, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(TurnSteerRequest);

// The answer to "turn/steer".
struct TurnSteerReceipt {
  std::string attempt_id;
  std::string turn_id;
  std::string dispatch_digest;
  std::string content_digest;
  std::string outcome;
  std::string reason;

  bool operator==(const TurnSteerReceipt&) const = default;

  static constexpr auto JsonFields() {
    using T = TurnSteerReceipt;
    return base::JsonRecord("runnerproto.TurnSteerReceipt",
                            base::JsonField("attempt_id", &T::attempt_id),
                            base::JsonField("turn_id", &T::turn_id),
                            base::JsonField("dispatch_digest", &T::dispatch_digest),
                            base::JsonField("content_digest", &T::content_digest),
                            base::JsonField("outcome", &T::outcome),
                            base::JsonField("reason", &T::reason, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(TurnSteerReceipt);

// "turn/steer/status": what became of a steering attempt, asked of the
// runner process and provider session that took it.
struct TurnSteerStatusRequest {
  std::string attempt_id;
  std::string turn_id;
  std::string dispatch_digest;
  std::string content_digest;
  std::string runner_process_instance_id;
  std::string provider_session_id;

  bool operator==(const TurnSteerStatusRequest&) const = default;

  // Nothing when all six keys are non-empty and free of surrounding white
  // space, else ErrSteeringIdentityConflict. The process instance id's form
  // is not checked here.
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = TurnSteerStatusRequest;
    return base::JsonRecord(
        "runnerproto.TurnSteerStatusRequest", base::JsonField("attempt_id", &T::attempt_id),
        base::JsonField("turn_id", &T::turn_id),
        base::JsonField("dispatch_digest", &T::dispatch_digest),
        base::JsonField("content_digest", &T::content_digest),
        base::JsonField("runner_process_instance_id", &T::runner_process_instance_id),
        base::JsonField("provider_session_id", &T::provider_session_id));
  }
};
KV_JSON_DECLARE(TurnSteerStatusRequest);

// The settled outcome of a steering attempt.
struct SteeringOutcome {
  std::string outcome;
  std::string reason;

  bool operator==(const SteeringOutcome&) const = default;

  static constexpr auto JsonFields() {
    using T = SteeringOutcome;
    return base::JsonRecord("runnerproto.SteeringOutcome",
                            base::JsonField("outcome", &T::outcome),
                            base::JsonField("reason", &T::reason, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(SteeringOutcome);

// The answer to "turn/steer/status": the request's six keys, the state and,
// once settled, the outcome.
struct TurnSteerStatusResponse {
  TurnSteerStatusRequest request;  // flattened
  std::string state;
  std::optional<SteeringOutcome> receipt;

  static constexpr auto JsonFields() {
    using T = TurnSteerStatusResponse;
    return base::JsonRecord("runnerproto.TurnSteerStatusResponse",
                            base::JsonEmbedded(&T::request),
                            base::JsonField("state", &T::state),
                            base::JsonField("receipt", &T::receipt, base::kNullable));
  }
};
KV_JSON_DECLARE(TurnSteerStatusResponse);

// The content digest of a steering message: the lowercase hex SHA-256 of
// the canonical list of its parts (the text when non-empty, then one
// object per attachment, without the inline data). No content and no
// attachments fail with ErrSteeringIdentityConflict.
base::Result<std::string> DigestSteeringContent(std::string_view content,
                                                const std::vector<AttachmentPayload>& attachments);

}  // namespace kelvara::runnerproto
