/*
 * Expands the JSON definition macro for each struct the header declares, the nested InstalledSkill
 * included.
 */
#include "runnerproto/skill_messages.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(InstalledSkill);
KV_JSON_DEFINE(SkillListRequest);
KV_JSON_DEFINE(SkillListResponse);
KV_JSON_DEFINE(SkillResolveRequest);
KV_JSON_DEFINE(SkillResolveResponse);
KV_JSON_DEFINE(SkillInstallRequest);
KV_JSON_DEFINE(SkillInstallResponse);

}  // namespace kelvara::runnerproto
