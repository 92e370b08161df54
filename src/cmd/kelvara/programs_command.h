// `runner programs install`: installs every pinned agent program ahead of
// time, and the installer every runner uses.
#pragma once

#include <memory>

#include "base/error.h"
#include "cmd/kelvara/agent_programs.h"
#include "cmd/kelvara/services.h"
#include "cmd/kelvara/stdio.h"
#include "logging/logger.h"

namespace kelvara::cmd {

// $HOME/.local/share/kelvara/programs; fails with "resolve the Runner home:
// ..." when the home folder cannot be found.
base::Result<std::string> RunnerProgramsRoot();

// An installer rooted at $HOME/.local/share/kelvara/programs with the
// install environment of the process environment. Fails with "resolve the
// Runner home: ..." or the installer's error.
base::Result<std::unique_ptr<ProgramInstaller>> RunnerPrograms(const AgentPrograms& programs,
                                                               logging::Logger logger);

// The words after "programs"; everything is written to stdio.err. 0 when
// every catalogue program is installed; 1 when the installer cannot be made
// or an install fails; 2 for a usage error.
int ProgramsExit(const Words& words, const Stdio& stdio, const AgentPrograms& programs);

}  // namespace kelvara::cmd
