// The observer of processes that a managed sandbox's low-memory stopper
// ends, started for a managed-sandbox runner's whole life.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "logging/logger.h"

namespace kelvara::runner {

// The lines the observer recognises, each matching a whole line (RE2
// syntax). The stop line's groups are the signal, the process id, the user
// id, the process name and the resident memory in MiB.
inline constexpr std::string_view kMemoryStopLinePattern =
    R"re(^sending (SIGTERM|SIGKILL) to process ([0-9]+) uid ([0-9]+) "([^\r\n]{1,64})": badness -?[0-9]+, VmRSS ([0-9]+) MiB$)re";
inline constexpr std::string_view kMemoryStopExitLinePattern =
    R"re(^process exited after [0-9]+(?:\.[0-9]+)? seconds$)re";

// Ends an observation; safe to call more than once.
using MemoryStopFunc = std::function<void()>;

// Starts observing for the life of `ctx`, logging to `logger`, and returns
// the function that ends the observation. This build has no low-memory
// stopper to observe: it starts nothing, reads and logs nothing, and
// returns a function that does nothing.
MemoryStopFunc StartMemoryStopObserver(const base::Context& ctx, const logging::Logger& logger);

}  // namespace kelvara::runner
