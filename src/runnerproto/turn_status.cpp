/*
 * Checks the status, acknowledge and attach requests of a dispatched turn and supplies the JSON
 * definitions of the messages around them. Each Validate looks at its own fields alone and returns
 * the first failure, in a text that names the kind of request.
 */
#include "runnerproto/turn_status.h"

#include "base/unicode.h"

namespace kelvara::runnerproto {

namespace {

// Padding is accepted: " t " trims to "t" and passes, and the stored id keeps its spaces.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

base::Status TurnDispatchStatusRequest::Validate() const {
  if (Blank(turn_id) || Blank(dispatch_digest)) {
    return base::Unexpected("turn dispatch status requires turn_id and dispatch_digest");
  }
  return base::Ok();
}

base::Status TurnDispatchAcknowledgeRequest::Validate() const {
  if (Blank(turn_id) || Blank(dispatch_digest)) {
    return base::Unexpected(
        "turn dispatch acknowledgement requires turn_id and dispatch_digest");
  }
  return base::Ok();
}

base::Status TurnAttachRequest::Validate() const {
  if (Blank(turn_id) || Blank(dispatch_digest)) {
    return base::Unexpected("turn attach requires turn_id and dispatch_digest");
  }
  // Zero is accepted. Blank ids are reported ahead of a negative number, as this runs second.
  if (after_seq.value < 0) return base::Unexpected("turn attach after_seq must not be negative");
  return base::Ok();
}

KV_JSON_DEFINE(TurnDispatchStatusRequest);
KV_JSON_DEFINE(TurnDispatchAcknowledgeRequest);
KV_JSON_DEFINE(TurnDispatchAcknowledgeResponse);
KV_JSON_DEFINE(TurnAttachRequest);
KV_JSON_DEFINE(TurnAttachResult);
KV_JSON_DEFINE(CancelTurn);
KV_JSON_DEFINE(TurnExecutionIdentity);

}  // namespace kelvara::runnerproto
