// The check of every device agent that `runner start` runs before it serves
// a folder: installed, its version, whether it starts and answers ACP,
// whether it is signed in, and which models it offers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "logging/logger.h"
#include "runnertool/acpexec/device_agents.h"
#include "runnertool/acpexec/provider_resolution.h"

namespace kelvara::acpexec {

// One check per device agent, by provider id in byte order; the agents are
// checked at the same time, each bounded by 120 seconds. `programs` may be
// null (then the agents with an adapter fail).
std::vector<LocalAgentCheck> CheckLocalAgents(const base::Context& ctx, const LocalAgents& agents,
                                              std::shared_ptr<ProgramInstalls> programs,
                                              logging::Logger logger);

// The first line of `path --version`, trimmed; empty when it fails, exits
// non-zero or runs longer than 10 seconds.
std::string ProgramVersion(const base::Context& ctx, const std::string& path);

}  // namespace kelvara::acpexec
