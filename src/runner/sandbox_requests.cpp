#include "runner/sandbox_requests.h"

#include <string>
#include <vector>

#include "runner/client.h"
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

void AppendRoots(std::vector<processes::Root>& roots, ProcessRootReporter* reporter) {
  if (reporter == nullptr) return;
  for (auto& root : reporter->ProcessRoots()) roots.push_back(std::move(root));
}

}  // namespace

base::Result<runnerproto::SandboxProcessesListResponse> SandboxProcessesList(
    const base::Context& ctx, ProcessLister* lister, ACPTurnRunner* acp_runner, TerminalService* terminals) {
  if (lister == nullptr) return base::Unexpected(ErrProcessListerNotConfigured());
  std::vector<processes::Root> roots;
  AppendRoots(roots, dynamic_cast<ProcessRootReporter*>(acp_runner));
  AppendRoots(roots, dynamic_cast<ProcessRootReporter*>(terminals));
  return lister->List(ctx, roots);
}

base::Result<runnerproto::SandboxProcessesListResponse> SandboxProcessesList(Client& client,
                                                                              const base::Context& ctx) {
  return SandboxProcessesList(ctx, client.process_lister().get(), client.acp_runner().get(),
                              client.terminal_service().get());
}

base::Result<runnerproto::OperationResult> ConfigureGitIdentity(
    const base::Context& ctx, GitIdentityService* service, const runnerproto::RuntimeWorkScope& client_scope,
    const runnerproto::RuntimeGitIdentityConfigureRequest& req) {
  if (service == nullptr) return Refusal(kGitIdentityUnavailableMessage, kGitIdentityUnavailableCode);
  const runnerproto::RuntimeWorkScope& scope = req.scope;
  if (scope != client_scope || scope.runner_id.empty() || scope.admission_id.empty() ||
      scope.generation_id.empty() || !runnerproto::IsRunnerProcessInstanceID(scope.runner_process_instance_id)) {
    return Refusal(kGitIdentityScopeMismatchMessage, kGitIdentityScopeMismatchCode);
  }
  return service->Configure(ctx, req);
}

base::Result<runnerproto::OperationResult> ConfigureGitIdentity(
    Client& client, const base::Context& ctx, const runnerproto::RuntimeGitIdentityConfigureRequest& req) {
  return ConfigureGitIdentity(ctx, client.git_identity_service().get(), client.WorkScope(), req);
}

}  // namespace kelvara::runner
