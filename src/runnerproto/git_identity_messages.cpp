/*
 * Holds the KV_JSON_DEFINE lines matching the header's two KV_JSON_DECLARE lines.
 */
#include "runnerproto/git_identity_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(GitIdentity);
KV_JSON_DEFINE(RuntimeGitIdentityConfigureRequest);

}  // namespace kelvara::runnerproto
