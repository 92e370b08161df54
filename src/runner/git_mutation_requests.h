// The git requests that change or list branches and the work tree (rows
// only, see git_mutation_requests.cpp), and the ones that reach the remote.
// They are forwarded unchanged to the git service; no permission is asked
// and no audit sent here (the lease a request carries is the git service's
// to check). The network requests run
// only for the sandbox generation this runner was admitted under; any other
// generation gets the stale-target outcome as an ordinary result.
//
// Each fails with "runner client: git service is not configured" when the
// Client has no git service (before the generation rule is looked at);
// service errors are returned unchanged. Safe to call concurrently.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runnerproto/git_mutation_messages.h"
#include "runnerproto/git_network_messages.h"

namespace kelvara::runner {

class Client;

base::Result<runnerproto::GitFetchResponse> GitFetch(Client& client, const base::Context& ctx,
                                                     const runnerproto::GitFetchRequest& req);
base::Result<runnerproto::GitPushResponse> GitPush(Client& client, const base::Context& ctx,
                                                   const runnerproto::GitPushRequest& req);
base::Result<runnerproto::GitSyncResponse> GitSync(Client& client, const base::Context& ctx,
                                                   const runnerproto::GitSyncRequest& req);
base::Result<runnerproto::GitPublishResponse> GitPublish(Client& client, const base::Context& ctx,
                                                         const runnerproto::GitPublishRequest& req);

// The decode failure of a network request: "runner client: invalid
// git/fetch request" (and likewise per method), without the decoder's text.
base::Error InvalidGitNetworkRequestError(std::string_view method);

// The error text and code of the stale-target outcome.
inline constexpr std::string_view kExecutionTargetStaleMessage = "The admitted sandbox generation changed.";
inline constexpr std::string_view kExecutionTargetStaleCode = "execution_target_stale";

// The stale-target outcomes of the four network requests (all other fields
// zero; sync and publish carry an empty, present command list).
runnerproto::GitFetchResponse StaleGitFetchResponse();
runnerproto::GitPushResponse StaleGitPushResponse();
runnerproto::GitSyncResponse StaleGitSyncResponse();
runnerproto::GitPublishResponse StaleGitPublishResponse();

}  // namespace kelvara::runner
