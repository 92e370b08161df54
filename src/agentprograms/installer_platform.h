// The platform this build runs on, in npm's words.
#pragma once

#include "agentprograms/program_platform.h"

namespace kelvara::agentprograms {

// The build's operating system and processor; musl only on linux when a
// file matches /lib/ld-musl-*.so.1.
Platform HostPlatform();

}  // namespace kelvara::agentprograms
