// The native launcher: the executable standing in for an agent's vendor
// program, which it finds installed and runs in the foreground.
#pragma once

#include <string_view>

#include "cmd/kelvara/services.h"
#include "cmd/kelvara/stdio.h"

namespace kelvara::cmd {

inline constexpr int kNativeLaunchFailedStatus = 127;

// Runs the provider's installed command-line program with `args` (program
// name first; the rest follow the launch arguments) and the process's
// streams. The child's exit code when it ran and reported one; 127
// otherwise. Every failure before or while running it writes only
// "managed_native_cli_launch_failed" to stderr.
int NativeCLIExit(const Words& args, const Stdio& stdio, std::string_view provider,
                  std::string_view observation_dir, const LookupEnv& lookup,
                  const Services& services);

}  // namespace kelvara::cmd
