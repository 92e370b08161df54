// The turn-dispatch rows: durable admission of a turn, its status and its
// acknowledgement. Until turn dispatch is wired in they answer that it is
// not configured, after checking their params.
#include "runner/method_table.h"
#include "runner/request_routing.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_status.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

base::Result<base::RawJSON> TurnDispatch(const MethodRow& row, const MethodCall& call) {
  rp::DispatchTurn turn;
  KV_RETURN_IF_ERROR(DecodeParams(row, call.req, turn));
  if (!turn.ValidateDurableAdmission()) return base::Unexpected(InvalidParamsError(call.req.method));
  return base::Unexpected(ErrTurnDispatchNotConfigured());
}

constexpr MethodRow kRows[] = {
    {"turn/dispatch", MethodForm::kRequestOnly, ParamsDecoding::kStrict, WorkClass::kControl, &TurnDispatch},
    {"turn/dispatch/status", MethodForm::kRequestOnly, ParamsDecoding::kPlain, WorkClass::kControl,
     &Refused<rp::TurnDispatchStatusRequest, ErrTurnDispatchNotConfigured>},
    {"turn/dispatch/acknowledge", MethodForm::kRequestOnly, ParamsDecoding::kPlain, WorkClass::kControl,
     &Refused<rp::TurnDispatchAcknowledgeRequest, ErrTurnDispatchNotConfigured>},
};

}  // namespace

std::span<const MethodRow> TurnDispatchRows() { return kRows; }

}  // namespace kelvara::runner
