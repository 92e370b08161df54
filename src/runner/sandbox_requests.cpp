/*
 * Answers the engine's requests about the sandbox: listing its processes, setting the git identity
 * and configuring resource measurement. SandboxRows offers the methods as table rows; a row's
 * handler gets a MethodCall, takes the services it needs from the call's Client and passes them to
 * a function that works on plain arguments. Failures take two forms: an error in the Result, or
 * for the git identity a successful Result holding an operation marked not ok with a code.
 */
#include "runner/sandbox_requests.h"

#include <string>
#include <vector>

#include "runner/client.h"
#include "runner/method_table.h"
#include "runner/request_routing.h"
#include "runnerproto/runner_resources.h"
#include "runnerproto/runner_process_identity.h"

namespace kelvara::runner {
namespace {

runnerproto::OperationResult Refusal(std::string_view message, std::string_view code) {
  runnerproto::OperationResult r;
  r.ok = false;
  r.error = std::string(message);
  r.error_code = std::string(code);
  return r;
}

// A null reporter adds nothing, which covers both an absent service and one that does not report
// process roots.
void AppendRoots(std::vector<processes::Root>& roots, ProcessRootReporter* reporter) {
  if (reporter == nullptr) return;
  for (auto& root : reporter->ProcessRoots()) roots.push_back(std::move(root));
}

}  // namespace

base::Result<runnerproto::SandboxProcessesListResponse> SandboxProcessesList(
    const base::Context& ctx, ProcessLister* lister, ACPTurnRunner* acp_runner, TerminalService* terminals) {
  if (lister == nullptr) return base::Unexpected(ErrProcessListerNotConfigured());
  std::vector<processes::Root> roots;
  // dynamic_cast gives null for a null pointer and for an object without the interface, so neither
  // case needs its own check here.
  AppendRoots(roots, dynamic_cast<ProcessRootReporter*>(acp_runner));
  AppendRoots(roots, dynamic_cast<ProcessRootReporter*>(terminals));
  return lister->List(ctx, roots);
}

base::Result<runnerproto::OperationResult> ConfigureGitIdentity(
    const base::Context& ctx, GitIdentityService* service, const runnerproto::RuntimeWorkScope& client_scope,
    const runnerproto::RuntimeGitIdentityConfigureRequest& req) {
  if (service == nullptr) return Refusal(kGitIdentityUnavailableMessage, kGitIdentityUnavailableCode);
  const runnerproto::RuntimeWorkScope& scope = req.scope;
  // Equality alone is not enough, since two scopes with the same empty fields would match; each id
  // must also be filled in and the process instance id well formed.
  if (scope != client_scope || scope.runner_id.empty() || scope.admission_id.empty() ||
      scope.generation_id.empty() || !runnerproto::IsRunnerProcessInstanceID(scope.runner_process_instance_id)) {
    return Refusal(kGitIdentityScopeMismatchMessage, kGitIdentityScopeMismatchCode);
  }
  return service->Configure(ctx, req);
}

namespace {

base::Result<runnerproto::OperationResult> GitIdentityConfigure(
    const MethodCall& call, const runnerproto::RuntimeGitIdentityConfigureRequest& req) {
  // Any temporary owner returned by the accessor lives until the end of this full expression, so
  // the raw pointer stays valid throughout the call.
  return ConfigureGitIdentity(call.ctx, call.client.git_identity_service().get(), call.client.WorkScope(), req);
}

base::Result<runnerproto::SandboxProcessesListResponse> ProcessesList(
    const MethodCall& call, const runnerproto::SandboxProcessesListRequest&) {
  const Client& client = call.client;
  return SandboxProcessesList(call.ctx, client.process_lister().get(), client.acp_runner().get(),
                              client.terminal_service().get());
}

// Checked against the connection it arrived on; on a member's machine it is
// refused before its params are looked at.
base::Result<base::RawJSON> ResourcesConfigure(const MethodRow& row, const MethodCall& call) {
  if (call.client.no_sandbox_diagnostics()) {
    return base::Unexpected("runner client: a Runner on a member's machine measures no sandbox resources");
  }
  runnerproto::SandboxResourcesConfigureRequest decoded;
  KV_RETURN_IF_ERROR(DecodeParams(row, call.req, decoded));
  // Without a connection there is nothing to configure, and the null test must come first because
  // the call dereferences it. A refusal by the Client is reported as invalid params too.
  if (call.conn == nullptr || !call.client.ConfigureSandboxResources(*call.conn, decoded)) {
    return base::Unexpected(InvalidParamsError(call.req.method));
  }
  runnerproto::OperationResult ok;
  ok.ok = true;
  return EncodeResult(base::Result<runnerproto::OperationResult>(ok));
}

constexpr MethodForm kReq = MethodForm::kRequest;
constexpr WorkClass kControl = WorkClass::kControl;

// The work class decides admission: the git identity row is counted and refused while a block is
// in effect, the two control rows are not. The resources row names its handler directly instead of
// going through Decoded, because that handler has a check to make before decoding.
constexpr MethodRow kRows[] = {
    {"runtime/git-identity/configure", MethodForm::kRequestOnly, ParamsDecoding::kStrict, WorkClass::kRuntime,
     &Decoded<runnerproto::RuntimeGitIdentityConfigureRequest, &GitIdentityConfigure>},
    {"sandbox/processes/list", kReq, ParamsDecoding::kPlain, kControl,
     &Decoded<runnerproto::SandboxProcessesListRequest, &ProcessesList>},
    {"sandbox/resources/configure", kReq, ParamsDecoding::kStrict, kControl, &ResourcesConfigure},
};

}  // namespace

// The span points at a constexpr array with static storage, so callers may keep it.
std::span<const MethodRow> SandboxRows() { return kRows; }

}  // namespace kelvara::runner
