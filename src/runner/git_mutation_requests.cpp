/*
 * Binds the git method names to handlers that end in the Client's git service. Commit, switch,
 * restore, branches and apply-hunk pass straight through, while fetch, push, sync and publish go
 * through a function here that checks for the service, then for the generation, and only then
 * forwards. A generation mismatch produces a filled-in response rather than an error, so the
 * engine receives it as a normal answer.
 */
#include "runner/git_mutation_requests.h"

#include <string>
#include <vector>

#include "runner/client.h"
#include "runner/client_services.h"
#include "runner/method_table.h"

namespace kelvara::runner {
namespace {

// Shared by the four stale responses so that their text and code can't drift apart.
runnerproto::OperationResult StaleResult() {
  runnerproto::OperationResult result;
  result.ok = false;
  result.error = std::string(kExecutionTargetStaleMessage);
  result.error_code = std::string(kExecutionTargetStaleCode);
  return result;
}

// The engine issued the operation for the generation this runner was
// admitted under: compared exactly, and never true on a runner that has
// no generation.
bool ForCurrentGeneration(const Client& client, const runnerproto::GitNetworkRequest& req) {
  const std::string& generation = client.sandbox_generation_id();
  // Without the empty check, a runner with no generation would accept a request whose
  // generation_id is also empty.
  return !generation.empty() && generation == req.generation_id;
}

}  // namespace

base::Result<runnerproto::GitFetchResponse> GitFetch(Client& client, const base::Context& ctx,
                                                     const runnerproto::GitFetchRequest& req) {
  const auto& service = client.git_service();
  if (!service) return base::Unexpected(ErrGitServiceNotConfigured());
  if (!ForCurrentGeneration(client, req.request)) return StaleGitFetchResponse();
  return service->Fetch(ctx, req);
}

base::Result<runnerproto::GitPushResponse> GitPush(Client& client, const base::Context& ctx,
                                                   const runnerproto::GitPushRequest& req) {
  const auto& service = client.git_service();
  if (!service) return base::Unexpected(ErrGitServiceNotConfigured());
  if (!ForCurrentGeneration(client, req.request)) return StaleGitPushResponse();
  return service->Push(ctx, req);
}

base::Result<runnerproto::GitSyncResponse> GitSync(Client& client, const base::Context& ctx,
                                                   const runnerproto::GitSyncRequest& req) {
  const auto& service = client.git_service();
  if (!service) return base::Unexpected(ErrGitServiceNotConfigured());
  if (!ForCurrentGeneration(client, req.request)) return StaleGitSyncResponse();
  return service->Sync(ctx, req);
}

base::Result<runnerproto::GitPublishResponse> GitPublish(Client& client, const base::Context& ctx,
                                                         const runnerproto::GitPublishRequest& req) {
  const auto& service = client.git_service();
  if (!service) return base::Unexpected(ErrGitServiceNotConfigured());
  if (!ForCurrentGeneration(client, req.request)) return StaleGitPublishResponse();
  return service->Publish(ctx, req);
}

base::Error InvalidGitNetworkRequestError(std::string_view method) {
  return base::Error("runner client: invalid " + std::string(method) + " request");
}

namespace {

namespace rp = runnerproto;

// The decoder's error is left unnamed because it is dropped on purpose; the parameter is there
// only to fit the failure hook that kNetwork hands to Decoded.
base::Error NetworkDecodeFailure(std::string_view method, const base::Error&) {
  return InvalidGitNetworkRequestError(method);
}

// The service accessor, the operation and the missing-service error are template arguments, so
// each row gets a plain function pointer that carries no state.
template <auto Op>
constexpr MethodHandler kGit = &PassThrough<&Client::git_service, Op, ErrGitServiceNotConfigured>;
// A network request's decode failure hides the decoder's text.
template <typename Req, auto Handler>
constexpr MethodHandler kNetwork = &Decoded<Req, Handler, &NetworkDecodeFailure>;

constexpr MethodForm kReq = MethodForm::kRequest;
constexpr ParamsDecoding kPlain = ParamsDecoding::kPlain;
constexpr WorkClass kRuntime = WorkClass::kRuntime;

// In a network row the request type must be the one its handler takes, as in GitFetchRequest with
// GitFetch. A network method bound through kGit instead would skip the generation check.
constexpr MethodRow kRows[] = {
    {"git/commit", kReq, kPlain, kRuntime, kGit<&GitService::Commit>},
    {"git/switch", kReq, kPlain, kRuntime, kGit<&GitService::Switch>},
    {"git/restore", kReq, kPlain, kRuntime, kGit<&GitService::Restore>},
    {"git/branches", kReq, kPlain, kRuntime, kGit<&GitService::Branches>},
    {"git/apply-hunk", kReq, kPlain, kRuntime, kGit<&GitService::ApplyHunk>},
    {"git/fetch", kReq, kPlain, kRuntime, kNetwork<rp::GitFetchRequest, &GitFetch>},
    {"git/push", kReq, kPlain, kRuntime, kNetwork<rp::GitPushRequest, &GitPush>},
    {"git/sync", kReq, kPlain, kRuntime, kNetwork<rp::GitSyncRequest, &GitSync>},
    {"git/publish", kReq, kPlain, kRuntime, kNetwork<rp::GitPublishRequest, &GitPublish>},
};

}  // namespace

// The span refers to an array with static storage, so it stays valid for the whole run.
std::span<const MethodRow> GitMutationRows() { return kRows; }

runnerproto::GitFetchResponse StaleGitFetchResponse() {
  runnerproto::GitFetchResponse resp;
  resp.result = StaleResult();
  return resp;
}

runnerproto::GitPushResponse StaleGitPushResponse() {
  runnerproto::GitPushResponse resp;
  resp.result = StaleResult();
  return resp;
}

runnerproto::GitSyncResponse StaleGitSyncResponse() {
  runnerproto::GitSyncResponse resp;
  resp.result = StaleResult();
  // Assigning an empty vector makes the list present, so it is encoded as "commands":[] instead of
  // being left out.
  resp.commands = std::vector<runnerproto::GitCommandRecord>{};
  return resp;
}

runnerproto::GitPublishResponse StaleGitPublishResponse() {
  runnerproto::GitPublishResponse resp;
  resp.result = StaleResult();
  resp.commands = std::vector<runnerproto::GitCommandRecord>{};
  return resp;
}

}  // namespace kelvara::runner
