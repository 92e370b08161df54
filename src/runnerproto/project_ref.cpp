/*
 * Holds the JSON definition matching the declaration of ProjectRef.
 */
#include "runnerproto/project_ref.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(ProjectRef);

}  // namespace kelvara::runnerproto
