// The control rows answered from the runner's own state: the clock probe,
// the preview port list and the cancellation of a running request (which
// the entry point handles itself).
#include "base/time.h"
#include "runner/client.h"
#include "runner/method_table.h"
#include "runnerproto/preview_messages.h"
#include "runnerproto/runner_clock.h"
#include "runnerproto/session_control.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

// Notes the arrival before the params are decoded.
base::Result<base::RawJSON> RunnerClock(const MethodRow& row, const MethodCall& call) {
  base::Time received = base::Time::Now();
  rp::RunnerClockRequest decoded;
  KV_RETURN_IF_ERROR(DecodeParams(row, call.req, decoded));
  TurnSendSnapshot snapshot = call.client.TurnTiming().Snapshot();
  rp::RunnerClockResult result;
  result.received_at_unix_ms = rp::WireInt64(received.UnixNano() / 1000000);
  result.send_samples_ms = std::move(snapshot.samples_ms);
  result.send_samples_dropped = rp::WireInt64(snapshot.dropped);
  result.send_failures = rp::WireInt64(snapshot.failures);
  result.sent_at_unix_ms = rp::WireInt64(base::Time::Now().UnixNano() / 1000000);
  return EncodeResult(base::Result<rp::RunnerClockResult>(std::move(result)));
}

base::Result<rp::PreviewPortsListResponse> PreviewPortsList(const MethodCall& call,
                                                            const rp::PreviewPortsListRequest&) {
  const auto& service = call.client.preview_service();
  if (!service) return base::Unexpected(ErrPreviewServiceNotConfigured());
  return service->ListPorts(call.ctx);
}

constexpr MethodRow kRows[] = {
    {"runner/clock", MethodForm::kRequest, ParamsDecoding::kStrict, WorkClass::kControl, &RunnerClock,
     MethodRun::kInline},
    {"preview/ports.list", MethodForm::kRequest, ParamsDecoding::kPlain, WorkClass::kControl,
     &Decoded<rp::PreviewPortsListRequest, &PreviewPortsList>},
    {rp::kMethodRequestCancel, MethodForm::kNotification, ParamsDecoding::kPlain, WorkClass::kControl, nullptr},
};

}  // namespace

std::span<const MethodRow> ControlRows() { return kRows; }

}  // namespace kelvara::runner
