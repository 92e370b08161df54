#include "runner/session_requests.h"

#include <string>

#include "base/unicode.h"
#include "runner/client_services.h"
#include "runner/method_table.h"
#include "runnerproto/session_control.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

base::Status SessionConnect(const MethodCall&, const rp::ConnectACPSessionRequest& req) {
  if (req.execution && !ValidExecutionIdentity(*req.execution)) {
    return base::Unexpected("runner chat execution identity is invalid");
  }
  return base::Unexpected(ErrACPRunnerNotConfigured());
}

constexpr MethodForm kReq = MethodForm::kRequest;
constexpr ParamsDecoding kPlain = ParamsDecoding::kPlain;
constexpr WorkClass kRuntime = WorkClass::kRuntime;

constexpr MethodRow kRows[] = {
    {"session/connect", kReq, kPlain, kRuntime, &Decoded<rp::ConnectACPSessionRequest, &SessionConnect>},
    {"session/state/get", kReq, kPlain, kRuntime, &Refused<rp::ACPSessionStateRequest, ErrACPRunnerNotConfigured>},
    {"session/mode/set", kReq, kPlain, kRuntime, &Refused<rp::SetACPSessionModeRequest, ErrACPRunnerNotConfigured>},
    {"session/config/set", kReq, kPlain, kRuntime,
     &Refused<rp::SetACPSessionConfigOptionRequest, ErrACPRunnerNotConfigured>},
    {"session/debug/set", kReq, kPlain, kRuntime, &Refused<rp::SetACPDebugEnabledRequest, ErrACPRunnerNotConfigured>},
    {"session/runtime-config/set", kReq, kPlain, kRuntime,
     &Refused<rp::SetACPRuntimeConfigRequest, ErrACPRunnerNotConfigured>},
    {"session/process/stop", kReq, kPlain, WorkClass::kControl,
     &Refused<rp::StopACPProcessRequest, ErrACPRunnerNotConfigured>},
};

}  // namespace

std::span<const MethodRow> SessionRows() { return kRows; }

}  // namespace kelvara::runner
