// The turn-dispatch rows: durable admission of a turn, its status (which
// may revoke a dispatch the runner never saw) and its acknowledgement.
#include "runner/client.h"
#include "runner/method_table.h"
#include "runner/request_routing.h"
#include "runner/turn_dispatcher.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_status.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

// Admits the turn and starts it only when the admission is new. A repeat of a stored dispatch
// comes back with `started` false and just gets its receipt, so sending the same request twice
// starts one turn.
base::Result<base::RawJSON> TurnDispatch(const MethodRow& row, const MethodCall& call) {
  rp::DispatchTurn turn;
  KV_RETURN_IF_ERROR(DecodeParams(row, call.req, turn));
  // The validation's own error is dropped in favour of the method's invalid-params error.
  if (!turn.ValidateDurableAdmission()) return base::Unexpected(InvalidParamsError(call.req.method));
  // StartTurn must get the same turn id that Admit, which trims again, uses as the key in its turn
  // table.
  turn = TrimmedDispatch(std::move(turn));
  TurnDispatcher& turns = call.client.Turns();
  auto admitted = turns.Admit(turn);
  if (!admitted) return base::Unexpected(admitted.error());
  // The turn task starts before the reply is written.
  if (admitted->started) turns.StartTurn(std::move(turn));
  return EncodeResult(base::Result<rp::TurnDispatchReceipt>(admitted->receipt));
}

base::Result<rp::TurnDispatchReceipt> TurnDispatchStatus(const MethodCall& call,
                                                         const rp::TurnDispatchStatusRequest& req) {
  TurnDispatcher& turns = call.client.Turns();
  // With the flag set this query can write: an absent receipt is stored as revoked, and a late
  // dispatch with that digest then gets the revoked receipt instead of a start.
  if (req.revoke_if_absent) return turns.Revoke(req.turn_id, req.dispatch_digest);
  return turns.Status(req.turn_id, req.dispatch_digest);
}

base::Result<rp::TurnDispatchAcknowledgeResponse> TurnDispatchAcknowledge(
    const MethodCall& call, const rp::TurnDispatchAcknowledgeRequest& req) {
  return call.client.Turns().Acknowledge(req.turn_id, req.dispatch_digest);
}

constexpr MethodRow kRows[] = {
    {"turn/dispatch", MethodForm::kRequestOnly, ParamsDecoding::kStrict, WorkClass::kControl, &TurnDispatch},
    {"turn/dispatch/status", MethodForm::kRequestOnly, ParamsDecoding::kPlain, WorkClass::kControl,
     &Decoded<rp::TurnDispatchStatusRequest, &TurnDispatchStatus>},
    {"turn/dispatch/acknowledge", MethodForm::kRequestOnly, ParamsDecoding::kPlain, WorkClass::kControl,
     &Decoded<rp::TurnDispatchAcknowledgeRequest, &TurnDispatchAcknowledge>},
};

}  // namespace

// The rows have static storage, so the span stays valid after the call.
std::span<const MethodRow> TurnDispatchRows() { return kRows; }

}  // namespace kelvara::runner
