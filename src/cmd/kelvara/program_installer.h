// The entry's ProgramInstaller on the agent-program installer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agentprograms/program_catalog.h"
#include "cmd/kelvara/agent_programs.h"
#include "logging/logger.h"

namespace kelvara::cmd {

// The entry's summary of a pinned program.
AgentProgram ProgramSummary(const agentprograms::Program& p);

// An installer of the pinned programs on `root` with the environment `env`
// (copied). Its install failures carry an InstallError detail with the
// installer's code and program.
std::unique_ptr<ProgramInstaller> NewProgramInstaller(std::string root, std::vector<std::string> env,
                                                      logging::Logger logger);

}  // namespace kelvara::cmd
