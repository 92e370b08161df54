/*
 * Pairs each KV_JSON_DECLARE of the git mutation messages with its KV_JSON_DEFINE; keys and their
 * order stay in each type's JsonFields(), so changing a field needs no edit here.
 */
#include "runnerproto/git_mutation_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(GitCommandRecord);
KV_JSON_DEFINE(GitStageRequest);
KV_JSON_DEFINE(GitStageResponse);
KV_JSON_DEFINE(GitCommitRequest);
KV_JSON_DEFINE(GitCommitResponse);
KV_JSON_DEFINE(GitSwitchRequest);
KV_JSON_DEFINE(GitSwitchResponse);
KV_JSON_DEFINE(GitRestoreRequest);
KV_JSON_DEFINE(GitRestoreResponse);
KV_JSON_DEFINE(GitBranchesRequest);
KV_JSON_DEFINE(GitBranch);
KV_JSON_DEFINE(GitBranchesResponse);
KV_JSON_DEFINE(GitApplyHunkRequest);
KV_JSON_DEFINE(GitApplyHunkResponse);

}  // namespace kelvara::runnerproto
