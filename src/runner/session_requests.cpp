// The rows of the session requests; their handlers are in session_control.
#include "runner/session_requests.h"

#include "runner/client_services.h"
#include "runner/method_table.h"
#include "runner/session_control.h"
#include "runnerproto/session_control.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

// Binds the session method names to their handlers in one constant table, which SessionRows hands
// out as a view. Each row names the parameter type and the handler that Decoded joins into one
// entry point, so the two must fit together. DebugSet is there because its handler takes the bare
// flag and not the request.
base::Status DebugSet(Client& client, const base::Context& ctx, const rp::SetACPDebugEnabledRequest& req) {
  return SetACPDebugEnabled(client, ctx, req.enabled);
}

constexpr MethodForm kReq = MethodForm::kRequest;
constexpr ParamsDecoding kPlain = ParamsDecoding::kPlain;
constexpr WorkClass kRuntime = WorkClass::kRuntime;

// Stopping a process is the one row in the control class; the others are runtime work.
constexpr MethodRow kRows[] = {
    {"session/connect", kReq, kPlain, kRuntime, &Decoded<rp::ConnectACPSessionRequest, &ConnectACPSession>},
    {"session/state/get", kReq, kPlain, kRuntime, &Decoded<rp::ACPSessionStateRequest, &GetACPSessionStateRequest>},
    {"session/mode/set", kReq, kPlain, kRuntime, &Decoded<rp::SetACPSessionModeRequest, &SetACPSessionModeRequest>},
    {"session/config/set", kReq, kPlain, kRuntime,
     &Decoded<rp::SetACPSessionConfigOptionRequest, &SetACPSessionConfigOptionRequest>},
    {"session/debug/set", kReq, kPlain, kRuntime, &Decoded<rp::SetACPDebugEnabledRequest, &DebugSet>},
    {"session/runtime-config/set", kReq, kPlain, kRuntime,
     &Decoded<rp::SetACPRuntimeConfigRequest, &SetACPRuntimeConfig>},
    {"session/process/stop", kReq, kPlain, WorkClass::kControl,
     &Decoded<rp::StopACPProcessRequest, &StopACPProcess>},
};

}  // namespace

// The view stays valid for the whole program, as the table has static storage.
std::span<const MethodRow> SessionRows() { return kRows; }

}  // namespace kelvara::runner
