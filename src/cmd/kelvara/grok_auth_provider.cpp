/*
 * Turns the answer request into a process result: extra words end it before the programs object is
 * asked, and a failed write to stdout counts as failure.
 */
#include "cmd/kelvara/grok_auth_provider.h"

#include "base/time.h"

namespace kelvara::cmd {

int GrokAuthProviderExit(const Words& words, const Stdio& stdio, const AgentPrograms& programs) {
  if (!words.empty()) {
    (void)WriteString(stdio.err, "usage: kelvara runner grok-auth-placeholder\n");
    return 2;
  }
  auto answer = programs.GrokAuthProviderOutput(base::Time::Now().UTC());
  if (!answer) {
    (void)WriteString(stdio.err, "Grok Build placeholder credential unavailable\n");
    return 1;
  }
  return WriteString(stdio.out, *answer) ? 0 : 1;
}

}  // namespace kelvara::cmd
