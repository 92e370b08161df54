#include "runner/git_mutation_requests.h"

#include <string>
#include <vector>

#include "runner/client.h"
#include "runner/client_services.h"

namespace kelvara::runner {
namespace {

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
  return !generation.empty() && generation == req.generation_id;
}

}  // namespace

base::Result<runnerproto::GitCommitResponse> GitCommit(Client& client, const base::Context& ctx,
                                                       const runnerproto::GitCommitRequest& req) {
  const auto& service = client.git_service();
  if (!service) return base::Unexpected(ErrGitServiceNotConfigured());
  return service->Commit(ctx, req);
}

base::Result<runnerproto::GitSwitchResponse> GitSwitch(Client& client, const base::Context& ctx,
                                                       const runnerproto::GitSwitchRequest& req) {
  const auto& service = client.git_service();
  if (!service) return base::Unexpected(ErrGitServiceNotConfigured());
  return service->Switch(ctx, req);
}

base::Result<runnerproto::GitRestoreResponse> GitRestore(Client& client, const base::Context& ctx,
                                                         const runnerproto::GitRestoreRequest& req) {
  const auto& service = client.git_service();
  if (!service) return base::Unexpected(ErrGitServiceNotConfigured());
  return service->Restore(ctx, req);
}

base::Result<runnerproto::GitBranchesResponse> GitBranches(Client& client, const base::Context& ctx,
                                                           const runnerproto::GitBranchesRequest& req) {
  const auto& service = client.git_service();
  if (!service) return base::Unexpected(ErrGitServiceNotConfigured());
  return service->Branches(ctx, req);
}

base::Result<runnerproto::GitApplyHunkResponse> GitApplyHunk(Client& client, const base::Context& ctx,
                                                             const runnerproto::GitApplyHunkRequest& req) {
  const auto& service = client.git_service();
  if (!service) return base::Unexpected(ErrGitServiceNotConfigured());
  return service->ApplyHunk(ctx, req);
}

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
