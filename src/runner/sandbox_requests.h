// The engine's requests about the sandbox itself: the grouped list of its
// processes and the preparation of its git identity.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runner/client_services.h"
#include "runnerproto/git_identity_messages.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/runtime_work_scope.h"
#include "runnerproto/sandbox_processes.h"

namespace kelvara::runner {

class Client;

// The refusal texts and codes of the git identity request; both are
// answers (`ok` false), not errors.
inline constexpr std::string_view kGitIdentityUnavailableMessage =
    "Git identity preparation is available only in a managed sandbox.";
inline constexpr std::string_view kGitIdentityUnavailableCode = "git_identity_unavailable";
inline constexpr std::string_view kGitIdentityScopeMismatchMessage =
    "The sandbox Runner changed during Git identity preparation. Retry preparation.";
inline constexpr std::string_view kGitIdentityScopeMismatchCode = "git_identity_scope_mismatch";

// sandboxProcessesList: the lister's answer for the process roots reported
// by the ACP turn runner, then by the terminal service (each only when it
// reports roots). Without a lister: an empty response and
// ErrProcessListerNotConfigured(). Any of the three may be null.
base::Result<runnerproto::SandboxProcessesListResponse> SandboxProcessesList(
    const base::Context& ctx, ProcessLister* lister, ACPTurnRunner* acp_runner, TerminalService* terminals);

// configureGitIdentity: without a service answers "git_identity_unavailable";
// unless the request's scope equals `client_scope`, has non-empty runner,
// admission and generation ids and a canonical process instance id,
// answers "git_identity_scope_mismatch"; otherwise what the service's
// Configure returns for the whole request, error included.
base::Result<runnerproto::OperationResult> ConfigureGitIdentity(
    const base::Context& ctx, GitIdentityService* service, const runnerproto::RuntimeWorkScope& client_scope,
    const runnerproto::RuntimeGitIdentityConfigureRequest& req);

}  // namespace kelvara::runner
