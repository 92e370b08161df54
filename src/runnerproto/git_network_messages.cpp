/*
 * Pairs each KV_JSON_DECLARE of the network git messages with its KV_JSON_DEFINE, including
 * GitNetworkRequest, which the other requests embed.
 */
#include "runnerproto/git_network_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(GitNetworkRequest);
KV_JSON_DEFINE(GitFetchRequest);
KV_JSON_DEFINE(GitFetchResponse);
KV_JSON_DEFINE(GitPushRequest);
KV_JSON_DEFINE(GitPushResponse);
KV_JSON_DEFINE(GitSyncRequest);
KV_JSON_DEFINE(GitSyncResponse);
KV_JSON_DEFINE(GitPublishRequest);
KV_JSON_DEFINE(GitPublishResponse);

}  // namespace kelvara::runnerproto
