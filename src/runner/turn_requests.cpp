// The rows of the requests about admitted turns: attaching to a turn's
// outbox, cancelling a turn, applying a turn selection and steering.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "runner/client.h"
#include "runner/client_services.h"
#include "runner/method_table.h"
#include "runner/request_routing.h"
#include "runner/selection_apply.h"
#include "runnerproto/turn_selection.h"
#include "runnerproto/turn_status.h"
#include "runnerproto/turn_steering.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

// Answers "turn/attach" by giving the registry a way to read the receipt. The turn lock is taken
// inside the reader and released when it returns, so it is not held while the outbox is replayed
// over the connection.
base::Result<rp::TurnAttachResult> TurnAttach(const MethodCall& call, const rp::TurnAttachRequest& req) {
  Client& client = call.client;
  TurnReceiptReader read = [&client](std::string_view turn_id)
      -> base::Result<std::optional<rp::TurnDispatchReceipt>> {
    base::MutexLock lock(client.TurnMu());
    // Has to come before ReceiptJournalLocked, whose result is used without a check; a failure
    // here becomes the reader's error and ends the attach.
    KV_RETURN_IF_ERROR(client.EnsureTurnJournalsLocked());
    return client.ReceiptJournalLocked()->Read(turn_id);
  };
  return client.Outboxes().AttachTurn(client.Emitter(), req, read);
}

base::Status TurnCancel(const MethodCall& call, const rp::CancelTurn& req) {
  call.client.Turns().CancelTurn(req.turn_id);
  return base::Ok();
}

base::Result<rp::TurnSelectionApplyResult> TurnApply(const MethodCall& call, const rp::TurnSelectionApplyRequest& req) {
  // The validator's own text is dropped and the caller gets the general invalid-params error for
  // the method.
  if (!req.Validate()) return base::Unexpected(InvalidParamsError(call.req.method));
  return ApplyTurnSelectionRequest(call.client, call.ctx, req);
}

// Serves both steering requests; Req decides the answer type and the call made. Every return must
// have the type base::Result<Answer>, since the return type is deduced, which is why the errors
// are wrapped explicitly.
template <typename Req>
auto Steering(const MethodCall& call, const Req& req) {
  using Answer = std::conditional_t<std::is_same_v<Req, rp::TurnSteerRequest>, rp::TurnSteerReceipt,
                                    rp::TurnSteerStatusResponse>;
  if (auto st = req.Validate(); !st) return base::Result<Answer>(base::Unexpected(st.error()));
  auto* steering = dynamic_cast<ACPTurnSteering*>(call.client.acp_runner().get());
  // The cast gives null both for no runner and for a runner without steering, so the two cases get
  // the same error.
  if (steering == nullptr) return base::Result<Answer>(base::Unexpected("steering_receipt_unavailable"));
  if constexpr (std::is_same_v<Req, rp::TurnSteerRequest>) {
    return steering->SteerTurn(call.ctx, req);
  } else {
    return steering->SteeringStatus(req, call.client.runner_process_instance_id());
  }
}

constexpr MethodForm kReqOnly = MethodForm::kRequestOnly;
constexpr ParamsDecoding kPlain = ParamsDecoding::kPlain;

constexpr MethodRow kRows[] = {
    {"turn/attach", kReqOnly, kPlain, WorkClass::kControl, &Decoded<rp::TurnAttachRequest, &TurnAttach>},
    {"turn/cancel", MethodForm::kNotification, kPlain, WorkClass::kControl, &Decoded<rp::CancelTurn, &TurnCancel>},
    {"turn/apply", kReqOnly, ParamsDecoding::kStrict, WorkClass::kRuntime,
     &Decoded<rp::TurnSelectionApplyRequest, &TurnApply>},
    // A steering request's decode failure hides the decoder's text.
    {"turn/steer", kReqOnly, kPlain, WorkClass::kControl,
     &Decoded<rp::TurnSteerRequest, &Steering<rp::TurnSteerRequest>, &InvalidParamsFailure>},
    {"turn/steer/status", kReqOnly, kPlain, WorkClass::kControl,
     &Decoded<rp::TurnSteerStatusRequest, &Steering<rp::TurnSteerStatusRequest>, &InvalidParamsFailure>},
};

}  // namespace

// kRows has static storage, so the returned span stays valid for the life of the program.
std::span<const MethodRow> TurnRows() { return kRows; }

}  // namespace kelvara::runner
