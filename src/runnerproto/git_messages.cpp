/*
 * Provides the JSON definitions for the message types of git_messages.h. Each KV_JSON_DECLARE
 * there has one KV_JSON_DEFINE here, in the same order, so a type added to or removed from the
 * header needs the same change here.
 */
#include "runnerproto/git_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(GitStatusRequest);
KV_JSON_DEFINE(GitFileEntry);
KV_JSON_DEFINE(GitCommitIdentity);
KV_JSON_DEFINE(GitUpstream);
KV_JSON_DEFINE(GitStatusResponse);
KV_JSON_DEFINE(GitHistoryRequest);
KV_JSON_DEFINE(GitHistoryParentEdge);
KV_JSON_DEFINE(GitHistorySwimlane);
KV_JSON_DEFINE(GitHistoryRef);
KV_JSON_DEFINE(GitHistoryCommit);
KV_JSON_DEFINE(GitHistoryResponse);
KV_JSON_DEFINE(GitCommitFilesRequest);
KV_JSON_DEFINE(GitHistoryCommitFile);
KV_JSON_DEFINE(GitCommitFilesResponse);
KV_JSON_DEFINE(GitDiffFile);
KV_JSON_DEFINE(GitDiffsRequest);
KV_JSON_DEFINE(GitDiffHunkAnchor);
KV_JSON_DEFINE(GitDiffHunk);
KV_JSON_DEFINE(GitFileDiff);
KV_JSON_DEFINE(GitDiffsResponse);

}  // namespace kelvara::runnerproto
