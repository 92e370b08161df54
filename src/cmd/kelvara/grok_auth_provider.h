// `runner grok-auth-placeholder`: prints the Grok Build placeholder
// sign-in answer for the Grok program's auth-provider hook.
#pragma once

#include "cmd/kelvara/agent_programs.h"
#include "cmd/kelvara/services.h"
#include "cmd/kelvara/stdio.h"

namespace kelvara::cmd {

// Any word: the usage line on stderr, 2. Otherwise the answer for the
// current UTC time on stdout, 0; 1 when it cannot be made ("Grok Build
// placeholder credential unavailable" on stderr) or written.
int GrokAuthProviderExit(const Words& words, const Stdio& stdio, const AgentPrograms& programs);

}  // namespace kelvara::cmd
